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
#include "account/account_home.h"
#include "account/hub_client.h"
#include "account/session_store.h"
#include "account/store_login.h"
#include "app/command_gate.h"
#include "app/invoke_handler.h"
#include "command/command_table.h"
#include "os/credential_store.h"
#include "os/environment.h"
#include "os/memory_credential_store.h"
#include "peers/test_hub.h"
#include "shell/blocking_pool.h"
#include "testing/temp_dir.h"

namespace {

using namespace zelqa;
using Json = nlohmann::json;

// One account signed in for the whole run: a test hub, an account home and
// the session in an in-memory credential store.
class SignedIn {
 public:
  SignedIn() {
    hub_ = zelqa::base::must(zelqa::peers::TestHub::start(), "the test hub starts");
    hub_->add_account({"alice", "secret", "0b7c6f8e-4a5d-4c3b-9e2f-1a2b3c4d5e6f", "user", {}});
    zelqa::os::set_env("ZELQA_ACCOUNT_HOME", home_.path().string());
    zelqa::os::set_credential_store(std::make_shared<zelqa::os::MemoryCredentialStore>());
    const Json reply = zelqa::base::must(
        zelqa::account::hub_auth_call(*account_, hub_->address(), "login", std::nullopt,
                                      Json{{"username", "alice"}, {"password", "secret"}}),
        "the test hub signs the account in");
    zelqa::base::must(zelqa::account::store_login(*account_, hub_->address(), reply, false), "the sign-in is stored");
    const auto session = zelqa::base::must(zelqa::account::read_hub_session(), "the session reads back");
    root_ = zelqa::base::must(zelqa::account::account_profile_dir(home_.path(), session.hub, session.user.id),
                        "a profile folder");
  }
  const std::filesystem::path& root() const { return root_; }
  const std::shared_ptr<zelqa::account::AccountContext>& account() const { return account_; }

 private:
  zelqa::testing::TempDir home_;
  std::shared_ptr<zelqa::account::AccountContext> account_ = std::make_shared<zelqa::account::AccountContext>();
  std::unique_ptr<zelqa::peers::TestHub> hub_;
  std::filesystem::path root_;
};

const SignedIn& signed_in() {
  static const SignedIn account;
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
