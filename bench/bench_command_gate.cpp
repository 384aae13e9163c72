// The command front door's own cost per call: the access-class lookup, the
// account check's hand-off, the table lookup, argument decoding and the
// answer, for bodies that return at once. The gate runs with runners that run
// tasks in place, so thread hand-offs are not counted; the last figures add
// them back through real blocking pools for the whole round trip.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "app/command_gate.h"
#include "app/command_table.h"
#include "app/invoke_handler.h"
#include "shell/blocking_pool.h"

namespace {

using namespace zelqa;
using Json = nlohmann::json;

// Signed in as a plain user; the check itself costs a copy of the user.
class SignedInCheck final : public app::AccessCheck {
 public:
  base::Result<records::User> ensure_hub_access(const std::filesystem::path&,
                                                std::string_view) override {
    return user_;
  }
  void log_account_access(const std::filesystem::path&, const records::User&,
                          std::string_view) override {}

 private:
  records::User user_{"0b7c6f8e-4a5d-4c3b-9e2f-1a2b3c4d5e6f", "alice", "user", {}};
};

app::TaskRunner in_place() {
  return [](std::move_only_function<void()> task) { task(); };
}

std::shared_ptr<app::CommandTable> make_table() {
  auto table = std::make_shared<app::CommandTable>();
  table->add("hub_status", [](const app::CommandContext&) -> base::Result<Json> { return Json(nullptr); });
  table->add("settings_get", [](const app::CommandContext&) -> base::Result<Json> { return Json(nullptr); });
  table->add("client_log", [](const app::CommandContext&, std::string line) -> base::Result<void> {
    benchmark::DoNotOptimize(line.data());
    return base::ok();
  });
  return table;
}

std::shared_ptr<const app::CommandGate> make_gate(app::TaskRunner blocking, app::TaskRunner runtime) {
  return std::make_shared<const app::CommandGate>(app::CommandGateSetup{
      make_table(), std::make_shared<SignedInCheck>(),
      []() -> base::Result<std::filesystem::path> {
        return std::filesystem::path("/data/accounts/profiles/alice");
      },
      {std::move(blocking), std::move(runtime)}});
}

void run_gate(benchmark::State& state, const char* name, const Json& args) {
  auto gate = make_gate(in_place(), in_place());
  std::size_t answered = 0;
  for (auto _ : state) {
    gate->run(app::CommandCall{"ui", name, args, app::Responder([&](app::CommandAnswer a) {
                                 benchmark::DoNotOptimize(a);
                                 ++answered;
                               })});
  }
  if (answered != static_cast<std::size_t>(state.iterations())) state.SkipWithError("unanswered calls");
}

// An open command: no account check.
void BM_GateOpenCommand(benchmark::State& state) { run_gate(state, "hub_status", Json::object()); }
// A command that needs a signed-in account, synchronous entry.
void BM_GateSignedInCommand(benchmark::State& state) { run_gate(state, "settings_get", Json::object()); }
// One string argument decoded by key.
void BM_GateCommandWithArgument(benchmark::State& state) {
  run_gate(state, "client_log", Json{{"line", "page loaded"}});
}
// A refused name: the cheapest path.
void BM_GateRefusedCommand(benchmark::State& state) {
  run_gate(state, "knowledge_search", Json::object());
}

// The whole round trip through the invoke handler and real pools: the
// caller's thread hands the call off and waits for the answer.
void BM_InvokeRoundTrip(benchmark::State& state) {
  shell::BlockingPool blocking;
  shell::BlockingPool runtime;
  auto to = [](shell::BlockingPool& pool) -> app::TaskRunner {
    return [&pool](std::move_only_function<void()> task) { pool.spawn(std::move(task)); };
  };
  app::InvokeHandler handler(to(blocking), make_gate(to(blocking), to(runtime)));
  std::mutex mutex;
  std::condition_variable done;
  const char* name = state.range(0) == 0 ? "settings_get" : "hub_status";
  for (auto _ : state) {
    bool answered = false;
    handler.invoke("ui", name, Json::object(), app::Responder([&](app::CommandAnswer) {
                     std::lock_guard lock(mutex);
                     answered = true;
                     done.notify_one();
                   }));
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return answered; });
  }
  state.SetLabel(name);
}

BENCHMARK(BM_GateOpenCommand);
BENCHMARK(BM_GateSignedInCommand);
BENCHMARK(BM_GateCommandWithArgument);
BENCHMARK(BM_GateRefusedCommand);
BENCHMARK(BM_InvokeRoundTrip)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
