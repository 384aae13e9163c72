#include "command/command_catalog.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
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

// Only the server view changes the server list, and only the desktop's own
// views act on a server for the user: the agent's page shows outside content
// and must not trust a host key, hand a server to the agent or decide what
// the user decides.
constexpr std::string_view kServerViewText = "仅服务器管理界面可修改服务器";

constexpr bool spec_before(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// The table as written. It is only evaluated while compiling: its texts are
// pointers, which a position-independent program would have to relocate, and
// so write to, in every process at its start, the short auxiliary modes
// included. The program keeps the packed form below instead.
consteval std::array<CommandSpec, kCommandCount> source_specs() {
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
      // It registers folders with the files server: the agent's own page must
      // not widen what that server gives out.
      cmd("dsh_set_context", S, U, {"workspaces"}, "仅主界面可设置智能体页面的上下文"),
      cmd("dsh_set_reasoning", S, U, {"value"}),
      cmd("dsh_start", A, U),
      cmd("dsh_status", S, U),
      cmd("dsh_stop", S, U),
      logged(cmd("session_delete", A, U, {"sessionId"})),
      logged(cmd("session_export", A, U, {"sessionId"})),
      // Remote servers and personal compute.
      logged(cmd("personal_compute", A, U, {"id", "action", "body"}, kServerViewText)),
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
      cmd("drawing", A, U, {"action", "body"}, "仅科研绘图界面可使用绘图"),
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
  static_assert(specs.size() == kCommandCount);
  std::ranges::sort(specs, spec_before, &CommandSpec::name);
  return specs;
}

static_assert(std::ranges::count_if(source_specs(), [](const CommandSpec& spec) {
                return spec.access.kind != AccessClass::Kind::Refused;
              }) == 79);
static_assert(std::ranges::count_if(source_specs(), &CommandSpec::logged) == 5);
static_assert([] {
  const auto specs = source_specs();
  return std::ranges::adjacent_find(specs, [](const CommandSpec& a, const CommandSpec& b) {
           return !spec_before(a.name, b.name);
         }) == specs.end();
}(), "every command stands once");

// A text of the table as its place in the pool.
struct PooledText {
  std::uint16_t offset = 0;
  std::uint16_t size = 0;
};

struct PackedSpec {
  PooledText name;
  EntryKind kind = EntryKind::Async;
  AccessClass::Kind access = AccessClass::Kind::Refused;
  PooledText authorization;
  std::array<PooledText, CommandSpec::kMaxKeys> keys{};
  std::uint8_t key_count = 0;
  PooledText other_view_text;
  bool logged = false;
};

consteval std::size_t pool_size() {
  std::size_t size = 0;
  for (const CommandSpec& spec : source_specs()) {
    size += spec.name.size() + spec.access.authorization.size() + spec.other_view_text.size();
    for (std::string_view key : spec.keys()) size += key.size();
  }
  return size;
}

// The table with every text in one pool of characters: no pointers, so it
// lies among the read-only data as compiled.
struct PackedCatalog {
  std::array<char, pool_size()> pool{};
  std::array<PackedSpec, kCommandCount> specs{};
};

consteval PackedCatalog pack() {
  PackedCatalog packed;
  std::size_t used = 0;
  const auto put = [&](std::string_view text) {
    const PooledText at{static_cast<std::uint16_t>(used), static_cast<std::uint16_t>(text.size())};
    for (const char c : text) packed.pool[used++] = c;
    return at;
  };
  const auto source = source_specs();
  for (std::size_t i = 0; i < source.size(); ++i) {
    const CommandSpec& spec = source[i];
    PackedSpec& out = packed.specs[i];
    out.name = put(spec.name);
    out.kind = spec.kind;
    out.access = spec.access.kind;
    out.authorization = put(spec.access.authorization);
    for (std::string_view key : spec.keys()) out.keys[out.key_count++] = put(key);
    out.other_view_text = put(spec.other_view_text);
    out.logged = spec.logged;
  }
  return packed;
}

constexpr PackedCatalog kPacked = pack();
static_assert(pool_size() <= UINT16_MAX);

std::string_view pooled(PooledText text) { return {kPacked.pool.data() + text.offset, text.size}; }

// Not constexpr, so the table is built when first asked for, not relocated
// at every start.
std::array<CommandSpec, kCommandCount> unpack_specs() {
  std::array<CommandSpec, kCommandCount> specs{};
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const PackedSpec& packed = kPacked.specs[i];
    CommandSpec& spec = specs[i];
    spec.name = pooled(packed.name);
    spec.kind = packed.kind;
    spec.access = AccessClass{packed.access, pooled(packed.authorization)};
    for (std::uint8_t k = 0; k < packed.key_count; ++k) spec.key_slots[k] = pooled(packed.keys[k]);
    spec.key_count = packed.key_count;
    spec.other_view_text = pooled(packed.other_view_text);
    spec.logged = packed.logged;
  }
  return specs;
}

const std::array<CommandSpec, kCommandCount>& specs() noexcept {
  static const std::array<CommandSpec, kCommandCount> table = unpack_specs();
  return table;
}

}  // namespace

std::span<const CommandSpec> command_specs() noexcept { return specs(); }

const CommandSpec* find_command_spec(std::string_view name) noexcept {
  const auto& table = specs();
  const auto* spec = std::ranges::lower_bound(
      table, name, [](std::string_view a, std::string_view b) { return spec_before(a, b); },
      &CommandSpec::name);
  if (spec != table.end() && spec->name == name) return spec;
  return nullptr;
}

AccessClass command_access_class(std::string_view name) noexcept {
  const CommandSpec* spec = find_command_spec(name);
  return spec != nullptr ? spec->access : X;
}

std::size_t command_index(const CommandSpec& spec) noexcept {
  const auto& table = specs();
  ZELQA_ASSERT(&spec >= table.data() && &spec < table.data() + table.size(),
               "a command spec from outside the catalogue");
  return static_cast<std::size_t>(&spec - table.data());
}

}  // namespace zelqa::command
