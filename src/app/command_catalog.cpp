/*
 * Builds the command table at compile time and answers lookups from it by binary search. The rows
 * are written in groups by subject, then sorted by name length and bytes, and static assertions
 * check the count and that no name repeats. Lookup relies on that same order, so the sort, the
 * duplicate check and the search all go through one comparison function. Callers get pointers and
 * references into the one constant table, and a command's position is worked out from its address
 * there.
 */
#include "app/command_catalog.h"

#include <algorithm>
#include <initializer_list>

#include "base/result.h"

namespace zelqa::app {
namespace {

constexpr EntryKind S = EntryKind::Sync;
constexpr EntryKind A = EntryKind::Async;

// Makes one row. An entry without keys takes no arguments, and one without a text may be called
// from any view. For "ssh_hosts_trust" the slots become "id", "hostKey" and "fingerprint" with a
// count of 3; the fourth slot stays empty and keys() leaves it out.
constexpr CommandSpec cmd(std::string_view name, EntryKind kind,
                          std::initializer_list<std::string_view> keys = {},
                          std::string_view other_view_text = {}) {
  CommandSpec spec{name, kind, {}, 0, other_view_text};
  // The views are copied out of the initializer list, whose array does not outlive the call; the
  // characters are string literals and last as long as the program. A fifth key would index past
  // the slots, which is an error in constant evaluation, so such a row does not compile.
  for (std::string_view key : keys) spec.key_slots[spec.key_count++] = key;
  return spec;
}

// The table's one order: length decides first, and bytes are compared just between names of equal
// length. So "payment" (7 bytes) comes before "app_info" (8), though "a" sorts before "p", while
// "billing" comes before "drawing" by its first byte.
constexpr bool spec_before(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

constexpr auto kSpecs = [] {
  // The array's size is deduced from the rows. A new row may go in whichever group suits it, since
  // the sort below sets the final order, but kCommandCount in the header has to grow with it.
  std::array specs{
      // Application core.
      cmd("app_info", S),
      cmd("client_log", S, {"line"}),
      cmd("credential_get", S),
      cmd("credential_set", A, {"key"}),
      cmd("demos_seed", A),
      cmd("git_commit", A, {"path", "message"}),
      cmd("git_init", A, {"path"}),
      cmd("git_status", A, {"path"}),
      cmd("open_external", S, {"url"}),
      cmd("open_path", S, {"path"}),
      cmd("pick_folder", A),
      cmd("ratings_get", S),
      cmd("ratings_set", S, {"id", "vote", "comment"}),
      cmd("read_workspace_image", A, {"rel", "path"}),
      cmd("settings_get", S),
      cmd("settings_set", S, {"patch"}),
      cmd("window_control", A, {"action"}),
      cmd("workspace_files", A, {"path"}),
      // Accounts and sign-in.
      cmd("hub_admin", A),
      cmd("hub_auth_flow", A, {"action", "body"}, "仅账号界面可进行注册登录操作"),
      cmd("hub_forget_login", A, {}, "FORBIDDEN: 仅登录界面可修改保存的登录信息"),
      cmd("hub_login", A, {"hub", "username", "password", "remember"}),
      cmd("hub_logout", A),
      cmd("hub_remembered_login", A, {}, "FORBIDDEN: 仅登录界面可读取保存的登录信息"),
      cmd("hub_status", A),
      // Agent shell host.
      cmd("assistant_ask", A, {"model", "question", "context"}),
      cmd("check_updates", A),
      cmd("rozodezi_balance", A),
      cmd("dsh_bounds", A, {"rect", "visible"}),
      cmd("dsh_new_session", A, {"workspaceId"}),
      cmd("dsh_open_session", A, {"sessionId"}),
      cmd("dsh_reload", A),
      cmd("dsh_restart", A),
      cmd("dsh_rpc", A, {"method", "payload"}),
      cmd("dsh_set_context", S, {"workspaces"}),
      cmd("dsh_set_reasoning", S, {"value"}),
      cmd("dsh_start", A),
      cmd("dsh_status", S),
      cmd("dsh_stop", S),
      cmd("session_delete", A, {"sessionId"}),
      cmd("session_export", A, {"sessionId"}),
      // Remote servers and personal compute.
      cmd("personal_compute", A, {"id", "action", "body"}),
      cmd("ssh_hosts_bind", S, {"id", "nodeId"}),
      cmd("ssh_hosts_files", A, {"id", "body"}),
      cmd("ssh_hosts_list", S),
      cmd("ssh_hosts_metrics", A, {"id"}),
      cmd("ssh_hosts_remove", S, {"id"}),
      cmd("ssh_hosts_save", S, {"draft"}),
      cmd("ssh_hosts_select", S, {"id", "selected"}),
      cmd("ssh_hosts_test", A, {"id", "probe"}),
      cmd("ssh_hosts_trust", S, {"id", "hostKey", "fingerprint"}),
      // Figures and drawing.
      cmd("drawing", A, {"action", "body"}),
      // Knowledge, question answering and memory.
      cmd("cloud_memory", A, {"action", "body"}, "仅设置界面可管理用户记忆"),
      cmd("cloud_qa", A, {"action", "body", "onEvent"}),
      cmd("local_memory", A, {"action", "body"}, "仅设置界面可管理本地记忆"),
      cmd("knowledge_add_files", A, {"datasetId"}),
      cmd("knowledge_add_folder", A, {"datasetId"}),
      cmd("knowledge_create_dataset", A, {"name", "description"}),
      cmd("knowledge_credential", S),
      cmd("knowledge_datasets", A),
      cmd("knowledge_documents", A, {"datasetId"}),
      cmd("knowledge_folders", S),
      cmd("knowledge_remove_folder", S, {"datasetId", "path"}),
      cmd("knowledge_search", A, {"datasetIds", "question"}),
      cmd("knowledge_set_credential", S, {"key"}),
      cmd("knowledge_sync_folders", A),
      // Research, proposals, education and archive.
      cmd("analysis_archive", A, {"action", "body"}, "仅分析结果界面可管理归档"),
      cmd("education_delete", A, {"path"}),
      cmd("education_start", A),
      cmd("proposal", A, {"action", "body"}, "请在项目书界面操作"),
      cmd("proposal_files", A, {}, "请在项目书界面选择附件"),
      cmd("research", A, {"action", "body"}),
      cmd("save_beginner_guide", A, {}, "请在新手指南界面保存 PDF"),
      // Cloud compute platform and remote link.
      cmd("remote_connection", A, {"action"}, "REMOTE_FORBIDDEN"),
      cmd("platform_cancel_job", S, {"jobId"}),
      cmd("platform_create_job", S, {"input"}),
      cmd("platform_download_job_artifact", S, {"jobId", "artifactId", "relativePath"}),
      cmd("platform_job_artifacts", S, {"jobId"}),
      cmd("platform_job_events", S, {"jobId"}),
      cmd("platform_job_kinds", S),
      cmd("platform_jobs", S, {"projectId"}),
      cmd("platform_login", A, {"username", "password"}),
      cmd("platform_logout", A),
      cmd("platform_node_metrics", S, {"nodeId", "minutes"}),
      cmd("platform_nodes", S),
      cmd("platform_project_collaboration", A, {"projectId", "action", "body"}),
      cmd("platform_scheduling", S, {"jobId"}),
      cmd("platform_scheduling_nodes", S),
      cmd("platform_session", A),
      cmd("platform_storage", A, {"action", "body"}),
      cmd("platform_update_node", S, {"nodeId", "status"}),
      // Billing, payment and support.
      cmd("billing", A, {"action", "body"}, "仅账号界面可进行计费操作"),
      cmd("customer_support", A, {"action", "body", "onEvent"}),
      cmd("payment", A, {"action", "body"}),
      // Installation, updates and runtimes.
      cmd("app_update", A, {"action", "body"}, "此更新操作未授权"),
      cmd("db_catalog", S),
      cmd("embed_query", A, {"text"}),
      cmd("env_install", A),
      cmd("env_install_extra", A, {"packages"}),
      cmd("env_status", A),
      cmd("refdata_install", A, {"id"}),
      cmd("refdata_list", S),
      cmd("refdata_remove", S, {"id"}),
      cmd("skills_catalog", S),
      cmd("skills_install", A, {"id"}),
      cmd("skills_readme", S, {"id"}),
      cmd("skills_statuses", S),
      cmd("skills_uninstall", S, {"id"}),
      cmd("light_update_apply", A, {"delta"}),
      cmd("light_update_check", A),
      cmd("migrate_import", A, {"sourceId"}),
      cmd("migrate_scan", A),
  };
  // Sorting here, inside the constant initializer, leaves no work for program start and no moment
  // at which a lookup could see an unsorted table.
  std::ranges::sort(specs, spec_before, &CommandSpec::name);
  return specs;
}();

// Ties the deduced size to the header's constant, so a row added or dropped without changing the
// constant stops the build.
static_assert(kSpecs.size() == kCommandCount);
// In a sorted table each name must come strictly before the next. A neighbour pair that fails this
// can only be two equal names, and a lookup would then reach just the first of them.
static_assert(std::ranges::adjacent_find(kSpecs, [](const CommandSpec& a, const CommandSpec& b) {
                return !spec_before(a.name, b.name);
              }) == kSpecs.end(),
              "every command stands once");

}  // namespace

// The span views constant static storage, so it and the references taken from it stay valid for
// the whole run.
std::span<const CommandSpec> command_specs() noexcept { return kSpecs; }

const CommandSpec* find_command_spec(std::string_view name) noexcept {
  // Finds the first entry not ordered before the name, in about seven comparisons for 112 entries.
  // It must use the order the table was sorted by; plain alphabetical order would miss commands
  // that are there.
  const auto* spec = std::ranges::lower_bound(
      kSpecs, name, [](std::string_view a, std::string_view b) { return spec_before(a, b); },
      &CommandSpec::name);
  // The search gives a place, not a match: "app_inf" lands on "billing", the first 7-byte name,
  // and the comparison turns that into null. A name ordered after the whole table lands on the
  // end, which must be ruled out before it is dereferenced.
  if (spec != kSpecs.end() && spec->name == name) return spec;
  return nullptr;
}

// Works by address, so the argument must be a reference into the table, as find_command_spec
// gives; a copy with equal contents does not qualify. The entry for "app_info" gives 4, after the
// four 7-byte names. A new command shifts the positions behind it, so a position holds for one
// build and should not be stored.
std::size_t command_index(const CommandSpec& spec) noexcept {
  // Checked before the subtraction, because the difference of pointers into different arrays is
  // undefined.
  ZELQA_ASSERT(&spec >= kSpecs.data() && &spec < kSpecs.data() + kSpecs.size(),
               "a command spec from outside the catalogue");
  return static_cast<std::size_t>(&spec - kSpecs.data());
}

}  // namespace zelqa::app
