// Picks the run mode; nothing else.
#include <span>

#include "account/auth_check.h"
#include "account/auth_serve.h"
#include "account/company_llm_session.h"
#include "desktop/desktop.h"
#include "app/run_modes.h"
#include "figures/figure_command.h"
#include "knowledge/chat_knowledge.h"
#include "toolserver/platform_mcp.h"
#include "toolserver/ssh_mcp.h"

// The auxiliary cases have no break, so each relies on end_auxiliary_mode not returning; a mode
// added here must end the same way or control runs on into the next case. Desktop alone hands its
// exit code back through main.
int main(int argc, char** argv) {
  using zelqa::app::RunMode;
  // Done before the mode is chosen, so it has run whichever case is taken.
  zelqa::app::install_local_code_key();
  const std::span<const char* const> args(argv, static_cast<std::size_t>(argc));
  using zelqa::app::end_auxiliary_mode;
  switch (zelqa::app::choose_run_mode(args)) {
    case RunMode::FigureCommand: end_auxiliary_mode(zelqa::figures::figure_command_main());
    case RunMode::ChatKnowledge: end_auxiliary_mode(zelqa::knowledge::chat_knowledge_main());
    case RunMode::CompanyLlmSession: end_auxiliary_mode(zelqa::account::company_llm_session_main());
    case RunMode::AuthCheck: end_auxiliary_mode(zelqa::account::auth_check_main());
    case RunMode::AuthServe: end_auxiliary_mode(zelqa::account::auth_serve_main());
    case RunMode::PlatformMcp: end_auxiliary_mode(zelqa::toolserver::run_platform_mcp());
    case RunMode::SshMcp: end_auxiliary_mode(zelqa::toolserver::run_ssh_mcp());
    case RunMode::Desktop: return zelqa::desktop::run();
  }
  // Reached only when the chosen value matches none of the cases.
  return 0;
}
