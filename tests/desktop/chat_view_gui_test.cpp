// The chat view end to end in the real program under the test display: the
// desktop with the GTK window shell, signed in at the test hub with a real
// Secret Service, the real bridge and the installed stand-in agent. The page
// alone starts the agent and places its view; the test then acts as a user
// would: it adds a conversation in the side bar (which puts the keyboard in
// the agent's composer), right-clicks the agent's page, sends a prompt there,
// opens the conversation menu beside the agent's view and exports the
// conversation through the save dialog.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "managed_display.h"
#include "os/environment.h"
#include "peers/hub_model_service.h"
#include "signed_in_desktop.h"
#include "testing/gtk_dialogs.h"
#include "testing/processes.h"
#include "testing/wait_limit.h"

namespace zelqa::desktop {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLinId = "6fa459ea-ee8a-4ca4-894e-db77e160355e";
constexpr const char* kQuestion = "火山图怎么画";
// "+" in the side bar, once per page, as soon as the side bar shows it: a
// wait evaluates it on every look, since on a busy machine the button may
// not be drawn yet when the agent's page has loaded.
constexpr const char* kNewConversationOnce =
    "(() => { if (window.__e2eNew) return; const add = document.querySelector("
    "'.chat-project-head > button.icon-btn'); if (add) { window.__e2eNew = true; add.click(); } })();";

// Waits, looking every 500 ms, until `ready` holds or `limit` has passed.
bool wait_for(const std::function<bool()>& ready, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(500ms);
  }
  return ready();
}

// The lines of "ui.log" that the page wrote with `tag`, without it.
std::vector<std::string> reported(const std::filesystem::path& ui_log, const std::string& tag) {
  std::vector<std::string> found;
  std::istringstream lines(read_text(ui_log));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(tag + " ")) found.push_back(line.substr(tag.size() + 1));
  }
  return found;
}

// The last value reported under `tag`, or nothing.
std::string last_reported(const std::filesystem::path& ui_log, const std::string& tag) {
  const auto lines = reported(ui_log, tag);
  return lines.empty() ? std::string() : lines.back();
}

// A page script that writes `expression`'s value to "ui.log" under `tag`.
std::string report(const std::string& tag, const std::string& expression) {
  return "(() => { try { window.zelqa.invoke('client_log', {line: " + nlohmann::json(tag).dump() + " + ' ' + (" +
         expression + ")}); } catch (e) {} })();";
}

// A script for the agent's page that types `question` into its composer and
// sends it, once per page.
std::string send_prompt(const std::string& question) {
  return "(() => { if (window.__e2eSent) return; const editor = document.querySelector('[data-composer-card] "
         "[contenteditable=true]'); const button = document.querySelector('.dsh-send'); if (!editor || !button) "
         "return; editor.textContent = " + nlohmann::json(question).dump() +
         "; editor.dispatchEvent(new Event('input', {bubbles: true})); window.__e2eSent = true; button.disabled = "
         "false; button.click(); })();";
}

// The editor of the agent's composer, as the page's scripts find it.
constexpr const char* kComposer =
    "document.querySelector('[data-composer-card] [contenteditable=true]')";

// The items of each menu shown in this process (the web views' context
// menus), by their labels.
std::vector<std::vector<std::string>> shown_menus(Desktop& desktop) {
  std::promise<std::vector<std::vector<std::string>>> listed;
  auto menus = listed.get_future();
  desktop.shell().post_to_main([&] {
    std::vector<std::vector<std::string>> found;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next) {
      GtkWidget* child = GTK_IS_BIN(item->data) ? gtk_bin_get_child(GTK_BIN(item->data)) : nullptr;
      if (child == nullptr || !GTK_IS_MENU(child) ||
          !gtk_widget_get_visible(GTK_WIDGET(item->data)))
        continue;
      std::vector<std::string> labels;
      GList* entries = gtk_container_get_children(GTK_CONTAINER(child));
      for (GList* entry = entries; entry != nullptr; entry = entry->next) {
        if (!GTK_IS_MENU_ITEM(entry->data) || GTK_IS_SEPARATOR_MENU_ITEM(entry->data)) continue;
        const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(entry->data));
        labels.emplace_back(label != nullptr ? label : "");
      }
      g_list_free(entries);
      found.push_back(std::move(labels));
    }
    g_list_free(toplevels);
    listed.set_value(std::move(found));
  });
  return menus.get();
}

