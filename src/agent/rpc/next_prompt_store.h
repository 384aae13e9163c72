// The suggested next prompt of a conversation, which the agent leaves in
// "next-prompts/<id>.json" of its home. The page polls it every second, so
// it is read through a small size limit and checked before the page shows it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

namespace zelqa::agent::rpc {

inline constexpr std::size_t kNextPromptMaxBytes = 4096;

// {"sessionId", "revision", "prompt"} of the conversation's file, its
// members in that order, or null
// when the id is malformed, the file is missing, larger than 4096 bytes or
// not JSON, or its members break the rules (a prompt of at most 120
// characters without "<", ">" or control characters; a revision of 1 to 24
// digits; the same conversation id). Never fails.
nlohmann::ordered_json next_prompt_store(const std::filesystem::path& dsh_home,
                                         std::string_view session_id);

// The same rules over the file's bytes.
nlohmann::ordered_json next_prompt_from_text(std::string_view bytes, std::string_view session_id);

}  // namespace zelqa::agent::rpc
