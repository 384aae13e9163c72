#include "desktop/process_plugin.h"

#include <cstdint>
#include <limits>
#include <string>

namespace zelqa::desktop {
namespace {

base::Result<int> exit_code_argument(const nlohmann::json& args) {
  const std::string prefix = std::string("invalid args `code` for command `") + kProcessExitCommand + "`: ";
  const auto code = args.is_object() ? args.find("code") : args.end();
  if (!args.is_object() || code == args.end()) {
    return base::fail(prefix + "command exit missing required key code");
  }
  if (!code->is_number_integer()) {
    return base::fail(prefix + "invalid type: " + code->type_name() + ", expected i32");
  }
  const auto value = code->get<std::int64_t>();
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    return base::fail(prefix + "invalid value: integer `" + std::to_string(value) + "`, expected i32");
  }
  return static_cast<int>(value);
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
