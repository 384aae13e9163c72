/*
 * Checks the access class that command_access_class gives to command names, using a hand-written
 * list of names and three hand-written sets as the expected answer. The first test walks the list
 * and picks the expectation by set membership, treating a name found in none of the sets as one
 * that needs the empty authorization. The second ties the same list to command_specs(), so a
 * command added to or dropped from the table fails here until the list follows. The remaining
 * tests probe names outside the list and pin the refusal text byte for byte.
 */
#include "command/command_catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "command/command_catalog.h"

namespace zelqa::command {
namespace {

using Kind = AccessClass::Kind;

// The 112 commands as the product's command list gives them, by owner.
const std::vector<std::string>& all_command_names() {
  // Built once on the first call and then shared by reference. The tests take begin() and end()
  // from two separate calls, which is valid only because both calls return the same vector.
  static const std::vector<std::string> names = {
      // application core
      "app_info", "client_log", "credential_get", "credential_set", "demos_seed", "git_commit",
      "git_init", "git_status", "open_external", "open_path", "pick_folder", "ratings_get",
      "ratings_set", "read_workspace_image", "settings_get", "settings_set", "window_control",
      "workspace_files",
      // accounts
      "hub_admin", "hub_auth_flow", "hub_forget_login", "hub_login", "hub_logout",
      "hub_remembered_login", "hub_status",
      // agent shell host
      "assistant_ask", "check_updates", "rozodezi_balance", "dsh_bounds", "dsh_new_session",
      "dsh_open_session", "dsh_reload", "dsh_restart", "dsh_rpc", "dsh_set_context",
      "dsh_set_reasoning", "dsh_start", "dsh_status", "dsh_stop", "session_delete",
      "session_export",
      // remote servers
      "personal_compute", "ssh_hosts_files", "ssh_hosts_list", "ssh_hosts_metrics",
      "ssh_hosts_remove", "ssh_hosts_save", "ssh_hosts_select", "ssh_hosts_test",
      "ssh_hosts_trust", "ssh_hosts_bind",
      // figures
      "drawing",
      // knowledge
      "cloud_memory", "cloud_qa", "local_memory", "knowledge_add_files", "knowledge_add_folder",
      "knowledge_create_dataset", "knowledge_credential", "knowledge_datasets",
      "knowledge_documents", "knowledge_folders", "knowledge_remove_folder", "knowledge_search",
      "knowledge_set_credential", "knowledge_sync_folders",
      // research
      "analysis_archive", "education_delete", "education_start", "proposal", "proposal_files",
      "research", "save_beginner_guide",
      // platform and remote link
      "remote_connection", "platform_cancel_job", "platform_create_job",
      "platform_download_job_artifact", "platform_job_artifacts", "platform_job_events",
      "platform_job_kinds", "platform_jobs", "platform_login", "platform_logout",
      "platform_node_metrics", "platform_nodes", "platform_project_collaboration",
      "platform_scheduling", "platform_scheduling_nodes", "platform_session", "platform_storage",
      "platform_update_node",
      // billing
      "billing", "customer_support", "payment",
      // installation and runtimes
      "app_update", "db_catalog", "embed_query", "env_install", "env_install_extra", "env_status",
      "refdata_install", "refdata_list", "refdata_remove", "skills_catalog", "skills_install",
      "skills_readme", "skills_statuses", "skills_uninstall", "light_update_apply",
      "light_update_check", "migrate_import", "migrate_scan",
  };
  return names;
}

// These sets are looked up by exact spelling. A misspelled entry here would match no command, and
// the real name would fall through to the signed-in branch, where both its class and the final
// tally would disagree.
const std::set<std::string> kOpen = {
    "window_control", "hub_auth_flow", "hub_status",        "hub_login", "hub_logout",
    "hub_remembered_login", "hub_forget_login", "remote_connection", "app_update",
};
// Kept apart from the other commands because these two must carry the authorization text "qa", not
// the empty one.
const std::set<std::string> kQa = {"cloud_qa", "research"};
const std::set<std::string> kRefused = {
    "knowledge_add_files", "knowledge_add_folder", "knowledge_create_dataset",
    "knowledge_credential", "knowledge_datasets", "knowledge_documents", "knowledge_folders",
    "knowledge_remove_folder", "knowledge_search", "knowledge_set_credential",
    "knowledge_sync_folders", "platform_cancel_job", "platform_create_job",
    "platform_download_job_artifact", "platform_job_artifacts", "platform_job_events",
    "platform_job_kinds", "platform_jobs", "platform_login", "platform_logout",
    "platform_node_metrics", "platform_nodes", "platform_project_collaboration",
    "platform_scheduling", "platform_scheduling_nodes", "platform_session", "platform_storage",
    "platform_update_node", "light_update_check", "light_update_apply", "migrate_scan",
    "migrate_import", "ssh_hosts_bind",
};

// Every one of the 112 commands gets its class: 9 open, 2 "qa", 33 refused,
// and all the rest need a signed-in account with the empty authorization.
TEST(CommandAccessClass, EveryCommandHasItsClass) {
  ASSERT_EQ(all_command_names().size(), 112u);
  // The vector's size alone would miss one name listed twice in place of another; the set drops
  // repeats, so both sizes agree only when the names are distinct.
  ASSERT_EQ(std::set<std::string>(all_command_names().begin(), all_command_names().end()).size(),
            112u);
  // A set counts distinct names, so an entry repeated by mistake would not help to reach 33.
  ASSERT_EQ(kRefused.size(), 33u);
  std::size_t signed_in = 0;
  for (const std::string& name : all_command_names()) {
    SCOPED_TRACE(name);
    const AccessClass access = command_access_class(name);
    if (kOpen.contains(name)) {
      EXPECT_EQ(access.kind, Kind::Open);
    } else if (kQa.contains(name)) {
      // Compares the whole value, so the right kind with another authorization text still fails;
      // the open and refused branches look at the kind alone.
      EXPECT_EQ(access, (AccessClass{Kind::Authorization, "qa"}));
    } else if (kRefused.contains(name)) {
      EXPECT_EQ(access.kind, Kind::Refused);
    } else {
      ++signed_in;
      EXPECT_EQ(access, (AccessClass{Kind::Authorization, ""}));
    }
  }
  // 112 - 9 - 2 - 33 = 68. The sizes of kOpen and kQa are not asserted directly, so this total is
  // what notices an entry missing from either.
  EXPECT_EQ(signed_in, 68u);
}

// The catalogue of the command table holds exactly the 112 commands.
TEST(CommandAccessClass, CatalogueHoldsExactlyTheCommands) {
  std::set<std::string> catalogue;
  for (const CommandSpec& spec : command_specs()) catalogue.emplace(spec.name);
  // Comparing sets ignores the table's order but fails on a missing name as well as on an extra
  // one.
  EXPECT_EQ(catalogue,
            std::set<std::string>(all_command_names().begin(), all_command_names().end()));
}

// Names are matched whole and case-sensitive: near misses, prefixes and
// other names are refused like the switched-off commands.
TEST(CommandAccessClass, NearMissesAreRefused) {
  // "qa" is an authorization text and not a command, while entries such as "knowledge_" and
  // "platform_" are bare beginnings shared by several real names.
  for (const char* name :
       {"", "App_info", "app_info ", " app_info", "app_infox", "app_inf", "APP_INFO", "cloud_qa\n",
        "knowledge_", "platform_", "ssh_hosts_", "light_update_", "qa",
        "invoke", "plugin:event|listen"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(command_access_class(name).kind, Kind::Refused);
  }
  // An embedded NUL makes the name longer, never equal.
  EXPECT_EQ(command_access_class(std::string_view("hub_status\0", 11)).kind, Kind::Refused);
}

// The refusal text is the product's exact text, 53 bytes of UTF-8.
TEST(CommandAccessClass, RefusalTextIsExact) {
  EXPECT_EQ(kCommandRefusedText, "FORBIDDEN: 此功能暂不可用，请联系管理员");
  // "FORBIDDEN: " takes 11 bytes and the 14 Chinese characters, full-width comma included, take 3
  // each: 11 + 42 = 53.
  EXPECT_EQ(kCommandRefusedText.size(), 53u);
}

}  // namespace
}  // namespace zelqa::command