// Whether a file below `root` holds `text` (the agent keeps its
// conversations as JSON lines in its home).
bool some_file_holds(const std::filesystem::path& root, const std::string& text) {
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_regular_file(error) && it->path().extension() == ".jsonl" &&
        read_text(it->path()).find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// A signed-in desktop whose chat view starts the agent, on a display of the
// test's own (no other test's window covers the screenshots), with the
// "ui" page's script runner and the account's trace.
class ChatViewGui : public ::testing::Test {
 protected:
  void SetUp() override {
    own_display = must(ManagedDisplay::start(), "a display of the test's own");
    os::set_env("DISPLAY", own_display->name());
    // The save dialog keeps its settings in memory, not in a dconf service
    // that the test's private session bus does not have.
    os::set_env("GSETTINGS_BACKEND", "memory");
    ASSERT_NO_FATAL_FAILURE(start_agent_desktop(dir, kLinId, agent));
    ui_log = agent.logs / "ui.log";
  }

  void ui(const std::string& script) { agent.desktop->shell().evaluate_script("ui", script); }
  std::string trace() const { return read_text(agent.logs / "trace.log"); }

  std::unique_ptr<ManagedDisplay> own_display;
  testing::TempDir dir;
  SignedInDesktop agent;
  std::filesystem::path ui_log;
};

// Signed in, the page has the keyboard from the start; the chat view starts
// the agent, lays its view over the chat area, lists a new conversation with
// the keyboard in its composer; Tab goes from the page into the agent's page
// and back to the page's title bar; the agent's page offers no browser menu; the
// conversation's prompt is answered by the hub's model; the view stays shown
// beside the open menu; the conversation is exported as a zip archive.
TEST_F(ChatViewGui, ChatsWithTheAgentStartedByThePage) {
  const auto& profile = agent.profile;
  const auto archive = dir / "exported.zip";
  auto& desktop = agent.desktop;
  // The save dialog talks to the keyring's private session bus, which may
  // drop it; GIO would then end the whole test process.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus != nullptr) g_dbus_connection_set_exit_on_close(bus, FALSE);

  std::string failure;
  std::optional<Shot> running_shot;
  std::optional<Shot> menu_shot;
  std::optional<shell::WindowPlacement> window;
  std::string area;
  std::string stepped_aside;
  std::vector<std::string> composer_menu;
  std::vector<std::string> right_clicked;
  std::vector<std::string> tab_entries;
  const auto screen = [&]() -> std::optional<Shot> {
    return capture(own_display->x(), {0, 0, kScreenWidth, kScreenHeight});
  };

  Driver driver(
      [&] {
        // 1. The page starts the agent by itself and shows its view.
        if (!wait_for([&] { return trace().find("page_load dsh Finished http://127.0.0.1:") != std::string::npos &&
                                   trace().find("layout_dsh finished visible=true") != std::string::npos; },
                      120s)) {
          failure = "the chat view did not start and show the agent";
        }
        // 2. The chat area's rectangle as the page measures it, written as
        // the trace writes a placement.
        if (failure.empty()) {
          const bool measured = wait_for(
              [&] {
                ui(report("e2e-area",
                          "(() => { const b = document.querySelector('[data-testid=chat-area]').getBoundingClientRect();"
                          " return `x=${b.left} y=${b.top} w=${b.width} h=${b.height}`; })()"));
                const auto lines = reported(ui_log, "e2e-area");
                if (lines.empty()) return false;
                area = lines.back();
                return trace().find("dsh_bounds " + area + " visible=true\n") != std::string::npos;
              },
              zelqa::testing::kHangLimit);
          if (!measured) failure = "the agent view was not placed over the chat area " + area;
        }
        // 2b. The page has the keyboard from the window's start: nobody had
        // to click into it first.
        if (failure.empty() && !wait_for(
                                   [&] {
                                     ui(report("e2e-focus", "document.hasFocus()"));
                                     const auto lines = reported(ui_log, "e2e-focus");
                                     return !lines.empty() && lines.back() == "true";
                                   },
                                   zelqa::testing::kHangLimit)) {
          failure = "the page has no keyboard focus after the window showed";
        }
        // 3. A new conversation in the default project appears in the side bar.
        if (failure.empty()) {
          if (!wait_for(
                  [&] {
                    ui(kNewConversationOnce);
                    ui(report("e2e-conversations", "document.querySelectorAll('.chat-conversation').length"));
                    const auto lines = reported(ui_log, "e2e-conversations");
                    return !lines.empty() && lines.back() != "0";
                  },
                  zelqa::testing::kHangLimit)) {
            failure = "no new conversation in the side bar";
            // What the side bar and the notice show, for the log below.
            ui(report("e2e-side", "document.querySelector('.chat-side').innerText.replace(/\\n/g, ' | ') + ' || ' + "
                                  "(document.querySelector('[data-testid=chat-flash]')?.textContent ?? '')"));
            std::this_thread::sleep_for(1s);
          }
        }
        // 3b. The new conversation has the keyboard in the agent's composer.
        if (failure.empty() &&
            !wait_for(
                [&] {
                  desktop->shell().evaluate_script(
                      "dsh",
                      report("e2e-composer",
                             std::string("document.hasFocus() && document.activeElement === ") +
                                 kComposer));
                  const auto lines = reported(ui_log, "e2e-composer");
                  return !lines.empty() && lines.back() == "true";
                },
                zelqa::testing::kHangLimit)) {
          failure = "the new conversation's composer has no keyboard focus";
        }
        // 3b'. Tab goes round the window in reading order: from the page's
        // last stop (the conversation's menu) into the agent's page, and out
        // of the agent's page back to the page at its title bar.
        if (failure.empty()) {
          window = main_window_placement(*desktop);
          std::smatch box;
          std::regex_match(area, box, std::regex(R"(x=([\d.]+) y=([\d.]+) w=([\d.]+) h=([\d.]+))"));
          // A click on the conversation's title gives the page the keyboard.
          own_display->xdotool(
              {"mousemove",
               std::to_string(static_cast<int>(window->normal.x + std::stod(box[1]) + 60)),
               std::to_string(static_cast<int>(window->normal.y + std::stod(box[2]) - 24)), "click",
               "1"});
          const std::string last_stop =
              "(() => { document.querySelector('[data-testid=chat-menu]').focus(); return "
              "document.hasFocus() && "
              "document.activeElement?.dataset.testid === 'chat-menu'; })()";
          const bool ready = wait_for(
              [&] {
                ui(report("e2e-last-stop", last_stop));
                const auto lines = reported(ui_log, "e2e-last-stop");
                return !lines.empty() && lines.back() == "true";
              },
              zelqa::testing::kHangLimit);
          // The agent's page reloads once to show the frame's conversation;
          // the keyboard is followed in the page that stays, so the listener
          // goes in once the page has opened that conversation for good.
          // A page that has been told to reload may still answer: it counts
          // only when no load of the agent's page began since the last look.
          const auto dsh_load_events = [&] {
            const std::string text = trace();
            std::size_t count = 0;
            for (auto at = text.find("page_load dsh "); at != std::string::npos;
                 at = text.find("page_load dsh ", at + 1))
              ++count;
            const bool finished =
                text.rfind("page_load dsh Finished") != std::string::npos &&
                text.rfind("page_load dsh Finished") > text.rfind("page_load dsh Started");
            return finished ? count : 0;
          };
          std::size_t loads_seen = 0;
          const bool settled =
              ready &&
              wait_for(
                  [&] {
                    const std::size_t loads = dsh_load_events();
                    const bool still = loads != 0 && loads == loads_seen;
                    loads_seen = loads;
                    ui(report("e2e-active",
                              "document.querySelector('.chat-conversation.is-active')?.dataset."
                              "session ?? ''"));
                    desktop->shell().evaluate_script(
                        "dsh",
                        report("e2e-settled",
                               "document.documentElement.dataset.ready === 'true' ? "
                               "(JSON.parse(localStorage.getItem('dsh.sessions.current') || 'null')"
                               "?.sessionId ?? '') : ''"));
                    const auto active = reported(ui_log, "e2e-active");
                    const auto shown = reported(ui_log, "e2e-settled");
                    return still && !active.empty() && !shown.empty() && !active.back().empty() &&
                           active.back() == shown.back();
                  },
                  zelqa::testing::kHangLimit);
          // Each page tells where the keyboard first enters it from now on.
          const std::string entry =
              "(() => { document.addEventListener('focusin', (e) => { if (window.__e2eEntered) "
              "return; "
              "window.__e2eEntered = true; const t = e.target; window.zelqa.invoke('client_log', "
              "{line: 'TAG ' + "
              "(t.closest('.titlebar') ? 'title bar' : t.closest('.sidebar') ? 'navigation' : "
              "t.closest('[data-composer-card]') "
              "? 'composer' : (t.tagName || '').toLowerCase())}); }, true); })();";
          const auto tagged = [&](const std::string& tag) {
            return std::regex_replace(entry, std::regex("TAG"), tag);
          };
          desktop->shell().evaluate_script("dsh", tagged("e2e-dsh-entry"));
          ui(tagged("e2e-ui-entry"));
          if (!ready) {
            failure = "the page did not take the keyboard on a click";
          } else if (!settled) {
            failure = "the agent's page did not settle on the frame's conversation";
          } else {
            own_display->xdotool({"key", "Tab"});
            if (!wait_for([&] { return !reported(ui_log, "e2e-dsh-entry").empty(); },
                          zelqa::testing::kHangLimit)) {
              failure = "Tab from the conversation's menu did not go into the agent's page";
            } else {
              // Round the agent's page and out of it.
              for (int i = 0; i < 60 && reported(ui_log, "e2e-ui-entry").empty(); ++i) {
                own_display->xdotool({"key", "Tab"});
              }
              const bool back = wait_for([&] { return !reported(ui_log, "e2e-ui-entry").empty(); },
                                         zelqa::testing::kHangLimit);
              if (!back)
                failure = "Tab never left the agent's page";
              else
                tab_entries = {reported(ui_log, "e2e-dsh-entry").front(),
                               reported(ui_log, "e2e-ui-entry").front()};
            }
          }
        }
        // 3b''. "+" again, with the keyboard in the page: the blank
        // conversation is reused, not a second one made, and its composer
        // gets the keyboard as the new one's did.
        if (failure.empty()) {
          const auto composer_focused = [&](const std::string& tag) {
            desktop->shell().evaluate_script(
                "dsh", report(tag, std::string("document.hasFocus() && document.activeElement === ") +
                                       kComposer));
            return wait_for([&] { return !reported(ui_log, tag).empty(); }, zelqa::testing::kHangLimit) &&
                   last_reported(ui_log, tag) == "true";
          };
          if (composer_focused("e2e-composer-before")) {
            failure = "the composer kept the keyboard that Tab took out of the agent's page";
          } else {
            ui("document.querySelector('.chat-project-head > button.icon-btn').click();");
            if (!wait_for([&] { return composer_focused("e2e-composer-reused"); },
                          zelqa::testing::kHangLimit)) {
              failure = "the reused blank conversation's composer has no keyboard focus";
            }
            ui(report("e2e-conversations-after", "document.querySelectorAll('.chat-conversation').length"));
            wait_for([&] { return !reported(ui_log, "e2e-conversations-after").empty(); },
                     zelqa::testing::kHangLimit);
            if (failure.empty() && last_reported(ui_log, "e2e-conversations-after") != "1")
              failure = "\"+\" made another conversation: " + last_reported(ui_log, "e2e-conversations-after");
          }
        }
        // 3c. A right click on the agent's page brings up no browser menu
        // (Back, Reload): a right click on its composer right after then
        // gets the editing menu, which an open menu would have swallowed.
        if (failure.empty()) {
          window = main_window_placement(*desktop);
          desktop->shell().evaluate_script(
              "dsh",
              report("e2e-editor",
                     std::string("(() => { const b = ") + kComposer +
                         ".getBoundingClientRect(); return `${Math.round(b.left + b.width / 2)} "
                         "${Math.round(b.top + b.height / 2)}`; })()"));
          wait_for([&] { return !reported(ui_log, "e2e-editor").empty(); },
                   zelqa::testing::kHangLimit);
          std::smatch at;
          const auto editors = reported(ui_log, "e2e-editor");
          const std::string editor = editors.empty() ? "" : editors.back();
          std::smatch box;
          if (!window || editor.empty() ||
              !std::regex_match(editor, at, std::regex(R"((\d+) (\d+))")) ||
              !std::regex_match(area, box,
                                std::regex(R"(x=([\d.]+) y=([\d.]+) w=([\d.]+) h=([\d.]+))"))) {
            failure = "the composer was not found: " + editor;
          } else {
            const int origin_x = static_cast<int>(window->normal.x + std::stod(box[1]));
            const int origin_y = static_cast<int>(window->normal.y + std::stod(box[2]));
            // The page hears each right click, so the test knows it arrived.
            desktop->shell().evaluate_script(
                "dsh",
                "addEventListener('contextmenu', (e) => window.zelqa.invoke('client_log', {line: "
                "'e2e-right ' + "
                "(e.target.closest('[contenteditable=true]') ? 'composer' : 'page')}));");
            const auto right_clicks = [&] { return reported(ui_log, "e2e-right"); };
            own_display->xdotool(
                {"mousemove", std::to_string(origin_x + static_cast<int>(std::stod(box[3]) / 2)),
                 std::to_string(origin_y + 40), "click", "3"});
            wait_for([&] { return !right_clicks().empty(); }, zelqa::testing::kHangLimit);
            own_display->xdotool({"mousemove", std::to_string(origin_x + std::stoi(at[1])),
                                  std::to_string(origin_y + std::stoi(at[2])), "click", "3"});
            std::vector<std::vector<std::string>> menus;
            if (!wait_for(
                    [&] {
                      menus = shown_menus(*desktop);
                      return !menus.empty();
                    },
                    zelqa::testing::kHangLimit)) {
              failure = "no editing menu on the composer after a right click on the agent's page";
            } else if (menus.size() != 1 ||
                       std::ranges::any_of(menus[0], [](const std::string& label) {
                         return label.find("Back") != std::string::npos ||
                                label.find("Reload") != std::string::npos ||
                                label.find("Forward") != std::string::npos ||
                                label.find("Stop") != std::string::npos;
                       })) {
              failure = "a browser menu showed on the agent's page";
            } else {
              composer_menu = menus[0];
            }
            right_clicked = right_clicks();
            own_display->xdotool({"key", "Escape"});
            wait_for([&] { return shown_menus(*desktop).empty(); }, zelqa::testing::kHangLimit);
          }
        }
        // 4. A prompt typed into the agent's page gets the hub's answer.
        if (failure.empty()) {
          const std::string send = send_prompt(kQuestion);
          if (!wait_for(
                  [&] {
                    desktop->shell().evaluate_script("dsh", send);
                    return some_file_holds(profile, peers::expected_reply_text(kQuestion));
                  },
                  zelqa::testing::kHangLimit)) {
            failure = "the prompt got no answer";
          }
        }
        // 5. The running conversation, then its menu open: each shot is
        // taken again until it shows what it is for (the assertions below
        // tell what the last one showed).
        if (failure.empty()) {
          window = main_window_placement(*desktop);
          // Just inside the chat area's left edge, halfway down.
          const auto inside_area = [&](const Shot& shot) {
            std::smatch numbers;
            if (!window ||
                !std::regex_match(area, numbers,
                                  std::regex(R"(x=([\d.]+) y=([\d.]+) w=([\d.]+) h=([\d.]+))")))
              return 0;
            return shot.at(static_cast<int>(window->normal.x + std::stod(numbers[1])) + 4,
                           static_cast<int>(window->normal.y + std::stod(numbers[2]) +
                                            std::stod(numbers[4]) / 2));
          };
          wait_for(
              [&] {
                running_shot = screen();
                return running_shot && agent_background(inside_area(*running_shot));
              },
              zelqa::testing::kHangLimit);
          ui("document.querySelector('[data-testid=chat-menu]').click();");
          // The view steps out of the menu's rectangle and stays shown beside it.
          const std::string whole = "dsh_bounds " + area + " visible=true";
          if (!wait_for(
                  [&] {
                    const std::string text = trace();
                    const auto last = text.rfind("dsh_bounds ");
                    if (last == std::string::npos) return false;
                    const std::string line = text.substr(last, text.find('\n', last) - last);
                    if (line == whole || !line.ends_with("visible=true")) return false;
                    stepped_aside = line;
                    return true;
                  },
                  zelqa::testing::kHangLimit)) {
            failure = "the agent view did not step out of the open menu";
          }
          ui(report(
              "e2e-menu",
              "(() => { const b = document.querySelector('[role=menu]').getBoundingClientRect();"
              " return `${Math.round(b.left + b.width / 2)} ${Math.round(b.top + b.height / 2)}`; "
              "})()"));
          wait_for([&] { return !reported(ui_log, "e2e-menu").empty(); },
                   zelqa::testing::kHangLimit);
          wait_for(
              [&] {
                menu_shot = screen();
                return menu_shot && !agent_background(inside_area(*menu_shot));
              },
              zelqa::testing::kHangLimit);
          // 6. The export, saved where the test says in the real dialog.
          // Its notice shows for a few seconds only: every notice is logged as
          // it appears, so a slow poll cannot miss it.
          ui("(() => { new MutationObserver(() => {"
             "  const flash = document.querySelector('[data-testid=chat-flash]');"
             "  if (flash && flash.textContent !== window.__e2eFlash) { window.__e2eFlash = flash.textContent;"
             "    window.zelqa.invoke('client_log', {line: 'e2e-flash ' + flash.textContent}); }"
             "}).observe(document.body, {subtree: true, childList: true, characterData: true}); })();");
          // The menu's second item, in either language: the export.
          ui("(() => { const item = document.querySelectorAll('[role=menuitem]')[1]; if (item) item.click(); })();");
          // The chooser changes folder asynchronously: it is answered only
          // once it names the archive, or a busy machine would have it save
          // into the folder it showed first.
          bool shown = false;
          bool answered = false;
          wait_for(
              [&] {
                std::promise<bool> done;
                auto result = done.get_future();
                desktop->shell().post_to_main([&] {
                  const auto choosers = zelqa::testing::open_file_choosers(GTK_FILE_CHOOSER_ACTION_SAVE);
                  if (choosers.empty()) {
                    done.set_value(false);
                    return;
                  }
                  auto* chooser = GTK_FILE_CHOOSER(choosers.front());
                  if (!shown) {
                    shown = true;
                    gtk_file_chooser_set_current_folder(chooser, archive.parent_path().c_str());
                    gtk_file_chooser_set_current_name(chooser, archive.filename().c_str());
                    done.set_value(false);
                    return;
                  }
                  gchar* named = gtk_file_chooser_get_filename(chooser);
                  const bool ready = named != nullptr && archive == named;
                  g_free(named);
                  if (ready) gtk_dialog_response(GTK_DIALOG(choosers.front()), GTK_RESPONSE_ACCEPT);
                  done.set_value(ready);
                });
                answered = result.get();
                return answered;
              },
              zelqa::testing::kHangLimit);
          if (!answered) failure = shown ? "the save dialog never named the archive" : "no save dialog for the export";
        }
        if (failure.empty() &&
            !wait_for(
                [&] {
                  const auto lines = reported(ui_log, "e2e-flash");
                  return std::ranges::any_of(lines, [&](const std::string& line) { return line.ends_with(archive.string()); });
                },
                180s)) {
          failure = "the export was not reported";
        }
        desktop->shell().exit(0);
        return true;
      },
      [&] { desktop->shell().exit(1); });
  const int exit_code = desktop->run();
  driver.finish();
  if (bus != nullptr) g_object_unref(bus);
  ASSERT_EQ(exit_code, 0);
  ASSERT_EQ(failure, "") << "trace.log:\n" << trace() << "ui.log:\n" << read_text(ui_log);

  // Tab enters the agent's page, and comes back to the page at its title bar.
  ASSERT_EQ(tab_entries.size(), 2U);
  EXPECT_EQ(tab_entries[1], "title bar");
  std::cout << "Tab entered the agent's page at: " << tab_entries[0] << "\n";
  // Both right clicks reached the page; the composer's menu is the editing one.
  EXPECT_EQ(right_clicked, (std::vector<std::string>{"page", "composer"}));
  EXPECT_FALSE(composer_menu.empty()) << ::testing::PrintToString(composer_menu);
  std::cout << "the composer's menu: " << ::testing::PrintToString(composer_menu) << "\n";
  ASSERT_TRUE(running_shot.has_value() && menu_shot.has_value()) << "no screenshot of the display";
  running_shot->save("chat_view_running.png");
  menu_shot->save("chat_view_menu.png");
  // The agent's page fills the chat area and stops at its left edge.
  std::smatch numbers;
  ASSERT_TRUE(std::regex_match(area, numbers, std::regex(R"(x=([\d.]+) y=([\d.]+) w=([\d.]+) h=([\d.]+))"))) << area;
  ASSERT_TRUE(window.has_value());
  const int left = static_cast<int>(window->normal.x + std::stod(numbers[1]));
  const int top = static_cast<int>(window->normal.y + std::stod(numbers[2]));
  const int height = static_cast<int>(std::stod(numbers[4]));
  EXPECT_TRUE(agent_background(running_shot->at(left + 4, top + height / 2))) << std::hex << running_shot->at(left + 4, top + height / 2);
  EXPECT_FALSE(agent_background(running_shot->at(left - 4, top + height / 2)));
  // With the menu open the view stays shown beside it, and the menu shows
  // over the page, not under the view.
  EXPECT_TRUE(agent_background(menu_shot->at(left + 4, top + height / 2))) << stepped_aside;
  const auto menu_lines = reported(ui_log, "e2e-menu");
  ASSERT_FALSE(menu_lines.empty());
  std::smatch menu_at;
  ASSERT_TRUE(std::regex_match(menu_lines.back(), menu_at, std::regex(R"((\d+) (\d+))")))
      << menu_lines.back();
  const int menu_x = static_cast<int>(window->normal.x + std::stoi(menu_at[1]));
  const int menu_y = static_cast<int>(window->normal.y + std::stoi(menu_at[2]));
  EXPECT_FALSE(agent_background(menu_shot->at(menu_x, menu_y)))
      << std::hex << menu_shot->at(menu_x, menu_y);
  // The export is the agent's zip archive.
  std::ifstream zip(archive, std::ios::binary);
  char head[2] = {};
  zip.read(head, 2);
  EXPECT_EQ(std::string(head, 2), "PK") << archive;
}


// The addresses of the agent's pages that finished loading, in order.
std::vector<std::string> agent_page_loads(const std::string& trace) {
  std::vector<std::string> urls;
  static const std::regex kLoaded(R"(page_load dsh Finished (http://127\.0\.0\.1:[^\s]+))");
  for (auto it = std::sregex_iterator(trace.begin(), trace.end(), kLoaded); it != std::sregex_iterator(); ++it)
    urls.push_back((*it)[1]);
  return urls;
}

// After a restart the agent's page comes at a new address with a selection
// of its own (a newer conversation, or one the user archived); it must still
// show the conversation the frame highlights, a page must still have the
// keyboard, and a prompt sent there must land in that conversation of the
// side bar.
TEST_F(ChatViewGui, TheAgentPageShowsTheConversationTheFrameHighlights) {
  auto& desktop = agent.desktop;
  // The conversation the agent's page marks as shown.
  const auto shown_by_page = [&] {
    desktop->shell().evaluate_script(
        "dsh", report("e2e-shown", "document.querySelector('[aria-current=\"true\"][data-session-id]')?.dataset.sessionId"));
  };
  std::string failure;
  std::string highlighted;

  Driver driver(
      [&] {
        if (!wait_for([&] { return !agent_page_loads(trace()).empty(); }, 120s))
          failure = "the chat view did not start the agent";
        // 1. The frame highlights a new conversation of the default project.
        if (failure.empty()) {
          if (!wait_for(
                  [&] {
                    ui(kNewConversationOnce);
                    ui(report("e2e-active", "document.querySelector('.chat-conversation.is-active')?.dataset.session ?? ''"));
                    highlighted = last_reported(ui_log, "e2e-active");
                    return !highlighted.empty() && highlighted != "undefined";
                  },
                  zelqa::testing::kHangLimit)) {
            failure = "the frame highlights no conversation";
          }
        }
        // 2. Two newer conversations, the newest of them archived: either
        // is what the agent's page would pick by itself.
        if (failure.empty()) {
          ui("(async () => { if (window.__e2eMore) return; window.__e2eMore = true;"
             " const rpc = (method, payload) => window.zelqa.invoke('dsh_rpc', {method, payload});"
             " await rpc('session.create', {});"
             " const archived = await rpc('session.create', {});"
             " await rpc('workspace.archiveSession', {sessionId: archived.sessionId});"
             " window.zelqa.invoke('client_log', {line: 'e2e-more ' + archived.sessionId}); })()"
             ".catch((e) => window.zelqa.invoke('client_log', {line: 'e2e-more-failed ' + e}));");
          if (!wait_for([&] { return !last_reported(ui_log, "e2e-more").empty(); },
                        zelqa::testing::kHangLimit))
            failure =
                "the conversations were not made: " + last_reported(ui_log, "e2e-more-failed");
        }
        // 3. A restart: the page comes at a new address.
        const std::size_t loads_before = agent_page_loads(trace()).size();
        const std::string address_before = failure.empty() ? agent_page_loads(trace()).back() : "";
        if (failure.empty()) {
          ui("window.zelqa.invoke('dsh_restart', {});");
          if (!wait_for(
                  [&] {
                    const auto loads = agent_page_loads(trace());
                    return loads.size() > loads_before && loads.back() != address_before;
                  },
                  120s)) {
            failure = "the agent's page did not come back after the restart";
          }
        }
        // 4. It shows the highlighted conversation.
        if (failure.empty() && !wait_for(
                                   [&] {
                                     shown_by_page();
                                     return last_reported(ui_log, "e2e-shown") == highlighted;
                                   },
                                   zelqa::testing::kHangLimit)) {
          failure = "after the restart the agent's page shows " +
                    last_reported(ui_log, "e2e-shown") + ", the frame " + highlighted;
        }
        // 4b. The keyboard still reaches a page after the restart: the
        // composer that had it was hidden while the agent was away.
        if (failure.empty() && !wait_for(
                                   [&] {
                                     ui(report("e2e-ui-focus", "document.hasFocus()"));
                                     desktop->shell().evaluate_script(
                                         "dsh", report("e2e-dsh-focus", "document.hasFocus()"));
                                     return last_reported(ui_log, "e2e-ui-focus") == "true" ||
                                            last_reported(ui_log, "e2e-dsh-focus") == "true";
                                   },
                                   zelqa::testing::kHangLimit)) {
          failure = "nothing has the keyboard focus after the restart";
        }
        // 5. A prompt sent there is that conversation's in the side bar.
        if (failure.empty()) {
          const std::string send = send_prompt(kQuestion);
          const std::string title =
              "document.querySelector('.chat-conversation[data-session=\"" + highlighted + "\"]')?.textContent ?? ''";
          if (!wait_for(
                  [&] {
                    desktop->shell().evaluate_script("dsh", send);
                    ui(report("e2e-title", title));
                    return last_reported(ui_log, "e2e-title").find(kQuestion) != std::string::npos;
                  },
                  zelqa::testing::kHangLimit)) {
            failure = "the prompt is not in the highlighted conversation: " +
                      last_reported(ui_log, "e2e-title");
          }
        }
        desktop->shell().exit(0);
        return true;
      },
      [&] { desktop->shell().exit(1); });
  const int exit_code = desktop->run();
  driver.finish();
  ASSERT_EQ(exit_code, 0);
  EXPECT_EQ(failure, "") << "trace.log:\n" << trace() << "ui.log:\n" << read_text(ui_log);
}

}  // namespace
}  // namespace zelqa::desktop

