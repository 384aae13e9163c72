#include "toolserver/ssh_mcp.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "os/environment.h"
#include "toolserver/call_flags/mcp_call_flags.h"
#include "toolserver/detail/write_all.h"
#include "toolserver/mcp_line_reader.h"
#include "toolserver/mcp_request_key.h"
#include "toolserver/ssh_mcp_request.h"
#include "toolserver/ssh_mcp_services.h"

namespace zelqa::toolserver {
namespace {

using nlohmann::json;

constexpr char kBusyText[] = "请求过多或编号重复，请等待当前操作";

// The requests in flight, by request key, with each one's cancel flag.
struct InFlight {
  std::mutex mutex;
  std::map<std::string, McpFlag> calls;
};

// Standard output; every reply line is written whole while it is held.
struct Output {
  std::mutex mutex;
  int fd;
};

struct Worker {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
};

void write_reply(Output& output, const McpReply& reply) {
  std::string line = reply.line();
  line += '\n';
  // A reply that cannot be written is dropped; the client has gone.
  (void)detail::write_all(output.fd, line);
}

json busy_reply(const json& id) {
  return {{"error", {{"code", -32000}, {"message", kBusyText}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

void mcp_dispatch_worker(const std::string& key, const json& request, McpFlag cancelled,
                         McpFlag closed, const SshMcpConfig& config,
                         const McpRequestHandler& handler, InFlight& in_flight, Output& output) {
  mcp_call_install_flags(std::move(cancelled), std::move(closed));
  const McpReply reply = handler(config, request);
  {
    const std::lock_guard lock(in_flight.mutex);
    in_flight.calls.erase(key);
  }
  const std::lock_guard lock(output.mutex);
  write_reply(output, reply);
}

// The key that a cancellation names: its "params"."requestId", or "null".
std::string cancelled_key(const json& message) {
  const auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return "null";
  const auto id = params->find("requestId");
  return id == params->end() ? "null" : mcp_request_key(*id);
}

void join_finished(std::list<Worker>& workers) {
  for (auto it = workers.begin(); it != workers.end();) {
    if (it->finished->load()) {
      it->thread.join();
      it = workers.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

void mcp_dispatch_loop(int input_fd, int output_fd, const SshMcpConfig& config,
                       const McpRequestHandler& handler) {
  Output output{.mutex = {}, .fd = output_fd};
  InFlight in_flight;
  const auto closed = std::make_shared<std::atomic<bool>>(false);
  std::list<Worker> workers;

  McpLineReader reader(input_fd, kSshMcpMaxLineBytes);
  std::string line;
  while (reader.next(line) == LineStatus::Line) {
    json message = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (message.is_discarded()) continue;  // its id cannot be known: no reply
    if (!message.is_object()) continue;    // batches and bare values
    const auto method = message.find("method");
    if (method != message.end() && *method == "notifications/cancelled") {
      const std::string key = cancelled_key(message);
      const std::lock_guard lock(in_flight.mutex);
      if (const auto call = in_flight.calls.find(key); call != in_flight.calls.end())
        call->second->store(true);
      continue;
    }
    const auto id = message.find("id");
    if (id == message.end()) continue;  // any other notification

    std::string key = mcp_request_key(*id);
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    {
      const std::lock_guard lock(in_flight.mutex);
      if (in_flight.calls.size() >= kSshMcpMaxInFlight || in_flight.calls.contains(key)) {
        const std::lock_guard out(output.mutex);
        write_reply(output, busy_reply(*id));
        continue;
      }
      in_flight.calls.emplace(key, cancelled);
    }
    const auto request = std::make_shared<const json>(std::move(message));
    Worker& worker = workers.emplace_back();
    try {
      worker.thread = std::thread([&config, &handler, &in_flight, &output, closed, cancelled,
                                   finished = worker.finished, key, request] {
        mcp_dispatch_worker(key, *request, cancelled, closed, config, handler, in_flight, output);
        finished->store(true);
      });
    } catch (const std::system_error&) {
      // No thread for it: the request is refused like one over the limit.
      workers.pop_back();
      const std::lock_guard lock(in_flight.mutex);
      in_flight.calls.erase(key);
      const std::lock_guard out(output.mutex);
      write_reply(output, busy_reply(request->at("id")));
    }
    join_finished(workers);
  }

  // Released first, so that a client still writing (the rest of a refused
  // line) is told at once instead of blocking while the calls finish.
  ::close(input_fd);
  closed->store(true);
  for (Worker& worker : workers) worker.thread.join();
}

int run_ssh_mcp() {
  // A client that went away must end the mode with a status, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  SshMcpConfig config;
  config.home = os::get_env("KAVREL_HOME").value_or("");
  config.node = os::get_env("KAVREL_SSH_NODE").value_or("");
  config.script = os::get_env("KAVREL_SSH_SCRIPT").value_or("");
  // The loop takes the input for itself and releases it when it stops
  // reading; standard input then reads as empty, never as a reused descriptor.
  const int input = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
  if (input >= 0) {
    const int empty = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (empty >= 0) {
      ::dup2(empty, STDIN_FILENO);
      ::close(empty);
    }
    SshMcpServices services(config);
    mcp_dispatch_loop(input, STDOUT_FILENO, config,
                      [&services](const SshMcpConfig& request_config, const json& request) {
                        return ssh_mcp_request(request_config, services, request);
                      });
  }
  return 0;
}

}  // namespace zelqa::toolserver
