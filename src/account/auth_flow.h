// The account operations besides the password sign-in, behind one command
// `hub_auth_flow`: SMS codes, SMS sign-in and phone registration, the
// profile (read and change), phone and invitation binding, and the WeChat QR
// actions (wechat_qr.h). Each action checks its input, makes one request (two
// when a profile reply lacks the user) and answers an object; a refusal by
// the hub is an answer with "ok" false, not an error. An action that signs
// the user in stores the session and the command then restarts the program.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "account/access_check.h"
#include "base/result.h"

namespace zelqa::command {
class CommandTable;
}

namespace zelqa::account {

class AccountContext;
class SessionHost;

// What an action knows of the process it runs in: the account context, and
// the account folder of this start ("accounts/locked" while nobody is signed
// in) or why there is none.
struct FlowContext {
  AccountContext& account;
  base::Result<std::filesystem::path> account_root;

  // The account in use: the full access check and the same account as at start.
  base::Result<HubCredentials> account_in_use() const;
};

// Two accounts in use are the same sign-in when hub and token are equal.
bool same_sign_in(const HubCredentials& a, const HubCredentials& b);

// {"phone", "code"} (both trimmed) or "请输入正确的手机号和 6 位验证码".
base::Result<nlohmann::json> phone_code_body(const nlohmann::json& body);

// The profile object the front end shows, made from the hub's user value.
base::Result<nlohmann::json> hub_profile_reply(const nlohmann::json& user);

// Stores the hub's new view of the signed-in user in the session when the
// same sign-in as `account` is still in use; answers {"ok", "user"}.
base::Result<nlohmann::json> refresh_session_user(const FlowContext& context, const HubCredentials& account,
                                                  const nlohmann::json& user);

// Runs one action against the configured hub: its answer object or an error text.
base::Result<nlohmann::json> hub_auth_flow_dispatch(const FlowContext& context, std::string_view action,
                                                    const nlohmann::json& body);

// Registers `hub_auth_flow` and `hub_admin`. Before every action the
// saved-conversations check runs; a confirmed sign-in stops the remote link,
// revokes the previous session's recovery, stops the company-model bridge, the
// education service and the agent shell, prepares the restart (or signs the
// machine out again when that fails) and restarts through the host.
void register_auth_flow_commands(command::CommandTable& table, std::shared_ptr<AccountContext> context,
                                 std::shared_ptr<SessionHost> host);

}  // namespace zelqa::account
