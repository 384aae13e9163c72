// A sign-in through the page restarts the program: the old copy (in this
// process, headless) signs in at the test hub with the session in a real
// Secret Service, gives up the data home and starts the real executable,
// which takes the session up through the restart nonce and skips the intro.
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account/account_home.h"
#include "account/hub_commands.h"
#include "account/session_store.h"
#include "app/instance_lock.h"
#include "desktop/application.h"
#include "desktop/session_host.h"
#include "os/credential_store.h"
#include "os/environment.h"
#include "os/process.h"
#include "peers/keyring_session.h"
#include "peers/test_hub.h"
#include "shell/headless_backend.h"
#include "testing/matchers.h"
#include "testing/run_process.h"
#include "testing/temp_dir.h"
#include "testing/zelqa_exe.h"
#include "desktop_test_support.h"

namespace zelqa::desktop {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLinId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The environment a process started with, from /proc.
std::map<std::string, std::string> start_environment(int pid) {
  const std::string text = read_text("/proc/" + std::to_string(pid) + "/environ");
  std::map<std::string, std::string> variables;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\0', at);
    const std::string entry = text.substr(at, end - at);
    if (const auto eq = entry.find('='); eq != std::string::npos) variables[entry.substr(0, eq)] = entry.substr(eq + 1);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return variables;
}

// The desktop's session host, except that the restart returns to the command.
class ReturningHost final : public DesktopSessionHost {
 public:
  using DesktopSessionHost::DesktopSessionHost;
  void await_exit() override {}
};

// The page's "hub_login" ends the old copy with 0; the new copy owns the data
// home, started with the intro switch and the nonce, took the session up (the
// nonce is spent, no sign-out marker) and works in the account's folder.
TEST(SignInRestartGui, SignInHandsTheSessionToTheNewCopy) {
  auto keyring = must(testing::KeyringSession::start(), "a keyring");
  os::set_credential_store(nullptr);
  auto hub = must(peers::TestHub::start(), "a test hub");
  hub->add_account({"lin", "secret", kLinId, "user", {}});

  testing::TempDir dir;
  const auto home = dir / "home";
  use_restart_test_environment(dir);
  ASSERT_THAT(app::acquire_instance_lock(home), testing::HoldsValue(::testing::Eq(app::InstanceLock::owner)));

  std::optional<os::Child> new_copy;
  auto backend = std::make_unique<shell::HeadlessBackend>();
  auto* headless = backend.get();
  DesktopContext context = must(build_context(), "the context builds");
  restart_into_the_program(context, new_copy);
  // The account commands wired as the desktop wires them, but returning once
  // the restart was asked for.
  auto host = std::make_shared<ReturningHost>(context.shell_cell, context.session_cell,
                                              context.stops, context.agent);
  auto table = std::make_shared<command::CommandTable>();
  account::register_commands(*table, context.account, host);
  context.table = table;
  context.session_host = host;
  auto old_copy = must(Desktop::create(std::move(backend), std::move(context)), "created");

  const nlohmann::json args = {{"hub", hub->address()}, {"username", "lin"}, {"password", "secret"}, {"remember", false}};
  old_copy->shell().post_to_main([&] {
    headless->page_posts("ui", nlohmann::json{{"id", 1}, {"cmd", "hub_login"}}.dump() + "\n" + args.dump());
  });
  EXPECT_EQ(old_copy->run(), 0);
  ASSERT_TRUE(new_copy.has_value());

  const auto profile = must(account::account_profile_dir(home, hub->address(), kLinId), "the account's folder");
  EXPECT_TRUE(eventually([&] { return read_text(profile / "logs/trace.log").find("page_load ui Finished") != std::string::npos; }))
      << "the new copy works in the signed-in account's folder";
  EXPECT_FALSE(must(new_copy->try_wait(), "waits")) << "the new copy owns the home and runs";
  auto started_with = start_environment(new_copy->pid());
  EXPECT_EQ(started_with["ZELQA_SKIP_STARTUP_INTRO"], "1");
  EXPECT_EQ(started_with["ZELQA_LOGIN_RESTART"].size(), 36u);
  // The new copy spent the nonce: the session goes on without it.
  const auto session = must(account::read_hub_session(), "the session goes on");
  EXPECT_EQ(session.restart_nonce, std::nullopt);
  EXPECT_EQ(session.user.id, kLinId);
  EXPECT_FALSE(std::filesystem::exists(home / "accounts/logged-out"));
  // A further start finds the home owned and hands over at once.
  EXPECT_EQ(testing::run_process({testing::zelqa_exe()}, {}).exit_code, 0);
  static_cast<void>(new_copy->kill());
  static_cast<void>(new_copy->wait());
}

}  // namespace
}  // namespace zelqa::desktop
