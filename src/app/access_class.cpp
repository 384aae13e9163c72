/*
 * Decides what a command needs before it may run by looking its name up in a fixed table. The
 * table is built, sorted and checked while compiling, so a lookup is a binary search over constant
 * data and needs no set-up call or lock. Sorting and searching must use the same order, which is
 * why both go through one comparison function. A name that is not found gets the refusing class,
 * so a new command stays closed until it has a row.
 */
#include "app/access_class.h"

#include <algorithm>
#include <array>

namespace zelqa::app {
namespace {

// The name views a string literal, which lives as long as the program, so rows can be copied and
// sorted freely.
struct Row {
  std::string_view name;
  AccessClass access;
};

constexpr AccessClass kOpen{AccessClass::Kind::Open, {}};
// Its empty authorization equals that of `kOpen`; only the kind tells the two apart, so callers
// must look at the kind first.
constexpr AccessClass kSignedIn{AccessClass::Kind::Authorization, ""};
constexpr AccessClass kQa{AccessClass::Kind::Authorization, "qa"};

// Shorter names first, then by their bytes: a lookup compares lengths before
// it touches any text.
constexpr bool row_before(std::string_view a, std::string_view b) {
  // "billing" (7 bytes) comes before "app_info" (8) although "a" sorts before "b"; "dsh_stop" and
  // "git_init" are both 8 long, so their bytes decide.
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// Only the names with a class stand here; the switched-off commands
// (knowledge_*, platform_*, light_update_*, migrate_*, ssh_hosts_bind) are
// refused by their absence, like any other name.
constexpr auto kRows = [] {
  // Rows may be written in any order here, since they are sorted below; the array takes its size
  // from the list.
  std::array rows{
      Row{"window_control", kOpen},
      Row{"hub_auth_flow", kOpen},
      Row{"hub_status", kOpen},
      Row{"hub_login", kOpen},
      Row{"hub_logout", kOpen},
      Row{"hub_remembered_login", kOpen},
      Row{"hub_forget_login", kOpen},
      Row{"remote_connection", kOpen},
      Row{"app_update", kOpen},

      Row{"cloud_qa", kQa},
      Row{"research", kQa},

      Row{"analysis_archive", kSignedIn},
      Row{"app_info", kSignedIn},
      Row{"assistant_ask", kSignedIn},
      Row{"billing", kSignedIn},
      Row{"check_updates", kSignedIn},
      Row{"client_log", kSignedIn},
      Row{"cloud_memory", kSignedIn},
      Row{"credential_get", kSignedIn},
      Row{"credential_set", kSignedIn},
      Row{"customer_support", kSignedIn},
      Row{"db_catalog", kSignedIn},
      Row{"rozodezi_balance", kSignedIn},
      Row{"demos_seed", kSignedIn},
      Row{"drawing", kSignedIn},
      Row{"dsh_bounds", kSignedIn},
      Row{"dsh_new_session", kSignedIn},
      Row{"dsh_open_session", kSignedIn},
      Row{"dsh_reload", kSignedIn},
      Row{"dsh_restart", kSignedIn},
      Row{"dsh_rpc", kSignedIn},
      Row{"dsh_set_context", kSignedIn},
      Row{"dsh_set_reasoning", kSignedIn},
      Row{"dsh_start", kSignedIn},
      Row{"dsh_status", kSignedIn},
      Row{"dsh_stop", kSignedIn},
      Row{"education_delete", kSignedIn},
      Row{"education_start", kSignedIn},
      Row{"embed_query", kSignedIn},
      Row{"env_install", kSignedIn},
      Row{"env_install_extra", kSignedIn},
      Row{"env_status", kSignedIn},
      Row{"git_commit", kSignedIn},
      Row{"git_init", kSignedIn},
      Row{"git_status", kSignedIn},
      Row{"hub_admin", kSignedIn},
      Row{"local_memory", kSignedIn},
      Row{"open_external", kSignedIn},
      Row{"open_path", kSignedIn},
      Row{"payment", kSignedIn},
      Row{"personal_compute", kSignedIn},
      Row{"pick_folder", kSignedIn},
      Row{"proposal", kSignedIn},
      Row{"proposal_files", kSignedIn},
      Row{"ratings_get", kSignedIn},
      Row{"ratings_set", kSignedIn},
      Row{"read_workspace_image", kSignedIn},
      Row{"refdata_install", kSignedIn},
      Row{"refdata_list", kSignedIn},
      Row{"refdata_remove", kSignedIn},
      Row{"save_beginner_guide", kSignedIn},
      Row{"session_delete", kSignedIn},
      Row{"session_export", kSignedIn},
      Row{"settings_get", kSignedIn},
      Row{"settings_set", kSignedIn},
      Row{"skills_catalog", kSignedIn},
      Row{"skills_install", kSignedIn},
      Row{"skills_readme", kSignedIn},
      Row{"skills_statuses", kSignedIn},
      Row{"skills_uninstall", kSignedIn},
      Row{"ssh_hosts_files", kSignedIn},
      Row{"ssh_hosts_list", kSignedIn},
      Row{"ssh_hosts_metrics", kSignedIn},
      Row{"ssh_hosts_remove", kSignedIn},
      Row{"ssh_hosts_save", kSignedIn},
      Row{"ssh_hosts_select", kSignedIn},
      Row{"ssh_hosts_test", kSignedIn},
      Row{"ssh_hosts_trust", kSignedIn},
      Row{"workspace_files", kSignedIn},
  };
  // The binary search relies on this order, and so does the duplicate check, which compares
  // neighbours only.
  std::ranges::sort(rows, row_before, &Row::name);
  return rows;
}();

// Adding or removing a row means changing this number too, so a row lost or added by accident
// stops the build.
static_assert(kRows.size() == 79);
// In a sorted table each row comes strictly before the next. Two equal names would be neighbours
// with neither before the other, so the search would find them and the build would fail.
static_assert(std::ranges::adjacent_find(kRows, [](const Row& a, const Row& b) {
                return !row_before(a.name, b.name);
              }) == kRows.end(),
              "every name stands once");

}  // namespace

// With 79 rows the search takes at most 7 comparisons, and most of them are settled by length
// alone when the lengths differ.
AccessClass command_access_class(std::string_view name) noexcept {
  const auto* row = std::ranges::lower_bound(
      kRows, name, [](std::string_view a, std::string_view b) { return row_before(a, b); },
      &Row::name);
  // The search gives the first row not before `name`, which need not be a match: "git_push" lands
  // on "proposal", and the comparison turns it down. A name longer than every row gives the end,
  // which must be tested before the row is read.
  if (row != kRows.end() && row->name == name) return row->access;
  return AccessClass{AccessClass::Kind::Refused, {}};
}

}  // namespace zelqa::app
