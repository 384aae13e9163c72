#include "account/auth_check.h"

#include <unistd.h>

#include <array>

#include "account/account_context.h"
#include "account/session_store.h"
#include "net/http_client.h"
#include "os/credential_store.h"
#include "os/environment.h"
#include "os/pipe_io.h"

namespace zelqa::account {
namespace {

using nlohmann::json;

struct ErrorRow {
  std::string_view prefix;
  std::string_view code;
  int status;
  bool retryable;
  std::string_view message;
};

constexpr std::array<ErrorRow, 8> kErrorRows{{
    {"FORBIDDEN", "auth_forbidden", 403, false, "当前账号没有使用此功能的权限，请联系管理员。"},
    {"UNAUTHORIZED", "auth_session_expired", 401, false, "登录已过期或账号已切换，请重新登录。"},
    {"AUTH_RENEWAL_REQUIRED", "auth_session_expired", 401, false, "登录续期失败，请重新登录。"},
    {"INVITE_REQUIRED", "auth_invite_required", 403, false, "请先完成邀请码绑定，再使用软件功能。"},
    {"AUTH_TIMEOUT", "auth_timeout", 504, true, "登录服务响应超时，请稍后重试。"},
    {"AUTH_NETWORK_ERROR", "auth_network_error", 503, true, "暂时无法连接登录服务，请检查网络后重试。"},
    {"AUTH_INVALID_RESPONSE", "auth_invalid_response", 502, true, "登录服务返回异常，请稍后重试或联系管理员。"},
    {"AUTH_SERVICE_UNAVAILABLE", "auth_service_unavailable", 503, true, "登录服务暂时不可用，请稍后重试。"},
}};

// Every other code, AUTH_LOCAL_ERROR included, and a text without a code.
constexpr ErrorRow kLocalErrorRow{"", "auth_local_error", 502, false, "无法读取本机登录状态，请重试或重新打开软件。"};

}  // namespace

std::filesystem::path checked_profile_folder() {
  if (auto value = os::get_env("KAVREL_HOME")) return std::filesystem::path(*value);
  return {};
}

base::Result<HubAccountRefs> auth_check_report(AccountContext& context, const std::filesystem::path& profile_folder) {
  TRY_ASSIGN(const HubAccountRefs before, hub_account_refs(context, profile_folder));
  TRY(ensure_hub_access(context, profile_folder, ""));
  TRY_ASSIGN(const HubAccountRefs after, hub_account_refs(context, profile_folder));
  if (before != after) return base::fail(std::string(kIdentityChangedText));
  return after;
}

json auth_success_object(const HubAccountRefs& refs) {
  return json{{"accountRef", refs.account_ref}, {"capabilities", json::array({"tool-use"})},
              {"ok", true},                     {"protocolVersion", 1},
              {"sessionEpoch", refs.session_epoch}, {"validForMs", 1000}};
}

json auth_error_report(std::string_view error_text) {
  const auto colon = error_text.find(':');
  const ErrorRow* row = &kLocalErrorRow;
  if (colon != std::string_view::npos) {
    const auto code = error_text.substr(0, colon);
    for (const auto& candidate : kErrorRows) {
      if (candidate.prefix == code) row = &candidate;
    }
  }
  return json{{"error",
               {{"code", row->code}, {"message", row->message}, {"retryable", row->retryable},
                {"status", row->status}}},
              {"ok", false}};
}

std::string output_line(const json& object) {
  // nlohmann::json keeps object members in ascending byte order of their names.
  return object.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::jthread load_hub_transport_meanwhile() {
  // Signed out, the hub is never asked: a load still running would only hold
  // up the exit.
  if (signed_out_marker_present()) return {};
  // The store's module first: both loads hold the dynamic loader's lock, and
  // the keyring is asked before the hub.
  (void)os::credential_store();
  return std::jthread([] { (void)net::http_transport_ready(); });
}

int auth_check_main() {
  const std::jthread transport = load_hub_transport_meanwhile();
  AccountContext context;
  auto report = auth_check_report(context, checked_profile_folder());
  const json answer = report ? auth_success_object(*report) : auth_error_report(report.error().message);
  // A caller that stopped reading learns nothing more from us; the exit code
  // still tells the outcome.
  (void)os::write_all(STDOUT_FILENO, output_line(answer));
  return report ? 0 : 1;
}

}  // namespace zelqa::account
