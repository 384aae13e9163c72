/*
 * Opens the desktop window with its page view, prepares the scripts that view is given at
 * creation, and keeps the page informed of the window's maximised state. create_main_window
 * settles the theme, creates the window and then fills it with the view. Later, on_page_load
 * reacts to loads by view label and calls report_window_state to tell a freshly loaded page about
 * a maximised window. The start-up value is kept for the whole process.
 */
#include "app/main_window.h"

#include "app/appearance.h"
#include "app/trace_log.h"
#include "base/uuid.h"
#include "os/environment.h"
#include "shell/app_url.h"

namespace zelqa::app {

nlohmann::ordered_json compute_startup_intro_value() {
  // Reading also removes the variable, so a second call would not see it: with "1" set, the first
  // value has skipIntro true and a later one false. startup_intro_flag keeps the first result.
  const auto skip = os::take_env(kSkipStartupIntroVariable);
  nlohmann::ordered_json value;
  value["id"] = base::new_uuid_text();
  value["skipIntro"] = skip.has_value() && *skip == "1";
  return value;
}

const nlohmann::ordered_json& startup_intro_flag() {
  static const nlohmann::ordered_json value = compute_startup_intro_value();
  return value;
}

std::string startup_script(const nlohmann::ordered_json& value) {
  // The replace handler puts U+FFFD in place of invalid UTF-8, where dump would otherwise throw.
  // The keys come out in insertion order, id before skipIntro.
  return "window.__ZELQA_STARTUP__=" +
         value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + ";";
}

bool page_theme_is_dark(std::string_view theme_setting, bool system_prefers_dark) {
  if (theme_setting == "dark") return true;
  if (theme_setting == "light") return false;
  // Matching is exact, so "system", an empty text and "Dark" all end up here.
  return system_prefers_dark;
}

shell::Color page_background(std::string_view theme_setting, bool system_prefers_dark) {
  return page_theme_is_dark(theme_setting, system_prefers_dark) ? kDarkPageBackground
                                                                : kLightPageBackground;
}

std::string theme_script(bool dark) {
  return std::string("if (document.documentElement) document.documentElement.dataset.theme = '") +
         (dark ? "dark" : "light") + "';";
}

base::Result<void> create_main_window(shell::WindowShell& shell, const std::filesystem::path& account_root,
                                      const MainWindowStart& start) {
  shell.assert_main_thread();
  // Worked out once and used for both the background and theme_script, so the two agree even if
  // the desktop's theme changes in between.
  const bool dark = page_theme_is_dark(start.theme, shell.system_prefers_dark());
  const shell::Color background = dark ? kDarkPageBackground : kLightPageBackground;
  TRY(shell.create_window({.label = kMainWindowLabel,
                           .title = kProductName,
                           .inner_size = kMainWindowSize,
                           .min_inner_size = kMainWindowMinSize,
                           .decorated = false,
                           .placement = start.placement,
                           .background = background}));
  // Asked for after creation, since the window may not have the requested size, for example when a
  // placement is given. The view's bounds are built from this answer.
  TRY_ASSIGN(const shell::Size size, shell.window_inner_size(kMainWindowLabel));
  shell::WebViewOptions ui;
  ui.label = kUiViewLabel;
  ui.url = shell::app_url("index.html");
  ui.data_dir = account_root / kUiDataFolderName;
  ui.init_scripts.push_back(startup_script(startup_intro_flag()));
  ui.init_scripts.push_back(appearance_script({.theme = start.theme, .language = start.language}));
  ui.init_scripts.push_back(theme_script(dark));
  ui.bounds = {0, 0, size.width, size.height};
  ui.fill_window = true;
  ui.background = background;
  ui.context_menu = shell::ContextMenu::EditingOnly;
  return shell.add_web_view(kMainWindowLabel, std::move(ui));
}

void on_page_load(shell::WindowShell& shell, const std::string& view_label, const shell::PageLoadEvent& event,
                  const std::optional<std::filesystem::path>& logs_dir) {
  // A new page in the agent view drops any attention request its previous
  // page left behind.
  if (view_label == kDshViewLabel && event.kind == shell::PageLoadKind::Started) {
    shell.request_user_attention(kMainWindowLabel, std::nullopt);
  }
  // A page loaded while the window is maximised missed the change; a failed
  // question leaves the page with its default, the maximise button.
  if (view_label == kUiViewLabel && event.kind == shell::PageLoadKind::Finished) {
    if (const auto maximized = shell.window_is_maximized(kMainWindowLabel); maximized && *maximized)
      report_window_state(shell, kMainWindowLabel, shell::WindowEvent::Maximized);
  }
  // Comes after the two reactions above so that they also run before the account session exists,
  // when there is no folder to log to.
  if (!logs_dir) return;
  trace_log(*logs_dir, "page_load " + view_label + " " + shell::page_load_kind_name(event.kind) + " " + event.url);
}

void report_window_state(shell::WindowShell& shell, const std::string& window_label,
                         shell::WindowEvent event) {
  if (window_label != kMainWindowLabel) return;
  // Without this filter any other event would be sent as maximized false, since the payload merely
  // tests for Maximized.
  if (event != shell::WindowEvent::Maximized && event != shell::WindowEvent::Restored) return;
  nlohmann::ordered_json payload;
  payload["maximized"] = event == shell::WindowEvent::Maximized;
  shell.emit(std::string(kUiViewLabel), kWindowStateEvent, std::move(payload));
}

}  // namespace zelqa::app
