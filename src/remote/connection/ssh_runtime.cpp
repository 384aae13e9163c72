/*
 * Carries a JSON request to the SSH script and turns the answer into a value or an error text.
 * `ssh_runtime_call` either passes the request to the pool or lets `one_call` spawn a child, write
 * the request to its stdin and parse its stdout as a single JSON reply. The remaining functions
 * set the child's deadline, screen command text and quote words for a shell.
 */
#include "remote/connection/ssh_runtime.h"

#include <cstdint>
#include <exception>
#include <thread>
#include <utility>

#include "base/json_fields.h"
#include "base/json_strict.h"
#include "base/thread_role.h"
#include "os/child_exchange.h"
#include "os/process.h"
#include "remote/connection/detail/runtime_request.h"

namespace zelqa::remote::connection {
namespace {

using nlohmann::json;

// A child the exchange gave up on without a deadline is left to end by
// itself, but still reaped, so it never stays behind as a zombie.
void leave_to_end(os::Child child) {
  // The thread takes ownership of the child, so the caller can return its error without waiting
  // for the process to end.
  std::thread([child = std::move(child)]() mutable { (void)child.wait(); }).detach();
}

base::Result<json> one_call(const SshRuntimeSettings& settings, const std::filesystem::path& node,
                            const std::filesystem::path& script, const json& request) {
  // The exchange below blocks until the child answers or the deadline passes, which would freeze a
  // window thread.
  base::assert_not_window_thread();
  os::SpawnOptions options;
  options.argv = {node.string(), script.string()};
  options.stdin_mode = os::StdioMode::piped;
  options.stdout_mode = os::StdioMode::piped;
  options.stderr_mode = os::StdioMode::null;
  auto child = os::spawn(options);
  if (!child) return base::fail(kRuntimeUnavailableText);
  os::UniqueFd input = child->take_stdin();
  os::UniqueFd output = child->take_stdout();
  if (!input || !output) {
    leave_to_end(std::move(*child));
    return base::fail(!input ? kInputPipeMissingText : kOutputPipeMissingText);
  }

  const auto deadline = one_call_deadline_seconds(request);
  os::ExchangeLimits limits{.output_cap = kOneCallReplyCap};
  // Without a deadline the time limit keeps its default. The length of a "second" comes from the
  // settings, so the limit scales with it.
  if (deadline) limits.time_limit = static_cast<std::int64_t>(*deadline) * settings.deadline_second;
  auto exchanged = os::exchange_with_child(*child,
                                           {.input = std::move(input),
                                            .input_bytes = detail::compact_request(request),
                                            .output = std::move(output)},
                                           limits);
  if (!exchanged) {
    leave_to_end(std::move(*child));
    return base::fail(exchanged.error().message);
  }
  // Tested before the pipe results, so a timeout is reported as such and not as a read or write
  // error.
  if (exchanged->timed_out()) return base::fail(kRuntimeTimeoutText);

  auto& written = exchanged->written;
  // Each direction has two layers of failure: the outer one means its thread died, the inner one
  // that the pipe operation failed.
  if (!written) return base::fail(kWriterDiedText);
  if (!*written) return base::fail(written->error().message);
  auto& read = exchanged->output;
  if (!read) return base::fail(kReaderDiedText);
  if (!*read) return base::fail(read->error().message);
  // Output beyond the cap is refused outright, since a cut-off reply must not be parsed as if it
  // were complete.
  if ((*read)->more) return base::fail(kRuntimeInvalidText);
  auto reply = base::parse_json_strict((*read)->bytes);
  if (!reply) return base::fail(kRuntimeInvalidText);
  return runtime_reply_result(std::move(*reply));
}

}  // namespace

base::Result<json> ssh_runtime_call(SshRuntimePool& pool, RuntimePath path,
                                    const std::filesystem::path& node,
                                    const std::filesystem::path& script, const json& request) {
  if (path == RuntimePath::pool) return ssh_pool_request(pool, node, script, request);
  return one_call(pool.settings(), node, script, request);
}

std::optional<std::uint64_t> one_call_deadline_seconds(const json& request) {
  // A missing value counts as 30 and gives 45 seconds; 3 gives 20 and 60 gives 75. Zero has to be
  // caught before the padding, which would turn "no limit" into a limit.
  const std::uint64_t t = base::member_unsigned(request, "timeoutSeconds").value_or(30);
  if (t == 0) return std::nullopt;
  return detail::padded_deadline(t);
}

base::Result<json> runtime_reply_result(json reply) {
  // An "error" member that is not a string does not make the reply a failure; the object is
  // returned as it is.
  if (const std::string* error = base::member_text(reply, "error")) return base::fail(*error);
  return reply;
}

base::Result<void> check_command_content(std::string_view text) {
  // A text of exactly 6,291,456 bytes still passes.
  if (text.size() > kMaxCommandBytes || text.find('\0') != std::string_view::npos)
    return base::fail(kCommandContentText);
  return base::ok();
}

std::string shell_single_quote(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside POSIX single quotes, so the quote is closed, a double-quoted
      // ' is added and the quote reopened: it's becomes 'it'"'"'s'. Empty text gives '', which is
      // still one word.
      quoted += "'\"'\"'";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

}  // namespace zelqa::remote::connection
