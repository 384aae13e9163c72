#include "agent/view/dsh_view.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/view/dsh_view_scripts.h"
#include "app/main_window.h"
#include "app/trace_log.h"
#include "os/environment.h"

namespace zelqa::agent::view {
namespace {

// Off every screen: the view is parked here rather than closed, so that its
// page and state survive the times the chat view is not shown.
constexpr shell::Rect kParkedBounds{-20000, -20000, 1, 1};

std::string script_text(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string open_chat_session_script(const std::string& session_id) {
  return fmt::format("({})({})", open_chat_session_function(), script_text(session_id));
}

// Null: a page has loaded and looks for a wish kept for it.
std::string focus_composer_script(const std::optional<std::string>& session_id) {
  return fmt::format("({})({})", focus_composer_function(),
                     session_id ? script_text(*session_id) : std::string("null"));
}

void trace(const std::optional<std::filesystem::path>& logs, const std::string& line) {
  if (logs) app::trace_log(*logs, line);
}

// Window thread.
void place_view(const DshViewHost& host, const std::optional<std::filesystem::path>& logs) {
  shell::WindowShell& shell = *host.shell;
  if (!shell.has_web_view(app::kDshViewLabel)) return;
  const launch::DshBounds bounds = host.agent->dsh_bounds();
  const shell::Rect& r = bounds.rect;
  trace(logs, fmt::format("layout_dsh visible={} rect=({},{},{},{})", bounds.visible, r.x, r.y, r.width, r.height));
  if (bounds.visible && r.width > 0) {
    shell.set_web_view_bounds(app::kDshViewLabel, r);
    shell.show_web_view(app::kDshViewLabel);
  } else {
    shell.hide_web_view(app::kDshViewLabel);
    shell.set_web_view_bounds(app::kDshViewLabel, kParkedBounds);
  }
  trace(logs, fmt::format("layout_dsh finished visible={}", bounds.visible));
}

}  // namespace

DshNavigationActions dsh_navigation_actions(const DshViewHost& host) {
  return DshNavigationActions{
      .emit =
          [shell = host.shell](nlohmann::ordered_json payload) {
            shell->emit(shell::kAllViews, "event", std::move(payload));
          },
      .open_external =
          [opener = host.opener](std::string_view url) {
            if (opener) (void)opener->open_url(url);
          },
  };
}

void create_dsh_view(const DshViewHost& host, const std::filesystem::path& account_root,
                     std::string url, std::optional<std::filesystem::path> logs,
                     std::string theme) {
  if (os::get_env("KAVREL_NO_DSH_VIEW")) return;
  host.shell->post_to_main([host, account_root, url = std::move(url), logs = std::move(logs),
                            theme = std::move(theme)]() mutable {
    shell::WindowShell& shell = *host.shell;
    if (shell.has_web_view(app::kDshViewLabel)) {
      shell.navigate(app::kDshViewLabel, url);
      place_view(host, logs);
      return;
    }
    if (!shell.has_window(app::kMainWindowLabel)) return;
    shell::WebViewOptions view;
    view.label = app::kDshViewLabel;
    view.url = std::move(url);
    view.data_dir = account_root / kDshViewDataFolder;
    // Until the agent's page paints, the view shows the theme's own
    // background rather than the engine's white.
    view.background = app::page_background(theme, shell.system_prefers_dark());
    for (const std::string_view script : dsh_view_init_scripts())
      view.init_scripts.emplace_back(script);
    const shell::Rect stored = host.agent->dsh_bounds().rect;
    view.bounds = {stored.x, stored.y, std::max(stored.width, 1.0), std::max(stored.height, 1.0)};
    // The agent's page gets the front end's menu rules: editing in its
    // fields, copying a selection, and no browser navigation.
    view.context_menu = shell::ContextMenu::EditingOnly;
    view.navigation_filter = [actions = dsh_navigation_actions(host)](const std::string& target) {
      return dsh_navigation_filter(target, actions);
    };
    if (shell.add_web_view(app::kMainWindowLabel, std::move(view))) place_view(host, logs);
  });
}

void set_dsh_view_bounds(const DshViewHost& host, std::optional<std::filesystem::path> logs) {
  host.shell->post_to_main([host, logs = std::move(logs)] { place_view(host, logs); });
}

void open_chat_session(shell::WindowShell& shell, launch::AgentHost& agent,
                       const std::string& session_id) {
  agent.set_wanted_session(session_id);
  shell.post_to_main([&shell, script = open_chat_session_script(session_id)]() mutable {
    if (shell.has_web_view(app::kDshViewLabel))
      shell.evaluate_script(app::kDshViewLabel, std::move(script));
  });
}

void focus_dsh_composer(shell::WindowShell& shell, const launch::AgentHost& agent) {
  // Only the conversation last asked for: a page showing no chosen one has
  // no composer worth the keyboard.
  std::optional<std::string> wanted = agent.wanted_session();
  if (!wanted) return;
  shell.post_to_main([&shell, script = focus_composer_script(wanted)]() mutable {
    if (!shell.has_web_view(app::kDshViewLabel)) return;
    shell.focus_web_view(app::kDshViewLabel);
    shell.evaluate_script(app::kDshViewLabel, std::move(script));
  });
}

void register_dsh_view_plugin(shell::WindowShell& shell, std::shared_ptr<launch::AgentHost> agent) {
  shell.register_builtin_command(
      kFocusComposerCommand, [&shell, agent = std::move(agent)](const std::string& view_label,
                                                               const nlohmann::json&,
                                                               shell::Responder responder) {
        // The agent's own page has no business moving the keyboard.
        if (view_label != app::kUiViewLabel) {
          std::move(responder).reject(std::string("FORBIDDEN: ") + kFocusComposerCommand);
          return;
        }
        focus_dsh_composer(shell, *agent);
        std::move(responder).resolve(nullptr);
      });
}

void on_dsh_page_load(shell::WindowShell& shell, const launch::AgentHost& agent,
                      const std::string& view_label, const shell::PageLoadEvent& event) {
  if (view_label != app::kDshViewLabel || event.kind != shell::PageLoadKind::Finished) return;
  shell.evaluate_script(app::kDshViewLabel, focus_composer_script(std::nullopt));
  const std::optional<std::string> wanted = agent.wanted_session();
  if (!wanted) return;
  // The script reloads only when the page shows another conversation, so
  // the load that follows finds it shown and stops here.
  shell.evaluate_script(app::kDshViewLabel, open_chat_session_script(*wanted));
}

}  // namespace zelqa::agent::view
