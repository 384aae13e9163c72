#include "desktop/process_plugin.h"

#include <cstdint>

#include "base/json_fields.h"
#include "shell/invoke_arguments.h"

namespace zelqa::desktop {
namespace {

base::Result<int> exit_code_argument(const nlohmann::json& args) {
  // The plug-in's reason names the command by its short name.
  return shell::read_argument(args, {kProcessExitCommand, "code", "exit"}, base::read_integer<std::int32_t>);
}

}  // namespace

void process_plugin(shell::WindowShell& shell) {
  shell.register_builtin_command(kProcessExitCommand, [&shell](const std::string&, const nlohmann::json& args,
                                                               shell::Responder responder) {
    auto code = exit_code_argument(args);
    if (!code) {
      std::move(responder).reject(code.error().message);
      return;
    }
    // Answered first: the page may still hear it before the loop ends.
    std::move(responder).resolve(nullptr);
    shell.exit(*code);
  });
  shell.register_builtin_command(kProcessRestartCommand, [&shell](const std::string&, const nlohmann::json&,
                                                                  shell::Responder responder) {
    std::move(responder).resolve(nullptr);
    shell.restart();
  });
}

}  // namespace zelqa::desktop
