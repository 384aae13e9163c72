// The readers of a page's `dsh_rpc` call, on any arguments it could send: a
// conversation id is accepted only as a safe file name and as the payload's
// own, and refused with the design's texts otherwise; the local paths that
// a payload names pass only when they are absolute, hold no NUL and name
// something that exists, whatever else they hold.
//
// "@H@" in the input stands for an agent home with one project, so that the
// fuzzer can name real places.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/rpc/dsh_rpc_payload.h"
#include "app/local_path.h"
#include "base/json_strict.h"
#include "fuzz_check.h"
#include "fuzz_folder.h"
#include "remote/conversation/conversation_context.h"

namespace {

using namespace zelqa;
using nlohmann::json;
namespace fs = std::filesystem;

// An agent home whose state file lists one project with one named conversation.
struct Home {
  fuzz::FuzzFolder folder{"zelqa-fuzz-rpc"};
  const fs::path& path = folder.path();

  Home() {
    fs::create_directories(path / "storages");
    fs::create_directories(path / "projects" / "p-1");
    fs::create_directories(path / "session-contexts");
    std::ofstream(path / "storages" / "workspace.json")
        << R"({"tables":{"workspaces":{"p-1":{"title":"Reads","sessionIds":["s-1"]}}}})";
    std::ofstream(path / "session-contexts" / "s-1.json") << R"({"sessionName":"Alignment"})";
  }
};

const Home& home() {
  // Removed when the run ends.
  static const Home made;
  return made;
}

void check_session(const json& payload) {
  const auto id = agent::rpc::checked_session_id(home().path, payload);
  if (!id) {
    const std::string& text = id.error().message;
    ZELQA_FUZZ_CHECK(text == agent::rpc::kChooseConversationText ||
                         text == remote::conversation::kBadConversationIdText,
                     "a refused id gets one of the two texts");
    ZELQA_FUZZ_CHECK(
        (text == agent::rpc::kChooseConversationText) == !agent::rpc::payload_session_id(payload),
        "only a missing id asks to choose a conversation");
    return;
  }
  ZELQA_FUZZ_CHECK(payload["sessionId"] == *id, "the id is the payload's own");
  ZELQA_FUZZ_CHECK(!id->empty() && id->size() <= 128, "an id has 1 to 128 bytes");
  for (const char c : *id) {
    ZELQA_FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '-' || c == '_',
                     "an id is safe as a file name");
  }
}

bool names_something(const std::string& text) {
  struct stat info {};
  return text.starts_with('/') && text.find('\0') == std::string::npos &&
         ::stat(text.c_str(), &info) == 0;
}

void check_paths(std::string_view method, const json& payload) {
  const auto checked = agent::rpc::check_payload_paths(method, payload);
  if (!checked || !payload.is_object()) return;
  for (const char* key : {"path", "cwd"}) {
    if (payload.contains(key) && payload[key].is_string())
      ZELQA_FUZZ_CHECK(names_something(payload[key].get<std::string>()),
                       "a path that passes names something");
  }
  if (method == "session.create" && payload.contains("workspaceId") &&
      payload["workspaceId"].is_string()) {
    const std::string& project = payload["workspaceId"].get_ref<const std::string&>();
    if (agent::rpc::is_workspace_folder_reference(project))
      ZELQA_FUZZ_CHECK(names_something(project), "a project folder that passes names something");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto args = base::parse_json_strict(
      fuzz::with_mark_replaced(fuzz::as_text(data, size), "@H@", home().path.string()));
  if (!args || !args->is_object()) return 0;
  const std::string method = args->contains("method") && (*args)["method"].is_string()
                                 ? (*args)["method"].get<std::string>()
                                 : std::string();
  const json payload = args->contains("payload") ? (*args)["payload"] : json(nullptr);
  check_session(payload);
  check_paths(method, payload);
  return 0;
}
