// The signed-in desktop that the window tests start from: the program's
// desktop with the GTK window shell, signed in as "lin" at a test hub with a
// real Secret Service. The agent view's tests launch the stand-in agent
// installed beside the built executable through the real company-model bridge.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/account_home.h"
#include "account/hub_commands.h"
#include "account/login_restart.h"
#include "app/instance_lock.h"
#include "app/runtime_locations.h"
#include "desktop/application.h"
#include "desktop_test_support.h"
#include "os/credential_store.h"
#include "peers/keyring_session.h"
#include "peers/test_hub.h"
#include "shell/gtk_module.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"
#include "testing/zelqa_exe.h"

namespace zelqa::desktop {

// A page script that holds the page's animations (its spinners) still: under
// the test display each frame of an animation is painted in software and
// copied whole to the X server, for minutes while a long test waits for
// tools, which cost more processor time than the tools; nothing a test checks
// moves. Evaluated again after each load, it adds its style once.
inline constexpr const char* kHoldStill =
    "(() => { if (document.getElementById('e2e-still') || !document.head) return;"
    " const style = document.createElement('style'); style.id = 'e2e-still';"
    " style.textContent = '*, *::before, *::after { animation-play-state: paused !important; }';"
    " document.head.appendChild(style); })();";

// The stand-in agent page's background in its light and dark palettes.
inline bool agent_background(int colour) { return colour == 0xf6f7f9 || colour == 0x15181e; }

struct SignedInDesktop {
  std::unique_ptr<testing::KeyringSession> keyring;
  std::unique_ptr<peers::TestHub> hub;
  // The signed-in account's folder and its logs.
  std::filesystem::path profile;
  std::filesystem::path logs;
  // Filled by `sign_in_lin`, taken by `create_desktop`; a test may add
  // commands to its table in between.
  std::optional<DesktopContext> context;
  std::unique_ptr<Desktop> desktop;
};

// The agent's log and the program's trace, for the message of a failed walk.
inline std::string agent_logs(const SignedInDesktop& signed_in) {
  return "dsh.log:\n" + testing::read_text(signed_in.logs / "dsh.log") + "\ntrace.log:\n" +
         testing::read_text(signed_in.logs / "trace.log");
}

// The company-model bridge of the built program, beside its executable. A
// bridge left to its default runs this process's executable in its session
// mode, which in a test program is the whole test suite once more.
inline agent::bridge::CompanyLlmSettings program_bridge() {
  const app::RuntimeLocations runtime(std::filesystem::path(testing::zelqa_exe()).parent_path(),
                                      testing::source_path(""));
  agent::bridge::CompanyLlmSettings bridge;
  bridge.node = runtime.node_exe_path();
  bridge.script = runtime.component_dir("scripts") / "company-llm.mjs";
  bridge.executable = testing::zelqa_exe();
  bridge.app_version = "0.1.0";
  return bridge;
}

// Signs "lin" (id `user_id`) in at a new test hub, in the data home
// `dir`/home, and fills `out` up to its context; `bridge` names the
// company-model bridge when it is not the built program's. Fatal test failures on the
// way leave `out` part-filled.
// `authorizations` are the features the hub grants "lin" (none by default).
// Signs "lin" in at the hub `hub_address` in the data home `home`, as a
// sign-in leaves it for the restarted program, and fills `out` up to its
// context; the hub and the keyring are the caller's.
inline void sign_in_at(const std::filesystem::path& home, const std::string& hub_address, const char* user_id,
                       SignedInDesktop& out,
                       const std::optional<agent::bridge::CompanyLlmSettings>& bridge = std::nullopt) {
  os::set_credential_store(nullptr);
  ASSERT_THAT(app::acquire_instance_lock(home), testing::HoldsValue(::testing::Eq(app::InstanceLock::owner)));
  // The data home the desktop resolves is the account home, set here first so
  // that the sign-in below is stored where the desktop looks.
  account::init_account_home(home);
  out.context = must(build_context(bridge ? *bridge : program_bridge()), "the context builds");
  // Signed in as a sign-in leaves it for the restarted program.
  ASSERT_THAT(account::hub_login_request(*out.context->account, hub_address, "lin", "pass-word-1"),
              testing::Succeeds());
  ASSERT_THAT(account::prepare_login_restart(*out.context->account), testing::Succeeds());
  out.profile = must(account::account_profile_dir(home, hub_address, user_id), "the account's folder");
  out.logs = out.profile / "logs";
}

inline void sign_in_lin(const testing::TempDir& dir, const char* user_id, SignedInDesktop& out,
                        const std::optional<agent::bridge::CompanyLlmSettings>& bridge = std::nullopt,
                        std::vector<std::string> authorizations = {}) {
  out.keyring = must(testing::KeyringSession::start(), "a keyring");
  os::set_credential_store(nullptr);
  out.hub = must(peers::TestHub::start(), "a test hub");
  out.hub->add_account({"lin", "pass-word-1", user_id, "user", std::move(authorizations)});

  use_restart_test_environment(dir);
  ASSERT_NO_FATAL_FAILURE(sign_in_at(dir / "home", out.hub->address(), user_id, out, bridge));
}

// The desktop of `out`'s context with the GTK window shell.
inline void create_desktop(SignedInDesktop& out, DesktopOptions options) {
  ASSERT_TRUE(out.context.has_value());
  auto backend = shell::load_gtk_backend();
  ASSERT_THAT(backend, testing::Succeeds());
  out.desktop = must(Desktop::create(std::move(*backend), std::move(*out.context), std::move(options)), "the desktop");
  out.context.reset();
}

// The signed-in desktop whose agent is the stand-in installed beside the
// built executable, reached through the real company-model bridge;
// `prepare` runs once signed in, before the desktop is made (to register a
// server or give the hub's model a scenario).
inline void start_agent_desktop(const testing::TempDir& dir, const char* user_id,
                                SignedInDesktop& out,
                                const std::function<void(SignedInDesktop&)>& prepare = {}) {
  // The program's runtime folder is the one beside the built executable.
  const app::RuntimeLocations runtime(std::filesystem::path(testing::zelqa_exe()).parent_path(),
                                      testing::source_path(""));
  ASSERT_NO_FATAL_FAILURE(sign_in_lin(dir, user_id, out));
  if (prepare) {
    ASSERT_NO_FATAL_FAILURE(prepare(out));
  }

  auto launch = std::make_shared<agent::launch::DshLaunchOptions>();
  launch->runtime = runtime;
  launch->executable = [] { return base::Result<std::filesystem::path>(testing::zelqa_exe()); };
  DesktopOptions options = quiet_options();
  options.dsh_launch = launch;
  ASSERT_NO_FATAL_FAILURE(create_desktop(out, std::move(options)));
}

// The main window's placement, asked on the window thread.
inline std::optional<shell::WindowPlacement> main_window_placement(Desktop& desktop) {
  std::promise<std::optional<shell::WindowPlacement>> placed;
  auto placement = placed.get_future();
  desktop.shell().post_to_main([&] {
    auto found = desktop.shell().window_placement("main");
    placed.set_value(found ? std::optional(*found) : std::nullopt);
  });
  return placement.get();
}

}  // namespace zelqa::desktop
