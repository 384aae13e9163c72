/*
 * Holds two shared flags in thread-local slots, so code deep inside a call can poll them without
 * taking them as parameters.
 */
#include "toolserver/call_flags/mcp_call_flags.h"

#include <utility>

namespace zelqa::toolserver {
namespace {

thread_local McpFlag call_cancelled;
thread_local McpFlag input_closed;

bool is_set(const McpFlag& flag) { return flag && flag->load(); }

}  // namespace

// Moving in a null pointer empties the slot, after which the query reads false again.
void mcp_call_set_cancel(McpFlag cancelled) { call_cancelled = std::move(cancelled); }
void mcp_call_set_closed(McpFlag closed) { input_closed = std::move(closed); }

void mcp_call_install_flags(McpFlag cancelled, McpFlag closed) {
  mcp_call_set_cancel(std::move(cancelled));
  mcp_call_set_closed(std::move(closed));
}

bool mcp_call_cancelled() { return is_set(call_cancelled); }
bool mcp_input_closed() { return is_set(input_closed); }

}  // namespace zelqa::toolserver
