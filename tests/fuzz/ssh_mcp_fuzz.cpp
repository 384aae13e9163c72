// The "--ssh-mcp" loop over any input: every request (a JSON object with an
// "id" that is not a cancellation) gets exactly one reply line, a JSON-RPC
// object under the request's own id with either a result or an error, and
// nothing else is written; a request that the strict reader refuses (nested
// too deep, a key given twice) is answered as invalid. The credential store is an empty one in memory:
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
#include "mcp_requests.h"
#include "os/memory_credential_store.h"
#include "toolserver/mcp_line_reader.h"
#include "toolserver/mcp_message.h"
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

struct RequestKeys {
  std::multiset<std::string> all;
  std::multiset<std::string> refused;
};

// The keys of the requests among the lines that the loop serves, and of
// those among them that the strict reader refuses.
RequestKeys request_keys(std::string_view input) {
  const int fd = zelqa::fuzz::memory_file("ssh-mcp", input);
  McpLineReader reader(fd, kSshMcpMaxLineBytes);
  RequestKeys keys;
  std::string line;
  while (reader.next(line) == LineStatus::Line) {
    const auto request = zelqa::fuzz::expected_request(line);
    if (!request || request->method == "notifications/cancelled") continue;
    keys.all.insert(request->key);
    if (request->refused) keys.refused.insert(request->key);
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
                    [&services](const SshMcpConfig& c, const json& request,
                                const zelqa::base::CallStops& stops) -> McpReply {
                      return ssh_mcp_request(c, services, request, stops);
                    });
  const std::string output = read_whole(out);
  close(out);

  std::multiset<std::string> replied;
  std::multiset<std::string> refused;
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
    if (reply.contains("error") && reply["error"].value("code", 0) == kMcpInvalidRequestCode)
      refused.insert(mcp_request_key(reply["id"]));
    at = end + 1;
  }
  const RequestKeys requests = request_keys(input);
  ZELQA_FUZZ_CHECK(replied == requests.all, "each request is answered once, under its own id");
  ZELQA_FUZZ_CHECK(refused == requests.refused,
                   "exactly the requests the strict reader refuses are answered as invalid");
  return 0;
}
