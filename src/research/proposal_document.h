// The project document of the proposal assistant: one JSON document per
// project folder and signed-in account, kept in the account's own folder
// under "proposal-drafts/<key>". The native side checks its shape, stores it
// as received (only `revision` and `updatedAt` are its own), refuses a save
// that did not start from the stored revision and keeps the version each save
// replaces as "revision-<n>-<uuid>.json" beside "draft.json".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelqa::research {

inline constexpr std::string_view kProposalDirUnreadableText = "项目书目录无法读取";
inline constexpr std::string_view kProposalDirLinkText = "项目书目录不能使用链接";
inline constexpr std::string_view kProposalDirCreateText = "无法创建项目书目录";
inline constexpr std::string_view kProposalProjectUnreachableText = "项目目录无法访问";
inline constexpr std::string_view kProposalNotFolderText = "请选择项目文件夹";
inline constexpr std::string_view kProposalReadText = "项目书读取失败";
inline constexpr std::string_view kProposalTooLargeText = "项目书记录过大";
inline constexpr std::string_view kProposalCorruptText = "项目书记录损坏，原文件已保留";
inline constexpr std::string_view kProposalAccountChangedText = "账号已变化，请重新打开项目书";
inline constexpr std::string_view kProposalSaveBusyText = "保存正忙";
inline constexpr std::string_view kProposalStaleText =
    "项目书已在其他窗口更新，请重新打开；当前修改未覆盖保存";
inline constexpr std::string_view kProposalRevisionOverflowText = "版本溢出";
inline constexpr std::string_view kProposalTempCreateText = "无法保存项目书";
inline constexpr std::string_view kProposalWriteText = "项目书写入失败";
inline constexpr std::string_view kProposalBackupText = "无法保留旧版本";
inline constexpr std::string_view kProposalReplaceText = "项目书保存失败，旧版本仍保留";
inline constexpr std::string_view kProposalFormatText = "项目书格式错误";

// The largest stored or saved document, as compact JSON.
inline constexpr std::size_t kProposalMaxBytes = 8'000'000;

// Who is signed in now: the access check of the account folder, answering the
// user's id or the check's own error text.
using SignedInUser = std::function<base::Result<std::string>()>;

// Checks a document's shape; the first rule broken is the error text.
base::Result<void> parse_proposal(const nlohmann::json& document);

// Refuses `path` when it, or any folder above it, cannot be examined or is a
// symbolic link; a path that does not exist cannot be examined.
base::Result<void> proposal_dir_check(const std::filesystem::path& path);

// The document folder of the project `project` (an absolute path of an
// existing folder) for the user `user_id` in the account folder `root`,
// creating "proposal-drafts" and the document folder when they are missing.
base::Result<std::filesystem::path> proposal_drafts_dir(const std::filesystem::path& root,
                                                        std::string_view project,
                                                        std::string_view user_id);

// The stored document of a document folder, or null when it has none. Never
// changes, moves or deletes the file.
base::Result<nlohmann::json> read_proposal(const std::filesystem::path& folder);

// The signed-in user must still be `user_id`.
base::Result<void> check_proposal_account(const SignedInUser& signed_in_user,
                                          std::string_view user_id);

// Stores `document` as the next revision after `expected_revision`, which
// must be the stored revision (0 when none is stored); answers the document
// as stored. Saves of every project and account take one lock in turn.
base::Result<nlohmann::json> save_proposal(const std::filesystem::path& folder,
                                           std::uint64_t expected_revision, nlohmann::json document,
                                           const SignedInUser& signed_in_user,
                                           std::string_view user_id);

}  // namespace zelqa::research
