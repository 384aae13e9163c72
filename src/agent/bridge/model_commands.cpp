/*
 * Answers the front end's model commands, one through the local bridge and one through the npm
 * registry. The registered handlers share one constant copy of the services. A question first
 * obtains a running bridge, then posts a single chat request to its address with its token, and
 * the JSON answer is reduced to a reply or an error text. The update check stops early in offline
 * mode; otherwise it compares the installed version with the registry's "latest" tag. The balance
 * command fails without using the services.
 */
#include "agent/bridge/model_commands.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_fields.h"
#include "base/json_strict.h"
#include "net/http_client.h"

namespace zelqa::agent::bridge {
namespace {

using nlohmann::json;

constexpr std::string_view kClientFailedText = "对话连接失败";
constexpr std::string_view kNoAnswerInTimeText = "对话服务暂不可用，请稍后重试";
constexpr std::string_view kIncompleteText = "对话响应不完整，请重试";
constexpr std::string_view kNoReplyText = "没有得到回答";
constexpr std::string_view kServiceUnavailableText = "对话服务暂不可用";

using Services = std::shared_ptr<const ModelCommandServices>;

// The text at choices[0].message.content, or nothing.
std::optional<std::string> reply_text(const json& answer) {
  // The emptiness test must come before front(), which is undefined on an empty array.
  const json& choices = base::member_or_null(answer, "choices");
  if (!choices.is_array() || choices.empty()) return std::nullopt;
  return base::member_string(base::member_or_null(choices.front(), "message"), "content");
}

base::Result<std::string> assistant_ask(const ModelCommandServices& services, const std::string& question,
                                        const std::string& context) {
  // May start the bridge and block until its port line arrives; answer_timeout below covers only
  // the HTTP request, not this wait.
  TRY_ASSIGN(const CompanyLlm bridge,
             ensure_company_llm(*services.company_llm, *services.account, services.session->paths,
                                services.bridge_events()));

  // The guide prompt ends by introducing the page's context, so the context is appended directly
  // to it and the question stays a separate user message. Streaming is off because the reply is
  // parsed as one JSON document.
  const json body{{"model", "zelqa"},
                  {"messages", json::array({json{{"role", "system"}, {"content", std::string(kGuidePrompt) + context}},
                                            json{{"role", "user"}, {"content", question}}})},
                  {"max_tokens", 400},
                  {"stream", false}};
  if (!net::http_transport_ready()) return base::fail(std::string(kClientFailedText));
  net::HttpRequest request;
  request.method = "POST";
  request.url = bridge.url + "/chat/completions";
  request.headers = {{"Authorization", "Bearer " + bridge.token}, {"Content-Type", "application/json"}};
  request.body = body.dump();
  request.total_timeout = services.answer_timeout;
  request.use_proxy = false;
  request.follow_redirects = false;
  const auto response = net::http_send(request);
  if (!response) return base::fail(std::string(kNoAnswerInTimeText));
  // Parsed before the status is looked at, since a refusal also carries its message as JSON. A 502
  // with an HTML body therefore gives the incomplete-answer text, not the service-unavailable one.
  const auto answer = base::parse_json_strict(response->body);
  if (!answer) return base::fail(std::string(kIncompleteText));
  if (response->status >= 200 && response->status <= 299) {
    auto text = reply_text(*answer);
    if (!text) return base::fail(std::string(kNoReplyText));
    return std::move(*text);
  }
  auto message = base::member_string(base::member_or_null(*answer, "error"), "message");
  if (!message) return base::fail(std::string(kServiceUnavailableText));
  return base::fail(std::move(*message));
}

base::Result<json> check_updates(const ModelCommandServices& services) {
  // Tested before anything else, so offline mode sends no request.
  if (services.session->read_settings([](const auto& settings) { return settings.mode; }) ==
      "offline")
    return base::fail(std::string(kOfflineModeText));
  const std::string current = services.installed_dsh_version();

  // The package path begins with a slash, so trailing ones are removed here: "host/npm//" becomes
  // "host/npm" before joining.
  std::string registry = services.npm_registry;
  while (registry.ends_with('/')) registry.pop_back();
  net::HttpRequest request;
  request.url = registry + std::string(kDshPackagePath);
  request.headers = {{"Accept", "application/json"}};
  request.total_timeout = services.registry_timeout;
  const auto response = net::http_send(request);
  if (!response) return base::fail(net::to_error(response.error()).message);
  if (response->status < 200 || response->status > 299) {
    return base::fail(fmt::format("the registry answered HTTP status {}", response->status));
  }
  const auto document = base::parse_json_strict(response->body);
  if (!document) return base::fail("the registry's answer is not JSON: " + document.error().message);

  // A document without a usable "latest" tag is no error: "?" is reported and outdated stays
  // false.
  std::string latest = "?";
  if (document->is_object()) {
    const auto tags = document->find("dist-tags");
    if (tags != document->end() && tags->is_object()) {
      const auto tag = tags->find("latest");
      if (tag != tags->end() && tag->is_string()) latest = tag->get<std::string>();
    }
  }
  // Plain text inequality: "1.4.0" installed against "1.5.0" gives true, and so does an installed
  // version of "?" once the registry names one.
  const bool outdated = latest != "?" && latest != current;
  return json{{"app", {{"current", services.app_version}}},
              {"dsh", {{"current", current}, {"latest", latest}, {"outdated", outdated}}}};
}

}  // namespace

std::string default_npm_registry() { return ZELQA_NPM_REGISTRY; }

void register_model_commands(command::CommandTable& table, ModelCommandServices services) {
  ZELQA_ASSERT(services.session != nullptr, "the model commands need the account's session");
  // The handlers hold this one copy together, which keeps the account, the bridge slot and the
  // session alive as long as a handler exists.
  const auto shared = std::make_shared<const ModelCommandServices>(std::move(services));
  table.add("assistant_ask", [shared](const command::CommandContext&, std::string model, std::string question,
                                      std::string context) -> base::Result<std::string> {
    // The guide always asks the company model, whatever the page names.
    static_cast<void>(model);
    return assistant_ask(*shared, question, context);
  });
  table.add("rozodezi_balance",
            [](const command::CommandContext&) -> base::Result<void> { return base::fail(std::string(kBalanceRefusedText)); });
  table.add("check_updates",
            [shared](const command::CommandContext&) -> base::Result<json> { return check_updates(*shared); });
}

}  // namespace zelqa::agent::bridge
