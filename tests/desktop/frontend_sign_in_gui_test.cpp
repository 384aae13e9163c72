// The real program's page signs in, end to end, under the test display: the
// desktop with the GTK window shell, the embedded front end, the command
// table wired as the program wires it, a real Secret Service and the test
// hub. The first copy (this process) shows the sign-in gate and signs in
// through its form; its restart starts a fresh process, as the program's
// does, in which the restarted copy resumes the session and opens on the
// account pane. That copy is this test program again (a helper test that
// only runs when started so), because the application state is registered
// once per process and the first copy's sign-in command never returns: two
// desktops in one process would share the signed-out copy's account folder.
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account/account_home.h"
#include "account/session_store.h"
#include "app/instance_lock.h"
#include "desktop/application.h"
#include "os/credential_store.h"
#include "os/environment.h"
#include "os/process.h"
#include "peers/keyring_session.h"
#include "peers/test_hub.h"
#include "shell/gtk_module.h"
#include "testing/matchers.h"
#include "testing/zelqa_exe.h"
#include "testing/temp_dir.h"
#include "desktop_test_support.h"

namespace zelqa::desktop {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLinId = "3b241101-e2bb-4255-8caf-4136c566a962";
// Tells the restarted copy where the account's logs are.
constexpr std::string_view kLogsVariable = "ZELQA_E2E_ACCOUNT_LOGS";

// The files under `root`, one a line, for failure messages.
std::string tree_of(const std::filesystem::path& root) {
  std::string listing;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    listing += it->path().lexically_relative(root).generic_string() + "\n";
  }
  return listing;
}

// Nobody signed in: the page shows the gate, the user signs in with name and
// password, the program restarts (the first copy ends with 0) with the
// restart nonce in the environment it hands on; the new copy resumes the
// session, works in the account's folder and its page shows the user on the
// account pane.
TEST(FrontendSignInGui, GateSignsInAndTheAccountPaneShowsTheUser) {
  auto keyring = must(testing::KeyringSession::start(), "a keyring");
  os::set_credential_store(nullptr);
  auto hub = must(peers::TestHub::start(), "a test hub");
  hub->add_account({"lin", "pass-word-1", kLinId, "user", {}});

  testing::TempDir dir;
  use_restart_test_environment(dir);
  const auto home = dir / "home";
  std::filesystem::create_directories(home / "accounts");
  std::ofstream(home / "accounts/hub.json") << nlohmann::json{{"platformUrl", hub->address()}}.dump();

  // Phase 1: the gate.
  ASSERT_THAT(app::acquire_instance_lock(home), testing::HoldsValue(::testing::Eq(app::InstanceLock::owner)));
  const auto logs = must(account::account_profile_dir(home, hub->address(), kLinId), "the account's folder") / "logs";
  std::optional<std::vector<std::string>> relaunched;
  std::optional<os::Child> new_copy;
  DesktopContext first_context = must(build_context(), "the context builds");
  first_context.config.argv = {testing::zelqa_exe(), "--from-test"};
  // The program would start itself with `argv`; here the restarted copy is
  // the helper test below, in the environment the restart hands on.
  first_context.config.relaunch = [&](const std::vector<std::string>& argv) -> base::Result<void> {
    relaunched = argv;
    os::SpawnOptions options;
    options.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
                    "--gtest_filter=FrontendSignInGui.DISABLED_RestartedCopyShowsTheUser",
                    "--gtest_also_run_disabled_tests"};
    options.env = {{std::string(kLogsVariable), logs.string()}};
    options.stdout_mode = os::StdioMode::inherit;
    options.stderr_mode = os::StdioMode::inherit;
    TRY_ASSIGN(new_copy, os::spawn(options));
    return base::ok();
  };
  auto first_backend = shell::load_gtk_backend();
  ASSERT_THAT(first_backend, testing::Succeeds());
  // Never destroyed: its sign-in command waits for the end of the process,
  // as in the program, and tearing the copy down would wait for it.
  Desktop* first = must(Desktop::create(std::move(*first_backend), std::move(first_context), without_agent(quiet_options())),
                        "the first copy")
                       .release();
  const auto started = std::chrono::steady_clock::now();
  // The restart ends the loop; the driver only keeps trying the form.
  Driver sign_in(
      [&] {
        first->shell().evaluate_script("ui", fill_and_submit("lin", "pass-word-1"));
        return false;
      },
      [&] { first->shell().exit(1); });
  const int first_exit = first->run();
  sign_in.finish();
  const auto signed_in_after = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(first_exit, 0);
  ASSERT_TRUE(relaunched.has_value()) << "the sign-in restarts the program";
  EXPECT_EQ(*relaunched, (std::vector<std::string>{testing::zelqa_exe(), "--from-test"}));
  EXPECT_EQ(os::get_env("ZELQA_SKIP_STARTUP_INTRO"), std::optional<std::string>("1"));
  const auto nonce = os::get_env("ZELQA_LOGIN_RESTART");
  ASSERT_TRUE(nonce.has_value());
  EXPECT_EQ(nonce->size(), 36u);
  std::cerr << "signed in through the gate after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(signed_in_after).count() << " ms\n";

  // Phase 2: the restarted copy.
  ASSERT_TRUE(new_copy.has_value());
  const auto ended = must(new_copy->wait_for(150s), "the restarted copy ends");
  if (!ended) static_cast<void>(new_copy->kill());
  ASSERT_TRUE(ended.has_value()) << "the restarted copy did not finish in time";
  EXPECT_TRUE(ended->success()) << "the restarted copy's checks failed (its output is above): exit code "
                                << ended->code << ", signal " << ended->signal;
  EXPECT_NE(read_text(logs / "ui.log").find("e2e-user lin\n"), std::string::npos)
      << "ui.log:\n" << read_text(logs / "ui.log") << "the data home:\n" << tree_of(home);
  EXPECT_NE(read_text(logs / "trace.log").find("page_load ui Finished zelqa://app/index.html"), std::string::npos)
      << "the restarted copy works in the signed-in account's folder";
  // The restarted copy spent the nonce and took the session up.
  const auto session = must(account::read_hub_session(), "the session goes on");
  EXPECT_EQ(session.restart_nonce, std::nullopt);
  EXPECT_EQ(session.user.id, kLinId);
  EXPECT_FALSE(std::filesystem::exists(home / "accounts/logged-out"));
  std::cerr << "whole sign-in and restart: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
            << " ms\n";
}

