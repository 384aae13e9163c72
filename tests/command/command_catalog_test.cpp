#include "command/command_catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace zelqa::command {
namespace {

// The synchronous entries are exactly the 42 listed; the other 70 are tasks.
TEST(CommandCatalog, EntryKinds) {
  const std::set<std::string> sync = {
      "app_info", "client_log", "credential_get", "db_catalog", "dsh_set_context",
      "dsh_set_reasoning", "dsh_status", "dsh_stop", "knowledge_credential", "knowledge_folders",
      "knowledge_remove_folder", "knowledge_set_credential", "open_external", "open_path",
      "platform_cancel_job", "platform_create_job", "platform_download_job_artifact",
      "platform_job_artifacts", "platform_job_events", "platform_job_kinds", "platform_jobs",
      "platform_node_metrics", "platform_nodes", "platform_scheduling",
      "platform_scheduling_nodes", "platform_update_node", "ratings_get", "ratings_set",
      "refdata_list", "refdata_remove", "settings_get", "settings_set", "skills_catalog",
      "skills_readme", "skills_statuses", "skills_uninstall", "ssh_hosts_bind", "ssh_hosts_list",
      "ssh_hosts_remove", "ssh_hosts_save", "ssh_hosts_select", "ssh_hosts_trust",
  };
  ASSERT_EQ(sync.size(), 42u);
  std::size_t async = 0;
  for (const CommandSpec& spec : command_specs()) {
    SCOPED_TRACE(spec.name);
    const bool expect_sync = sync.contains(std::string(spec.name));
    EXPECT_EQ(spec.kind, expect_sync ? EntryKind::Sync : EntryKind::Async);
    if (!expect_sync) ++async;
  }
  EXPECT_EQ(async, 70u);
}

// Exactly these commands answer only the "ui" view, each with its own text:
// the twelve of the design, the four that change the server list, personal
// compute (which acts on a server for the user), the one that registers
// folders with the files server, and drawing (which writes into folders a
// body names and reaches the model).
TEST(CommandCatalog, UiOnlyTexts) {
  const std::map<std::string, std::string> expected = {
      {"analysis_archive", "仅分析结果界面可管理归档"},
      {"cloud_memory", "仅设置界面可管理用户记忆"},
      {"local_memory", "仅设置界面可管理本地记忆"},
      {"save_beginner_guide", "请在新手指南界面保存 PDF"},
      {"billing", "仅账号界面可进行计费操作"},
      {"hub_auth_flow", "仅账号界面可进行注册登录操作"},
      {"hub_remembered_login", "FORBIDDEN: 仅登录界面可读取保存的登录信息"},
      {"hub_forget_login", "FORBIDDEN: 仅登录界面可修改保存的登录信息"},
      {"remote_connection", "REMOTE_FORBIDDEN"},
      {"proposal", "请在项目书界面操作"},
      {"proposal_files", "请在项目书界面选择附件"},
      {"app_update", "此更新操作未授权"},
      {"ssh_hosts_save", "仅服务器管理界面可修改服务器"},
      {"ssh_hosts_trust", "仅服务器管理界面可修改服务器"},
      {"ssh_hosts_select", "仅服务器管理界面可修改服务器"},
      {"ssh_hosts_remove", "仅服务器管理界面可修改服务器"},
      {"personal_compute", "仅服务器管理界面可修改服务器"},
      {"dsh_set_context", "仅主界面可设置智能体页面的上下文"},
      {"drawing", "仅科研绘图界面可使用绘图"},
  };
  std::map<std::string, std::string> actual;
  for (const CommandSpec& spec : command_specs()) {
    if (!spec.other_view_text.empty()) actual.emplace(spec.name, spec.other_view_text);
  }
  EXPECT_EQ(actual, expected);
}

// Argument keys come in the order in which they are decoded.
TEST(CommandCatalog, KeysInDecodingOrder) {
  const std::map<std::string, std::vector<std::string>> samples = {
      {"ratings_set", {"id", "vote", "comment"}},
      {"hub_login", {"hub", "username", "password", "remember"}},
      {"cloud_qa", {"action", "body", "onEvent"}},
      {"platform_download_job_artifact", {"jobId", "artifactId", "relativePath"}},
      {"read_workspace_image", {"rel", "path"}},
      {"personal_compute", {"id", "action", "body"}},
      {"ssh_hosts_trust", {"id", "hostKey", "fingerprint"}},
      {"client_log", {"line"}},
      {"settings_get", {}},
  };
  for (const auto& [name, keys] : samples) {
    SCOPED_TRACE(name);
    const CommandSpec* spec = find_command_spec(name);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(std::vector<std::string>(spec->keys().begin(), spec->keys().end()), keys);
  }
}

// Lookup is exact and finds every command at its own index.
TEST(CommandCatalog, LookupIsExact) {
  for (const CommandSpec& spec : command_specs()) {
    SCOPED_TRACE(spec.name);
    const CommandSpec* found = find_command_spec(spec.name);
    ASSERT_EQ(found, &spec);
    EXPECT_EQ(&command_specs()[command_index(spec)], &spec);
  }
  for (const char* name : {"", "Settings_get", "settings_get ", "settings", "ssh_hosts"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(find_command_spec(name), nullptr);
  }
}

}  // namespace
}  // namespace zelqa::command
