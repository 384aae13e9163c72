#include "figures/figure_patch.h"

#include <utility>

#include "base/json_fields.h"
#include "base/json_strict.h"
#include "base/utf8.h"
#include "figures/drawing_actions.h"

namespace zelqa::figures {
namespace {

using nlohmann::json;

constexpr std::size_t kPromptLimit = 16'000;
constexpr std::size_t kMostObjects = 200;
constexpr std::size_t kObjectsMostBytes = 160'000;
constexpr std::string_view kFence = "```";

constexpr std::string_view kTooManyObjectsText = "所选对象过多，请缩小修改范围";

// The white space the fence cleaning trims: the Unicode White_Space
// characters, as the model's text may carry any of them around its JSON.
std::string_view trim(std::string_view text) { return base::trim_unicode(text); }

}  // namespace

std::string_view strip_patch_fence(std::string_view content) {
  std::string_view text = trim(content);
  if (text.size() >= 7 && text.starts_with(kFence) && text.substr(3, 4) == "json") {
    text.remove_prefix(7);
  } else if (text.starts_with(kFence)) {
    text.remove_prefix(3);
  }
  text = trim(text);
  while (text.ends_with(kFence)) text.remove_suffix(3);
  return trim(text);
}

base::Result<json> post_figure_patch_chat(const FigureModelClient& client,
                                          const agent::bridge::CompanyLlm& bridge,
                                          const json& messages,
                                          const std::atomic<bool>& cancelled) {
  const json request{{"messages", messages}, {"model", "zelqa"}, {"stream", false}};
  std::string text;
  try {
    text = request.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception&) {
    // Only text that is not UTF-8 cannot be written; it is not sent as something else.
    return base::fail("模型连接中断，原图已保留");
  }
  auto answer =
      client.exchange("POST", bridge.url + "/chat/completions", bridge.token, &text, cancelled);
  if (answer) return std::move(*answer);
  switch (answer.error()) {
    case FigureExchangeFailure::cancelled:
      return base::fail(std::string(kFigureCancelledText));
    case FigureExchangeFailure::no_head:
      return base::fail("模型连接中断，原图已保留");
    case FigureExchangeFailure::status:
      return base::fail("模型修改未完成，原图已保留");
    case FigureExchangeFailure::body:
      break;
  }
  return base::fail("模型返回无效，原图已保留");
}

base::Result<json> figure_patch_task(const agent::bridge::CompanyLlm& bridge, const json& body,
                                     FigureCancelFlag cancelled,
                                     const FigurePatchSettings& settings) {
  ZELQA_ASSERT(cancelled != nullptr, "a figure request always has its cancel flag");
  TRY_ASSIGN(const std::string_view prompt, body_text_field(body, "prompt", kPromptLimit));

  const json& objects = base::member_or_null(body, "objects");
  if (!objects.is_array() || objects.empty()) return base::fail("请选择可编辑对象");
  if (objects.size() > kMostObjects) return base::fail(std::string(kTooManyObjectsText));
  // Members in ascending order of their names, as the writer keeps them.
  const std::string objects_text = objects.dump(-1, ' ', false, json::error_handler_t::replace);
  if (objects_text.size() > kObjectsMostBytes) return base::fail(std::string(kTooManyObjectsText));

  auto client = FigureModelClient::create(settings.client);
  if (!client) return base::fail("模型连接失败");

  std::string request_text = "Objects: ";
  request_text.append(objects_text).append("\n\nRequest: ").append(prompt);
  const json messages = json::array({json{{"content", kFigurePatchInstruction}, {"role", "system"}},
                                     json{{"content", std::move(request_text)}, {"role", "user"}}});
  TRY_ASSIGN(const json answer, post_figure_patch_chat(*client, bridge, messages, *cancelled));

  const json& choices = base::member_or_null(answer, "choices");
  if (!choices.is_array() || choices.empty()) return base::fail("模型没有返回修改内容");
  const json& content =
      base::member_or_null(base::member_or_null(choices.front(), "message"), "content");
  if (!content.is_string()) return base::fail("模型没有返回修改内容");

  // Whatever JSON value the model wrote is answered; the drawing view checks
  // its shape. Of a key given twice the last counts, as the view reads it.
  auto parsed = base::parse_json_strict(strip_patch_fence(content.get_ref<const std::string&>()),
                                        {}, base::RepeatedKeys::Last);
  if (!parsed) return base::fail("模型返回的局部修改格式无效，原图已保留");
  return std::move(*parsed);
}

}  // namespace zelqa::figures
