/*
 * Runs two child processes against one test hub and one stored session, to show that renewal is
 * coordinated between processes and not just between threads. The test stores a session that is
 * already due, then holds both children at a file gate: each reads the session, writes its own
 * ready file and polls for the shared go file. Both therefore hold the old token before either
 * renews, and the later one has to pick up the stored change. The children's output, the stored
 * session and the hub's request count decide the outcome.
 */
#include "account/renewal.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account/account_refs.h"
#include "account/account_context.h"
#include "account/session_store.h"
#include "base/uuid.h"
#include "os/credential_store.h"
#include "os/environment.h"
#include "peers/keyring_session.h"
#include "peers/test_hub.h"
#include "testing/run_process.h"
#include "testing/temp_dir.h"
#include "testing/wait_limit.h"

namespace zelqa::account {
namespace {

using namespace std::chrono_literals;
using peers::HubReply;
using peers::TestHub;

std::string renewal_child_path() { return testing::test_bin_dir() + "/account/zelqa_renewal_child"; }

// Waits, in bounded steps, until the file exists.
bool wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Two processes that renew the same stored session at the same moment, with
// the session in the real Secret Service, send exactly one renewal request;
// both end with the session that the first one stored.
TEST(RenewalKeyringTest, TwoProcessesSendOneRequest) {
  auto keyring = testing::KeyringSession::start();
  ASSERT_TRUE(keyring) << keyring.error().message;
  os::set_credential_store(nullptr);  // the Secret Service on the test's bus

  auto started = TestHub::start();
  ASSERT_TRUE(started) << started.error().message;
  auto& hub = *started;
  hub->add_account({"lin", "secret", "0f8fad5b-d9cb-469f-a165-70867728950e", "user", {"qa"}});

  testing::TempDir home;
  const auto saved_home = os::get_env("ZELQA_ACCOUNT_HOME");
  // The children find the account home through this variable, so it is set before they start.
  os::set_env("ZELQA_ACCOUNT_HOME", home.path().string());

  auto tokens = hub->issue_tokens("lin");
  AccountContext context;
  records::Session old;
  old.hub = hub->address();
  old.token = tokens.token;
  old.user = {"0f8fad5b-d9cb-469f-a165-70867728950e", "lin", "user", {"qa"}};
  old.refresh_token = tokens.refresh_token;
  old.refresh_expires_at = static_cast<std::uint64_t>(tokens.refresh_expires_at);
  old.session_epoch = base::new_uuid_text();
  old.refresh_at = 0;  // due
  old.expires_at = static_cast<std::uint64_t>(tokens.token_expires_at);
  ASSERT_TRUE(store_hub_session(context, old));

  // The first renewal stays in flight long enough for the second to queue.
  hub->script("POST", "/api/auth/refresh", HubReply::late(700ms));

  const auto go = home / "go";
  testing::ProcessRun runs[2];
  std::thread children[2];
  for (int i = 0; i < 2; ++i) {
    // The index is copied because the loop changes it while the thread runs; each thread writes
    // only its own element of runs.
    children[i] = std::thread([&, i] {
      runs[i] = testing::run_process(
          {renewal_child_path(), (home / ("ready-" + std::to_string(i))).string(), go.string()},
          {.timeout = zelqa::testing::kHangLimit});
    });
  }
  const bool both_ready = wait_for_file(home / "ready-0", zelqa::testing::kHangLimit) &&
                          wait_for_file(home / "ready-1", zelqa::testing::kHangLimit);
  // Written even when a child was not ready, so that a waiting child is released and the joins can
  // finish. The flag is asserted only after them, since returning with a joinable std::thread
  // would terminate the program.
  std::ofstream(go) << "go\n";
  for (auto& child : children) child.join();

  // Read before the variable is restored, because the stored session is looked up by account home.
  auto stored = read_hub_session();
  if (saved_home) os::set_env("ZELQA_ACCOUNT_HOME", *saved_home); else os::unset_env("ZELQA_ACCOUNT_HOME");
  os::set_credential_store(nullptr);

  ASSERT_TRUE(both_ready);
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_NE(stored->token, old.token);
  const std::string expected = "token_ref: " + session_token_ref(stored->hub, stored->token, stored->session_epoch) + "\n";
  for (const auto& run : runs) {
    EXPECT_EQ(run.exit_code, 0) << run.stdout_text << run.stderr_text;
    EXPECT_EQ(run.stdout_text, expected);
  }
  EXPECT_EQ(hub->count("/api/auth/refresh"), 1u);
}

}  // namespace
}  // namespace zelqa::account
