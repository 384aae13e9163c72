/*
 * Answers catalogue queries by parsing the JSON text afresh and narrowing it by the arguments: no
 * workflow gives the list, a workflow alone gives its steps in short form, and a workflow with a
 * step gives that step whole. The lookups work with pointers and references into the parsed
 * document, which lives only for the one call, so each answer is built from copies. The stored
 * texts are handed out as views.
 */
#include "remote/compute/workflow_catalog.h"

#include <initializer_list>
#include <string>

#include "base/json_fields.h"
#include "base/json_strict.h"
#include "remote/compute/detail/workflow_data.h"
#include "remote/conversation/workflow_binding.h"

namespace zelqa::remote::compute {
namespace {

using base::member_or_null;

// Looks through `nodes` before `extraNodes`, so with a duplicate id the earlier step wins. The
// pointer refers into `workflow`, which must outlive it; null means that no step matched.
const nlohmann::json* find_step(const nlohmann::json& workflow, const std::string& step_id) {
  for (const char* list : {"nodes", "extraNodes"}) {
    const nlohmann::json& steps = member_or_null(workflow, list);
    if (!steps.is_array()) continue;
    for (const auto& step : steps) {
      if (base::member_string(step, "id") == step_id) return &step;
    }
  }
  return nullptr;
}

}  // namespace

std::string_view workflow_catalog_text() { return detail::embedded_workflow_catalog(); }

std::string_view workflow_bundle_bytes() { return detail::embedded_workflow_bundle(); }

nlohmann::json workflow_entry_json(const nlohmann::json& workflow) {
  nlohmann::json entry = nlohmann::json::object();
  for (const char* key : {"id", "name", "description", "defaultSteps"}) {
    entry[key] = member_or_null(workflow, key);
  }
  return entry;
}

nlohmann::json workflow_software_entries(const nlohmann::json& workflow) {
  nlohmann::json entries = nlohmann::json::array();
  for (const char* list : {"nodes", "extraNodes"}) {
    const nlohmann::json& steps = member_or_null(workflow, list);
    if (!steps.is_array()) continue;
    for (const auto& step : steps) {
      // Only these five members reach the listing; the other members of a step are seen by a query
      // that names the step.
      entries.push_back({{"id", member_or_null(step, "id")},
                         {"name", member_or_null(step, "name")},
                         {"software", member_or_null(step, "software")},
                         {"available", member_or_null(step, "entryPresent")},
                         {"kind", member_or_null(step, "kind")}});
    }
  }
  return entries;
}

base::Result<nlohmann::json> workflow_catalog_query(const nlohmann::json& arguments) {
  return workflow_catalog_query(workflow_catalog_text(), arguments);
}

base::Result<nlohmann::json> workflow_catalog_query(std::string_view catalog_text,
                                                    const nlohmann::json& arguments) {
  // `parsed` owns the document that `catalog`, `workflows`, `workflow` and `step` below refer
  // into, so it has to stay alive until the answer is built.
  auto parsed = base::parse_json_strict(catalog_text);
  if (!parsed) return base::fail(parsed.error().message);
  const nlohmann::json& catalog = *parsed;
  const nlohmann::json& workflows = member_or_null(catalog, "workflows");
  // A catalogue without `workflows` ends here too, because the missing member reads as null, which
  // is not an array.
  if (!workflows.is_array()) return base::fail(std::string(kWorkflowCatalogInvalidText));

  // The workflow is read before the step, so a `step` given without a `workflow` has no effect:
  // {"step": "a"} gets the full list.
  const std::string* workflow_id = base::member_text(arguments, "workflow");
  if (workflow_id == nullptr) {
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& workflow : workflows) entries.push_back(workflow_entry_json(workflow));
    return nlohmann::json{{"version", member_or_null(catalog, "version")},
                          {"validationMode", "execution_only"},
                          {"workflows", std::move(entries)}};
  }

  // The first workflow with the id is taken, and the pointer stays null when none has it.
  const nlohmann::json* workflow = nullptr;
  for (const auto& candidate : workflows) {
    if (base::member_string(candidate, "id") == *workflow_id) {
      workflow = &candidate;
      break;
    }
  }
  if (workflow == nullptr) return base::fail(std::string(conversation::kWorkflowNotFoundText));

  const std::string* step_id = base::member_text(arguments, "step");
  if (step_id == nullptr) {
    return nlohmann::json{{"version", member_or_null(catalog, "version")},
                          {"id", member_or_null(*workflow, "id")},
                          {"name", member_or_null(*workflow, "name")},
                          {"defaultSteps", member_or_null(*workflow, "defaultSteps")},
                          {"steps", workflow_software_entries(*workflow)}};
  }
  const nlohmann::json* step = find_step(*workflow, *step_id);
  if (step == nullptr) return base::fail(std::string(kWorkflowStepNotFoundText));
  // Copies the step into the result before `parsed` is destroyed.
  return *step;
}

}  // namespace zelqa::remote::compute
