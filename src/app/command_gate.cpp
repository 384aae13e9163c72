#include "app/command_gate.h"

#include <algorithm>
#include <array>
#include <string>

#include "app/access_class.h"

namespace zelqa::app {

bool is_logged_command(std::string_view name) noexcept {
  static constexpr std::array<std::string_view, 5> kLogged{
      "ssh_hosts_save", "ssh_hosts_remove", "session_delete", "session_export", "personal_compute",
  };
  return std::ranges::find(kLogged, name) != kLogged.end();
}

CommandGate::CommandGate(CommandGateSetup setup) : setup_(std::move(setup)) {
  ZELQA_ASSERT(setup_.table != nullptr, "the command gate needs a command table");
  ZELQA_ASSERT(setup_.access != nullptr, "the command gate needs an access check");
  ZELQA_ASSERT(static_cast<bool>(setup_.account_root), "the command gate needs the account folder");
  ZELQA_ASSERT(static_cast<bool>(setup_.runners.blocking) && static_cast<bool>(setup_.runners.runtime),
               "the command gate needs its task runners");
}

void CommandGate::run(CommandCall call) const noexcept {
  try {
    const AccessClass access = command_access_class(call.name);
    // A command whose body is not registered yet is as good as no command:
    // it is refused before any account check or access log.
    if (access.kind == AccessClass::Kind::Refused || !setup_.table->has_entry(call.name)) {
      call.respond(base::fail(std::string(kCommandRefusedText)));
      return;
    }
    if (access.kind == AccessClass::Kind::Authorization) {
      auto root = setup_.account_root();
      if (!root) {
        call.respond(std::unexpected(std::move(root).error()));
        return;
      }
      auto user = setup_.access->ensure_hub_access(*root, access.authorization);
      if (!user) {
        call.respond(std::unexpected(std::move(user).error()));
        return;
      }
      if (is_logged_command(call.name)) {
        try {
          setup_.access->log_account_access(*root, *user, call.name);
        } catch (...) {
          // A log that cannot be written never stops the command.
        }
      }
    }
    setup_.table->dispatch(std::move(call), setup_.runners);
  } catch (...) {
    answer_escaped_exception(call.respond);
  }
}

}  // namespace zelqa::app
