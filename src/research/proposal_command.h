// The proposal assistant's commands: `proposal` (load, save and list the
// project document's folder, and the worker's collect, remote, portal and
// preview) and `proposal_files` (the dialog that picks local materials).
// Both answer the "ui" view only; the catalogue refuses other views.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "command/command_table.h"
#include "research/proposal_document.h"
#include "research/proposal_worker.h"
#include "shell/shell_types.h"

namespace zelqa::research {

inline constexpr std::string_view kProposalIncompleteText = "项目书操作未完成，请重试";
inline constexpr std::string_view kProposalNoProjectText = "请选择项目";
inline constexpr std::string_view kProposalUnknownActionText = "不支持此项目书操作";
inline constexpr std::string_view kProposalNoRevisionText = "缺少版本";
inline constexpr std::string_view kProposalFilesListText = "结果列表读取失败";
inline constexpr std::string_view kProposalDialogText = "无法打开文件选择框";
inline constexpr std::string_view kProposalDialogUnansweredText = "文件选择未完成";

// The files the user chose (none when cancelled), or an error text.
using ChooseFiles =
    std::function<base::Result<std::vector<std::filesystem::path>>(shell::FileDialogOptions)>;

struct ProposalServices {
  // The signed-in account's folder.
  std::filesystem::path root;
  SignedInUser signed_in_user;
  ProposalWorkerSetup worker;
  ChooseFiles choose_files;
};

// One action of `proposal` on `body`.
base::Result<nlohmann::json> proposal_run(const ProposalServices& services, std::string_view action,
                                          const nlohmann::json& body);

// `proposal_files`: the paths of the chosen materials.
base::Result<nlohmann::json> proposal_files_run(const ProposalServices& services);

// The file dialog of `proposal_files`.
shell::FileDialogOptions proposal_materials_dialog();

void register_proposal_commands(command::CommandTable& table,
                                std::shared_ptr<const ProposalServices> services);

}  // namespace zelqa::research
