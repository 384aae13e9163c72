// The model-facing half of a research generation: the chat-completion request
// that asks for a topic graph with suggestions, the reading of the reply (a
// stream of server-sent chat-completion chunks or one chat-completion
// document), the analysis taken from the reply text, and the texts for the
// model service's refusals. No input or output of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "records/research_records.h"

namespace zelqa::research {

inline constexpr std::string_view kModelInvalidText = "RESEARCH_MODEL_INVALID: 模型回复格式异常，原有内容已保留，请重试";
inline constexpr std::string_view kTruncatedText = "RESEARCH_TRUNCATED: 模型回复未完整生成，原有内容已保留，请重试";
inline constexpr std::string_view kInterruptedText = "RESEARCH_INTERRUPTED: 研究内容接收中断，原有内容已保留，请重试";
inline constexpr std::string_view kReplyUnreadableText = "RESEARCH_INVALID: 模型返回的研究内容不完整，请重试";
inline constexpr std::string_view kLoginText = "RESEARCH_LOGIN: 登录已失效，请重新登录后更新研究内容";
inline constexpr std::string_view kPermissionText = "RESEARCH_PERMISSION: 当前账号暂不能使用模型服务，请联系管理员";
inline constexpr std::string_view kContextText = "RESEARCH_CONTEXT: 研究资料超出模型可接收范围，请精简资料后重试";
inline constexpr std::string_view kModelBusyText = "RESEARCH_BUSY: 模型服务正忙，请稍后重试";
inline constexpr std::string_view kModelUnavailableText = "RESEARCH_MODEL: 模型服务暂不可用，原有内容已保留，请稍后重试";

// One event of a stream, counted from the end of the previous one.
inline constexpr std::size_t kStreamEventMaxBytes = 3'000'000;
// The reply text, gathered or given to the parser.
inline constexpr std::size_t kReplyTextMaxBytes = 1'500'000;

// Characters of UTF-8 text counted by their lead bytes, without decoding:
// the `receivedChars` of the progress events.
std::uint64_t count_characters(std::string_view text);

// The six lines of the system prompt, joined by line feeds.
std::string_view research_system_prompt();

// The request body: {"messages":[system, user],"model":"zelqa","stream":true}.
nlohmann::json research_prompt(std::string_view topic, const std::vector<records::Evidence>& evidence,
                               bool english);

// What the stream reader keeps between pieces of the body.
struct ChatStreamReader {
  std::string line;
  std::vector<std::string> data_lines;
  std::string reply;
  std::size_t event_bytes = 0;
  std::uint64_t received_chars = 0;
  bool ended = false;
};

// Reads one piece of a streamed reply; after `ended` the rest is ignored.
base::Result<void> read_chat_stream(ChatStreamReader& reader, std::string_view piece);

// A choice's `finish_reason` (nullptr when absent): true when the reply ended.
base::Result<bool> check_finish_reason(const nlohmann::json* finish_reason);

// The reply text of one chat-completion document.
base::Result<std::string> read_chat_reply_document(std::string_view body);

// The analysis in the reply text (a code fence around it is removed),
// checked against the request's evidence.
base::Result<records::Analysis> parse_research_reply(std::string_view text,
                                                     const std::vector<records::Evidence>& evidence);

// The text of a refusal: `status` 0 for an error inside a successful reply.
std::string map_research_model_error(std::uint16_t status, std::string_view code);

}  // namespace zelqa::research
