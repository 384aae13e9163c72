// The servers a conversation has worked on, most recent first:
// "session-servers/<conversation id>.json" in the agent home, which the page
// shows beside the conversation.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace zelqa::remote::conversation {

// Puts `server_id` at the front of the conversation's list (each id once).
// A missing or damaged list starts afresh; a malformed conversation id is
// refused before any file is touched.
base::Result<void> record_session_server(const std::filesystem::path& dsh_home,
                                         std::string_view session_id, std::string_view server_id);

}  // namespace zelqa::remote::conversation
