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
      // Without the view the shell's evaluation fails quietly: nothing to reload.
      .reload_agent_view =
          [&shell] { shell.evaluate_script(app::kDshViewLabel, "location.reload()"); },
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
