// The desktop wired on the headless backend, in this test process: set-up,
// the process plug-in, the window-event listener and the run-event handler.
// Start-up fills process-wide slots once, so each test needs a process of its
// own, as CTest runs them.
#include "desktop/application.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/launch/runtime.h"
#include "app/account_session.h"
#include "command/command_catalog.h"
#include "app/instance_lock.h"
#include "app/version_check.h"
#include "command/command_catalog.h"
#include "desktop_test_support.h"
#include "maintenance/pyenv_status.h"
#include "os/environment.h"
#include "os/memory_credential_store.h"
#include "shell/bridge_protocol.h"
#include "shell/headless_backend.h"
#include "testing/temp_dir.h"
#include "testing/wait_limit.h"

namespace zelqa::desktop {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string bridge_message(int id, const std::string& command, const nlohmann::json& args) {
  return nlohmann::json{{"id", id}, {"cmd", command}}.dump() + "\n" + args.dump();
}

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    os::set_env("ZELQA_HOME", home_.string());
    os::set_env("XDG_DATA_HOME", (dir_ / "data").string());
    os::set_env("XDG_CACHE_HOME", (dir_ / "cache").string());
    os::set_credential_store(std::make_shared<os::MemoryCredentialStore>());
  }

  // Records the stops; only the lock is really released.
  class RecordingStops final : public ServiceStops {
   public:
    RecordingStops(std::vector<std::string>& steps, std::shared_ptr<ServiceStops> real)
        : steps_(steps), real_(std::move(real)) {}
    void stop(account::HostService service) override {
      switch (service) {
        case account::HostService::remote_link: steps_.push_back("remote_connector_stop"); break;
        case account::HostService::company_model_bridge: steps_.push_back("stop_company_llm"); break;
        case account::HostService::education: steps_.push_back("stop_education"); break;
        case account::HostService::agent_shell: steps_.push_back("dsh_shutdown"); break;
      }
    }
    void release_instance_lock() override {
      steps_.push_back("release_instance_lock");
      real_->release_instance_lock();
    }

   private:
    std::vector<std::string>& steps_;
    std::shared_ptr<ServiceStops> real_;
  };

  void create(DesktopOptions options = {}, shell::ShellConfig config = {}) {
    options.activation_interval = 20ms;
    auto backend = std::make_unique<shell::HeadlessBackend>();
    headless_ = backend.get();
    DesktopContext context = must(build_context(), "the context builds");
    options.shutdown_stops = std::make_shared<RecordingStops>(steps_, context.stops);
    agent_ = context.agent;
    session_ = context.session_cell;
    context.config.argv = config.argv.empty() ? std::vector<std::string>{"zelqa"} : config.argv;
    if (config.relaunch) context.config.relaunch = std::move(config.relaunch);
    desktop_ = must(Desktop::create(std::move(backend), std::move(context), std::move(options)), "created");
  }

  // Runs `check` on the window thread until it answers true, or until only a
  // hang would still be waiting; then `then` runs there either way.
  void on_main_when(std::function<bool()> check, std::function<void()> then,
                    std::chrono::steady_clock::time_point deadline =
                        std::chrono::steady_clock::now() + zelqa::testing::kHangLimit) {
    desktop_->shell().post_to_main([this, check, then, deadline]() mutable {
      if (check() || std::chrono::steady_clock::now() > deadline) {
        then();
        return;
      }
      std::this_thread::sleep_for(5ms);
      on_main_when(std::move(check), std::move(then), deadline);
    });
  }

  // The last answer delivered to view "ui", if any.
  std::optional<nlohmann::json> last_answer() const {
    const auto view = headless_->web_views().find("ui");
    if (view == headless_->web_views().end()) return std::nullopt;
    for (auto it = view->second.evaluated_scripts.rbegin(); it != view->second.evaluated_scripts.rend(); ++it) {
      auto message = shell::decode_bridge_delivery_script(*it);
      if (message && message->value("kind", "") == "answer") return message;
    }
    return std::nullopt;
  }

  std::filesystem::path root() const { return home_ / "accounts" / "locked"; }

  testing::TempDir dir_;
  std::filesystem::path home_ = dir_ / "home";
  shell::HeadlessBackend* headless_ = nullptr;
  std::unique_ptr<Desktop> desktop_;
  std::vector<std::string> steps_;
  std::shared_ptr<agent::launch::AgentHost> agent_;
  // Where set-up puts the account session.
  std::shared_ptr<SessionCell> session_;
  std::optional<nlohmann::json> refused_;
};

