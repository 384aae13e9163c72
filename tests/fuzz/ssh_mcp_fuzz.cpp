// The "--ssh-mcp" loop over any input: every request (a JSON object with an
// "id" that is not a cancellation) gets exactly one reply line, a JSON-RPC
// object under the request's own id with either a result or an error, and
// nothing else is written. The credential store is an empty one in memory:
// a tool call meets the signed-out account check and reaches no server.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "fuzz_check.h"
#include "fuzz_pipe.h"
#include "os/memory_credential_store.h"
#include "toolserver/mcp_line_reader.h"
#include "toolserver/mcp_request_key.h"
#include "toolserver/ssh_mcp.h"
#include "toolserver/ssh_mcp_request.h"
#include "toolserver/ssh_mcp_services.h"

namespace {

using namespace zelqa::toolserver;
using nlohmann::json;

std::string read_whole(int fd) {
  ZELQA_FUZZ_CHECK(lseek(fd, 0, SEEK_SET) == 0, "the output can be rewound");
  std::string text;
  char chunk[4096];
  ssize_t got;
  while ((got = read(fd, chunk, sizeof chunk)) > 0)
    text.append(chunk, static_cast<std::size_t>(got));
  return text;
}

// The keys of the requests among the lines that the loop serves.
std::multiset<std::string> request_keys(std::string_view input) {
  const int fd = zelqa::fuzz::memory_file("ssh-mcp", input);
  McpLineReader reader(fd, kSshMcpMaxLineBytes);
  std::multiset<std::string> keys;
  std::string line;
  while (reader.next(line) == LineStatus::Line) {
    const json message = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!message.is_object() || !message.contains("id")) continue;
    if (message.contains("method") && message["method"] == "notifications/cancelled") continue;
    keys.insert(mcp_request_key(message["id"]));
  }
  close(fd);
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = zelqa::fuzz::as_text(data, size);
  const int in = zelqa::fuzz::memory_file("ssh-mcp", input);
  const int out = zelqa::fuzz::memory_file("ssh-mcp", "");
  static const bool store_installed = [] {
    zelqa::os::set_credential_store(std::make_shared<zelqa::os::MemoryCredentialStore>());
    return true;
  }();
  static_cast<void>(store_installed);
  const SshMcpConfig config{};
  SshMcpServices services(config);
  mcp_dispatch_loop(in, out, config,
                    [&services](const SshMcpConfig& c, const json& request) -> McpReply {
                      return ssh_mcp_request(c, services, request);
                    });
  const std::string output = read_whole(out);
  close(out);

  std::multiset<std::string> replied;
  for (std::size_t at = 0; at < output.size();) {
    const std::size_t end = output.find('\n', at);
    ZELQA_FUZZ_CHECK(end != std::string::npos, "every reply ends its line");
    const json reply =
        json::parse(output.substr(at, end - at), nullptr, /*allow_exceptions=*/false);
    ZELQA_FUZZ_CHECK(
        reply.is_object() && reply.contains("id") && reply.value("jsonrpc", "") == "2.0",
        "a reply is a JSON-RPC object with an id");
    ZELQA_FUZZ_CHECK(reply.contains("result") != reply.contains("error"),
                     "a reply holds a result or an error");
    replied.insert(mcp_request_key(reply["id"]));
    at = end + 1;
  }
  ZELQA_FUZZ_CHECK(replied == request_keys(input),
                   "each request is answered once, under its own id");
  return 0;
}
