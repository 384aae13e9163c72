// What the window tests that walk the page share: the probe the page reports
// to, and the steps of the walk that add a server as the user does on the
// servers page.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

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
// `fill`, `server` and `seen`.
inline std::string add_server_steps() {
  return ""
         "    case 'open': {"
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

}  // namespace zelqa::desktop
