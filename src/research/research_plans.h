// Research plans: one `ResearchState` per project folder and account, kept in
// "research-plans" of the account folder under the project key, with every
// value rule, the revision check of a save, and the "load" and "save" actions
// of the `research` command. Also the shared checks of the generation: the
// text rule, the project key, the evidence and analysis rules, the account
// re-check and the request id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "records/hub_account.h"
#include "records/research_records.h"

namespace zelqa::research {

inline constexpr std::string_view kResearchInvalidText =
    "RESEARCH_INVALID: 研究内容格式不完整，或引用了不存在的资料";
inline constexpr std::string_view kResearchTooLargeText = "RESEARCH_INVALID: 研究资料过多，请精简后再保存";
inline constexpr std::string_view kResearchConflictText =
    "RESEARCH_CONFLICT: 研究记录已在其他窗口更新，请重新加载后再保存";
inline constexpr std::string_view kResearchCorruptText =
    "RESEARCH_CORRUPT: 已保存的研究记录无法读取，原文件已保留，请联系支持人员";
inline constexpr std::string_view kProjectUnreachableText = "RESEARCH_PROJECT: 项目文件夹无法访问";
inline constexpr std::string_view kProjectNotFolderText = "RESEARCH_PROJECT: 请选择有效的本地项目文件夹";
inline constexpr std::string_view kStorageInvalidText = "RESEARCH_STORAGE: 研究记录保存位置无效";
inline constexpr std::string_view kStorageUnreachableText = "RESEARCH_STORAGE: 研究记录保存位置无法访问";
inline constexpr std::string_view kStorageLinkText = "RESEARCH_STORAGE: 研究记录保存位置不能使用链接";
inline constexpr std::string_view kStorageCreateText = "RESEARCH_STORAGE: 无法创建研究记录文件夹";
inline constexpr std::string_view kStorageBusyText = "RESEARCH_STORAGE: 研究记录正忙，请重试";
inline constexpr std::string_view kStorageWriteText = "RESEARCH_STORAGE: 研究记录保存失败";
inline constexpr std::string_view kStorageRenameText = "RESEARCH_STORAGE: 研究记录保存失败，旧记录已保留";
inline constexpr std::string_view kAccountChangedText = "RESEARCH_ACCOUNT_CHANGED: 登录已变化，请重新打开项目";

// The largest stored plan, and the largest `state` a save takes, in bytes.
inline constexpr std::size_t kResearchRecordMaxBytes = 1'500'000;
inline constexpr std::size_t kProjectMaxChars = 8192;
inline constexpr std::string_view kPlansFolderName = "research-plans";

// The account's services that every research operation uses.
struct ResearchAccount {
  // The access check on the account folder, no authorization named: the
  // signed-in user, or the check's own text.
  std::function<base::Result<records::User>()> access_check;
  // Writes the access log line `action` for the user; never fails.
  std::function<void(const records::User&, std::string_view action)> log_access;
  // Milliseconds since 1970-01-01 UTC, for the saved `updatedAt`.
  std::function<std::int64_t()> now_ms;
};

// The text rule: at most `max_chars` Unicode scalar values, no NUL, and when
// `non_blank` something besides white space.
bool check_text_field(std::string_view text, std::size_t max_chars, bool non_blank);

// The evidence rules; the set of evidence ids on success.
base::Result<std::set<std::string, std::less<>>> validate_evidence(const std::vector<records::Evidence>& evidence);
// The analysis rules against the evidence it cites (validated again here).
base::Result<void> validate_analysis(const records::Analysis& analysis,
                                     const std::vector<records::Evidence>& evidence);
base::Result<void> validate_research_state(const records::ResearchState& state);

// The body's `requestId` as a UUID in lower-case hyphenated form.
base::Result<std::string> research_request_id(const nlohmann::json& body);

// The project key of an existing local folder: SHA-256 of its canonical path.
base::Result<std::string> research_project_dir(std::string_view project);

// The record file's path after every storage check; nothing when the folder
// is missing and `create` is off.
base::Result<std::optional<std::filesystem::path>> research_plans_dir(const std::filesystem::path& root,
                                                                      std::string_view key, bool create);

// The stored plan, nothing when none is stored. The file is never changed.
base::Result<std::optional<records::ResearchState>> read_research_record(const std::filesystem::path& root,
                                                                         std::string_view key);

// The access check again; the signed-in user must still be `user_id`.
base::Result<void> check_research_account(const ResearchAccount& account, std::string_view user_id);

// Stores the plan as revision `expected_revision` + 1 when the stored one is
// `expected_revision` (0: none stored); answers the plan as stored.
base::Result<records::ResearchState> save_research_state(const ResearchAccount& account,
                                                         const std::filesystem::path& root, std::string_view key,
                                                         std::uint64_t expected_revision,
                                                         records::ResearchState state, std::string_view user_id);

// The exclusive temporary file, flushed, then the account and the folder
// checked again and the record replaced by a rename.
base::Result<void> write_research_record(const ResearchAccount& account, const std::filesystem::path& temporary,
                                         std::string_view bytes, const std::filesystem::path& root,
                                         std::string_view key, const std::filesystem::path& record,
                                         std::string_view user_id);

// "load" and "save" of the `research` command; `project` is the body's
// checked `project`.
base::Result<nlohmann::json> research_action_run(const ResearchAccount& account, const std::filesystem::path& root,
                                                 std::string_view action, std::string_view project,
                                                 const nlohmann::json& body);

}  // namespace zelqa::research
