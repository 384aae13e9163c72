// The command front door's own cost per call: the access-class lookup, the
// account check (its reused answer, with an account signed in against the
// test hub and an in-memory credential store), the table lookup, argument
// decoding and the answer, for bodies that return at once. The gate runs with runners that run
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

#include "account/access_check.h"
#include "account/account_context.h"
#include "app/command_gate.h"
#include "app/invoke_handler.h"
#include "command/command_table.h"
#include "shell/blocking_pool.h"
#include "signed_in.h"

namespace {

using namespace zelqa;
using Json = nlohmann::json;

const bench::SignedIn& signed_in() {
  static const bench::SignedIn account;
  return account;
}

command::TaskRunner in_place() {
  return [](std::move_only_function<void()> task) { task(); };
}

std::shared_ptr<command::CommandTable> make_table() {
  auto table = std::make_shared<command::CommandTable>();
  table->add("hub_status", [](const command::CommandContext&) -> base::Result<Json> { return Json(nullptr); });
  table->add("settings_get", [](const command::CommandContext&) -> base::Result<Json> { return Json(nullptr); });
  table->add("client_log", [](const command::CommandContext&, std::string line) -> base::Result<void> {
    benchmark::DoNotOptimize(line.data());
    return base::ok();
  });
  return table;
}

std::shared_ptr<const app::CommandGate> make_gate(command::TaskRunner blocking) {
  return std::make_shared<const app::CommandGate>(app::CommandGateSetup{
      make_table(), signed_in().account(),
      []() -> base::Result<std::filesystem::path> { return signed_in().root(); },
      std::move(blocking)});
}

void run_gate(benchmark::State& state, const char* name, const Json& args) {
  auto gate = make_gate(in_place());
  std::size_t answered = 0;
  for (auto _ : state) {
    gate->run(command::CommandCall{"ui", name, args, command::Responder([&](command::CommandAnswer a) {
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

// The whole round trip as the window shell drives it: the caller's thread
// hands the call to a real blocking pool, where the invoke handler runs the
// gate in place, and waits for the answer.
void BM_InvokeRoundTrip(benchmark::State& state) {
  shell::BlockingPool pool;
  auto handler = std::make_shared<const app::InvokeHandler>(
      make_gate([&pool](std::move_only_function<void()> task) { pool.spawn(std::move(task)); }));
  std::mutex mutex;
  std::condition_variable done;
  const char* name = state.range(0) == 0 ? "settings_get" : "hub_status";
  for (auto _ : state) {
    bool answered = false;
    shell::Responder respond([&](command::CommandAnswer) {
      std::lock_guard lock(mutex);
      answered = true;
      done.notify_one();
    });
    pool.spawn([handler, name, respond = std::move(respond)]() mutable {
      (*handler)("ui", name, Json::object(), std::move(respond));
    });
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
