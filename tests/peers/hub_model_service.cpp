/*
 * Builds the test hub's model replies without a model: the text is derived from the last user
 * message, so a test can predict it. chat_completion_reply checks the request, settles on a tool
 * call or a text, and hands the finished message to assistant_reply, which shapes it as one JSON
 * body or as a stream of server-sent events. The remaining reply builders make their replies
 * directly from their arguments or from constants. No state is kept between calls.
 */
#include "peers/hub_model_service.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace zelqa::peers {
namespace {

using json = nlohmann::json;

constexpr std::size_t kPieceChars = 8;

// UTF-8 bytes after a character's first have the top bits 10: in E5 9B 9E, E5 masks to C0 and
// starts the character, while 9B and 9E mask to 80.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The text cut to its first `chars` characters (UTF-8 code points).
std::string first_chars(std::string_view text, std::size_t chars, bool* cut) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(text[i]))) continue;
    // Tested only at the first byte of a further character, so the cut never splits one. A text of
    // exactly `chars` characters comes back whole with *cut false.
    if (count == chars) {
      *cut = true;
      return std::string(text.substr(0, i));
    }
    ++count;
  }
  *cut = false;
  return std::string(text);
}

// Splits a text into stream pieces that join back to the same bytes: "回答：hello world" has 14
// characters and gives "回答：hello" and " world". An empty text gives no pieces.
std::vector<std::string> pieces_of(std::string_view text) {
  std::vector<std::string> pieces;
  while (!text.empty()) {
    bool cut = false;
    std::string piece = first_chars(text, kPieceChars, &cut);
    // The size is in bytes, as remove_prefix needs, and is above zero for a non-empty text, so the
    // loop ends.
    text.remove_prefix(piece.size());
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

std::string last_user_text(const json& messages) {
  // Searched from the end, so assistant or tool messages after the last question are passed over.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->is_object() && it->value("role", json()).is_string() && (*it)["role"] == "user")
      return message_text(*it);
  }
  return {};
}

// The tool the request asks to be called, or "".
std::string requested_tool(const json& request) {
  const auto tools = request.find("tools");
  if (tools == request.end() || !tools->is_array() || tools->empty()) return {};
  const auto choice = request.find("tool_choice");
  if (choice == request.end()) return {};
  // "required" names no tool, so the first one listed is taken. Other strings, such as "auto",
  // lead to a text reply.
  if (choice->is_string() && *choice == "required") {
    const json& first = tools->front();
    if (first.is_object() && first.contains("function") && first["function"].is_object() &&
        first["function"].value("name", json()).is_string()) {
      return first["function"]["name"].get<std::string>();
    }
    return {};
  }
  // A tool chosen by name is used as given, without looking it up in the list.
  if (choice->is_object() && choice->contains("function") && (*choice)["function"].is_object() &&
      (*choice)["function"].value("name", json()).is_string()) {
    return (*choice)["function"]["name"].get<std::string>();
  }
  return {};
}

json chunk(const std::string& model, json delta, json finish_reason) {
  return json{{"id", "chatcmpl-test-hub"},
              {"object", "chat.completion.chunk"},
              {"created", 0},
              {"model", model},
              {"choices", json::array({json{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish_reason}}})}};
}

// The blank line ends the event. dump() escapes line breaks inside strings, so the value stays on
// its one data line.
std::string event_of(const json& value) { return "data: " + value.dump() + "\n\n"; }

}  // namespace

// Content may be a plain string or an array of parts. The parts' texts are joined without a
// separator and parts without text, such as images, are skipped; null or missing content gives "".
std::string message_text(const json& message) {
  const auto content = message.find("content");
  if (content == message.end()) return {};
  if (content->is_string()) return content->get<std::string>();
  std::string text;
  if (content->is_array()) {
    for (const auto& part : *content) {
      if (part.is_object() && part.contains("text") && part["text"].is_string())
        text += part["text"].get<std::string>();
    }
  }
  return text;
}

json model_list_reply() {
  return json{{"ok", true},
              {"models", json::array({json{{"id", kHubModelId},
                                           {"name", "Rozodezi Flash"},
                                           {"enabled", true},
                                           {"context_window", kHubModelContextWindow},
                                           {"max_output_tokens", kHubModelMaxOutputTokens},
                                           {"input_modalities", json::array({"text", "image"})},
                                           {"reasoning_levels", json::array({"none", "low", "high", "max"})},
                                           {"default_reasoning", "high"}}})}};
}

// chat_completion_reply builds its text with this too, so expectation and reply stay in step. A
// reply cut by max_tokens is only the beginning of it.
std::string expected_reply_text(std::string_view question) { return "回答：" + std::string(question); }

