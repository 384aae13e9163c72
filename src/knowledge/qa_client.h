// The client of the hub's question-answering service: the requests of the
// `cloud_qa` actions ("list", "create", "detail", "message", "delete", and
// the "chat" and "search" bodies the event stream sends), the reading of the
// service's replies and error codes, and the blocking closure that runs one
// REST call for the account. Each call builds its request and HTTP client
// afresh; nothing is kept between calls.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "account/access_check.h"
#include "base/result.h"

namespace zelqa::account {
class AccountContext;
}

namespace zelqa::knowledge {

// The texts of the question-answering calls, as the user sees them.
inline constexpr std::string_view kQaRequestIdInvalidText = "请求标识无效";
inline constexpr std::string_view kQaSessionIdInvalidText = "会话标识无效";
inline constexpr std::string_view kQaUnsupportedActionText = "不支持此知识库操作";
inline constexpr std::string_view kQaQuestionLengthText = "请输入 1–8000 字的问题";
inline constexpr std::string_view kQaMessageInvalidText = "消息内容无效";
inline constexpr std::string_view kQaBlocksTooLargeText = "来源内容过大";
inline constexpr std::string_view kQaImageUrlInvalidText = "图片地址无效";
inline constexpr std::string_view kQaImageSourceUnsupportedText = "此图片来源暂不支持";
inline constexpr std::string_view kQaDeleteTitle = "确认删除";
inline constexpr std::string_view kQaDeleteQuestion = "删除此知识库会话及全部消息？此操作不可撤销。";
inline constexpr std::string_view kQaDeleteDeclinedText = "已取消删除";
inline constexpr std::string_view kQaDefaultTitle = "知识库问答";
inline constexpr std::string_view kQaClientUnavailableText = "无法连接知识库";
inline constexpr std::string_view kQaNoAnswerText = "知识库响应超时或连接中断，请稍后重试";
inline constexpr std::string_view kQaReplyInvalidText = "知识库返回异常，请稍后重试";
inline constexpr std::string_view kQaLoginChangedText = "UNAUTHORIZED: 登录已变化，请重新登录";
inline constexpr std::string_view kQaNotCompletedText = "知识库请求未完成，请稍后重试";
inline constexpr std::string_view kQaSessionGoneText = "会话不存在或已被删除，请刷新列表";
inline constexpr std::string_view kQaUpdatingText = "知识库正在更新或暂不可用，请稍后重试";

// The QA error codes' texts (`qa_error_code_text`).
inline constexpr std::string_view kQaTimeoutText = "QA_TIMEOUT: 检索超时，请重试";
inline constexpr std::string_view kQaForbiddenText = "FORBIDDEN: 当前账号没有知识库问答权限，请联系管理员";
inline constexpr std::string_view kQaUnauthorizedText = "UNAUTHORIZED: 登录已过期，请重新登录";
inline constexpr std::string_view kQaUnavailableText = "QA_UNAVAILABLE: 知识库服务暂不可用，请稍后重试";
inline constexpr std::string_view kQaCancelledText = "QUERY_CANCELLED";
inline constexpr std::string_view kQaInvalidCitationText = "QA_INVALID_CITATION: 引用核对未完成，请重试";
inline constexpr std::string_view kQaBalanceText = "BALANCE_INSUFFICIENT: 余额不足，请充值或订阅";
inline constexpr std::string_view kQaFailedFinalText = "QA_REQUEST_FAILED: 知识库请求未完成，请联系管理员";
inline constexpr std::string_view kQaFailedRetryText = "QA_REQUEST_FAILED: 知识库请求未完成，请重试";

// Limits of the request bodies.
inline constexpr std::size_t kQaTitleCharacters = 80;
inline constexpr std::size_t kQaQuestionCharacters = 8000;
inline constexpr std::size_t kQaMessageTextBytes = 1'000'000;
inline constexpr std::size_t kQaBlocksBytes = 2'000'000;

// One REST call on the hub: `path` begins with "/"; `body`, when present, is
// an object sent as JSON.
struct QaRequest {
  std::string path;
  std::string method;  // "GET", "POST" or "DELETE"
  std::optional<nlohmann::json> body;
};

// A UUID given in any of its four text forms, in lower-case hyphenated form;
// an absent or non-text member counts as "" and fails.
std::optional<std::string> qa_canonical_uuid(const nlohmann::json& value);

// The body's "requestId" in canonical form, or "请求标识无效".
base::Result<std::string> qa_request_id(const nlohmann::json& body);

// The body's session id under `key` ("id", or "sessionId" for "chat" and
// "search") in canonical form, or "会话标识无效".
base::Result<std::string> qa_session_id(const nlohmann::json& body, std::string_view key = "id");

// Builds the request of `action`. `hub_address` is the configured hub address
// as read (not yet checked); only "image" reads it.
base::Result<QaRequest> qa_sessions_request(std::string_view action, const nlohmann::json& body,
                                            std::string_view hub_address = {});

// The text that a service error object (`{"code", "retryable"}`) stands for.
std::string qa_error_code_text(const nlohmann::json& error);

// Decides on a reply: the reply itself, or the error text its status or error
// code stands for.
base::Result<nlohmann::json> qa_server_error(int status, const nlohmann::json& reply);

// What the client needs of the signed-in account.
struct QaAccount {
  // The "qa" authorization with the same-account check: the hub address and
  // the session's token, or the account check's text.
  std::function<base::Result<account::HubCredentials>()> authorize;
  // The account reference and the session-epoch reference of the sign-in.
  std::function<base::Result<account::HubAccountRefs>()> refs;

  // The account of `account_home` through the account subsystem.
  static QaAccount of(std::shared_ptr<account::AccountContext> context, std::filesystem::path account_home);
};

// Success when the account references are still `before`; else the account
// check's text or "UNAUTHORIZED: 登录已变化，请重新登录".
base::Result<void> qa_same_login(const QaAccount& account, const account::HubAccountRefs& before);

struct QaClientSettings {
  std::chrono::milliseconds connect_timeout{12000};
  std::chrono::milliseconds total_timeout{60000};
  std::chrono::milliseconds chat_total_timeout{310000};
};

// What one taken "image" call gets once its request is checked and the
// account authorized.
struct QaImageCall {
  QaRequest request;
  const nlohmann::json& body;
  account::HubCredentials credentials;
  account::HubAccountRefs refs;
};

struct QaClientServices {
  std::filesystem::path account_home;
  QaAccount account;
  // The blocking OK/Cancel question before a delete; true for OK. Absent
  // counts as Cancel.
  std::function<bool()> confirm_delete;
  // The rest of the "image" action (the answer image fetch and store); while
  // absent, "image" answers "此图片来源暂不支持".
  std::function<base::Result<nlohmann::json>(const QaImageCall&)> image;
  // Marks a deleted session's image store deleted and removes its images;
  // absent while there is no image store (nothing to remove).
  std::function<base::Result<void>(std::string_view session_id)> mark_session_deleted;
  QaClientSettings settings;
};

// The blocking actions of `cloud_qa`: "list", "create", "detail", "message",
// "delete", "local_drafts", "image", and "chat" and "search" without a
// request id. Runs on the blocking pool; answers the service's JSON value or
// one error text.
base::Result<nlohmann::json> qa_blocking_actions(const QaClientServices& services, std::string_view action,
                                                 const nlohmann::json& body);

}  // namespace zelqa::knowledge
