// The agent shell's account guard, run as the desktop starts the installed
// shell: it writes the start nonce into the guard file only after the real
// `zelqa --auth-check` confirmed, against the test hub and a session in a real
// Secret Service, the account whose profile folder KAVREL_HOME names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "app/runtime_locations.h"
#include "peers/signed_in_account.h"
#include "testing/run_process.h"
#include "testing/zelqa_exe.h"

namespace zelqa {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kNonce = "3f2b8c1e-9d47-4a5b-8e6f-0c1d2e3f4a5b";

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ShellGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto account = peers::SignedInAccount::start();
    ASSERT_TRUE(account) << account.error().message;
    account_ = std::move(*account);

    // The runtime as the build installed it beside the executable.
    const app::RuntimeLocations runtime(std::filesystem::path(testing::zelqa_exe()).parent_path(),
                                        testing::source_path(""));
    node_ = runtime.node_exe_path();
    entry_ = runtime.dsh_entry_script();
    const auto scope = runtime.component_dir("dsh-v2/node_modules") / "@kavrel";
    bootstrap_ = scope / "auto-recovery" / "bootstrap.cjs";
    std::filesystem::create_directories(dsh_home());
    std::ofstream(dsh_home() / "cordis.patch.yml")
        << "- insert:\n    - id: zelqa-auth-guard\n      name: '" << (scope / "auth-guard" / "index.js").string()
        << "'\n    - id: zelqa-auto-recovery\n      name: '" << (scope / "auto-recovery" / "index.js").string() << "'\n";
  }

  std::filesystem::path dsh_home() const { return account_->home() / "dsh-home"; }
  std::filesystem::path guard_file() const { return dsh_home() / ".auth-guard-ready"; }

  // Starts the shell with the desktop's command line; it announces itself
  // (once its plug-ins, the guard among them, are loaded) and then ends.
  testing::ProcessRun start(std::map<std::string, std::optional<std::string>> env) {
    std::map<std::string, std::optional<std::string>> base = {
        {"DSH_HOME", dsh_home().string()},
        {"ZELQA_ACCOUNT_HOME", account_->home().string()},
        {"KAVREL_HOME", account_->profile().string()},
        {"ZELQA_AUTH_EXECUTABLE", testing::zelqa_exe()},
        {"ZELQA_AUTH_GUARD_NONCE", kNonce},
        {"ZELQA_AUTH_GUARD_FILE", guard_file().string()},
        {"ZELQA_RECOVERY_MANAGEMENT_TOKEN", "8d1e2f3a-4b5c-4d6e-8f70-a1b2c3d4e5f6"},
        {"DSH_TEST_SWITCHES", "exit-after=0"},
    };
    for (auto& [name, value] : env) base[name] = value;
    return testing::run_process(
        {node_.string(), "--require", bootstrap_.string(), "--expose-internals",
         "--max-http-header-size=65536", entry_.string(), "web", "--port", "0", "--no-open"},
        {.env = std::move(base), .timeout = testing::kHangLimit});
  }

  std::unique_ptr<peers::SignedInAccount> account_;
  std::filesystem::path node_, entry_, bootstrap_;
};

// For the signed-in account's profile folder the guard file holds exactly the
// nonce, after the hub confirmed the session.
TEST_F(ShellGuardTest, WritesTheNonceForTheSignedInAccount) {
  auto run = start({});
  ASSERT_EQ(run.exit_code, 0) << run.stdout_text << run.stderr_text;
  EXPECT_THAT(run.stdout_text, ::testing::HasSubstr("http://127.0.0.1:"));
  EXPECT_EQ(read_file(guard_file()), std::optional<std::string>(kNonce));
  EXPECT_EQ(account_->hub().count("/api/auth/status"), 1u);
}

// Any other account, a missing check, a check that fails or answers badly,
// or a guard switch leaves no file that holds exactly the nonce, also when an
// earlier start left one behind.
TEST_F(ShellGuardTest, WritesNoNonceOtherwise) {
  struct Row {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    std::function<void()> arrange;
    std::function<void(const std::optional<std::string>&)> check;
  };
  const auto absent = [](const std::optional<std::string>& content) { EXPECT_EQ(content, std::nullopt); };
  // Stand-ins for the check that answer what the real one never should.
  const auto check_script = [&](const char* name, const char* body) {
    const auto path = account_->home() / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  };
  const std::vector<Row> rows = {
      {"another profile folder", {{"KAVREL_HOME", (account_->home() / "accounts" / "locked").string()}}, [] {}, absent},
      {"KAVREL_HOME unset", {{"KAVREL_HOME", std::nullopt}}, [] {}, absent},
      {"no account check", {{"ZELQA_AUTH_EXECUTABLE", ""}}, [] {}, absent},
      // The stand-ins' road works: one that answers yes and ends well confirms.
      {"a stand-in check that says yes",
       {{"ZELQA_AUTH_EXECUTABLE", check_script("check-yes", "echo '{\"ok\":true}'")}}, [] {},
       [](const std::optional<std::string>& content) { EXPECT_EQ(content, std::optional<std::string>(kNonce)); }},
      {"a check that cannot start", {{"ZELQA_AUTH_EXECUTABLE", (account_->home() / "no-such-check").string()}}, [] {}, absent},
      {"a check that says yes and fails",
       {{"ZELQA_AUTH_EXECUTABLE", check_script("check-fails", "echo '{\"ok\":true}'; exit 1")}}, [] {}, absent},
      {"a check killed after saying yes",
       {{"ZELQA_AUTH_EXECUTABLE", check_script("check-killed", "echo '{\"ok\":true}'; kill -9 $$")}}, [] {}, absent},
      {"a check whose first line is not its answer",
       {{"ZELQA_AUTH_EXECUTABLE", check_script("check-late", "echo starting; echo '{\"ok\":true}'")}}, [] {}, absent},
      {"guard switched off", {{"DSH_TEST_SWITCHES", "exit-after=0,guard=off"}}, [] {}, absent},
      {"a wrong nonce", {{"DSH_TEST_SWITCHES", "exit-after=0,guard=wrong"}}, [] {},
       [](const std::optional<std::string>& content) {
         ASSERT_TRUE(content);
         EXPECT_EQ(content->size(), 36u);
         EXPECT_NE(*content, kNonce);
       }},
      {"the nonce and a line feed", {{"DSH_TEST_SWITCHES", "exit-after=0,guard=newline"}}, [] {},
       [](const std::optional<std::string>& content) { EXPECT_EQ(content, std::string(kNonce) + "\n"); }},
      {"the hub refuses the session", {}, [&] {
         account_->hub().revoke_token(account_->session().token);
         account_->hub().script("POST", "/api/auth/refresh", peers::HubReply::json(401, json{{"ok", false}}));
       }, absent},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::ofstream(guard_file()) << kNonce;  // left by an earlier start
    row.arrange();
    auto run = start(row.env);
    EXPECT_EQ(run.exit_code, 0) << run.stdout_text << run.stderr_text;
    EXPECT_THAT(run.stdout_text, ::testing::HasSubstr("http://127.0.0.1:"));
    row.check(read_file(guard_file()));
  }
}

}  // namespace
}  // namespace zelqa
