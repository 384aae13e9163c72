// Removing one conversation's files from the agent's session store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace zelqa::agent::rpc {

// For every entry of `sessions_dir` (the "sessions" folder of the agent home),
// removes the folder <entry>/<session id> with its content and the file
// <entry>/<session id>.jsonl. Answers how many were removed; a folder that
// cannot be listed gives 0 and a removal that fails is skipped. The caller
// has checked the id ("session-..." without "/", "\" or "."), so nothing
// outside the store is named. Blocks: run it on the blocking pool.
std::uint32_t clear_session_files(const std::filesystem::path& sessions_dir, std::string_view session_id);

}  // namespace zelqa::agent::rpc
