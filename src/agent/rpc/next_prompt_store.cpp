/*
 * Reads a conversation's suggested next prompt and lets it through only when every part of the
 * record passes its check. Each failure, from a missing file to a wrong member, gives the same
 * null answer, so callers need no error path. The text checks sit apart from the file reading and
 * can be run on bytes alone.
 */
#include "agent/rpc/next_prompt_store.h"

#include <algorithm>
#include <string>

#include "agent/rpc/detail/file_prefix.h"
#include "base/json_fields.h"
#include "base/json_strict.h"
#include "base/utf8.h"
#include "remote/conversation/conversation_context.h"

namespace zelqa::agent::rpc {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxPromptCharacters = 120;
constexpr std::size_t kMaxRevisionDigits = 24;

// Valid UTF-8 (the JSON reader saw to it): no "<", ">", C0 or C1 control
// character or DEL, and at most 120 characters.
bool is_showable_prompt(std::string_view prompt) {
  const auto codes = base::decode_utf8(prompt);
  // The limit counts code points, not bytes: 120 characters of three bytes each, 360 bytes in all,
  // still pass.
  if (!codes || codes->size() > kMaxPromptCharacters) return false;
  return std::ranges::none_of(*codes, [](char32_t code) {
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == U'<' || code == U'>';
  });
}

// A revision stays a text throughout: 24 digits are more than a 64-bit integer can hold, which
// ends at 20.
bool is_revision(std::string_view revision) {
  return !revision.empty() && revision.size() <= kMaxRevisionDigits &&
         std::ranges::all_of(revision, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

nlohmann::ordered_json next_prompt_store(const std::filesystem::path& dsh_home,
                                         std::string_view session_id) {
  // The id is about to become a file name, so its form is checked before the path is built.
  if (!remote::conversation::is_conversation_id(session_id)) return nullptr;
  // One byte more than allowed tells a file over the limit.
  const auto bytes = detail::read_file_prefix(
      dsh_home / "next-prompts" / (std::string(session_id) + ".json"), kNextPromptMaxBytes + 1);
  if (!bytes) return nullptr;
  return next_prompt_from_text(*bytes, session_id);
}

nlohmann::ordered_json next_prompt_from_text(std::string_view bytes, std::string_view session_id) {
  if (bytes.size() > kNextPromptMaxBytes) return nullptr;
  const auto parsed = base::parse_json_strict(bytes);
  if (!parsed || !parsed->is_object()) return nullptr;
  const std::string* prompt = base::member_text(*parsed, "prompt");
  const std::string* revision = base::member_text(*parsed, "revision");
  const std::string* id = base::member_text(*parsed, "sessionId");
  // The record must name the conversation asked for, so a file stored under another conversation's
  // name is not shown. The null checks come before each dereference and must stay there.
  if (prompt == nullptr || !is_showable_prompt(*prompt) || revision == nullptr ||
      !is_revision(*revision) || id == nullptr || *id != session_id) {
    return nullptr;
  }
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["sessionId"] = *id;
  answer["revision"] = *revision;
  answer["prompt"] = *prompt;
  return answer;
}

}  // namespace zelqa::agent::rpc
