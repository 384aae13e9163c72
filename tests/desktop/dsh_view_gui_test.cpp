// The agent view in the real program under the test display: the desktop
// with the GTK window shell and the command table as the program wires them,
// signed in at the test hub with a real Secret Service; the page starts the
// installed stand-in agent with `dsh_start` (through the real company-model
// bridge and the real executable's account check) and sends a rectangle with
// `dsh_bounds`; the "dsh" view then shows the agent's page there. The
// window lives on a display of the test's own, where no other test's window
// can cover it; the screenshot of that display is kept as the test's
// artefact.
#include <chrono>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "os/environment.h"
#include "os/process.h"
#include "signed_in_desktop.h"
#include "managed_display.h"
#include "testing/wait_limit.h"

namespace zelqa::desktop {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLinId = "3b241101-e2bb-4255-8caf-4136c566a962";
// Inside the 1240 by 720 window, in CSS pixels (the test display's scale is 1).
constexpr int kX = 300;
constexpr int kY = 90;
constexpr int kWidth = 700;
constexpr int kHeight = 520;

// The agent page's background along the left edge of the rectangle, in the
// window at `window`.
bool agent_page_inside(const Shot& shot, const shell::WindowPlacement& window) {
  const int left = static_cast<int>(window.normal.x) + kX;
  const int top = static_cast<int>(window.normal.y) + kY;
  if (left + kWidth + 4 >= shot.width || top + kHeight >= shot.height) return false;
  for (const int dy : {20, kHeight / 2, kHeight - 8}) {
    if (!agent_background(shot.at(left + 4, top + dy))) return false;
  }
  return true;
}

// Signed in, the page starts the agent and places its view: the view loads
// the agent's address (the trace says so), is placed at the rectangle sent,
// and the display shows the agent's page inside that rectangle.
TEST(DshViewGui, TheStartedAgentShowsInTheRectangleSent) {
  auto screen = must(ManagedDisplay::start(), "a display of the test's own");
  os::set_env("DISPLAY", screen->name());
  testing::TempDir dir;
  SignedInDesktop agent;
  ASSERT_NO_FATAL_FAILURE(start_agent_desktop(dir, kLinId, agent));
  const auto& logs = agent.logs;
  auto& desktop = agent.desktop;

  const nlohmann::json rect = {{"x", kX}, {"y", kY}, {"width", kWidth}, {"height", kHeight}};
  const std::string start =
      "(() => { if (window.__e2eStarted || !window.zelqa) return;"
      // The chat view places the view over its own area; on another pane it
      // parks the view and leaves the rectangle to this script.
      "  const servers = document.querySelector('button[data-pane=servers]'); if (!servers) return;"
      "  window.__e2eStarted = true; servers.click();"
      "  window.zelqa.invoke('dsh_start', {}).then(() => window.zelqa.invoke('dsh_bounds', {rect: " +
      rect.dump() + ", visible: true})).catch((e) => window.zelqa.invoke('client_log', {level: 'error', message: String(e)})); })();";
  std::string trace;
  std::optional<Shot> shot;
  std::optional<shell::WindowPlacement> window;
  std::size_t painted = 0;
  Driver driver(
      [&] {
        desktop->shell().evaluate_script("ui", start);
        trace = read_text(logs / "trace.log");
        const auto page = trace.find("page_load dsh Finished http://127.0.0.1:");
        if (page == std::string::npos || trace.find("layout_dsh finished visible=true") == std::string::npos) return false;
        window = main_window_placement(*desktop);
        if (!window) return false;
        Display* display = screen->x();
        // The page paints a while after its load ends: look again until its
        // background and its controls show.
        const Geometry area{static_cast<int>(window->normal.x) + kX, static_cast<int>(window->normal.y) + kY, kWidth,
                            kHeight};
        for (const auto until = std::chrono::steady_clock::now() + zelqa::testing::kHangLimit;
             std::chrono::steady_clock::now() < until;) {
          shot = capture(display, {0, 0, kScreenWidth, kScreenHeight});
          const auto inside = capture(display, area);
          painted = inside ? inside->colours() : 0;
          if (shot && agent_page_inside(*shot, *window) && painted > 3) break;
          std::this_thread::sleep_for(1s);
        }
        desktop->shell().exit(0);
        return true;
      },
      [&] { desktop->shell().exit(1); });
  const int exit_code = desktop->run();
  driver.finish();
  ASSERT_EQ(exit_code, 0) << "trace.log:\n" << trace << "ui.log:\n" << read_text(logs / "ui.log");
  ASSERT_TRUE(shot.has_value()) << "no screenshot of the display";
  shot->save("dsh_view_in_the_rectangle.png");
  ASSERT_TRUE(window.has_value());
  // The agent's page lies inside the rectangle; outside, the front end's.
  const int left = static_cast<int>(window->normal.x) + kX;
  const int top = static_cast<int>(window->normal.y) + kY;
  EXPECT_TRUE(agent_page_inside(*shot, *window))
      << std::hex << shot->at(left + 4, top + 20) << " " << shot->at(left + 4, top + kHeight / 2) << " "
      << shot->at(left + 4, top + kHeight - 8);
  EXPECT_GT(painted, 3u) << "the agent's page drew nothing but its background";
  EXPECT_FALSE(agent_background(shot->at(left - 4, top + kHeight / 2)));
  EXPECT_FALSE(agent_background(shot->at(left + kWidth + 4, top + kHeight / 2)));
  const std::string placed = "dsh_bounds x=300 y=90 w=700 h=520 visible=true\nlayout_dsh visible=true rect=(300,90,700,520)\n";
  EXPECT_NE(trace.find(placed), std::string::npos) << trace;
}

}  // namespace
}  // namespace zelqa::desktop
