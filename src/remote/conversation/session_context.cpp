/*
 * Checks a conversation's context for shape and for agreement with the workspace table, then files
 * it under the conversation's id. The lookup in the middle does double duty: it refuses a
 * malformed id before that id becomes a file name, and it names the project the context has to
 * match. Nothing is written until both checks pass.
 */
#include "remote/conversation/session_context.h"

#include <array>
#include <string>
#include <system_error>

#include "base/atomic_file.h"
#include "base/json_fields.h"
#include "remote/conversation/conversation_context.h"

namespace zelqa::remote::conversation {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxContextTextBytes = 2048;
constexpr std::array<const char*, 4> kContextMembers{"projectId", "projectName", "sessionId",
                                                     "sessionName"};

// The length 3 is spelled out because the text begins with NUL, which would otherwise end it at
// once and leave nothing to search for.
bool is_context_text(const json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  return !text.empty() && text.size() <= kMaxContextTextBytes &&
         text.find_first_of(std::string_view("\0\n\r", 3)) == std::string::npos;
}

}  // namespace

base::Result<void> store_session_context(const std::filesystem::path& dsh_home,
                                         const json& context) {
  // Four members in total, with the four expected names all found below, leaves no room for an
  // extra one.
  if (!context.is_object() || context.size() != kContextMembers.size())
    return base::fail(std::string(kBadSessionContextText));
  for (const char* key : kContextMembers) {
    const auto member = context.find(key);
    if (member == context.end() || !is_context_text(*member))
      return base::fail(std::string(kBadSessionContextText));
  }
  const std::string& id = context["sessionId"].get_ref<const std::string&>();
  TRY_ASSIGN(const json filed, conversation_context(dsh_home, id));
  const json* project = base::find_member(filed, "projectId");
  // Project ids are compared, not names. A conversation that no project lists is looked up as
  // "unassigned", so its context must say the same.
  if (project == nullptr || *project != context["projectId"])
    return base::fail(std::string(kSessionContextMismatchText));

  const auto folder = dsh_home / "session-contexts";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return base::fail(error.message());
  return base::write_file_atomically(
      folder / (id + ".json"), context.dump(),
      {.temporary_name = base::TemporaryName{.prefix = id + "-", .suffix = ".tmp"}});
}

}  // namespace zelqa::remote::conversation
