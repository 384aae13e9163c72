// The reader of the agent's state file: any text reads without failing, and
// what it gives has the shape the project list relies on: one object per
// project with a text `workspaceId` and the five members always present.
#include <cstddef>
#include <cstdint>

#include "agent/rpc/dsh_workspace_state.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = zelqa::fuzz::as_text(data, size);
  const auto state = zelqa::agent::rpc::parse_dsh_workspace_state(text);
  if (!state) return 0;
  ZELQA_FUZZ_CHECK(state->items.is_array(), "the projects are an array");
  for (const auto& item : state->items) {
    ZELQA_FUZZ_CHECK(item.is_object() && item.size() == 5, "a project has its five members");
    ZELQA_FUZZ_CHECK(item["workspaceId"].is_string(), "a project id is a text");
    for (const char* member : {"title", "path", "sessionIds", "updatedAt"}) {
      ZELQA_FUZZ_CHECK(item.contains(member), "every member is present");
    }
  }
  return 0;
}
