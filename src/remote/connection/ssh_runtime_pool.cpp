#include "remote/connection/ssh_runtime_pool.h"

#include <optional>
#include <thread>
#include <utility>

#include "base/json_fields.h"
#include "base/json_strict.h"
#include "base/thread_role.h"
#include "os/child_channel.h"
#include "os/child_output.h"
#include "os/kill_on_close_job.h"
#include "os/process.h"
#include "remote/connection/breakable_lock.h"
#include "remote/connection/detail/runtime_request.h"
#include "remote/connection/ssh_runtime.h"

namespace zelqa::remote::connection {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// One long-lived script process of a lane with its writer and reader threads,
// which the request talks to only through the two channels. Going away kills
// the child and waits for it, closes the writer channel (the writer thread
// then closes the child's input), drops the reply channel and closes the job.
struct RuntimeProcess {
  os::Child child;
  os::KillOnCloseJob job;
  os::Sender<os::StdinRequest> writer;
  os::Receiver<std::string> replies;

  ~RuntimeProcess() {
    (void)child.kill();
    (void)child.wait();
    writer.close();
    replies.close();
    job.close();
  }
};

base::Result<std::unique_ptr<RuntimeProcess>> start_process(const std::filesystem::path& node,
                                                            const std::filesystem::path& script) {
  os::SpawnOptions options;
  options.argv = {node.string(), script.string(), "--persistent"};
  options.stdin_mode = os::StdioMode::piped;
  options.stdout_mode = os::StdioMode::piped;
  options.stderr_mode = os::StdioMode::null;
  TRY_ASSIGN(os::Child child, os::spawn(options));
  auto job = os::assign_kill_on_close_job(child);
  if (!job) {
    (void)child.kill();
    (void)child.wait();
    return base::fail(job.error().message);
  }
  os::UniqueFd input = child.take_stdin();
  os::UniqueFd output = child.take_stdout();
  // The child and its job end here, as a dropped `Child` does.
  if (!input) return base::fail(kInputPipeMissingText);
  if (!output) return base::fail(kOutputPipeMissingText);

  auto [writer, requests] = os::make_channel<os::StdinRequest>();
  auto [lines, replies] = os::make_channel<std::string>();
  os::start_on_thread([input = std::move(input), requests = std::move(requests)]() mutable {
    os::stdin_request_writer(std::move(input), std::move(requests));
  });
  os::start_on_thread([output = std::move(output), lines = std::move(lines)]() mutable {
    os::forward_lines_capped(std::move(output), std::move(lines));
  });
  return std::unique_ptr<RuntimeProcess>(
      new RuntimeProcess{std::move(child), std::move(*job), std::move(writer), std::move(replies)});
}

// The next reply line before `deadline` seconds of `second` each have passed;
// nullopt when none came or the reader ended.
std::optional<std::string> next_reply(os::Receiver<std::string>& replies, std::uint64_t deadline,
                                      std::chrono::milliseconds second) {
  base::assert_not_window_thread();
  const auto until = Clock::now() + detail::deadline_length(deadline, second);
  for (;;) {
    const auto now = Clock::now();
    if (now >= until) return std::nullopt;
    // Waits in slices so that a far deadline never overflows the wait.
    const auto slice = std::min<Clock::duration>(until - now, std::chrono::hours(1));
    if (auto line = replies.recv_for(std::chrono::ceil<std::chrono::milliseconds>(slice)))
      return line;
    if (replies.finished()) return std::nullopt;
  }
}

// The lane's lock, tried every poll; nullopt once more than the lane wait has
// passed since the first try.
std::optional<BreakableLock::Hold> take_lane(BreakableLock& lock,
                                             const SshRuntimeSettings& settings) {
  base::assert_not_window_thread();
  const auto first_try = Clock::now();
  for (;;) {
    if (auto hold = lock.try_take()) return hold;
    if (Clock::now() - first_try > settings.lane_wait) return std::nullopt;
    std::this_thread::sleep_for(settings.poll);
  }
}

}  // namespace

struct SshRuntimePool::Lane {
  BreakableLock lock;
  std::unique_ptr<RuntimeProcess> process;  // guarded by `lock`
};

SshRuntimePool::SshRuntimePool(SshRuntimeSettings settings) : settings_(settings) {}

SshRuntimePool::~SshRuntimePool() = default;

std::shared_ptr<SshRuntimePool::Lane> SshRuntimePool::lane_for(const std::string& key) {
  std::lock_guard lock(lanes_mutex_);
  auto& lane = lanes_[key];
  if (!lane) lane = std::make_shared<Lane>();
  return lane;
}

std::string ssh_lane_key(const std::filesystem::path& node, const std::filesystem::path& script,
                         const json& request) {
  using base::member_or_null;
  return detail::compact_request(
      json::array({node.string(), script.string(), member_or_null(request, "host"),
                   member_or_null(request, "port"), member_or_null(request, "username"),
                   base::member_is_true(request, "controlLane")}));
}

std::uint64_t pool_reply_deadline_seconds(const json& request) {
  if (!base::member_number(request, "timeoutSeconds")) return 45;
  const std::uint64_t t = base::member_unsigned(request, "timeoutSeconds").value_or(30);
  return t == 0 ? 90 : detail::padded_deadline(t);
}

base::Result<json> ssh_pool_request(SshRuntimePool& pool, const std::filesystem::path& node,
                                    const std::filesystem::path& script, const json& request) {
  try {
    const SshRuntimeSettings& settings = pool.settings();
    const auto lane = pool.lane_for(ssh_lane_key(node, script, request));

    auto hold = take_lane(lane->lock, settings);
    if (!hold) return base::fail(kLaneBusyText);
    // An exception from here on leaves the lane broken (the hold marks it).
    if (hold->broken()) return base::fail(kLaneBrokenText);

    if (lane->process) {
      auto ended = lane->process->child.try_wait();
      if (ended && *ended) lane->process.reset();
    }
    if (!lane->process) {
      TRY_ASSIGN(lane->process, start_process(node, script));
    }
    RuntimeProcess& process = *lane->process;

    auto [acknowledge, acknowledgement] = os::make_channel<base::Result<void>>();
    if (!process.writer.send(
            os::StdinRequest{detail::compact_request(request) + "\n", std::move(acknowledge)})) {
      lane->process.reset();
      return base::fail(kSendInterruptedText);
    }
    auto written = acknowledgement.recv_for(settings.acknowledgement);
    if (!written || !*written) {
      lane->process.reset();
      return base::fail(kSendInterruptedText);
    }

    auto line =
        next_reply(process.replies, pool_reply_deadline_seconds(request), settings.deadline_second);
    if (!line) {
      lane->process.reset();
      return base::fail(kReplyInterruptedText);
    }
    auto reply = base::parse_json_strict(*line);
    if (!reply) {
      lane->process.reset();
      return base::fail(kReplyInvalidText);
    }
    return runtime_reply_result(std::move(*reply));
  } catch (...) {
    // The lane, if the request held it, is marked broken by now.
    return base::fail(kLaneBrokenText);
  }
}

}  // namespace zelqa::remote::connection
