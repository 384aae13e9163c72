// The reading of the cloud memory's replies: any JSON text under any action
// and status answers without failing, and an answer holds only the members
// the page may see: "ok" true, a boolean "enabled", records of at most nine
// known members, a profile of the three term lists and "updated_at", term
// items of "term", "text" and "weight".
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "base/json_strict.h"
#include "fuzz_check.h"
#include "knowledge/cloud_memory.h"

namespace {

using nlohmann::json;

bool keys_within(const json& object, const std::set<std::string>& allowed) {
  if (!object.is_object()) return false;
  for (const auto& [key, value] : object.items()) {
    if (!allowed.contains(key)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelqa::knowledge;
  if (size < 2) return 0;
  static constexpr const char* kActions[] = {"get", "delete", "reset", "settings", "setEnabled"};
  const std::string action = kActions[data[0] % 5];
  static constexpr int kStatuses[] = {200, 201, 204, 401, 403, 404, 500, 302};
  const int status = kStatuses[data[1] % 8];
  const auto parsed = zelqa::base::parse_json_strict(zelqa::fuzz::as_text(data + 2, size - 2), {},
                                                     zelqa::base::RepeatedKeys::Last);
  const json reply = parsed ? *parsed : json(nullptr);
  const auto answer = cloud_memory_reply(action, status, reply);
  if (!answer) return 0;
  ZELQA_FUZZ_CHECK(status >= 200 && status <= 299, "only a success status answers a value");
  ZELQA_FUZZ_CHECK(answer->at("ok") == json(true), "an answer says ok");
  if (action != "get") {
    ZELQA_FUZZ_CHECK(keys_within(*answer, {"ok", "enabled"}), "a change answers ok and enabled only");
    return 0;
  }
  ZELQA_FUZZ_CHECK(keys_within(*answer, {"ok", "enabled", "memories", "profile"}), "a read answers four members");
  ZELQA_FUZZ_CHECK(answer->at("enabled").is_boolean(), "enabled is a boolean");
  const json& memories = answer->at("memories");
  ZELQA_FUZZ_CHECK(memories.is_array() && memories.size() <= kMemoryMostRecords, "at most 200 records");
  for (const json& record : memories) {
    ZELQA_FUZZ_CHECK(keys_within(record, {"id", "kind", "key", "value", "weight", "source", "last_used_at",
                                          "created_at", "updated_at"}),
                     "a record holds known members only");
    ZELQA_FUZZ_CHECK(record.at("value").is_object() && record.at("kind").is_string(), "a record's kind and value");
  }
  const json& profile = answer->at("profile");
  if (profile.is_null()) return 0;
  ZELQA_FUZZ_CHECK(keys_within(profile, {"topics", "preferences", "habits", "updated_at"}) && profile.size() == 4,
                   "a profile holds the three lists and updated_at");
  for (const char* list : {"topics", "preferences", "habits"}) {
    for (const json& item : profile.at(list)) {
      ZELQA_FUZZ_CHECK(keys_within(item, {"term", "text", "weight"}), "a term item holds term, text and weight");
    }
  }
  return 0;
}
