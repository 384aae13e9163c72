// The chat view end to end in the real program under the test display: the
// desktop with the GTK window shell, signed in at the test hub with a real
// Secret Service, the real bridge and the installed stand-in agent. The page
// alone starts the agent and places its view; the test then acts as a user
// would: it adds a conversation in the side bar, sends a prompt in the
// agent's page and exports the conversation through the save dialog.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "os/environment.h"
#include "peers/hub_model_service.h"
#include "testing/gtk_dialogs.h"
#include "testing/wait_limit.h"
#include "signed_in_desktop.h"
#include "managed_display.h"

namespace zelqa::desktop {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLinId = "6fa459ea-ee8a-4ca4-894e-db77e160355e";
constexpr const char* kQuestion = "火山图怎么画";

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

// Signed in, the chat view starts the agent, lays its view over the chat
// area, lists a new conversation, and the conversation's prompt is answered
// by the hub's model and exported as a zip archive.
TEST(ChatViewGui, ChatsWithTheAgentStartedByThePage) {
  // A display of the test's own: no other test's window covers the screenshots.
  auto own_display = must(ManagedDisplay::start(), "a display of the test's own");
  os::set_env("DISPLAY", own_display->name());
  // The save dialog keeps its settings in memory, not in a dconf service that
  // the test's private session bus does not have.
  os::set_env("GSETTINGS_BACKEND", "memory");
  testing::TempDir dir;
  SignedInDesktop agent;
  ASSERT_NO_FATAL_FAILURE(start_agent_desktop(dir, kLinId, agent));
  const auto& profile = agent.profile;
  const auto& logs = agent.logs;
  const auto ui_log = logs / "ui.log";
  const auto archive = dir / "exported.zip";
  auto& desktop = agent.desktop;
  // The save dialog talks to the keyring's private session bus, which may
  // drop it; GIO would then end the whole test process.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus != nullptr) g_dbus_connection_set_exit_on_close(bus, FALSE);

  const auto ui = [&](const std::string& script) { desktop->shell().evaluate_script("ui", script); };
  const auto trace = [&] { return read_text(logs / "trace.log"); };
  std::string failure;
  std::optional<Shot> running_shot;
  std::optional<Shot> menu_shot;
  std::optional<shell::WindowPlacement> window;
  std::string area;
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
        // 3. A new conversation in the default project appears in the side bar.
        if (failure.empty()) {
          ui("(() => { if (window.__e2eNew) return; const add = document.querySelector("
             "'.chat-project-head > button.icon-btn'); if (add) { window.__e2eNew = true; add.click(); } })();");
          if (!wait_for(
                  [&] {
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
          wait_for([&] { return trace().rfind("visible=false") > trace().rfind("visible=true"); },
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
  // With the menu open the view steps aside and the page's own area shows.
  EXPECT_FALSE(agent_background(menu_shot->at(left + 4, top + height / 2)));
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
// show the conversation the frame highlights, and a prompt sent there must
// land in that conversation of the side bar.
TEST(ChatViewGui, TheAgentPageShowsTheConversationTheFrameHighlights) {
  auto own_display = must(ManagedDisplay::start(), "a display of the test's own");
  os::set_env("DISPLAY", own_display->name());
  testing::TempDir dir;
  SignedInDesktop agent;
  ASSERT_NO_FATAL_FAILURE(start_agent_desktop(dir, kLinId, agent));
  const auto ui_log = agent.logs / "ui.log";
  auto& desktop = agent.desktop;
  const auto ui = [&](const std::string& script) { desktop->shell().evaluate_script("ui", script); };
  const auto trace = [&] { return read_text(agent.logs / "trace.log"); };
  const auto last_reported = [&](const std::string& tag) {
    const auto lines = reported(ui_log, tag);
    return lines.empty() ? std::string() : lines.back();
  };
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
          ui("(() => { if (window.__e2eNew) return; const add = document.querySelector("
             "'.chat-project-head > button.icon-btn'); if (add) { window.__e2eNew = true; add.click(); } })();");
          if (!wait_for(
                  [&] {
                    ui(report("e2e-active", "document.querySelector('.chat-conversation.is-active')?.dataset.session ?? ''"));
                    highlighted = last_reported("e2e-active");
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
          if (!wait_for([&] { return !last_reported("e2e-more").empty(); }, zelqa::testing::kHangLimit))
            failure = "the conversations were not made: " + last_reported("e2e-more-failed");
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
                                     return last_reported("e2e-shown") == highlighted;
                                   },
                                   zelqa::testing::kHangLimit)) {
          failure = "after the restart the agent's page shows " + last_reported("e2e-shown") + ", the frame " + highlighted;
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
                    return last_reported("e2e-title").find(kQuestion) != std::string::npos;
                  },
                  zelqa::testing::kHangLimit)) {
            failure = "the prompt is not in the highlighted conversation: " + last_reported("e2e-title");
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
