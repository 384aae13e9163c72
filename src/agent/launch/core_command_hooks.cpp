#include "agent/launch/core_command_hooks.h"

#include "agent/launch/dsh_settings_yaml.h"
#include "app/main_window.h"

namespace zelqa::agent::launch {

app::AgentSettingsOperations agent_settings_operations(app::AppPaths paths,
                                                       shell::WindowShell& shell) {
  return {
      .agent_settings_changed =
          [paths](const std::optional<std::string>& language, const std::optional<std::string>& theme) {
            dsh_settings_yaml_apply(paths, language, theme);
          },
      // Without the view the shell's calls fail quietly: nothing to reload.
      .reload_agent_view =
          [&shell](const std::optional<std::string>& theme) {
            // What shows until the reloaded page paints, and wherever it
            // paints nothing, is the new theme's, not the one the view was
            // made with.
            if (theme) {
              shell.post_to_main([&shell, theme = *theme] {
                shell.set_web_view_background(
                    app::kDshViewLabel, app::page_background(theme, shell.system_prefers_dark()));
              });
            }
            shell.evaluate_script(app::kDshViewLabel, "location.reload()");
          },
  };
}

app::AgentRestartOperations agent_restart_operations(std::shared_ptr<const DshStartServices> services) {
  return {
      .agent_state = [services] { return services->agent->dsh()->state(); },
      // The outcome is not the caller's business: the new key's state is.
      .restart_agent = [services] { (void)restart_dsh(*services); },
  };
}

}  // namespace zelqa::agent::launch
