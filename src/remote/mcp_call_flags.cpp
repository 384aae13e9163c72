/*
 * Keeps two pointers per thread to flags owned by others; a scope swaps them in and its destructor
 * puts the former pair back.
 */
#include "remote/mcp_call_flags.h"

namespace zelqa::remote {
namespace {

thread_local const std::atomic<bool>* call_cancelled = nullptr;
thread_local const std::atomic<bool>* input_closed = nullptr;

}  // namespace

// The initialisers save the outer pair before the body overwrites it, which is what lets scopes
// nest.
McpCallFlagsScope::McpCallFlagsScope(const std::atomic<bool>& cancelled,
                                     const std::atomic<bool>& closed)
    : previous_cancelled_(call_cancelled), previous_closed_(input_closed) {
  call_cancelled = &cancelled;
  input_closed = &closed;
}

McpCallFlagsScope::~McpCallFlagsScope() {
  call_cancelled = previous_cancelled_;
  input_closed = previous_closed_;
}

bool mcp_call_cancelled() { return call_cancelled && call_cancelled->load(); }
bool mcp_input_closed() { return input_closed && input_closed->load(); }

}  // namespace zelqa::remote
