// What the desktop's sign-in life-cycle worker and the sign-in commands ask of
// the accounts subsystem: renew the session when due, tell a lost login from
// a passing failure, and pause and save the running conversations before the
// account goes away.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace zelqa::account {

// Renews the stored hub session of the running profile folder when its
// renewal time has passed. Fails with the texts of a signed-out, switched or
// unreadable session, so that the worker learns of a lost login here first.
base::Result<void> refresh_if_due(const std::filesystem::path& account_root);

// True when the text's leading code (before the first ":") says that the
// login is lost: "FORBIDDEN", "UNAUTHORIZED", "INVITE_REQUIRED" or
// "AUTH_RENEWAL_REQUIRED". A text without ":" is no such error.
bool is_login_loss_error(std::string_view error_text);

inline constexpr std::string_view kLogoutConfirmTitle = "退出登录";
inline constexpr std::string_view kLogoutConfirmText = "有对话正在执行。退出登录将暂停任务并保存当前记录，是否继续？";
inline constexpr std::string_view kLogoutCancelledText = "已取消退出";
inline constexpr std::string_view kLogoutNotSavedText = "对话保存尚未确认，请稍后再退出";
inline constexpr std::string_view kSignInNotSavedText = "对话保存尚未确认，请稍后再登录";
inline constexpr std::string_view kRunningUnknownText = "无法确认正在运行的对话";

// What the pause needs of the subsystems above this one, wired by the desktop.
// Every member may be left empty: that service then counts as not running.
struct PauseServices {
  // The running agent shell's address, or nothing while it does not run.
  std::function<std::optional<std::string>()> running_dsh_url;
  // One call of the agent's recovery plug-in ("zelqa-recovery/request") at
  // `url` with {"action": action, "managementToken": …}; the call's result.
  std::function<base::Result<nlohmann::json>(const std::string& url, std::string_view action)> recovery_request;
  std::function<void()> remote_connector_stop;
  // Stops every running cloud question; true when all stopped. Sets the
  // process-wide stop flag of the cloud questions.
  std::function<bool()> qa_cancel_all;
  std::function<bool()> qa_any_running;
  std::function<void()> qa_clear_stop_flag;
  std::function<void()> stop_company_llm;
  std::function<void()> stop_education;
  std::function<void()> dsh_shutdown;
  // Closes the agent's web view ("dsh") when it exists.
  std::function<void()> close_dsh_view;
};

// Pauses and saves the running conversations and answers the pause report
// ({"ok", "saved", "settled", "count"} or the agent's own answer); never
// fails. Pauses never overlap. A report that was ok stands for later pauses
// while the agent stays stopped or keeps its address.
nlohmann::json pause_running_sessions(const PauseServices& services);

// Whether a conversation or a cloud question is running; an error text when
// the agent cannot tell.
base::Result<bool> list_running_sessions(const PauseServices& services);

// Asks the user (through `confirm`, blocking; true for OK) when something is
// running or that cannot be told, then pauses. Fails with "已取消退出" or
// "对话保存尚未确认，请稍后再退出".
base::Result<void> confirm_logout_dialog(const PauseServices& services,
                                         const std::function<bool(std::string_view title, std::string_view text)>& confirm);

// Success when no pause failed last time, or a new pause is ok; else
// "对话保存尚未确认，请稍后再登录".
base::Result<void> ensure_pause_settled(const PauseServices& services);

// Forgets the last pause report, as a restart of the process does. For tests
// that run several cases in one process.
void reset_pause_memory();

}  // namespace zelqa::account
