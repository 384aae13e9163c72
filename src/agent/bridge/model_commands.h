// The model service commands: `assistant_ask` (a one-shot question to the
// company model through the bridge, for the front end's guide),
// `rozodezi_balance` (always refused) and `check_updates` (the installed agent
// package against the newest one in the npm registry).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "account/account_context.h"
#include "agent/bridge/company_llm.h"
#include "app/account_session.h"
#include "command/command_table.h"

namespace zelqa::agent::bridge {

inline constexpr std::string_view kGuidePrompt =
    "你是 Zelqa 桌面软件的内置向导。用户是不懂生信和编程的医生/实验人员，请用最通俗的中文、不超过 120 "
    "字回答，必要时分 1-3 步。当前界面上下文：";
inline constexpr std::string_view kBalanceRefusedText = "公司对话服务暂不提供余额查询";
inline constexpr std::string_view kOfflineModeText = "offline-mode";
// The package whose newest version `check_updates` asks for.
inline constexpr std::string_view kDshPackagePath = "/@rozodezi-ai/dsh";

// The registry address the build names (the public npm registry by default).
std::string default_npm_registry();

// What the bodies use, captured at registration; every member must be set.
struct ModelCommandServices {
  std::shared_ptr<account::AccountContext> account;
  // The bridge slot's owner.
  std::shared_ptr<CompanyLlmSlot> company_llm;
  // The account's session.
  std::shared_ptr<const app::AccountSession> session;
  // Where the events of a bridge started by a command go.
  std::function<CompanyLlmEvents()> bridge_events;
  // `installed_dsh_version`: its version or "?".
  std::function<std::string()> installed_dsh_version;
  std::string app_version;
  std::string npm_registry = default_npm_registry();
  std::chrono::milliseconds answer_timeout{180000};
  std::chrono::milliseconds registry_timeout{15000};
};

// Adds `assistant_ask`, `rozodezi_balance` and `check_updates`.
void register_model_commands(command::CommandTable& table, ModelCommandServices services);

}  // namespace zelqa::agent::bridge
