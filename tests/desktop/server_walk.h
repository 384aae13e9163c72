// What the window tests that walk the page share: the probe the page reports
// to, the steps of the walk that add a server as the user does on the
// servers page, and the driver that runs a walk in the real program. Include
// it last: it takes in the screen capture, whose Xlib macros clash with names
// in other headers.
#pragma once

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "desktop_test_support.h"
#include "os/environment.h"
#include "signed_in_desktop.h"

// Last: Xlib's macros (None, Bool, Status) clash with names in the headers above.
#include "screen_capture.h"

namespace zelqa::desktop {

// What the page reported, each member as last seen.
class Probe {
 public:
  void report(const nlohmann::json& body) {
    std::lock_guard lock(mutex_);
    for (const auto& [key, value] : body.items()) seen_[key] = value;
  }
  nlohmann::json seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  nlohmann::json seen_ = nlohmann::json::object();
};

// The start of a walk's script: `server` from the test, the walk's state
// `e2e` (from the phase 'open'), `q` and `all` to find elements, `report` to
// the probe under "app_update", and `fill` to type into a named input.
inline std::string walk_prelude(const nlohmann::json& server) {
  return "  const server = " + server.dump() +
         ";"
         "  const e2e = window.__e2e || (window.__e2e = {phase: 'open'});"
         "  const q = (selector) => document.querySelector(selector);"
         "  const all = (selector) => Array.from(document.querySelectorAll(selector));"
         "  const report = (body) => window.zelqa.invoke('app_update', {action: 'e2e', body}).catch(() => undefined);"
         "  const fill = (name, value) => {"
         "    const input = q('[name=' + name + ']');"
         "    input.value = value;"
         "    input.dispatchEvent(new Event('input', {bubbles: true}));"
         "  };";
}

// The cases of the walk's `switch (e2e.phase)` from 'open' to 'fingerprint':
// the servers page opened, the editor filled from `server` (name, host, port,
// user, password) with the agent allowed, saved, and the host key trusted;
// the walk is then in the phase 'connected'. The script defines `e2e`, `q`,
// `fill`, `server` and `seen`. With `after_agent_start`, the walk leaves the
// chat view only once the agent's start it makes has begun, for a walk that
// needs the agent later.
inline std::string add_server_steps(bool after_agent_start = false) {
  return std::string(after_agent_start ? "    case 'open': {"
                                         "      const area = q('[data-testid=chat-area]');"
                                         "      if (!area || ['loading', 'stopped'].includes(area.dataset.state)) break;"
                                         "      e2e.phase = 'leave-chat';"
                                         "      break;"
                                         "    }"
                                         "    case 'leave-chat': {"
                                       : "    case 'open': {") +
         "      const nav = q('button[data-pane=servers]');"
         "      if (nav) { nav.click(); e2e.phase = 'empty'; }"
         "      break;"
         "    }"
         "    case 'empty': {"
         "      const add = q('[data-testid=servers-empty] button');"
         "      if (add) { add.click(); e2e.phase = 'form'; }"
         "      break;"
         "    }"
         "    case 'form': {"
         "      if (!q('[name=server-name]')) break;"
         "      seen.defaultPort = q('[name=server-port]').value;"
         "      fill('server-name', server.name);"
         "      fill('server-host', server.host);"
         "      fill('server-port', server.port);"
         "      fill('server-username', server.user);"
         "      e2e.phase = 'password';"
         "      break;"
         "    }"
         "    case 'password': {"
         "      fill('server-password', server.password);"
         "      const allow = q('[name=server-allow-agent]');"
         "      if (!allow.checked) allow.click();"
         "      e2e.phase = 'save';"
         "      break;"
         "    }"
         "    case 'save': {"
         "      q('button[type=submit][form=server-editor-form]').click();"
         "      e2e.phase = 'fingerprint';"
         "      break;"
         "    }"
         "    case 'fingerprint': {"
         "      const shown = q('[data-testid=fingerprint-new]');"
         "      if (!shown) break;"
         "      seen.fingerprint = shown.textContent;"
         "      q('[data-testid=fingerprint-dialog] .modal-actions .btn-primary').click();"
         "      e2e.phase = 'connected';"
         "      break;"
         "    }";
}

// The script that moves the walk on from the phase `from` it waits in to
// `to`, running `extra` first.
inline std::string resume_script(const std::string& from, const std::string& to,
                                 const std::string& extra = "") {
  return "(() => { const e2e = window.__e2e; if (e2e && e2e.phase === '" + from + "') { " + extra +
         " e2e.phase = '" + to + "'; } })();";
}

// What the test does when the page reaches a phase it waits in (other than a
// "shot-" phase): the script that moves the walk on, or nothing while it
// keeps waiting.
using PhaseHook = std::function<std::optional<std::string>(const std::string& phase)>;

// One walk through the page: `script` runs in it every half second and
// reports to the probe "app_update" what it saw, its `phase` among it. In a
// phase "shot-NAME" the screen is saved as `shots` + NAME + `suffix` + ".png"
// among the build folder's artefacts and the walk goes on to "NAME-seen". The
// walk ends well in the phase "done"; it ends at once when the page reports
// `failed`, and after `limit`.
struct Walk {
  std::string script;
  std::string shots;
  std::string suffix;
  PhaseHook hook;
  std::chrono::seconds limit = testing::kHangLimit;
};

// What a walk through the page ended with: the last of each member the page
// reported, the program's exit code, and whether the walk reached "done".
struct Walked {
  nlohmann::json seen;
  int exit_code = -1;
  bool finished = false;
};

// Starts the signed-in desktop (without the agent) and walks its page.
inline void walk_page(SignedInDesktop& signed_in, const Walk& walk, Walked& out) {
  auto probe = std::make_shared<Probe>();
  signed_in.context->table->add(
      "app_update",
      [probe](const command::CommandContext&, std::string, nlohmann::json body) -> base::Result<nlohmann::json> {
        probe->report(body);
        return nlohmann::json(nullptr);
      });
  ASSERT_NO_FATAL_FAILURE(create_desktop(signed_in, without_agent({})));
  auto& desktop = signed_in.desktop;
  const auto display = open_display(os::get_env("DISPLAY").value_or(""));
  std::set<std::string> shots;
  std::string last_phase;
  bool done = false;
  Driver driver(
      [&] {
        desktop->shell().evaluate_script("ui", walk.script);
        const nlohmann::json seen = probe->seen();
        const std::string phase = seen.value("phase", "");
        if (phase != last_phase) {
          std::cerr << "page: " << phase << " " << seen.value("status", "") << seen.value("error", "")
                    << "\n";
          last_phase = phase;
        }
        if (phase == "done") {
          done = true;
          desktop->shell().exit(0);
          return true;
        }
        if (seen.value("failed", false)) {
          desktop->shell().exit(1);
          return true;
        }
        if (phase.starts_with("shot-")) {
          const std::string name = phase.substr(5);
          if (display && shots.insert(name).second) {
            if (auto shot = capture(display.get(), Geometry{0, 0, 1600, 1000}))
              shot->save(walk.shots + name + walk.suffix + ".png");
          }
          desktop->shell().evaluate_script("ui", resume_script(phase, name + "-seen"));
        } else if (walk.hook) {
          if (auto next = walk.hook(phase)) desktop->shell().evaluate_script("ui", *next);
        }
        return false;
      },
      [&] { desktop->shell().exit(1); }, walk.limit);
  out.exit_code = desktop->run();
  out.finished = driver.finish() && done;
  out.seen = probe->seen();
}

}  // namespace zelqa::desktop
