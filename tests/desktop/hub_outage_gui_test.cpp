// The real program under the test display, signed in at the test hub, while
// the hub stops and starts again: the page keeps the user on the pane they
// were on, says the hub cannot be reached, and stops saying so once it
// answers. The desktop with the GTK window shell, the embedded front end and
// the command table wired as the program wires it, a real Secret Service.
//
// The page reports what it shows through the invoke bridge to a probe the
// test registers under "app_update", a command this build leaves unregistered
// and that needs no sign-in (the page's own commands need the hub while the
// hub is away).
//
// ZELQA_HUB_OUTAGE_SECONDS sets how long the hub stays stopped (30 s when
// unset); it must outlast the page's 15 s status poll for the page to notice.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/application.h"
#include "os/environment.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"
#include "signed_in_desktop.h"

namespace zelqa::desktop {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLinId = "3b241101-e2bb-4255-8caf-4136c566a962";

std::chrono::seconds outage_duration() {
  const auto text = os::get_env("ZELQA_HUB_OUTAGE_SECONDS");
  const long seconds = text ? std::strtol(text->c_str(), nullptr, 10) : 30;
  return std::chrono::seconds(std::clamp(seconds, 16L, 600L));
}

// What the page shows, as its last report said.
struct PageState {
  std::string pane;
  bool notice = false;
  bool gate = false;
};

class Probe {
 public:
  void report(const nlohmann::json& body) {
    std::lock_guard lock(mutex_);
    state_ = PageState{body.value("pane", ""), body.value("notice", false), body.value("gate", false)};
  }
  std::optional<PageState> state() const {
    std::lock_guard lock(mutex_);
    return state_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<PageState> state_;
};

// Asks the page what it shows; the answer comes back through the probe.
constexpr const char* kReportScript =
    "(() => {"
    "  const frame = document.querySelector('.frame-holder:not([hidden]) main.content');"
    "  const body = {"
    "    pane: frame ? frame.dataset.pane : '',"
    "    notice: !!document.querySelector('[data-testid=hub-unreachable]'),"
    "    gate: !!document.querySelector('[data-testid=sign-in-gate]')"
    "  };"
    "  window.zelqa.invoke('app_update', {action: 'e2e-state', body}).catch(() => undefined);"
    "})();";

// Signed in on the general pane, the hub stops for the outage and starts
// again: the user stays on the pane throughout, never sees the gate, sees
// the notice while the hub is away, and the notice goes once it is back.
TEST(HubOutageGui, ASignedInUserStaysThroughAnOutageAndSeesTheNotice) {
  const auto outage = outage_duration();
  testing::TempDir dir;
  SignedInDesktop signed_in;
  ASSERT_NO_FATAL_FAILURE(sign_in_lin(dir, kLinId, signed_in));
  auto& hub = signed_in.hub;

  auto probe = std::make_shared<Probe>();
  signed_in.context->table->add("app_update",
                                [probe](const command::CommandContext&, std::string, nlohmann::json body)
                                    -> base::Result<nlohmann::json> {
                                  probe->report(body);
                                  return nlohmann::json(nullptr);
                                });
  ASSERT_NO_FATAL_FAILURE(create_desktop(signed_in, without_agent({})));
  auto& desktop = signed_in.desktop;

  enum class Phase { signed_in, on_general, hub_stopped, hub_started, done };
  Phase phase = Phase::signed_in;
  bool notice_seen = false;
  std::string violations;
  std::string hub_error;
  std::chrono::steady_clock::time_point stopped_at;
  std::string last_seen;
  std::jthread driver([&](std::stop_token stop) {
    const auto deadline = std::chrono::steady_clock::now() + outage + 120s;
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
      desktop->shell().evaluate_script("ui", kReportScript);
      std::this_thread::sleep_for(500ms);
      const auto state = probe->state();
      if (!state) continue;
      const auto now = std::chrono::steady_clock::now();
      const std::string seen = state->pane + (state->notice ? " notice" : "") + (state->gate ? " gate" : "");
      if (seen != last_seen) {
        std::cerr << "page: " << seen << "\n";
        last_seen = seen;
      }
      if (phase >= Phase::hub_stopped && (state->gate || state->pane != "general")) {
        violations += "gate " + std::to_string(state->gate) + " pane '" + state->pane + "'\n";
      }
      switch (phase) {
        case Phase::signed_in:
          // The frame opens on the chat view.
          if (state->pane == "chat") {
            desktop->shell().evaluate_script("ui", "document.querySelector('button[data-pane=general]').click();");
            phase = Phase::on_general;
          }
          break;
        case Phase::on_general:
          if (state->pane == "general") {
            if (auto stopped = hub->set_running(false); !stopped) hub_error = stopped.error().message;
            stopped_at = now;
            phase = Phase::hub_stopped;
            std::cerr << "hub stopped for " << outage.count() << " s\n";
          }
          break;
        case Phase::hub_stopped:
          if (state->notice) notice_seen = true;
          if (now - stopped_at >= outage) {
            if (auto started = hub->set_running(true); !started) hub_error = started.error().message;
            phase = Phase::hub_started;
            std::cerr << "hub started again\n";
          }
          break;
        case Phase::hub_started:
          if (!state->notice) {
            phase = Phase::done;
            desktop->shell().exit(0);
            return;
          }
          break;
        case Phase::done:
          return;
      }
    }
    desktop->shell().exit(1);
  });
  const int exit_code = desktop->run();
  driver.request_stop();
  driver.join();

  EXPECT_EQ(hub_error, "");
  EXPECT_EQ(exit_code, 0) << "the page did not get through the outage in time (phase "
                          << static_cast<int>(phase) << ")";
  EXPECT_TRUE(notice_seen) << "the page never said the hub cannot be reached";
  EXPECT_EQ(violations, "") << "the user was moved off the pane or shown the gate";
}

}  // namespace
}  // namespace zelqa::desktop
