// The command gate: every call of an application command passes here on the
// blocking pool before its arguments are looked at. It refuses switched-off
// and unknown names, asks the accounts subsystem whether the signed-in
// account may use a command that needs one, writes the access log for a few
// commands, and only then hands the call to the command table.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "app/command_call.h"
#include "app/command_table.h"
#include "base/result.h"
#include "records/hub_account.h"

namespace zelqa::app {

// The account checks, provided by the accounts subsystem (which sits above
// this module) and installed by the desktop start-up.
class AccessCheck {
 public:
  virtual ~AccessCheck() = default;

  // The signed-in account when it may use a command that needs
  // `authorization` ("" for any signed-in account), else the one error text
  // the caller answers unchanged ("UNAUTHORIZED: ...", "FORBIDDEN: ...").
  virtual base::Result<records::User> ensure_hub_access(const std::filesystem::path& account_root,
                                                        std::string_view authorization) = 0;

  // Appends one line to the account's access log. Reports nothing; the gate
  // goes on whatever happens here.
  virtual void log_account_access(const std::filesystem::path& account_root,
                                  const records::User& user, std::string_view command) = 0;
};

// The commands whose authorized calls are written to the access log.
bool is_logged_command(std::string_view name) noexcept;

struct CommandGateSetup {
  std::shared_ptr<const CommandTable> table;
  std::shared_ptr<AccessCheck> access;
  // The signed-in account's folder (`root` of the account paths), asked on
  // every call that needs the access check. Its error is the call's answer.
  std::function<base::Result<std::filesystem::path>()> account_root;
  CommandRunners runners;
};

class CommandGate {
 public:
  explicit CommandGate(CommandGateSetup setup);

  // Runs on a blocking-pool thread. Refuses the call with one text, or
  // passes it whole to the command table. Answers exactly once, also when
  // the access check or the access log throws. Keeps nothing between calls.
  void run(CommandCall call) const noexcept;

 private:
  CommandGateSetup setup_;
};

}  // namespace zelqa::app