// Set-up builds the session the commands read and opens window "main" with
// view "ui"; closing the window stops the remote link, the education service
// and the agent shell, and the end of the loop stops them again with the
// bridge before the lock goes; the exit code is 0.
TEST_F(DesktopTest, ClosingTheWindowRunsTheStopsInOrderAndFreesTheLock) {
  ASSERT_TRUE(app::acquire_instance_lock(home_).has_value());
  create();
  bool had_window = false;
  desktop_->shell().post_to_main([&] {
    had_window = headless_->windows().contains("main") && headless_->web_views().contains("ui");
    steps_.push_back("close");
    static_cast<void>(headless_->close_window("main"));
  });
  EXPECT_EQ(desktop_->run(), 0);
  EXPECT_TRUE(had_window);
  EXPECT_THAT(steps_, ElementsAre("close", "remote_connector_stop", "stop_education", "dsh_shutdown",
                                  "remote_connector_stop", "dsh_shutdown", "stop_company_llm", "stop_education",
                                  "release_instance_lock"));
  EXPECT_FALSE(app::holds_instance_lock());

  const auto state = session_->session.get();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->paths.root, root());
  EXPECT_EQ(state->pyenv->status.step, "idle");
  EXPECT_EQ(state->pyenv->status.message, "尚未安装");
  EXPECT_EQ(state->settings().workspace, (root() / "workspace").string());
  EXPECT_EQ(agent_->dsh()->state(), "stopped");
  // The files server runs from set-up on, with the account folder and the
  // workspace setting.
  ASSERT_NE(agent_->files_server(), nullptr);
  EXPECT_THAT(agent_->files_server()->roots(), ElementsAre(root().string(), (root() / "workspace").string()));
  EXPECT_FALSE(agent_->dsh_bounds().visible);
}

// Events of another window, and focus changes of "main", stop nothing.
TEST_F(DesktopTest, OtherWindowsAndFocusChangeNothing) {
  create();
  desktop_->shell().post_to_main([&] {
    headless_->window_event("other", shell::WindowEvent::Destroyed);
    headless_->window_event("main", shell::WindowEvent::Focused);
    headless_->window_event("main", shell::WindowEvent::Focused);
    headless_->window_event("main", shell::WindowEvent::Unfocused);
    headless_->window_event("main", shell::WindowEvent::CloseRequested);
    steps_.push_back("exit");
    desktop_->shell().exit(0);
  });
  EXPECT_EQ(desktop_->run(), 0);
  EXPECT_THAT(steps_, ElementsAre("exit", "remote_connector_stop", "dsh_shutdown", "stop_company_llm",
                                  "stop_education", "release_instance_lock"));
}

// The process plug-in's "exit" ends the loop with the page's code after the
// exit stops; a code that is no 32-bit integer is refused and ends nothing.
TEST_F(DesktopTest, ProcessExitEndsWithThePagesCode) {
  create();
  desktop_->shell().post_to_main([&] {
    headless_->page_posts("ui", bridge_message(1, "plugin:process|exit", {{"code", "7"}}));
  });
  on_main_when([&] { return last_answer().has_value(); },
               [&] {
                 refused_ = last_answer();
                 headless_->page_posts("ui", bridge_message(2, "plugin:process|exit", {{"code", 7}}));
               });
  EXPECT_EQ(desktop_->run(), 7);
  ASSERT_TRUE(refused_);
  EXPECT_EQ((*refused_)["ok"], false);
  EXPECT_THAT((*refused_)["value"].get<std::string>(), HasSubstr("invalid args `code`"));
  EXPECT_EQ(steps_.back(), "release_instance_lock");
}

// "restart" runs the exit stops, lets the data home go, and only then starts
// the new copy with the same command line; this copy ends with 0.
TEST_F(DesktopTest, RestartStartsTheNewCopyAfterTheLockIsGone) {
  ASSERT_TRUE(app::acquire_instance_lock(home_).has_value());
  std::vector<std::string> relaunched;
  bool lock_held_at_relaunch = true;
  shell::ShellConfig config;
  config.argv = {"zelqa", "--some-argument"};
  config.relaunch = [&](const std::vector<std::string>& argv) -> base::Result<void> {
    relaunched = argv;
    lock_held_at_relaunch = app::holds_instance_lock();
    steps_.push_back("relaunch");
    return base::ok();
  };
  create({}, std::move(config));
  desktop_->shell().post_to_main(
      [&] { headless_->page_posts("ui", bridge_message(1, "plugin:process|restart", nlohmann::json::object())); });
  EXPECT_EQ(desktop_->run(), 0);
  EXPECT_THAT(relaunched, ElementsAre("zelqa", "--some-argument"));
  EXPECT_FALSE(lock_held_at_relaunch);
  EXPECT_THAT(steps_, ElementsAre("remote_connector_stop", "dsh_shutdown", "stop_company_llm", "stop_education",
                                  "release_instance_lock", "relaunch"));
}

