// Helpers for the tests of the command front door: task runners, a record of
// answers, and bodies that echo what they were given.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "command/command_call.h"
#include "command/command_catalog.h"
#include "command/command_table.h"
#include "testing/wait_limit.h"

namespace zelqa::command::testing {

// Runs every task in place, on the caller's thread.
inline TaskRunner inline_runner() {
  return [](std::move_only_function<void()> task) { task(); };
}

// Keeps tasks until the test runs them, so a test can see what runs where
// and when.
class HeldTasks {
 public:
  TaskRunner runner() {
    return [this](std::move_only_function<void()> task) { tasks_.push_back(std::move(task)); };
  }
  std::size_t size() const { return tasks_.size(); }
  // Runs the oldest held task.
  void run_one() {
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    task();
  }
  // Throws every held task away, as a pool does at shutdown.
  void drop_all() { tasks_.clear(); }

 private:
  std::deque<std::move_only_function<void()>> tasks_;
};

// Every answer given, in order, safe to fill from any thread.
class Answers {
 public:
  Responder responder(std::string tag = {}) {
    return Responder([this, tag = std::move(tag)](CommandAnswer answer) {
      std::lock_guard lock(mutex_);
      entries_.push_back({tag, std::move(answer)});
      changed_.notify_all();
    });
  }

  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

  // Waits until `n` answers came; false only when they never come.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, zelqa::testing::kHangLimit,
                             [&] { return entries_.size() >= n; });
  }

  // The only answer; fails the test when there is not exactly one.
  CommandAnswer only() const {
    std::lock_guard lock(mutex_);
    if (entries_.size() != 1) {
      ADD_FAILURE() << "expected exactly one answer, got " << entries_.size();
      return base::fail("<no single answer>");
    }
    return entries_.front().second;
  }

  std::vector<std::pair<std::string, CommandAnswer>> all() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, CommandAnswer>> entries_;
};

namespace detail {
template <std::size_t>
using AnyArg = nlohmann::json;

template <std::size_t... I>
void add_echo(CommandTable& table, const CommandSpec& spec, std::index_sequence<I...>) {
  const std::string name(spec.name);
  table.add(spec.name, [name](const CommandContext& context, AnyArg<I>... args) -> base::Result<nlohmann::json> {
    return nlohmann::json{{"command", name},
                          {"view", std::string(context.view)},
                          {"args", nlohmann::json::array({std::move(args)...})}};
  });
}
}  // namespace detail

// Registers, for every command, a body that answers its name, the calling
// view and the decoded arguments (each argument any JSON value).
inline void register_echo_bodies(CommandTable& table) {
  for (const CommandSpec& spec : command_specs()) {
    switch (spec.key_count) {
      case 0: detail::add_echo(table, spec, std::make_index_sequence<0>{}); break;
      case 1: detail::add_echo(table, spec, std::make_index_sequence<1>{}); break;
      case 2: detail::add_echo(table, spec, std::make_index_sequence<2>{}); break;
      case 3: detail::add_echo(table, spec, std::make_index_sequence<3>{}); break;
      case 4: detail::add_echo(table, spec, std::make_index_sequence<4>{}); break;
      default: ADD_FAILURE() << "a command with more keys than the echo knows";
    }
  }
}

// Valid arguments for a command whose bodies take any JSON value.
inline nlohmann::json echo_args(const CommandSpec& spec) {
  nlohmann::json args = nlohmann::json::object();
  for (std::string_view key : spec.keys()) args[std::string(key)] = 1;
  return args;
}

}  // namespace zelqa::command::testing
