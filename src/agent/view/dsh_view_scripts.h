// The page scripts of the agent view, kept as JavaScript files of their own
// in view_scripts/ and built into the program as text.
#pragma once

#include <string_view>
#include <vector>

namespace zelqa::agent::view {

// The four scripts the view runs before every page's own, in their order:
// interface adjustments; billing and figure links, the knowledge button and
// the reasoning-mode menu; the suggested next prompt; the approval hook.
const std::vector<std::string_view>& dsh_view_init_scripts();

// A function expression that makes the agent's interface show the
// conversation whose id it is called with.
std::string_view open_chat_session_function();

// A function expression that puts the keyboard in the agent's composer:
// called with a conversation's id to ask for it in that conversation (the
// wish outlasts the reload that opening it makes, and no more), with null on
// each page load to honour a wish kept for that load.
std::string_view focus_composer_function();

}  // namespace zelqa::agent::view
