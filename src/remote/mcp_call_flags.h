// The two flags of a tool call that a durable execution watches while it
// waits: has the call been cancelled, has the tool server's input ended. The
// tool server installs them in the worker thread that runs a call; on any
// other thread both read false.
#pragma once

#include <atomic>

namespace zelqa::remote {

// Installs `cancelled` and `input_closed` as this thread's flags for as long
// as it lives; both must outlive it.
class McpCallFlagsScope {
 public:
  McpCallFlagsScope(const std::atomic<bool>& cancelled, const std::atomic<bool>& input_closed);
  ~McpCallFlagsScope();
  McpCallFlagsScope(const McpCallFlagsScope&) = delete;
  McpCallFlagsScope& operator=(const McpCallFlagsScope&) = delete;

 private:
  const std::atomic<bool>* previous_cancelled_;
  const std::atomic<bool>* previous_closed_;
};

bool mcp_call_cancelled();
bool mcp_input_closed();

}  // namespace zelqa::remote
