// The commands of the sign-in gate: the status the gate shows, the password
// sign-in, the sign-out, and the remembered login of the sign-in form. A
// sign-in or sign-out ends with the program starting itself again.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "account/lifecycle.h"
#include "account/login_restart.h"
#include "account/session_host.h"
#include "command/command_table.h"
#include "base/result.h"

namespace zelqa::account {

inline constexpr std::string_view kSignInNotSavedTaskText = "无法保存当前对话";
inline constexpr std::string_view kLogoutTaskText = "无法暂停当前任务";
inline constexpr std::string_view kLostPausedText = "登录状态已失效，对话已暂停，当前记录已保存。请重新登录后继续。";
inline constexpr std::string_view kLostNotSavedText = "登录状态已失效，正在保存和暂停对话。保存尚未确认，请勿关闭软件。";

class AccountContext;

// Signs in at the hub and stores the new session (not resumed on reopening).
base::Result<void> hub_login_request(AccountContext& context, std::string_view hub, std::string_view username,
                                     std::string_view password);
// The whole sign-in: the hub, the remembered login, the restart nonce; a
// failure after the hub accepted undoes the sign-in on this machine.
base::Result<void> sign_in_body(AccountContext& context, std::string_view hub, std::string_view username,
                                std::string_view password, bool remember);
// Ends the session on this machine (marker first, then the stored session)
// and then at the hub; the hub's answer does not matter.
base::Result<void> hub_logout_request(AccountContext& context);
// The status answer for the running profile folder; every failure becomes the
// not-signed-in form. Its own members come in ascending order; the signed-in
// `user` is the record, in its own order.
nlohmann::ordered_json hub_status_report(AccountContext& context, const std::filesystem::path& profile_root);
// The status answer; a lost login pauses the running conversations first.
nlohmann::ordered_json auth_lost_pause(AccountContext& context, SessionHost& host,
                                       const std::filesystem::path& profile_root);

// The command bodies. A successful sign-in or sign-out restarts the program
// and returns only when the host's `await_exit` does.
base::Result<void> hub_login(AccountContext& context, SessionHost& host, std::string_view hub,
                             std::string_view username, std::string_view password, bool remember);
base::Result<void> hub_logout(AccountContext& context, SessionHost& host);
nlohmann::ordered_json hub_status(AccountContext& context, SessionHost& host);
// Null, or the remembered login as stored: {"username", "password"}.
base::Result<nlohmann::ordered_json> hub_remembered_login();

// Registers "hub_status", "hub_login", "hub_logout", "hub_remembered_login"
// and "hub_forget_login".
void register_commands(command::CommandTable& table, std::shared_ptr<AccountContext> context,
                       std::shared_ptr<SessionHost> host);

}  // namespace zelqa::account
