// The desktop that the agent view's gui tests start from: the program's
// desktop with the GTK window shell, signed in as "lin" at a test hub with a
// real Secret Service, launching the stand-in agent installed beside the
// built executable through the real company-model bridge.
#pragma once

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "account/account_home.h"
#include "account/hub_commands.h"
#include "account/login_restart.h"
#include "app/instance_lock.h"
#include "app/runtime_locations.h"
#include "desktop/application.h"
#include "os/credential_store.h"
#include "peers/keyring_session.h"
#include "peers/test_hub.h"
#include "shell/gtk_module.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"
#include "desktop_test_support.h"

namespace zelqa::desktop {

// The stand-in agent page's background in its light and dark palettes.
inline bool agent_background(int colour) { return colour == 0xf6f7f9 || colour == 0x15181e; }

struct AgentDesktop {
  std::unique_ptr<testing::KeyringSession> keyring;
  std::unique_ptr<peers::TestHub> hub;
  // The signed-in account's folder and its logs.
  std::filesystem::path profile;
  std::filesystem::path logs;
  std::unique_ptr<Desktop> desktop;
};

// Fills `out` with the desktop signed in as "lin" (id `user_id`) in the data
// home `dir`/home. Fatal test failures on the way leave `out` part-filled.
inline void start_agent_desktop(const testing::TempDir& dir, const char* user_id, AgentDesktop& out) {
  out.keyring = must(testing::KeyringSession::start(), "a keyring");
  os::set_credential_store(nullptr);
  out.hub = must(peers::TestHub::start(), "a test hub");
  out.hub->add_account({"lin", "pass-word-1", user_id, "user", {}});

  use_restart_test_environment(dir);
  const auto home = dir / "home";
  ASSERT_THAT(app::acquire_instance_lock(home), testing::HoldsValue(::testing::Eq(app::InstanceLock::owner)));
  account::init_account_home(home);

  // The program's runtime folder is the one beside the built executable.
  const app::RuntimeLocations runtime(std::filesystem::path(testing::zelqa_exe()).parent_path(),
                                      testing::source_path(""));
  agent::CompanyLlmSettings bridge;
  bridge.node = runtime.node_exe_path();
  bridge.script = runtime.component_dir("scripts") / "company-llm.mjs";
  bridge.executable = testing::zelqa_exe();
  bridge.app_version = "0.1.0";
  DesktopContext context = must(build_context(bridge), "the context builds");
  ASSERT_THAT(account::hub_login_request(*context.account, out.hub->address(), "lin", "pass-word-1"),
              testing::Succeeds());
  ASSERT_THAT(account::prepare_login_restart(*context.account), testing::Succeeds());
  out.profile = must(account::account_profile_dir(home, out.hub->address(), user_id), "the account's folder");
  out.logs = out.profile / "logs";

  auto launch = std::make_shared<agent::DshLaunchOptions>();
  launch->runtime = runtime;
  launch->executable = [] { return base::Result<std::filesystem::path>(testing::zelqa_exe()); };
  DesktopOptions options = quiet_options();
  options.dsh_launch = launch;
  auto backend = shell::load_gtk_backend();
  ASSERT_THAT(backend, testing::Succeeds());
  out.desktop = must(Desktop::create(std::move(*backend), std::move(context), options), "the desktop");
}

}  // namespace zelqa::desktop
