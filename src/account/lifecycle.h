// What the desktop's sign-in life-cycle worker and the sign-in commands ask of
// the accounts subsystem: renew the session when due, tell a lost login from
// a passing failure, and pause and save the running conversations before the
// account goes away.
#pragma once

#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "account/session_host.h"
#include "base/result.h"

namespace zelqa::account {

class AccountContext;

// Renews the stored hub session of the running profile folder when its
// renewal time has passed. Fails with the texts of a signed-out, switched or
// unreadable session, so that the worker learns of a lost login here first.
base::Result<void> refresh_if_due(AccountContext& context, const std::filesystem::path& account_root);

// True when the text's leading code (before the first ":") says that the
// login is lost: "FORBIDDEN", "UNAUTHORIZED", "INVITE_REQUIRED" or
// "AUTH_RENEWAL_REQUIRED". A text without ":" is no such error.
bool is_login_loss_error(std::string_view error_text);

inline constexpr Question kLogoutQuestion{
    "退出登录", "有对话正在执行。退出登录将暂停任务并保存当前记录，是否继续？", "Sign out",
    "A conversation is running. Signing out pauses its task and saves the current record. "
    "Continue?"};
inline constexpr std::string_view kLogoutCancelledText = "已取消退出";
inline constexpr std::string_view kLogoutNotSavedText = "对话保存尚未确认，请稍后再退出";
inline constexpr std::string_view kSignInNotSavedText = "对话保存尚未确认，请稍后再登录";
inline constexpr std::string_view kRunningUnknownText = "无法确认正在运行的对话";

// Pauses and saves the running conversations and answers the pause report
// ({"ok", "saved", "settled", "count"} or the agent's own answer); never
// fails. Pauses of one context never overlap. A report that was ok stands for
// later pauses while the agent stays stopped or keeps its address.
nlohmann::json pause_running_sessions(AccountContext& context, SessionHost& host);

// Whether a conversation or a cloud question is running; an error text when
// the agent cannot tell.
base::Result<bool> list_running_sessions(SessionHost& host);

// Asks the user (through the host, blocking) when something is running or
// that cannot be told, then pauses. Fails with "已取消退出" or
// "对话保存尚未确认，请稍后再退出".
base::Result<void> confirm_logout_dialog(AccountContext& context, SessionHost& host);

// Success when no pause failed last time, or a new pause is ok; else
// "对话保存尚未确认，请稍后再登录".
base::Result<void> ensure_pause_settled(AccountContext& context, SessionHost& host);

// One watch over the login of the running profile folder, as the desktop's
// sign-in life-cycle worker runs it: renewal when due, then (unless a renewal
// is in back-off) the access check. A lost login pauses the running
// conversations and tells the page (`SessionHost::login_lost`). True when it
// found the login lost; nothing is asked before the folder is known.
bool watch_login(AccountContext& context, SessionHost& host);

}  // namespace zelqa::account