namespace zelqa::desktop {
namespace {

// The process ids below this process whose command line runs the agent's
// web mode (node … web --port 0 --no-open).
std::vector<int> agent_processes() {
  const auto parent_of = [](int pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    int parent = 0;
    rest >> state >> parent;
    return parent;
  };
  std::vector<int> found;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.empty() ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const int pid = std::stoi(name);
    const std::string command = read_text(it->path() / "cmdline");
    if (command.find(std::string("web\0--port\0", 11)) == std::string::npos) continue;
    if (zelqa::testing::is_process_holder(pid)) continue;
    // Bounded: a chain of parents ends at 1 within a few hundred steps.
    int up = pid;
    for (int step = 0; step < 512 && up > 1 && up != ::getpid(); ++step) up = parent_of(up);
    if (up == ::getpid()) found.push_back(pid);
  }
  return found;
}

// An agent killed from outside is reported as stopped unexpectedly, not as a
// start that failed; the conversations stay listed, and the restart it offers
// brings the agent back.
TEST_F(ChatViewGui, AKilledAgentIsReportedStoppedAndRestarts) {
  auto& desktop = agent.desktop;
  const auto conversations = [&] {
    ui(report("e2e-count", "document.querySelectorAll('.chat-conversation').length"));
    const std::string count = last_reported(ui_log, "e2e-count");
    return count.empty() ? 0 : std::stoi(count);
  };
  std::string failure;
  std::string title;
  int listed = 0;
  std::size_t loads_before = 0;

  Driver driver(
      [&] {
        if (!wait_for([&] { return !agent_page_loads(trace()).empty(); },
                      zelqa::testing::kHangLimit))
          failure = "the chat view did not start the agent";
        if (failure.empty()) {
          if (!wait_for(
                  [&] {
                    ui(kNewConversationOnce);
                    return (listed = conversations()) > 0;
                  },
                  zelqa::testing::kHangLimit))
            failure = "no conversation listed";
        }
        std::vector<int> killed;
        if (failure.empty()) {
          loads_before = agent_page_loads(trace()).size();
          killed = agent_processes();
          if (killed.size() != 1)
            failure = "not one agent process: " + std::to_string(killed.size());
        }
        if (failure.empty()) {
          ::kill(killed.front(), SIGKILL);
          if (!wait_for(
                  [&] {
                    // The count and the title as one look at the page.
                    ui(report("e2e-error",
                              "document.querySelectorAll('.chat-conversation').length + ' ' + "
                              "(document.querySelector('[data-testid=chat-error-title]')?."
                              "textContent ?? '')"));
                    const std::string seen = last_reported(ui_log, "e2e-error");
                    const auto space = seen.find(' ');
                    if (space == std::string::npos || space + 1 == seen.size()) return false;
                    listed = std::stoi(seen.substr(0, space));
                    title = seen.substr(space + 1);
                    return true;
                  },
                  zelqa::testing::kHangLimit))
            failure = "no error shown after the agent was killed";
        }
        if (failure.empty()) {
          ui("document.querySelector('[data-testid=chat-error] .chat-state-actions "
             "button')?.click();");
          if (!wait_for(
                  [&] {
                    const auto loads = agent_page_loads(trace());
                    return loads.size() > loads_before;
                  },
                  zelqa::testing::kHangLimit))
            failure = "the restart brought no agent page back";
        }
        desktop->shell().exit(0);
        return true;
      },
      [&] { desktop->shell().exit(1); });
  const int exit_code = desktop->run();
  driver.finish();
  ASSERT_EQ(exit_code, 0);
  EXPECT_EQ(failure, "") << "trace.log:\n" << trace() << "ui.log:\n" << read_text(ui_log);
  EXPECT_EQ(title, "The agent stopped unexpectedly");
  EXPECT_GT(listed, 0) << "the conversations stay listed while the agent is stopped";
}

}  // namespace
}  // namespace zelqa::desktop

