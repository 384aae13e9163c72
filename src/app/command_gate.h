// The command gate: every call of an application command passes here on the
// blocking pool before its arguments are looked at. It refuses switched-off
// and unknown names, asks the accounts subsystem whether the signed-in
// account may use a command that needs one, writes the access log for a few
// commands, and only then hands the call to the command table.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "base/result.h"
#include "command/command_call.h"
#include "command/command_table.h"

namespace zelqa::account {
class AccountContext;
}  // namespace zelqa::account

namespace zelqa::app {

struct CommandGateSetup {
  std::shared_ptr<const command::CommandTable> table;
  // The account state the access check and the access log use.
  std::shared_ptr<account::AccountContext> account;
  // The signed-in account's folder (`root` of the account paths), asked on
  // every call that needs the access check and on every call of a command
  // not registered yet. Its error is the call's answer.
  std::function<base::Result<std::filesystem::path>()> account_root;
  // Where a deferred body starts its later blocking work.
  command::TaskRunner blocking;
};

class CommandGate {
 public:
  explicit CommandGate(CommandGateSetup setup);

  // Runs on a blocking-pool thread. Refuses the call with one text, or
  // passes it whole to the command table. Answers exactly once, also when
  // the access check or the access log throws. Keeps nothing between calls.
  void run(command::CommandCall call) const noexcept;

 private:
  CommandGateSetup setup_;
};

}  // namespace zelqa::app
