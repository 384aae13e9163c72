#include "app/command_gate.h"

#include <string>

#include "account/access_check.h"
#include "account/access_log.h"
#include "account/account_context.h"
#include "command/command_catalog.h"

namespace zelqa::app {

CommandGate::CommandGate(CommandGateSetup setup) : setup_(std::move(setup)) {
  ZELQA_ASSERT(setup_.table != nullptr, "the command gate needs a command table");
  ZELQA_ASSERT(setup_.account != nullptr, "the command gate needs the account context");
  ZELQA_ASSERT(static_cast<bool>(setup_.account_root), "the command gate needs the account folder");
  ZELQA_ASSERT(static_cast<bool>(setup_.blocking), "the command gate needs the blocking pool");
}

void CommandGate::run(command::CommandCall call) const noexcept {
  try {
    const command::CommandSpec* spec = command::find_command_spec(call.name);
    if (spec == nullptr || spec->access.kind == command::AccessClass::Kind::Refused) {
      call.respond(base::fail(std::string(command::kCommandRefusedText)));
      return;
    }
    // A command whose body is not registered is as good as no command: it is
    // refused before any account check or access log. The commands that work
    // on the account join the table once its folder is known; until then
    // their calls get the folder's answer, as every call that needs the
    // account does.
    if (!setup_.table->has_entry(call.name)) {
      auto root = setup_.account_root();
      if (!root) {
        call.respond(std::unexpected(std::move(root).error()));
        return;
      }
      call.respond(base::fail(std::string(command::kCommandRefusedText)));
      return;
    }
    if (spec->access.kind == command::AccessClass::Kind::Authorization) {
      auto root = setup_.account_root();
      if (!root) {
        call.respond(std::unexpected(std::move(root).error()));
        return;
      }
      auto user = account::ensure_hub_access(*setup_.account, *root, spec->access.authorization);
      if (!user) {
        call.respond(std::unexpected(std::move(user).error()));
        return;
      }
      if (spec->logged) {
        try {
          account::log_account_access(*setup_.account, *root, *user, call.name);
        } catch (...) {
          // A log that cannot be written never stops the command.
        }
      }
    }
    setup_.table->dispatch(std::move(call), setup_.blocking);
  } catch (...) {
    command::answer_escaped_exception(call.respond);
  }
}

}  // namespace zelqa::app
