// The agent view: the web view "dsh" in window "main" that shows the agent
// shell's own interface over the area the front end's chat view keeps for it.
// It is made when the agent first runs, moved to a new address after each
// start, placed from the rectangle the front end last sent, and otherwise
// parked off-screen, never closed here.
//
// Every function may be called on any thread: the window work is posted to
// the window thread, and every failure there is dropped.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agent/launch/agent_host.h"
#include "agent/view/dsh_navigation_filter.h"
#include "os/opener.h"
#include "shell/window_shell.h"

namespace zelqa::agent::view {

// The view's data folder inside the account folder.
inline constexpr const char* kDshViewDataFolder = "webview-dsh";

// What the view's operations work with. The shell must outlive the view.
struct DshViewHost {
  shell::WindowShell* shell = nullptr;
  std::shared_ptr<launch::AgentHost> agent;
  // Where the navigation filter sends outside links.
  std::shared_ptr<os::Opener> opener;
};

// The filter's actions on the shell and the opener.
DshNavigationActions dsh_navigation_actions(const DshViewHost& host);

// Shows `url` in the view: navigates the view when it exists, else makes it
// with the four page scripts, the filter and the data folder of
// `account_root`; then places it. A new view shows the background of the
// theme setting `theme` until the agent's page draws. Does nothing while
// KAVREL_NO_DSH_VIEW is set.
void create_dsh_view(const DshViewHost& host, const std::filesystem::path& account_root,
                     std::string url, std::optional<std::filesystem::path> logs,
                     std::string theme = "system");

// Places the view from the stored bounds: at the rectangle when visible and
// wider than nothing, else hidden at the parking place, 1 by 1. Writes two
// trace lines into `logs` when given.
void set_dsh_view_bounds(const DshViewHost& host, std::optional<std::filesystem::path> logs);

// Makes the agent's interface show the conversation: it stores the selection
// and reloads, unless that conversation is the one selected already. The
// conversation is remembered in `agent` for the pages still to come.
void open_chat_session(shell::WindowShell& shell, launch::AgentHost& agent,
                       const std::string& session_id);

// Gives the agent view the keyboard and puts it in the composer of the
// conversation last asked for in `agent`, also when the page first reloads
// to show it, however long that takes. Does nothing before any was asked for.
void focus_dsh_composer(shell::WindowShell& shell, const launch::AgentHost& agent);

// What the front end's page asks for when it reopens a blank conversation
// for the user, as it would make a new one: the composer of the conversation
// last asked for (see `focus_dsh_composer`). Answers null.
inline constexpr const char* kFocusComposerCommand = "plugin:dsh|focus_composer";

// Registers `kFocusComposerCommand` with the shell; it is refused to every
// view but the front end's.
void register_dsh_view_plugin(shell::WindowShell& shell, std::shared_ptr<launch::AgentHost> agent);

// Window thread. When a page of the agent view has loaded (the first one at a
// new address, after a restart, or a reload), it is made to show the
// conversation last asked for: a page that loads after the request, or
// restores its own older selection, would otherwise show another one.
void on_dsh_page_load(shell::WindowShell& shell, const launch::AgentHost& agent,
                      const std::string& view_label, const shell::PageLoadEvent& event);

}  // namespace zelqa::agent::view
