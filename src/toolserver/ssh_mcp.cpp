#include "toolserver/ssh_mcp.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/json_fields.h"
#include "os/environment.h"
#include "toolserver/detail/write_all.h"
#include "toolserver/mcp_line_reader.h"
#include "toolserver/mcp_message.h"
#include "toolserver/mcp_request_key.h"
#include "toolserver/ssh_mcp_request.h"
#include "toolserver/ssh_mcp_services.h"

namespace zelqa::toolserver {
namespace {

using nlohmann::json;

constexpr char kBusyText[] = "请求过多或编号重复，请等待当前操作";
// How long the reader looks for the next line before it sleeps in the read.
constexpr std::chrono::microseconds kReaderStaysAwake{500};

// The requests in flight, by request key, with the source of each one's
// cancellation.
struct InFlight {
  std::mutex mutex;
  std::map<std::string, std::stop_source> calls;
};

// Standard output; every reply line is written whole while it is held.
struct Output {
  std::mutex mutex;
  int fd;
};

void write_reply(Output& output, const McpReply& reply) {
  const McpReply::Line line = reply.line();
  const std::string_view pieces[] = {line.own, line.shared, line.tail};
  // A reply that cannot be written is dropped; the client has gone.
  (void)detail::write_all(output.fd, pieces);
}

json busy_reply(const json& id) {
  return {{"error", {{"code", -32000}, {"message", kBusyText}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

void mcp_dispatch_worker(const std::string& key, const json& request, const base::CallStops& stops,
                         const SshMcpConfig& config, const McpRequestHandler& handler,
                         InFlight& in_flight, Output& output) {
  const McpReply reply = handler(config, request, stops);
  {
    const std::lock_guard lock(in_flight.mutex);
    in_flight.calls.erase(key);
  }
  const std::lock_guard lock(output.mutex);
  write_reply(output, reply);
}

// The key that a cancellation names: its "params"."requestId", or "null".
std::string cancelled_key(const json& message) {
  const json* id = base::find_member(base::member_or_null(message, "params"), "requestId");
  return id == nullptr ? "null" : mcp_request_key(*id);
}

// One admitted request, waiting for a free worker to take it.
struct Job {
  std::string key;
  json request;
  std::stop_token cancelled;
};

// The worker threads. Each tool call is run by a worker of its own from start
// to end; a worker that has answered waits for the next request instead of
// ending, so that admitting a request costs a hand-off rather than a thread
// start. A new thread is started whenever no worker is free, so no request
// ever waits for another one to finish.
class Workers {
 public:
  Workers(const SshMcpConfig& config, const McpRequestHandler& handler, InFlight& in_flight,
          Output& output, std::stop_token closed)
      : config_(config),
        handler_(handler),
        in_flight_(in_flight),
        output_(output),
        closed_(std::move(closed)) {}
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Hands `job` over (moving from it) to a free worker, starting one when
  // none is; false, with `job` left as it was, when no thread could be
  // started for it.
  bool run(Job& job) {
    std::unique_lock lock(mutex_);
    if (free_ <= jobs_.size()) {
      ++free_;
      lock.unlock();
      Thread& thread = threads_.emplace_back();
      try {
        thread.handle = std::thread([this, finished = thread.finished] {
          serve();
          finished->store(true);
        });
      } catch (const std::system_error&) {
        threads_.pop_back();
        lock.lock();
        --free_;
        return false;
      }
      lock.lock();
    }
    jobs_.push_back(std::move(job));
    queued_.store(jobs_.size(), std::memory_order_release);
    // The worker staying awake takes it without a wake-up.
    const bool notify = !spinning_;
    lock.unlock();
    if (notify) wake_.notify_one();
    return true;
  }

  // Joins the workers that have ended (more than were kept free). Only the
  // reader calls it, so the list needs no lock.
  void join_finished() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->finished->load()) {
        it->handle.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Lets every worker end once no request is left, and joins them all.
  void finish() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (Thread& thread : threads_) thread.handle.join();
    threads_.clear();
  }

 private:
  struct Thread {
    std::thread handle;
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  };

  // Workers kept waiting between requests; more end when they have answered.
  static constexpr std::size_t kKeptFree = 4;
  static constexpr std::chrono::microseconds kStayAwake{500};

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
      if (jobs_.empty()) break;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      queued_.store(jobs_.size(), std::memory_order_release);
      --free_;
      lock.unlock();
      mcp_dispatch_worker(job.key, job.request,
                          {.cancelled = std::move(job.cancelled), .input_closed = closed_}, config_,
                          handler_, in_flight_, output_);
      job = {};
      lock.lock();
      if (stopping_ && jobs_.empty()) break;
      if (free_ >= kKeptFree) break;
      ++free_;
      if (jobs_.empty() && !spinning_) stay_awake(lock);
    }
  }

  // The worker that has just answered stays runnable for a moment, yielding
  // its processor, before it sleeps: a client that asks again at once is
  // served without waking a sleeping thread (an idle processor can take
  // tens of microseconds to wake). One worker at a time does this.
  void stay_awake(std::unique_lock<std::mutex>& lock) {
    spinning_ = true;
    lock.unlock();
    const auto until = std::chrono::steady_clock::now() + kStayAwake;
    while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    lock.lock();
    spinning_ = false;
  }

  const SshMcpConfig& config_;
  const McpRequestHandler& handler_;
  InFlight& in_flight_;
  Output& output_;
  const std::stop_token closed_;
  std::mutex mutex_;
  std::condition_variable wake_;
  // Requests handed over and not yet taken; never more than `free_`.
  std::deque<Job> jobs_;
  // Workers not running a request: waiting, starting, or about to look.
  std::size_t free_ = 0;
  bool stopping_ = false;
  // A worker is in `stay_awake`.
  bool spinning_ = false;
  // `jobs_.size()`, for the worker staying awake to look at without the lock.
  std::atomic<std::size_t> queued_ = 0;
  std::list<Thread> threads_;
};

}  // namespace

void mcp_dispatch_loop(int input_fd, int output_fd, const SshMcpConfig& config,
                       const McpRequestHandler& handler, const McpAtOnceHandler& at_once) {
  Output output{.mutex = {}, .fd = output_fd};
  InFlight in_flight;
  // Asked to stop once the input ends, for every call still running.
  std::stop_source closed;
  Workers workers(config, handler, in_flight, output, closed.get_token());

  McpLineReader reader(input_fd, kSshMcpMaxLineBytes, kReaderStaysAwake);
  std::string line;
  while (reader.next(line) == LineStatus::Line) {
    McpLine read = read_mcp_line(line);
    if (read.refused) {
      // Not run; answered at once, so the agent does not wait on it.
      if (read.refused->method == "notifications/cancelled") continue;
      const std::lock_guard out(output.mutex);
      write_reply(output, mcp_refusal_reply(std::move(*read.refused)));
      continue;
    }
    if (!read.message) continue;         // its id cannot be known: no reply
    json message = std::move(*read.message);
    if (!message.is_object()) continue;  // batches and bare values
    if (base::member_or_null(message, "method") == "notifications/cancelled") {
      const std::string key = cancelled_key(message);
      const std::lock_guard lock(in_flight.mutex);
      if (const auto call = in_flight.calls.find(key); call != in_flight.calls.end())
        call->second.request_stop();
      continue;
    }
    const json* id = base::find_member(message, "id");
    if (id == nullptr) continue;  // any other notification

    std::string key = mcp_request_key(*id);
    std::stop_source cancelled;
    const bool tool_call = base::member_or_null(message, "method") == "tools/call";
    {
      const std::lock_guard lock(in_flight.mutex);
      if (in_flight.calls.size() >= kSshMcpMaxInFlight || in_flight.calls.contains(key)) {
        const std::lock_guard out(output.mutex);
        write_reply(output, busy_reply(*id));
        continue;
      }
    }
    // A request whose answer never waits is answered here: it costs no
    // hand-over to a worker and back. Only this thread admits requests, so
    // none can come between the look above and its reply.
    std::optional<McpReply> reply;
    if (!tool_call) {
      reply = handler(config, message, {.cancelled = {}, .input_closed = closed.get_token()});
    } else if (at_once) {
      reply = at_once(config, message);
    }
    if (reply) {
      const std::lock_guard out(output.mutex);
      write_reply(output, *reply);
      continue;
    }
    {
      const std::lock_guard lock(in_flight.mutex);
      in_flight.calls.emplace(key, cancelled);
    }
    Job job{.key = key, .request = std::move(message), .cancelled = cancelled.get_token()};
    if (!workers.run(job)) {
      // No thread for it: the request is refused like one over the limit.
      const std::lock_guard lock(in_flight.mutex);
      in_flight.calls.erase(key);
      const std::lock_guard out(output.mutex);
      write_reply(output, busy_reply(job.request.at("id")));
    }
    workers.join_finished();
  }

  // Released first, so that a client still writing (the rest of a refused
  // line) is told at once instead of blocking while the calls finish.
  ::close(input_fd);
  closed.request_stop();
  workers.finish();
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
    mcp_dispatch_loop(
        input, STDOUT_FILENO, config,
        [&services](const SshMcpConfig& request_config, const json& request,
                    const base::CallStops& stops) {
          return ssh_mcp_request(request_config, services, request, stops);
        },
        [&services](const SshMcpConfig& request_config, const json& request) {
          return ssh_mcp_request_at_once(request_config, services, request);
        });
  }
  return 0;
}

}  // namespace zelqa::toolserver
