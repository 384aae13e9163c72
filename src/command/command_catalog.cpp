#include "command/command_catalog.h"

#include <algorithm>
#include <initializer_list>

#include "base/result.h"

namespace zelqa::command {
namespace {

constexpr EntryKind S = EntryKind::Sync;
constexpr EntryKind A = EntryKind::Async;

constexpr AccessClass O{AccessClass::Kind::Open, {}};
constexpr AccessClass U{AccessClass::Kind::Authorization, ""};
constexpr AccessClass Q{AccessClass::Kind::Authorization, "qa"};
// Switched off: answered with kCommandRefusedText, like a name of no command.
constexpr AccessClass X{AccessClass::Kind::Refused, {}};

constexpr CommandSpec cmd(std::string_view name, EntryKind kind, AccessClass access,
                          std::initializer_list<std::string_view> keys = {},
                          std::string_view other_view_text = {}) {
  CommandSpec spec{name, kind, access, {}, 0, other_view_text, false};
  for (std::string_view key : keys) spec.key_slots[spec.key_count++] = key;
  return spec;
}

// Its authorized calls are written to the account's access log.
constexpr CommandSpec logged(CommandSpec spec) {
  spec.logged = true;
  return spec;
}

// Only the server view changes the server list: the agent's page must not
// trust a host key or hand a server to the agent.
constexpr std::string_view kServerViewText = "仅服务器管理界面可修改服务器";

constexpr bool spec_before(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

constexpr auto kSpecs = [] {
  std::array specs{
      // Application core.
      cmd("app_info", S, U),
      cmd("client_log", S, U, {"line"}),
      cmd("credential_get", S, U),
      cmd("credential_set", A, U, {"key"}),
      cmd("demos_seed", A, U),
      cmd("git_commit", A, U, {"path", "message"}),
      cmd("git_init", A, U, {"path"}),
      cmd("git_status", A, U, {"path"}),
      cmd("open_external", S, U, {"url"}),
      cmd("open_path", S, U, {"path"}),
      cmd("pick_folder", A, U),
      cmd("ratings_get", S, U),
      cmd("ratings_set", S, U, {"id", "vote", "comment"}),
      cmd("read_workspace_image", A, U, {"rel", "path"}),
      cmd("settings_get", S, U),
      cmd("settings_set", S, U, {"patch"}),
      cmd("window_control", A, O, {"action"}),
      cmd("workspace_files", A, U, {"path"}),
      // Accounts and sign-in.
      cmd("hub_admin", A, U),
      cmd("hub_auth_flow", A, O, {"action", "body"}, "仅账号界面可进行注册登录操作"),
      cmd("hub_forget_login", A, O, {}, "FORBIDDEN: 仅登录界面可修改保存的登录信息"),
      cmd("hub_login", A, O, {"hub", "username", "password", "remember"}),
      cmd("hub_logout", A, O),
      cmd("hub_remembered_login", A, O, {}, "FORBIDDEN: 仅登录界面可读取保存的登录信息"),
      cmd("hub_status", A, O),
      // Agent shell host.
      cmd("assistant_ask", A, U, {"model", "question", "context"}),
      cmd("check_updates", A, U),
      cmd("rozodezi_balance", A, U),
      cmd("dsh_bounds", A, U, {"rect", "visible"}),
      cmd("dsh_new_session", A, U, {"workspaceId"}),
      cmd("dsh_open_session", A, U, {"sessionId"}),
      cmd("dsh_reload", A, U),
      cmd("dsh_restart", A, U),
      cmd("dsh_rpc", A, U, {"method", "payload"}),
      cmd("dsh_set_context", S, U, {"workspaces"}),
      cmd("dsh_set_reasoning", S, U, {"value"}),
      cmd("dsh_start", A, U),
      cmd("dsh_status", S, U),
      cmd("dsh_stop", S, U),
      logged(cmd("session_delete", A, U, {"sessionId"})),
      logged(cmd("session_export", A, U, {"sessionId"})),
      // Remote servers and personal compute.
      logged(cmd("personal_compute", A, U, {"id", "action", "body"})),
      cmd("ssh_hosts_bind", S, X, {"id", "nodeId"}),
      cmd("ssh_hosts_files", A, U, {"id", "body"}),
      cmd("ssh_hosts_list", S, U),
      cmd("ssh_hosts_metrics", A, U, {"id"}),
      logged(cmd("ssh_hosts_remove", S, U, {"id"}, kServerViewText)),
      logged(cmd("ssh_hosts_save", S, U, {"draft"}, kServerViewText)),
      cmd("ssh_hosts_select", S, U, {"id", "selected"}, kServerViewText),
      cmd("ssh_hosts_test", A, U, {"id", "probe"}),
      cmd("ssh_hosts_trust", S, U, {"id", "hostKey", "fingerprint"}, kServerViewText),
      // Figures and drawing.
      cmd("drawing", A, U, {"action", "body"}),
      // Knowledge, question answering and memory.
      cmd("cloud_memory", A, U, {"action", "body"}, "仅设置界面可管理用户记忆"),
      cmd("cloud_qa", A, Q, {"action", "body", "onEvent"}),
      cmd("local_memory", A, U, {"action", "body"}, "仅设置界面可管理本地记忆"),
      cmd("knowledge_add_files", A, X, {"datasetId"}),
      cmd("knowledge_add_folder", A, X, {"datasetId"}),
      cmd("knowledge_create_dataset", A, X, {"name", "description"}),
      cmd("knowledge_credential", S, X),
      cmd("knowledge_datasets", A, X),
      cmd("knowledge_documents", A, X, {"datasetId"}),
      cmd("knowledge_folders", S, X),
      cmd("knowledge_remove_folder", S, X, {"datasetId", "path"}),
      cmd("knowledge_search", A, X, {"datasetIds", "question"}),
      cmd("knowledge_set_credential", S, X, {"key"}),
      cmd("knowledge_sync_folders", A, X),
      // Research, proposals, education and archive.
      cmd("analysis_archive", A, U, {"action", "body"}, "仅分析结果界面可管理归档"),
      cmd("education_delete", A, U, {"path"}),
      cmd("education_start", A, U),
      cmd("proposal", A, U, {"action", "body"}, "请在项目书界面操作"),
      cmd("proposal_files", A, U, {}, "请在项目书界面选择附件"),
      cmd("research", A, Q, {"action", "body"}),
      cmd("save_beginner_guide", A, U, {}, "请在新手指南界面保存 PDF"),
      // Cloud compute platform and remote link.
      cmd("remote_connection", A, O, {"action"}, "REMOTE_FORBIDDEN"),
      cmd("platform_cancel_job", S, X, {"jobId"}),
      cmd("platform_create_job", S, X, {"input"}),
      cmd("platform_download_job_artifact", S, X, {"jobId", "artifactId", "relativePath"}),
      cmd("platform_job_artifacts", S, X, {"jobId"}),
      cmd("platform_job_events", S, X, {"jobId"}),
      cmd("platform_job_kinds", S, X),
      cmd("platform_jobs", S, X, {"projectId"}),
      cmd("platform_login", A, X, {"username", "password"}),
      cmd("platform_logout", A, X),
      cmd("platform_node_metrics", S, X, {"nodeId", "minutes"}),
      cmd("platform_nodes", S, X),
      cmd("platform_project_collaboration", A, X, {"projectId", "action", "body"}),
      cmd("platform_scheduling", S, X, {"jobId"}),
      cmd("platform_scheduling_nodes", S, X),
      cmd("platform_session", A, X),
      cmd("platform_storage", A, X, {"action", "body"}),
      cmd("platform_update_node", S, X, {"nodeId", "status"}),
      // Billing, payment and support.
      cmd("billing", A, U, {"action", "body"}, "仅账号界面可进行计费操作"),
      cmd("customer_support", A, U, {"action", "body", "onEvent"}),
      cmd("payment", A, U, {"action", "body"}),
      // Installation, updates and runtimes.
      cmd("app_update", A, O, {"action", "body"}, "此更新操作未授权"),
      cmd("db_catalog", S, U),
      cmd("embed_query", A, U, {"text"}),
      cmd("env_install", A, U),
      cmd("env_install_extra", A, U, {"packages"}),
      cmd("env_status", A, U),
      cmd("refdata_install", A, U, {"id"}),
      cmd("refdata_list", S, U),
      cmd("refdata_remove", S, U, {"id"}),
      cmd("skills_catalog", S, U),
      cmd("skills_install", A, U, {"id"}),
      cmd("skills_readme", S, U, {"id"}),
      cmd("skills_statuses", S, U),
      cmd("skills_uninstall", S, U, {"id"}),
      cmd("light_update_apply", A, X, {"delta"}),
      cmd("light_update_check", A, X),
      cmd("migrate_import", A, X, {"sourceId"}),
      cmd("migrate_scan", A, X),
  };
  std::ranges::sort(specs, spec_before, &CommandSpec::name);
  return specs;
}();

static_assert(kSpecs.size() == kCommandCount);
static_assert(std::ranges::count_if(kSpecs, [](const CommandSpec& spec) {
                return spec.access.kind != AccessClass::Kind::Refused;
              }) == 79);
static_assert(std::ranges::count_if(kSpecs, &CommandSpec::logged) == 5);
static_assert(std::ranges::adjacent_find(kSpecs, [](const CommandSpec& a, const CommandSpec& b) {
                return !spec_before(a.name, b.name);
              }) == kSpecs.end(),
              "every command stands once");

}  // namespace

std::span<const CommandSpec> command_specs() noexcept { return kSpecs; }

const CommandSpec* find_command_spec(std::string_view name) noexcept {
  const auto* spec = std::ranges::lower_bound(
      kSpecs, name, [](std::string_view a, std::string_view b) { return spec_before(a, b); },
      &CommandSpec::name);
  if (spec != kSpecs.end() && spec->name == name) return spec;
  return nullptr;
}

AccessClass command_access_class(std::string_view name) noexcept {
  const CommandSpec* spec = find_command_spec(name);
  return spec != nullptr ? spec->access : X;
}

std::size_t command_index(const CommandSpec& spec) noexcept {
  ZELQA_ASSERT(&spec >= kSpecs.data() && &spec < kSpecs.data() + kSpecs.size(),
               "a command spec from outside the catalogue");
  return static_cast<std::size_t>(&spec - kSpecs.data());
}

}  // namespace zelqa::command
