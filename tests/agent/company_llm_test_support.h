// A signed-in account for the company-model bridge tests: a real Secret
// Service, the test hub with its model service, "lin" signed in under a
// temporary account home, and bridge settings that start the real script with
// Debian's Node from a resource folder laid out as the program's.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account/account_context.h"
#include "account/account_home.h"
#include "account/hub_client.h"
#include "account/session_store.h"
#include "account/store_login.h"
#include "agent/company_llm.h"
#include "app/paths.h"
#include "app/runtime_locations.h"
#include "os/credential_store.h"
#include "peers/hub_model_service.h"
#include "peers/keyring_session.h"
#include "peers/test_hub.h"
#include "testing/run_process.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace zelqa::agent::testing {

using namespace std::chrono_literals;

// The direct children of a process.
inline std::vector<pid_t> child_pids(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> children;
  for (pid_t child; file >> child;) children.push_back(child);
  return children;
}

// Whether the process is gone (or a zombie), waiting at most `limit`.
inline bool process_gone(pid_t pid, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    if (!stat || close == std::string::npos || text.substr(close + 2, 1) == "Z") return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

class SignedInBridgeTest : public ::testing::Test {
 protected:
  static constexpr const char* kLinId = "0f8fad5b-d9cb-469f-a165-70867728950e";

  void SetUp() override {
    auto keyring = zelqa::testing::KeyringSession::start();
    ASSERT_TRUE(keyring) << keyring.error().message;
    keyring_ = std::move(*keyring);
    os::set_credential_store(nullptr);

    auto hub = peers::TestHub::start();
    ASSERT_TRUE(hub) << hub.error().message;
    hub_ = std::move(*hub);
    hub_->add_account({"lin", "secret", kLinId, "user", {"qa"}});

    home_env_.emplace(std::initializer_list<std::pair<const char*, std::optional<std::string>>>{
        {"ZELQA_ACCOUNT_HOME", home_.path().string()}});
    auto reply = account::hub_auth_call(context_, hub_->address(), "login", std::nullopt,
                                        nlohmann::json{{"username", "lin"}, {"password", "secret"}});
    ASSERT_TRUE(reply) << reply.error().message;
    auto stored = account::store_login(context_, hub_->address(), *reply, false);
    ASSERT_TRUE(stored) << stored.error().message;
    const auto session = must(account::read_hub_session(), "the session reads back");
    token_ = session.token;
    paths_ = app::derive_app_paths(
        must(account::account_profile_dir(home_.path(), session.hub, session.user.id), "a profile folder"));

    std::filesystem::create_directories(resources_.path() / "node");
    std::filesystem::create_symlink(zelqa::testing::node_on_path(), resources_.path() / "node" / "node");
    hub_->clear_requests();
  }

  void TearDown() override { os::set_credential_store(nullptr); }

  // The real script from the program's resource layout: Node from the
  // resource folder, the script from the source tree's "resources".
  CompanyLlmSettings real_bridge() const {
    const app::RuntimeLocations locations(resources_.path(), zelqa::testing::source_path(""));
    CompanyLlmSettings settings;
    settings.node = locations.node_exe_path();
    settings.script = locations.component_dir("scripts") / "company-llm.mjs";
    settings.executable = zelqa::testing::zelqa_exe();
    settings.app_version = "2.0.1";
    settings.port_wait = 15s;
    return settings;
  }

  // The script that prints exactly what a test says.
  CompanyLlmSettings scripted_bridge(std::chrono::milliseconds port_wait = 3s) const {
    CompanyLlmSettings settings = real_bridge();
    settings.script = zelqa::testing::source_path("tests/peers/scripted_bridge.mjs");
    settings.port_wait = port_wait;
    return settings;
  }

  std::unique_ptr<zelqa::testing::KeyringSession> keyring_;
  std::unique_ptr<peers::TestHub> hub_;
  zelqa::testing::TempDir home_;
  zelqa::testing::TempDir resources_;
  std::optional<zelqa::testing::ScopedEnv> home_env_;
  std::string token_;
  app::AppPaths paths_;
  account::AccountContext context_;
};

}  // namespace zelqa::agent::testing
