/*
 * Reads and writes small JSON records that link workflow work to a conversation. The intent lookup
 * takes the conversation id from the request body, has conversation_context accept it, then loads
 * the record through read_guard_record and checks that it belongs to that conversation. The inbox
 * writer replaces one file per account, and the origin lookup builds an array from a tool call's
 * ids and its conversation's context. Functions here keep no state between calls.
 */
#include "remote/conversation/workflow_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/atomic_file.h"
#include "base/json_fields.h"
#include "base/json_strict.h"
#include "remote/conversation/conversation_context.h"

namespace zelqa::remote::conversation {
namespace {

using nlohmann::json;

// Uppercase digits fail, so a digest has just one accepted spelling.
bool is_lower_hex64(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

base::Result<std::string> read_guard_record(const std::filesystem::path& path) {
  // O_NOFOLLOW makes a link as the last path component fail with ELOOP, and O_NONBLOCK keeps the
  // open of a FIFO without a writer from hanging before the type check.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) return base::fail(std::string(kIntentRecordUnsafeText));
    return base::fail(base::os_error_text(errno));
  }
  struct stat info {};
  std::string text;
  int error = 0;
  // Measured through the descriptor, so a file swapped in at the path later cannot change what was
  // checked.
  if (::fstat(fd, &info) != 0) {
    error = errno;
  } else if (!S_ISREG(info.st_mode)) {
    // A FIFO or a device could block the read for ever.
    error = EINVAL;
  } else if (static_cast<std::uintmax_t>(info.st_size) > kIntentRecordMaxBytes) {
    ::close(fd);
    return base::fail(std::string(kIntentRecordUnsafeText));
  } else {
    char buffer[8192];
    // The bound is inclusive so that growth shows: after 128 full reads the text holds 1048576
    // bytes, and one more read either finds the end or takes it past the limit, by 8192 bytes at
    // most.
    while (text.size() <= kIntentRecordMaxBytes) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = errno;
        break;
      }
      if (n == 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  // Reported only after the close, from the saved copy, because close may overwrite errno.
  if (error != 0) return base::fail(base::os_error_text(error));
  // Grown since it was measured.
  if (text.size() > kIntentRecordMaxBytes) return base::fail(std::string(kIntentRecordUnsafeText));
  return text;
}

base::Result<std::optional<json>> workflow_binding_intent(const std::filesystem::path& account_home,
                                                          const json& body) {
  const json* context = base::find_member(body, "context");
  const json* id_value = context != nullptr ? base::find_member(*context, "sessionId") : nullptr;
  if (id_value == nullptr || !id_value->is_string()) return std::optional<json>();
  const std::string& id = id_value->get_ref<const std::string&>();
  const auto dsh_home = account_home / "dsh-home";
  // Only failure matters here; it ends the call before the id becomes part of a file name.
  TRY(conversation_context(dsh_home, id));

  const auto path = dsh_home / "workflow-bindings" / ("intent-" + id + ".json");
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::optional<json>();
  // stat followed links, so the entry itself has to be examined for S_ISLNK to be able to hold.
  if (::lstat(path.c_str(), &info) != 0) return base::fail(base::os_error_text(errno));
  if (S_ISLNK(info.st_mode) || static_cast<std::uintmax_t>(info.st_size) > kIntentRecordMaxBytes)
    return base::fail(std::string(kIntentRecordUnsafeText));
  // The path may have changed since lstat, so the reader repeats the link and size checks on what
  // it opens.
  TRY_ASSIGN(const std::string text, read_guard_record(path));
  auto parsed = base::parse_json_strict(text);
  if (!parsed) return base::fail(std::string(kIntentRecordInvalidText));
  json record = std::move(*parsed);

  const json schema = base::member_or_null(record, "schema");
  // The type test matters because the JSON library compares 1.0 equal to 1; a schema of 1.0 is
  // refused.
  if (!(schema.is_number_integer() && schema == 1) ||
      base::member_or_null(record, "source") != json("user") ||
      base::member_or_null(record, "sessionId") != json(id)) {
    return base::fail(std::string(kIntentSourceInvalidText));
  }
  // Tested after the identity checks, so a record of another conversation is an error even when it
  // requests no run. Only the boolean true counts, not 1 or "true".
  if (base::member_or_null(record, "executionRequested") != json(true))
    return std::optional<json>();
  return std::optional<json>(std::move(record));
}

base::Result<void> write_workflow_inbox(const std::filesystem::path& account_home,
                                        std::string_view server_id, std::string_view operation_id,
                                        const json& body, std::string_view state) {
  const json entry{{"context", base::member_or_null(body, "context")},
                   {"host", server_id},
                   {"id", operation_id},
                   {"selection", body},
                   {"state", state},
                   {"workflow", base::member_or_null(body, "workflow")}};
  // The replace handler turns invalid UTF-8 into U+FFFD, where the default one would throw.
  return base::write_file_atomically(
      account_home / "workflow-inbox.json",
      entry.dump(-1, ' ', false, json::error_handler_t::replace),
      {.temporary_name = base::TemporaryName{.prefix = "workflow-inbox-", .suffix = ".tmp"}});
}

std::optional<json> dsh_home_binding(const OriginIds& ids,
                                     const std::filesystem::path& account_home,
                                     std::string_view account_ref, const json& body) {
  if (!ids.session_id || !ids.call_id || ids.call_id->empty() || ids.call_id->size() > 256 ||
      !ids.args_digest || !is_lower_hex64(*ids.args_digest)) {
    return std::nullopt;
  }
  // Failure means no binding here, whereas workflow_binding_intent passes it on as an error.
  const auto context = conversation_context(account_home / "dsh-home", ids.session_id);
  if (!context) return std::nullopt;
  const json& project = (*context)["projectId"];
  const json& session = (*context)["sessionId"];
  if (project == json("unassigned") || session == json(kManualConversationId)) return std::nullopt;
  // Positions carry the meaning, as there are no keys. Project and conversation come from the
  // stored context, not from the caller's ids.
  return json::array({account_ref, project, session, base::member_or_null(body, "requestId"),
                      *ids.call_id, *ids.args_digest});
}

}  // namespace zelqa::remote::conversation