namespace zelqa::desktop {
namespace {

// The chat page binds a new conversation to a fixed workflow through
// "workflow.select" while the installed agent's workflow guard beats: one
// binding record comes into being (a second bind is refused), the
// selection's context is filed, and the agent reads the record: the next
// turn of that conversation carries the workflow and the user's choices to
// the model, and the user's message is recorded as an instruction to run.
TEST_F(ChatViewGui, ThePageBindsAWorkflowThatTheAgentReads) {
  auto& desktop = agent.desktop;
  const auto dsh_home = agent.profile / "dsh-home";
  const auto bindings = dsh_home / "workflow-bindings";
  std::string failure;
  nlohmann::json outcome;

  Driver driver(
      [&] {
        if (!wait_for([&] { return !agent_page_loads(trace()).empty(); }, 120s))
          failure = "the chat view did not start the agent";
        if (failure.empty()) {
          ui("(async () => { if (window.__e2eWorkflow) return; window.__e2eWorkflow = true;"
             " const rpc = (method, payload) => window.zelqa.invoke('dsh_rpc', {method, payload});"
             " const log = (line) => window.zelqa.invoke('client_log', {line});"
             " const text = (e) => (e && e.message) || String(e);"
             " try {"
             "  const { sessionId } = await rpc('session.create', {});"
             "  const context = await rpc('server.context', {sessionId});"
             "  const ask = {sessionId, workflowId: 'gene_family', version: '20261015.2'};"
             "  const selection = {workflow: 'gene_family', version: '20261015.2', input: "
             "'/data/genomes',"
             "   steps: ['identify'], parameters: {identify: {evalue: 0.001}}, configs: {}, cpu: "
             "4, context};"
             "  const bound = await rpc('workflow.select', {...ask, selection});"
             "  let again = '';"
             "  try { await rpc('workflow.select', ask); } catch (e) { again = text(e); }"
             "  await rpc('session.prompt', {sessionId, content: [{type: 'text', text: "
             "'请开始运行'}]});"
             "  log('e2e-workflow ' + JSON.stringify({sessionId, context, bound, again}));"
             " } catch (e) { log('e2e-workflow-failed ' + text(e)); } })();");
          if (!wait_for(
                  [&] {
                    return !last_reported(ui_log, "e2e-workflow").empty() ||
                           !last_reported(ui_log, "e2e-workflow-failed").empty();
                  },
                  zelqa::testing::kHangLimit)) {
            failure = "the page's calls did not end";
          } else if (const auto failed = last_reported(ui_log, "e2e-workflow-failed");
                     !failed.empty()) {
            failure = "the page's calls failed: " + failed;
          } else {
            outcome = nlohmann::json::parse(last_reported(ui_log, "e2e-workflow"));
          }
        }
        // The agent's next turn in that conversation carries the binding.
        if (failure.empty() &&
            !wait_for(
                [&] {
                  for (const auto& request : agent.hub->requests_to(peers::kHubChatPath)) {
                    const auto body = request.json();
                    if (!body.is_object() || !body.contains("messages")) continue;
                    for (const auto& message : body["messages"]) {
                      const std::string content =
                          message.value("content", nlohmann::json()).is_string()
                              ? message["content"].get<std::string>()
                              : "";
                      if (message.value("role", "") == "system" &&
                          content.find("bound to the fixed workflow \"gene_family\"") !=
                              std::string::npos &&
                          content.find("/data/genomes") != std::string::npos)
                        return true;
                    }
                  }
                  return false;
                },
                zelqa::testing::kHangLimit)) {
          failure = "no turn of the bound conversation carried its workflow to the model";
        }
        desktop->shell().exit(0);
        return true;
      },
      [&] { desktop->shell().exit(1); });
  const int exit_code = desktop->run();
  driver.finish();
  ASSERT_EQ(exit_code, 0);
  ASSERT_EQ(failure, "") << "trace.log:\n" << trace() << "ui.log:\n" << read_text(ui_log);

  const std::string id = outcome["sessionId"].get<std::string>();
  const nlohmann::json& bound = outcome["bound"];
  EXPECT_EQ(bound["workflow"], "gene_family");
  EXPECT_EQ(bound["sessionId"], id);
  EXPECT_EQ(bound["selection"]["context"], outcome["context"]);
  EXPECT_NE(outcome["again"].get<std::string>().find("此对话已绑定流程"), std::string::npos)
      << outcome["again"];
  // One record, the one answered; beside it only the guard's own files.
  EXPECT_EQ(read_text(bindings / (id + ".json")), bound.dump());
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(bindings))
    names.push_back(entry.path().filename());
  std::vector<std::string> expected{id + ".json", "intent-" + id + ".json", "ready.json"};
  std::ranges::sort(names);
  std::ranges::sort(expected);
  EXPECT_EQ(names, expected);
  EXPECT_EQ(read_text(dsh_home / "session-contexts" / (id + ".json")), outcome["context"].dump());
  const auto intent = nlohmann::json::parse(read_text(bindings / ("intent-" + id + ".json")));
  EXPECT_EQ(intent["executionRequested"], true);
  EXPECT_EQ(intent["source"], "user");
}

}  // namespace
}  // namespace zelqa::desktop
