// The test hub's model service: the model list "/api/llm/models" and the chat
// path "/api/llm/chat/completions" in the request and answer form of the
// OpenAI chat-completions API. Every answer depends on the request alone, so a
// test can say beforehand what a caller must receive.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "peers/test_hub.h"

namespace zelqa::peers {

inline constexpr std::string_view kHubModelsPath = "/api/llm/models";
inline constexpr std::string_view kHubChatPath = "/api/llm/chat/completions";
// The one model of the service and its description.
inline constexpr std::string_view kHubModelId = "rozodezi-flash";
inline constexpr int kHubModelContextWindow = 131072;
inline constexpr int kHubModelMaxOutputTokens = 8192;

// A chat message's text: its `content` text, or the texts of its parts.
std::string message_text(const nlohmann::json& message);

// The model list's answer.
nlohmann::json model_list_reply();

// The completion of a chat request (the parsed body): the reply text is
// "回答：" followed by the last user message's text, cut to `max_tokens`
// characters (then "finish_reason" is "length"); a request that offers tools
// and asks for one ("tool_choice" "required" or naming a function) is answered
// with a call of that tool (the first one for "required") whose arguments are
// {"input": the last user text}. With "stream" true the answer is a list of
// server-sent events: the role, the text in pieces of 8 characters, the finish
// reason, then "[DONE]". A body that is no request is refused with 400.
HubReply chat_completion_reply(const nlohmann::json& request);

// The answer that gives `message` (an assistant message: "content", and
// "tool_calls" in the chat-completions form) with `finish` as its finish
// reason: one completion, or with `stream` the server-sent events of the
// role, the text in pieces of 8 characters, the calls, the finish reason and
// "[DONE]".
HubReply assistant_reply(std::string_view model, const nlohmann::json& message,
                         std::string_view finish, bool stream);

// The refusal of a request for want of funds.
HubReply balance_insufficient_reply();

// A streamed answer that calls the given tools (name, arguments) in order,
// with the call ids "call_0", "call_1", ...
HubReply tool_calls_reply(const std::vector<std::pair<std::string, nlohmann::json>>& calls);

// The service's own answer to whatever the request asks (chat_completion_reply),
// for a script of replies.
HubReply own_answer_reply();

// The reply text a request gets, for tests that state what they expect.
std::string expected_reply_text(std::string_view question);

}  // namespace zelqa::peers
