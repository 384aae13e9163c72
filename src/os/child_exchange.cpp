#include "os/child_exchange.h"

#include <signal.h>

#include <future>
#include <type_traits>
#include <utility>

namespace zelqa::os {
namespace {

using Clock = std::chrono::steady_clock;

// `body` wrapped to answer nullopt when it ends by an exception, so that a
// failing thread never ends the program.
template <class F>
auto died_as_nullopt(F body) {
  return [body = std::move(body)]() mutable -> std::optional<std::invoke_result_t<F&>> {
    try {
      return body();
    } catch (...) {
      return std::nullopt;
    }
  };
}

auto start_reader(UniqueFd pipe, std::size_t cap) {
  return start_on_thread(
      died_as_nullopt([pipe = std::move(pipe), cap]() mutable -> base::Result<CappedOutput> {
        if (!pipe) return CappedOutput{};
        return read_capped_bytes_then_drain(std::move(pipe), cap);
      }));
}

template <class T>
bool ready_by(const std::future<T>& done, const std::optional<Clock::time_point>& deadline) {
  if (!deadline) {
    done.wait();
    return true;
  }
  return done.wait_until(*deadline) == std::future_status::ready;
}

std::chrono::milliseconds left_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

// The child is not reaped yet, so its pid still names its process group.
void kill_with_group(Child& child) {
  (void)::kill(-child.pid(), SIGKILL);
  (void)child.kill();
  (void)child.wait();
}

}  // namespace

base::Result<ChildExchange> exchange_with_child(Child& child, ExchangeStreams streams,
                                                const ExchangeLimits& limits) {
  std::optional<Clock::time_point> deadline;
  if (limits.time_limit) deadline = Clock::now() + *limits.time_limit;

  auto writer = start_on_thread(
      died_as_nullopt([input = std::move(streams.input),
                       bytes = std::move(streams.input_bytes)]() mutable -> base::Result<void> {
        if (!input) return base::ok();
        return write_all_then_close(std::move(input), std::move(bytes));
      }));
  auto output = start_reader(std::move(streams.output), limits.output_cap);
  auto errors = start_reader(std::move(streams.errors), limits.error_cap);

  std::optional<ExitStatus> status;
  if (deadline) {
    TRY_ASSIGN(status, child.wait_for(left_until(*deadline)));
  } else {
    TRY_ASSIGN(status, child.wait());
  }
  // Threads still serving a killed child's pipes end when the pipes close;
  // nobody waits for them.
  if (!status) {
    kill_with_group(child);
    return ChildExchange{};
  }
  // The streams end with the child, unless something it left behind still
  // holds them: that is given only the time that was left.
  if (!ready_by(writer, deadline) || !ready_by(output, deadline) || !ready_by(errors, deadline)) {
    return ChildExchange{};
  }
  return ChildExchange{
      .status = status, .written = writer.get(), .output = output.get(), .errors = errors.get()};
}

}  // namespace zelqa::os
