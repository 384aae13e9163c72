// "--chat-knowledge": the agent's one-shot literature search. The process
// reads one search request (JSON, at most 40,000 bytes) on standard input,
// checks that the account of KAVREL_HOME holds "qa", runs the search as a
// question job of its own (not streamed; the checkpoint lands in that
// folder's "knowledge-checkpoints"), prints one compact JSON line, members in
// byte order, {"ok":true,"result":…} or {"error":…,"ok":false}, and ends
// with exit status 0 either way. It never talks to a running desktop.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "knowledge/qa_query_job.h"
#include "records/hub_account.h"

namespace zelqa::knowledge {

inline constexpr std::size_t kChatKnowledgeMaxBytes = 40'000;
inline constexpr std::string_view kChatKnowledgeUnreadableText = "无法读取检索请求";
inline constexpr std::string_view kChatKnowledgeTooLongText = "检索问题过长";
inline constexpr std::string_view kChatKnowledgeInvalidText = "检索请求无效";
inline constexpr std::string_view kChatKnowledgeSignInText = "登录状态不可用";

// What the mode takes from its process.
struct ChatKnowledgeInput {
  // KAVREL_HOME, when set.
  std::optional<std::filesystem::path> account_folder;
  // The access check of that folder for "qa".
  std::function<base::Result<records::User>(const std::filesystem::path& account_folder)> qa_access;
  // The question job's services for that folder (its account and registry).
  std::function<QaJobServices(const std::filesystem::path& account_folder)> job_services;
  int input_fd = STDIN_FILENO;
};

// The whole mode but the printing: the line it prints, without its line break.
std::string chat_knowledge_line(const ChatKnowledgeInput& input);

// Entry of the run mode: prints one line and returns 0, whatever the outcome.
int chat_knowledge_main();

}  // namespace zelqa::knowledge