// The restarted copy (run only by the test above, in the process its restart
// starts): resumes the session through the nonce, and its page opens on the
// account pane with the user's name, read back through the page's own
// client_log command into the account's ui.log.
TEST(FrontendSignInGui, DISABLED_RestartedCopyShowsTheUser) {
  const auto logs_text = os::get_env(kLogsVariable);
  const auto home_text = os::get_env("ZELQA_HOME");
  if (!logs_text || !home_text) GTEST_SKIP() << "started by GateSignsInAndTheAccountPaneShowsTheUser only";
  const std::filesystem::path logs = *logs_text;
  ASSERT_TRUE(os::get_env("ZELQA_LOGIN_RESTART").has_value()) << "the restart hands the nonce on";
  ASSERT_THAT(app::acquire_instance_lock(*home_text),
              testing::HoldsValue(::testing::Eq(app::InstanceLock::owner)))
      << "the first copy gave the data home up";
  DesktopContext context = must(build_context(), "the context builds");
  context.config.relaunch = [](const std::vector<std::string>&) -> base::Result<void> {
    return base::fail("the restarted copy does not restart");
  };
  auto backend = shell::load_gtk_backend();
  ASSERT_THAT(backend, testing::Succeeds());
  auto copy = must(Desktop::create(std::move(*backend), std::move(context), without_agent({})), "the restarted copy");
  const std::string shown = "e2e-user lin\n";
  Driver read_back(
      [&] {
        if (read_text(logs / "ui.log").find(shown) != std::string::npos) {
          copy->shell().exit(0);
          return true;
        }
        copy->shell().evaluate_script(
            "ui",
            // The frame opens on the chat view; the user shows on the account pane.
            "document.querySelector('button[data-pane=account]')?.click();"
            "window.zelqa.invoke('client_log', {line: 'e2e-user ' + "
            "(document.querySelector('[data-testid=account-username]')?.textContent ?? '')});");
        return false;
      },
      [&] { copy->shell().exit(1); });
  const int exit_code = copy->run();
  EXPECT_TRUE(read_back.finish()) << "ui.log:\n" << read_text(logs / "ui.log");
  EXPECT_EQ(exit_code, 0);
  EXPECT_EQ(os::get_env("ZELQA_LOGIN_RESTART"), std::nullopt) << "the set-up took the nonce";
}

}  // namespace
}  // namespace zelqa::desktop
