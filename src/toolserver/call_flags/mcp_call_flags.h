// The two flags of a tool call that long operations watch on the thread that
// runs the call: has the call been cancelled, has the tool server's input
// ended. The tool server's worker installs them before it runs a request; on
// any other thread (the desktop's own, for one) both read false.
#pragma once

#include <atomic>
#include <memory>

namespace zelqa::toolserver {

// Shared by the server's reader, which only sets it, and the worker, which
// only reads it. Once true it stays true.
using McpFlag = std::shared_ptr<std::atomic<bool>>;

// Each puts its flag into this thread's slot, releasing the one it held. The
// slots live as long as the thread.
void mcp_call_set_cancel(McpFlag cancelled);
void mcp_call_set_closed(McpFlag closed);
void mcp_call_install_flags(McpFlag cancelled, McpFlag closed);

// Never block: false when the slot is empty or its flag is clear.
bool mcp_call_cancelled();
bool mcp_input_closed();

}  // namespace zelqa::toolserver