// Every page call goes through the front door: signed out, a command that
// needs the account is refused with the account check's own text.
TEST_F(DesktopTest, CommandsReachTheGate) {
  create();
  desktop_->shell().post_to_main(
      [&] { headless_->page_posts("ui", bridge_message(1, "app_info", nlohmann::json::object())); });
  on_main_when([&] { return last_answer().has_value(); },
               [&] {
                 refused_ = last_answer();
                 desktop_->shell().exit(0);
               });
  EXPECT_EQ(desktop_->run(), 0);
  ASSERT_TRUE(refused_);
  EXPECT_EQ((*refused_)["ok"], false);
  // Start-up leaves nobody signed in, so the account check refuses it.
  EXPECT_EQ((*refused_)["value"], "UNAUTHORIZED: 已退出，请重新登录");
}

// A new version clears the default folder's caches and, through the shell,
// the "ui" view's, and records the version; page loads are traced.
TEST_F(DesktopTest, VersionChangeClearsTheViewsCaches) {
  const auto local_data = dir_ / "data" / "org.zelqa.desktop";
  for (const auto& folder : app::webview_cache_folders(local_data)) std::filesystem::create_directories(folder);
  std::filesystem::create_directories(dir_ / "cache" / "org.zelqa.desktop" / "WebKitCache");
  std::filesystem::create_directories(root());
  std::ofstream(root() / ".app-version") << "0.0.1";
  create({.version = "9.8.7"});
  int cache_clears = -1;
  desktop_->shell().post_to_main([&] {
    cache_clears = headless_->web_views().at("ui").cache_clears;
    static_cast<void>(headless_->page_loads("ui", "zelqa://app/index.html"));
    desktop_->shell().exit(0);
  });
  EXPECT_EQ(desktop_->run(), 0);
  EXPECT_EQ(cache_clears, 1);
  for (const auto& folder : app::webview_cache_folders(local_data)) EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "cache" / "org.zelqa.desktop"));
  EXPECT_EQ(read_text(root() / ".app-version"), "9.8.7");
  EXPECT_THAT(read_text(root() / "logs" / "trace.log"),
              HasSubstr("page_load ui Started zelqa://app/index.html\npage_load ui Finished zelqa://app/index.html\n"));
}

// The same version leaves the caches alone and clears nothing in the view.
TEST_F(DesktopTest, SameVersionLeavesTheCachesAlone) {
  const auto local_data = dir_ / "data" / "org.zelqa.desktop";
  for (const auto& folder : app::webview_cache_folders(local_data)) std::filesystem::create_directories(folder);
  std::filesystem::create_directories(root());
  std::ofstream(root() / ".app-version") << "9.8.7\n";
  create({.version = "9.8.7"});
  int cache_clears = -1;
  desktop_->shell().post_to_main([&] {
    cache_clears = headless_->web_views().at("ui").cache_clears;
    desktop_->shell().exit(0);
  });
  EXPECT_EQ(desktop_->run(), 0);
  EXPECT_EQ(cache_clears, 0);
  for (const auto& folder : app::webview_cache_folders(local_data)) EXPECT_TRUE(std::filesystem::exists(folder));
  EXPECT_EQ(read_text(root() / ".app-version"), "9.8.7\n");
}

// A changed activation file reaches the window thread while "main" exists.
TEST_F(DesktopTest, ActivationReachesTheMainWindow) {
  create();
  const auto trace = root() / "logs" / "trace.log";
  desktop_->shell().post_to_main([&] { std::ofstream(home_ / ".desktop-activate") << "new token"; });
  on_main_when([&] { return read_text(trace).find("activate main") != std::string::npos; },
               [&] { desktop_->shell().exit(0); });
  EXPECT_EQ(desktop_->run(), 0);
  const auto text = read_text(trace);
  EXPECT_EQ(text.find("activate main\n"), text.rfind("activate main\n")) << "activated once";
}

// A set-up failure (the account folders cannot be prepared) ends the loop
// with 101 before any window exists.
TEST_F(DesktopTest, SetupFailureEndsWith101) {
  std::filesystem::create_directories(home_);
  std::ofstream(home_ / "accounts") << "a file where a folder belongs";
  create();
  EXPECT_EQ(desktop_->run(), 101);
  EXPECT_EQ(session_->session.get(), nullptr);
}

}  // namespace
}  // namespace zelqa::desktop
