/*
 * Checks the wording of the account-check answers in-process, with no child process, hub or
 * keyring. Error texts pass through auth_error_report and a pair of references through
 * auth_success_object, and output_line turns either object into the line compared. Whole strings
 * are compared, so member order, spacing and the closing line feed count as much as the values.
 */
#include "account/auth_check.h"

#include <gtest/gtest.h>

namespace zelqa::account {
namespace {

// The error object is chosen by the exact code before the first ":", with the
// table's fixed message; the error text itself never appears in it.
TEST(AuthErrorReportTest, MapsTheCodeToItsFixedRow) {
  struct Row {
    std::string text;
    std::string line;
  };
  // Expected for AUTH_LOCAL_ERROR itself and for every text below that yields no known code.
  const std::string local =
      R"({"error":{"code":"auth_local_error","message":"无法读取本机登录状态，请重试或重新打开软件。","retryable":false,"status":502},"ok":false})"
      "\n";
  // The code ends at the colon, not at colon and space, as "AUTH_RENEWAL_REQUIRED:x" shows; that
  // row shares code and status with UNAUTHORIZED and differs only in its message. A bare
  // "UNAUTHORIZED" has no colon, so it falls back to the local error.
  const std::vector<Row> rows = {
      {"FORBIDDEN: 当前账号没有该功能授权",
       R"({"error":{"code":"auth_forbidden","message":"当前账号没有使用此功能的权限，请联系管理员。","retryable":false,"status":403},"ok":false})"
       "\n"},
      {"UNAUTHORIZED: 登录身份已变化",
       R"({"error":{"code":"auth_session_expired","message":"登录已过期或账号已切换，请重新登录。","retryable":false,"status":401},"ok":false})"
       "\n"},
      {"AUTH_RENEWAL_REQUIRED:x",
       R"({"error":{"code":"auth_session_expired","message":"登录续期失败，请重新登录。","retryable":false,"status":401},"ok":false})"
       "\n"},
      {"INVITE_REQUIRED: 请绑定",
       R"({"error":{"code":"auth_invite_required","message":"请先完成邀请码绑定，再使用软件功能。","retryable":false,"status":403},"ok":false})"
       "\n"},
      {"AUTH_TIMEOUT: 登录服务响应超时，请稍后重试",
       R"({"error":{"code":"auth_timeout","message":"登录服务响应超时，请稍后重试。","retryable":true,"status":504},"ok":false})"
       "\n"},
      {"AUTH_NETWORK_ERROR: 无法连接",
       R"({"error":{"code":"auth_network_error","message":"暂时无法连接登录服务，请检查网络后重试。","retryable":true,"status":503},"ok":false})"
       "\n"},
      {"AUTH_INVALID_RESPONSE: 异常",
       R"({"error":{"code":"auth_invalid_response","message":"登录服务返回异常，请稍后重试或联系管理员。","retryable":true,"status":502},"ok":false})"
       "\n"},
      {"AUTH_SERVICE_UNAVAILABLE: 登录服务尚未开通，请联系管理员",
       R"({"error":{"code":"auth_service_unavailable","message":"登录服务暂时不可用，请稍后重试。","retryable":true,"status":503},"ok":false})"
       "\n"},
      {"AUTH_LOCAL_ERROR: 登录存储忙", local},
      {"unauthorized: lower case is another code", local},
      {" UNAUTHORIZED: leading space", local},
      {"UNAUTHORIZED", local},
      {"服务地址无效", local},
      {"", local},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(output_line(auth_error_report(row.text)), row.line);
  }
}

// The success object is one compact line, members in the documented order.
TEST(AuthSuccessObjectTest, IsOneSortedLine) {
  // Different letters, so that swapping the two references would fail the comparison; 64 is the
  // length of a SHA-256 digest in hex.
  const HubAccountRefs refs{std::string(64, 'a'), std::string(64, 'b')};
  // No request was numbered here, so the line has no requestId.
  EXPECT_EQ(output_line(auth_success_object(refs)),
            "{\"accountRef\":\"" + std::string(64, 'a') +
                "\",\"capabilities\":[\"tool-use\"],\"ok\":true,\"protocolVersion\":1,\"sessionEpoch\":\"" +
                std::string(64, 'b') + "\",\"validForMs\":1000}\n");
}

}  // namespace
}  // namespace zelqa::account
