/*
 * Routes each call of the drawing command to the code that serves it. Names with the figure prefix
 * are handed on first; other names are looked up in a fixed table, whose action selects a local
 * function, a model request with its prompt and steps, or one of the injected services.
 * Registration checks the services once and then keeps them in shared read-only storage for later
 * calls.
 */
#include "figures/drawing_command.h"

#include <array>
#include <utility>

#include "figures/figure_errors.h"
#include "figures/stat_plan.h"

namespace zelqa::figures {
namespace {

using nlohmann::json;

enum class Action { Open, Save, Export, Generate, MoleculeStyle, SaveMolecule, Interactions, StatPlan, StatRendering, StatTask };

struct ActionRow {
  std::string_view name;
  Action action;
};

// Several names may share one action: "stat_render" and "stat_raster" both lead to StatRendering,
// and the service tells them apart by the name, which is passed on unchanged. A row with a new
// Action value also needs its case in drawing_dispatch.
constexpr std::array kActions{
    ActionRow{"open", Action::Open},
    ActionRow{"save", Action::Save},
    ActionRow{"export", Action::Export},
    ActionRow{"generate", Action::Generate},
    ActionRow{"molecule_style", Action::MoleculeStyle},
    ActionRow{"save_molecule", Action::SaveMolecule},
    ActionRow{"interactions", Action::Interactions},
    ActionRow{"stat_plan", Action::StatPlan},
    ActionRow{"stat_render", Action::StatRendering},
    ActionRow{"stat_raster", Action::StatRendering},
    ActionRow{"stat_save", Action::StatTask},
    ActionRow{"stat_open", Action::StatTask},
    ActionRow{"stat_pdf", Action::StatTask},
};

// The match is exact and case-sensitive. The returned pointer leads into the constant table, so it
// stays valid; null means the name is unknown.
const ActionRow* find_action(std::string_view name) {
  for (const ActionRow& row : kActions) {
    if (row.name.size() == name.size() && row.name == name) return &row;
  }
  return nullptr;
}

}  // namespace

base::Result<json> figure_actions_not_running(std::string_view action, const json& body) {
  // Polling succeeds with null instead of failing, so a page that polls while nothing runs sees no
  // error.
  if (action == "figure_bridge_poll") return json(nullptr);
  return base::fail(figure_error_text("Unsupported figure action", drawing_in_english(body)));
}

base::Result<json> drawing_actions_not_running(std::string_view, const json&) {
  return base::fail(std::string(kActionUnsupportedText));
}

bool drawing_in_english(const json& body) {
  if (!body.is_object()) return false;
  const auto lang = body.find("lang");
  // Only exactly "en" counts; "en-US", a missing member or a value that isn't a string gives
  // false, which selects the Chinese texts in the dialogs.
  return lang != body.end() && lang->is_string() && lang->get_ref<const std::string&>() == "en";
}

base::Result<json> drawing_dispatch(const DrawingServices& services, std::string_view action, const json& body) {
  // This comes before the table lookup, so a table row whose name begins with "figure_" would
  // never be reached.
  if (action.size() >= 7 && action.starts_with("figure_")) return services.figure_actions(action, body);
  const bool english = drawing_in_english(body);
  const ActionRow* row = find_action(action);
  if (row == nullptr) return base::fail(std::string(kActionUnsupportedText));
  switch (row->action) {
    case Action::Open:
      return drawing_open(*services.dialogs, english);
    case Action::Save:
      return drawing_save(body);
    case Action::Export:
      return drawing_export(*services.dialogs, body, english);
    // The model actions share one request function and differ in the system prompt and the steps:
    // the two here pass the body's context through as it is, while StatPlan brings its own steps.
    case Action::Generate:
      return drawing_model_request(services.model, body, kDiagramPrompt, ModelFrameSteps::plain_context());
    case Action::MoleculeStyle:
      return drawing_model_request(services.model, body, kMoleculeStylePrompt, ModelFrameSteps::plain_context());
    case Action::SaveMolecule:
      return drawing_save_molecule(body);
    case Action::Interactions:
      return services.interactions(action, body);
    case Action::StatPlan:
      return drawing_model_request(services.model, body, kStatPlanPrompt, stat_plan_steps());
    case Action::StatRendering:
      return services.stat_rendering(action, body);
    case Action::StatTask:
      return services.stat_tasks(action, body);
  }
  return base::fail(std::string(kActionUnsupportedText));
}

void register_drawing_command(command::CommandTable& table, DrawingServices services) {
  // The checks run before the services are moved from, and at registration, so an unset function
  // shows up at startup and not at the first call that needs it.
  ZELQA_ASSERT(services.dialogs != nullptr, "the drawing command needs its file dialogs");
  ZELQA_ASSERT(services.model.signed_in_user && services.model.bridge && services.figure_actions &&
                   services.interactions && services.stat_rendering && services.stat_tasks,
               "the drawing command needs every service");
  const auto shared = std::make_shared<const DrawingServices>(std::move(services));
  // The table runs the body on the pool thread the call came on; a body that
  // ends abnormally leaves the page with the one text of a lost task.
  table.add("drawing", [shared](const command::CommandContext&, std::string action,
                                json body) -> base::Result<json> {
    // Ordinary failures come back as results and keep their own text; only exceptions reach the
    // catch.
    try {
      return drawing_dispatch(*shared, action, body);
    } catch (...) {
      return base::fail(std::string(kDrawingLostText));
    }
  });
}

}  // namespace zelqa::figures
