// What the "--ssh-mcp" process is told by the agent shell host that starts it.
#pragma once

#include <string>

namespace zelqa::toolserver {

// Read once at start, shared read-only by every request. A variable that is
// not set gives an empty text; the operations report what then fails.
struct SshMcpConfig {
  std::string home;    // KAVREL_HOME: the signed-in account's folder
  std::string node;    // KAVREL_SSH_NODE: the Node that runs the SSH client script
  std::string script;  // KAVREL_SSH_SCRIPT: the SSH client script "client.cjs"
};

}  // namespace zelqa::toolserver
