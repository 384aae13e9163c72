/*
 * Routes the four actions of one command to storage, generation or cancelling. An unknown action
 * is refused first, a cancel needs just a request id, and the others need a valid project as well.
 * Generating and cancelling meet in the shared `updates` register, which is how a cancel in one
 * call reaches a generation running in another.
 */
#include "research/research_command.h"

#include <string>
#include <utility>

#include "base/json_fields.h"

namespace zelqa::research {
namespace {

using nlohmann::json;

// The body's `project`: a text of at most 8192 characters, not blank.
base::Result<std::string> checked_project(const json& body) {
  const std::string* project = base::member_text(body, "project");
  if (project == nullptr || !check_text_field(*project, kProjectMaxChars, true)) {
    return base::fail(std::string(kResearchInvalidText));
  }
  return *project;
}

}  // namespace

base::Result<json> research_command_run(const ResearchCommandServices& services, std::string_view action,
                                        const json& body) {
  const bool stored = action == "load" || action == "save";
  if (!stored && action != "generate" && action != "cancel") return base::fail(std::string(kUnknownActionText));
  if (action == "cancel") {
    TRY_ASSIGN(const std::string request_id, research_request_id(body));
    return cancel_research(services.generate, *services.updates, request_id);
  }
  TRY_ASSIGN(const std::string project, checked_project(body));
  if (stored) {
    try {
      // Failures that the storage returns pass through unchanged; exceptions are what the handler
      // below turns into a text.
      return research_action_run(services.generate.account, services.root, action, project, body);
    } catch (...) {
      return base::fail(std::string(kStorageUnfinishedText));
    }
  }
  TRY_ASSIGN(const std::string request_id, research_request_id(body));
  // Held until `generate_research` has returned; its destructor then gives the request id back.
  TRY_ASSIGN(const ResearchRegistration registration, services.updates->register_update(request_id));
  return generate_research(services.generate, project, body, registration);
}

void register_research_command(command::CommandTable& table, ResearchCommandServices services) {
  ZELQA_ASSERT(services.updates != nullptr && services.generate.bridge && services.generate.account.access_check,
               "the research command needs its services");
  // The handler shares one constant copy of the services, so calls running side by side use the
  // same register.
  table.add("research", [shared = std::make_shared<const ResearchCommandServices>(std::move(services))](
                            const command::CommandContext&, std::string action,
                            json body) -> base::Result<json> { return research_command_run(*shared, action, body); });
}

}  // namespace zelqa::research
