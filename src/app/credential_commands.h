// The commands about the agent's model key: `credential_get` reports whether a
// key is stored (masked), `credential_set` stores or removes it and restarts
// the agent shell when it runs, so that the key takes effect.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/account_session.h"
#include "command/command_table.h"
#include "base/result.h"
#include "records/settings.h"

namespace zelqa::app {

// What the credential commands need of the agent shell host, which sits above
// this module; the host provides them (agent/core_command_hooks.h).
struct AgentRestartOperations {
  // The agent shell's status text: "stopped", "starting", ..., "error".
  std::function<std::string()> agent_state;
  // Restarts the agent shell and returns once the new start succeeded or failed.
  std::function<void()> restart_agent;
};

records::CredentialState credential_get(const AccountSession& state);

// Stores `key` (trimmed; blank removes it), restarts the agent shell unless it
// is stopped, and answers the file's state afterwards. A failed write is not
// reported: the answer then describes the file as it stayed. A key that would
// add lines to the file is refused before anything happens.
base::Result<records::CredentialState> credential_set(const AccountSession& state,
                                                      const AgentRestartOperations& agent,
                                                      std::string_view key);

// Registers `credential_get` and `credential_set`.
void register_credential_commands(command::CommandTable& table,
                                  std::shared_ptr<const AccountSession> state,
                                  AgentRestartOperations agent);

}  // namespace zelqa::app