HubReply chat_completion_reply(const json& request) {
  if (!request.is_object() || !request.contains("messages") || !request["messages"].is_array()) {
    return HubReply::json(400, json{{"ok", false}, {"error", {{"code", "INVALID_REQUEST"}, {"message", "请求格式无效"}}}});
  }
  // The json() default yields null for a missing key, and the type is tested before get, so a
  // model of the wrong type becomes "" instead of throwing.
  const std::string model = request.value("model", json()).is_string() ? request["model"].get<std::string>() : "";
  const std::string question = last_user_text(request["messages"]);
  const bool stream = request.value("stream", json()).is_boolean() && request["stream"].get<bool>();

  json message = {{"role", "assistant"}};
  std::string finish = "stop";
  std::string text;
  if (const std::string tool = requested_tool(request); !tool.empty()) {
    message["content"] = nullptr;
    // The arguments are JSON text inside a JSON string, hence the dump(): the question hi becomes
    // {"input":"hi"}. max_tokens does not shorten a tool call.
    message["tool_calls"] = json::array({json{{"id", "call_0"},
                                              {"type", "function"},
                                              {"function", {{"name", tool}, {"arguments", json{{"input", question}}.dump()}}}}});
    finish = "tool_calls";
  } else {
    bool cut = false;
    text = expected_reply_text(question);
    // One character counts as one token: with max_tokens 5 the question "hello" gives "回答：he" and
    // the finish "length". Negative or fractional limits are ignored.
    if (const auto max = request.find("max_tokens"); max != request.end() && max->is_number_unsigned()) {
      text = first_chars(text, max->get<std::size_t>(), &cut);
    }
    if (cut) finish = "length";
    message["content"] = text;
  }

  return assistant_reply(model, message, finish, stream);
}

HubReply assistant_reply(std::string_view model_name, const json& message, std::string_view finish,
                         bool stream) {
  const std::string model(model_name);
  if (!stream) {
    return HubReply::json(200, json{{"id", "chatcmpl-test-hub"},
                                    {"object", "chat.completion"},
                                    {"created", 0},
                                    {"model", model},
                                    {"choices", json::array({json{{"index", 0}, {"message", message}, {"finish_reason", finish}}})}});
  }
  HubReply reply;
  reply.status = 200;
  reply.content_type = "text/event-stream";
  // The order matters to a streaming client: the role, then the content pieces, then tool calls,
  // then the finish reason, then the end mark. Null content, as in a tool call message, sends no
  // content pieces.
  reply.events.push_back(event_of(chunk(model, json{{"role", "assistant"}}, nullptr)));
  if (const auto text = message.find("content"); text != message.end() && text->is_string()) {
    for (auto& piece : pieces_of(text->get<std::string>()))
      reply.events.push_back(event_of(chunk(model, json{{"content", piece}}, nullptr)));
  }
  if (const auto calls = message.find("tool_calls");
      calls != message.end() && calls->is_array() && !calls->empty()) {
    json indexed = json::array();
    for (std::size_t i = 0; i < calls->size(); ++i) {
      json call = (*calls)[i];
      // Streamed tool calls carry their position, by which a client puts the parts of each call
      // together.
      call["index"] = i;
      indexed.push_back(std::move(call));
    }
    reply.events.push_back(
        event_of(chunk(model, json{{"tool_calls", std::move(indexed)}}, nullptr)));
  }
  reply.events.push_back(event_of(chunk(model, json::object(), std::string(finish))));
  // The end mark is not JSON, so it does not go through event_of.
  reply.events.push_back("data: [DONE]\n\n");
  return reply;
}

// Always streams, with the role and all the calls in one first event. Ids follow the position:
// call_0, call_1. An empty list still finishes with "tool_calls".
HubReply tool_calls_reply(const std::vector<std::pair<std::string, json>>& calls) {
  json list = json::array();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    list.push_back(
        {{"index", i},
         {"id", "call_" + std::to_string(i)},
         {"type", "function"},
         {"function", {{"name", calls[i].first}, {"arguments", calls[i].second.dump()}}}});
  }
  // Leaves out the id, created and model fields that chunk() above writes; the local variable
  // hides that function here.
  const auto event = [](json delta, json finish) {
    const json chunk = {
        {"object", "chat.completion.chunk"},
        {"choices", json::array({json{
                        {"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish}}})}};
    return "data: " + chunk.dump() + "\n\n";
  };
  HubReply reply;
  reply.content_type = "text/event-stream";
  reply.events = {event({{"role", "assistant"}, {"tool_calls", list}}, nullptr),
                  event(json::object(), "tool_calls"), "data: [DONE]\n\n"};
  return reply;
}

HubReply own_answer_reply() {
  HubReply reply;
  // Only the flag is set; the other fields keep their defaults.
  reply.builtin = true;
  return reply;
}

HubReply balance_insufficient_reply() {
  return HubReply::json(
      402, json{{"ok", false}, {"error", {{"code", "BALANCE_INSUFFICIENT"}, {"message", "余额不足，请前往账号与支付"}}}});
}

}  // namespace zelqa::peers
