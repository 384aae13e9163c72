/*
 * Both commands answer with a fresh read of the key file, turned into JSON by the handlers, so the
 * answer shows what is stored and not what was sent. Setting keeps a fixed order of check, write,
 * restart and read. The handlers hold the session through a shared pointer, which keeps it alive
 * as long as the table keeps them.
 */
#include "app/credential_commands.h"

#include <utility>

#include "app/agent_credentials.h"
#include "base/utf8.h"

namespace zelqa::app {
namespace {

constexpr std::string_view kAgentStopped = "stopped";

nlohmann::ordered_json to_page(const records::CredentialState& state) {
  return records::credential_state_to_json(state);
}

}  // namespace

records::CredentialState credential_get(const AccountSession& state) {
  return credentials_yaml_read(state.paths);
}

base::Result<records::CredentialState> credential_set(const AccountSession& state,
                                                      const AgentRestartOperations& agent,
                                                      std::string_view key) {
  // A refused key returns here, before the file or the agent is touched. Only the check gets the
  // trimmed text; the write is handed the key as it came.
  TRY(check_model_key(base::trim_unicode(key)));
  // A failed write shows in the answer, which reads the file back.
  (void)credentials_yaml_write(state.paths, key);
  // The status is read (under the runtime's lock) and released before the restart.
  if (agent.agent_state() != kAgentStopped) agent.restart_agent();
  return credentials_yaml_read(state.paths);
}

void register_credential_commands(command::CommandTable& table,
                                  std::shared_ptr<const AccountSession> state,
                                  AgentRestartOperations agent) {
  table.add("credential_get", [state](const command::CommandContext&) -> base::Result<nlohmann::ordered_json> {
    return to_page(credential_get(*state));
  });
  table.add("credential_set",
            [state, agent = std::move(agent)](const command::CommandContext&,
                                              std::string key) -> base::Result<nlohmann::ordered_json> {
              TRY_ASSIGN(const auto answer, credential_set(*state, agent, key));
              return to_page(answer);
            });
}

}  // namespace zelqa::app
