#include "agent/view/dsh_view_commands.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/files/files_server.h"
#include "agent/view/dsh_view.h"
#include "app/main_window.h"
#include "app/trace_log.h"
#include "base/json_fields.h"

namespace zelqa::command {

// The rectangle the front end sends, in CSS pixels.
template <>
struct ArgDecoder<shell::Rect> {
  static base::FieldResult<shell::Rect> decode(nlohmann::json& value) {
    TRY_ASSIGN(const auto f, base::FieldReader::object(value, "struct Rect"));
    shell::Rect rect;
    TRY_ASSIGN(rect.x, f.required("x", base::read_f64));
    TRY_ASSIGN(rect.y, f.required("y", base::read_f64));
    TRY_ASSIGN(rect.width, f.required("width", base::read_f64));
    TRY_ASSIGN(rect.height, f.required("height", base::read_f64));
    return rect;
  }
};

}  // namespace zelqa::command

namespace zelqa::agent::view {
namespace {

std::string script_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Runs `action` on the window thread when the view exists there.
void with_view(shell::WindowShell* shell, std::move_only_function<void(shell::WindowShell&)> action) {
  if (shell == nullptr) return;
  shell->post_to_main([shell, action = std::move(action)]() mutable {
    if (shell->has_web_view(app::kDshViewLabel)) action(*shell);
  });
}

// Registers the text folders of `workspaces` with the files server when it
// runs, then sets `window.__kavrel` in the view. Checking a folder touches
// the disk, and a hung network folder must not freeze the window (the front
// end sends its projects every 5 s): this runs on the blocking pool.
void set_page_context(shell::WindowShell& shell, const launch::AgentHost& agent,
                      const nlohmann::json& workspaces) {
  nlohmann::json files = nullptr;
  if (const auto server = agent.files_server()) {
    files = server->base_url();
    if (workspaces.is_object()) {
      for (const auto& [title, folder] : workspaces.items()) {
        if (folder.is_string()) files::files_server_roots(server, folder.get<std::string>());
      }
    }
  }
  shell.evaluate_script(
      app::kDshViewLabel,
      fmt::format(
          "window.__kavrel = Object.assign(window.__kavrel || {{}}, {{ files: {}, ws: {} }});",
          script_json(files), script_json(workspaces)));
}

}  // namespace

void register_dsh_view_commands(command::CommandTable& table, std::function<shell::WindowShell*()> window_shell,
                                std::shared_ptr<launch::AgentHost> agent, std::filesystem::path logs) {
  table.add("dsh_bounds", [window_shell, agent, logs](const command::CommandContext&, shell::Rect rect,
                                                      bool visible) -> base::Result<void> {
    app::trace_log(logs, fmt::format("dsh_bounds x={} y={} w={} h={} visible={}", rect.x, rect.y, rect.width,
                                     rect.height, visible));
    agent->set_dsh_bounds({rect, visible});
    if (auto* shell = window_shell()) set_dsh_view_bounds({shell, agent, nullptr}, logs);
    return base::ok();
  });

  table.add("dsh_set_context",
            [window_shell, agent](const command::CommandContext& context,
                                  nlohmann::json workspaces) -> base::Result<void> {
              // The window thread only looks the view up; the folders go back to the
              // blocking pool.
              with_view(window_shell(),
                        [agent, blocking = context.blocking,
                         workspaces = std::move(workspaces)](shell::WindowShell& shell) mutable {
                          blocking([&shell, agent, workspaces = std::move(workspaces)] {
                            set_page_context(shell, *agent, workspaces);
                          });
                        });
              return base::ok();
            });

  table.add("dsh_set_reasoning", [window_shell](const command::CommandContext&,
                                                nlohmann::json value) -> base::Result<void> {
    with_view(window_shell(), [value = std::move(value)](shell::WindowShell& shell) {
      shell.evaluate_script(app::kDshViewLabel,
                            fmt::format("window.dispatchEvent(new CustomEvent('zelqa-reasoning',{{detail:{}}}));",
                                        script_json(value)));
    });
    return base::ok();
  });

  table.add("dsh_reload", [window_shell](const command::CommandContext&) -> base::Result<void> {
    with_view(window_shell(), [](shell::WindowShell& shell) {
      shell.evaluate_script(app::kDshViewLabel, "location.reload()");
    });
    return base::ok();
  });

  table.add("dsh_open_session",
            [window_shell, agent](const command::CommandContext&,
                                  std::string session_id) -> base::Result<void> {
              if (auto* shell = window_shell()) open_chat_session(*shell, *agent, session_id);
              return base::ok();
            });
}

}  // namespace zelqa::agent::view
