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
#include "agent/bridge/company_llm.h"
#include "app/paths.h"
#include "app/runtime_locations.h"
#include "os/credential_store.h"
#include "peers/hub_model_service.h"
#include "peers/signed_in_account.h"
#include "peers/test_hub.h"
#include "testing/processes.h"
#include "testing/run_process.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/wait_limit.h"
#include "testing/zelqa_exe.h"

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
inline bool process_gone(pid_t pid, std::chrono::milliseconds limit = zelqa::testing::kHangLimit) {
  return zelqa::testing::process_ends_within(pid, limit);
}

class SignedInBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto account = peers::SignedInAccount::start();
    ASSERT_TRUE(account) << account.error().message;
    account_ = std::move(*account);
    hub_ = &account_->hub();
    token_ = account_->session().token;
    paths_ = app::derive_app_paths(account_->profile());

    std::filesystem::create_directories(resources_.path() / "node");
    std::filesystem::create_symlink(zelqa::testing::node_on_path(), resources_.path() / "node" / "node");
  }

  // The account home that the signed-in session lives in.
  const std::filesystem::path& home() const { return account_->home(); }

  // The real script from the program's resource layout: Node from the
  // resource folder, the script from the source tree's "resources".
  bridge::CompanyLlmSettings real_bridge() const {
    const app::RuntimeLocations locations(resources_.path(), zelqa::testing::source_path(""));
    bridge::CompanyLlmSettings settings;
    settings.node = locations.node_exe_path();
    settings.script = locations.component_dir("scripts") / "company-llm.mjs";
    settings.executable = zelqa::testing::zelqa_exe();
    settings.app_version = "2.0.1";
    // A Node start on a busy machine can take far longer than the program
    // waits for the port line; only a hang reaches this.
    settings.port_wait = zelqa::testing::kHangLimit;
    return settings;
  }

  // The script that prints exactly what a test says, waited for as long as
  // the program waits for a port line: a Node start on a busy machine can
  // take seconds.
  bridge::CompanyLlmSettings scripted_bridge(
      std::chrono::milliseconds port_wait = bridge::CompanyLlmSettings{}.port_wait) const {
    bridge::CompanyLlmSettings settings = real_bridge();
    settings.script = zelqa::testing::source_path("tests/peers/scripted_bridge.mjs");
    settings.port_wait = port_wait;
    return settings;
  }

  std::unique_ptr<peers::SignedInAccount> account_;
  peers::TestHub* hub_ = nullptr;
  zelqa::testing::TempDir resources_;
  std::string token_;
  app::AppPaths paths_;
  account::AccountContext context_;
};

}  // namespace zelqa::agent::testing
