// The catalogue of the ten fixed analysis workflows and the bundle of the
// code their steps run on a server: two constants stored in the executable,
// made at build time from remote/workflows/. The catalogue names the bundle
// by its SHA-256 (`bundleSha256`), and every step with code names its entry
// file in the bundle and that file's SHA-256.
//
// The catalogue is parsed afresh by every call that needs it and no parsed
// copy is kept: nothing goes stale and no call needs a lock. Nothing here
// runs before a caller asks, so a start that never looks at the workflows
// pays nothing for them.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/result.h"

namespace zelqa::remote::compute {

inline constexpr std::string_view kWorkflowCatalogInvalidText = "流程目录无效";
inline constexpr std::string_view kWorkflowStepNotFoundText = "步骤不存在";

// The catalogue text (UTF-8 JSON) and the bundle bytes (a zip archive).
std::string_view workflow_catalog_text();
std::string_view workflow_bundle_bytes();

// What the `workflow_catalog` tool answers for `arguments` (null when the call
// has none): the list of workflows, one workflow's steps, or one step whole.
// `workflow` and `step` are read only when they are texts; other members are
// ignored. Errors: the catalogue parser's message, "流程目录无效",
// "流程不存在", "步骤不存在".
base::Result<nlohmann::json> workflow_catalog_query(const nlohmann::json& arguments);
// The same over a given catalogue text.
base::Result<nlohmann::json> workflow_catalog_query(std::string_view catalog_text,
                                                    const nlohmann::json& arguments);

// {id, name, description, defaultSteps} of a workflow object, each a copy of
// its member or null.
nlohmann::json workflow_entry_json(const nlohmann::json& workflow);
// One {id, name, software, available, kind} per step, `nodes` first, then
// `extraNodes`; `available` copies `entryPresent`. A missing member gives
// null; a `nodes` or `extraNodes` that is not a list gives no steps.
nlohmann::json workflow_software_entries(const nlohmann::json& workflow);

}  // namespace zelqa::remote::compute
