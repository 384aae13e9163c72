/*
 * Sends one chat completion request to the model bridge and returns the text of its first choice.
 * The caller's steps build the context from the body beforehand and turn the answer into the final
 * text afterwards; everything between is shared by the actions that use the model. The signed-in
 * user is read before the request and again after it, and an answer that arrives under another
 * user is dropped.
 */
#include "figures/drawing_model.h"

#include <utility>

#include "base/json_fields.h"
#include "base/utf8.h"
#include "figures/drawing_actions.h"
#include "net/http_client.h"

namespace zelqa::figures {
namespace {

using nlohmann::json;

// The first two limits count bytes of the body's texts, so a Chinese character usually uses three;
// kMaxTokens bounds the length of the model's answer.
constexpr std::size_t kPromptLimit = 16'000;
constexpr std::size_t kContextLimit = 160'000;
constexpr int kMaxTokens = 8000;

constexpr std::string_view kClientFailedText = "模型连接失败";
constexpr std::string_view kConnectionLostText = "绘图服务连接中断，请重试";
constexpr std::string_view kUnavailableText = "模型服务暂不可用，请检查账号服务状态后重试";
constexpr std::string_view kIncompleteText = "模型回复不完整，请重试";
constexpr std::string_view kTooLongText = "图内容过多，请减少节点或分成多张图";
constexpr std::string_view kNoContentText = "未收到绘图内容";

// The first element of "choices"; null when there is none.
const json& first_choice(const json& reply) {
  // Static because the function returns a reference; a local null would be gone by the time the
  // caller reads it.
  static const json none;
  const json& choices = base::member_or_null(reply, "choices");
  if (!choices.is_array() || choices.empty()) return none;
  return choices.front();
}

}  // namespace

ModelFrameSteps ModelFrameSteps::plain_context() {
  // The context member must be present as a string, though it may be empty. It is copied because
  // the step returns a string of its own.
  return {[](const json& body) -> base::Result<std::string> {
            TRY_ASSIGN(const std::string_view context, body_text_field(body, "context", kContextLimit));
            return std::string(context);
          },
          [](std::string content) -> base::Result<std::string> { return content; }};
}

base::Result<json> drawing_model_request(const DrawingModelServices& services, const json& body,
                                         std::string_view system_prompt, const ModelFrameSteps& steps) {
  TRY_ASSIGN(const std::string user, services.signed_in_user());
  TRY_ASSIGN(const std::string_view prompt, body_text_field(body, "prompt", kPromptLimit));
  // Trimming serves only this test; the prompt goes to the model with its spaces as typed.
  if (base::trim_unicode(prompt).empty()) return base::fail("请填写绘图要求");
  TRY_ASSIGN(const std::string context, steps.context(body));
  TRY_ASSIGN(const agent::bridge::CompanyLlm bridge, services.bridge());
  if (!net::http_transport_ready()) return base::fail(std::string(kClientFailedText));

  std::string user_text = "当前图与修改记录：\n";
  user_text.append(context).append("\n本次要求：\n").append(prompt);
  const json request_body{
      {"max_tokens", kMaxTokens},
      {"messages", json::array({json{{"content", system_prompt}, {"role", "system"}},
                                json{{"content", std::move(user_text)}, {"role", "user"}}})},
      {"model", "zelqa"},
      {"stream", false}};
  net::HttpRequest request;
  request.method = "POST";
  request.url = bridge.url + "/chat/completions";
  request.headers = {{"Authorization", "Bearer " + bridge.token}, {"Content-Type", "application/json"}};
  request.body = request_body.dump();
  request.total_timeout = services.timeout;
  request.use_proxy = false;
  // With redirects off, an answer such as 302 comes back as it is and fails the status check
  // below, so the bearer token isn't sent on to another address.
  request.follow_redirects = false;
  request.skip_error_body = true;
  const auto response = net::http_send(request);
  if (!response) return base::fail(std::string(kConnectionLostText));
  if (response->status < 200 || response->status > 299) return base::fail(std::string(kUnavailableText));

  // Parsing is told not to throw; broken JSON gives a discarded value, which is tested next.
  const json reply = json::parse(response->body, nullptr, false);
  if (reply.is_discarded()) return base::fail(std::string(kIncompleteText));
  const json& choice = first_choice(reply);
  const json& finish = base::member_or_null(choice, "finish_reason");
  // A finish reason of "length" means the answer was cut off at the token limit. It is refused
  // even when content is there, since a JSON answer that stops midway is of no use to the page.
  if (finish.is_string() && finish.get_ref<const std::string&>() == "length") return base::fail(std::string(kTooLongText));

  // The answer belongs to the sign-in that asked for it.
  TRY_ASSIGN(const std::string user_after, services.signed_in_user());
  // The request may take a while, and the user can change during it; comparing before the content
  // is read keeps one user's answer from reaching another.
  if (user_after != user) return base::fail(std::string(kSignInChangedText));

  const json& content = base::member_or_null(base::member_or_null(choice, "message"), "content");
  if (!content.is_string()) return base::fail(std::string(kNoContentText));
  // The finishing step runs last and may still refuse the answer, in which case its error is
  // returned.
  TRY_ASSIGN(std::string text, steps.finish(content.get<std::string>()));
  return json{{"text", std::move(text)}};
}

}  // namespace zelqa::figures
