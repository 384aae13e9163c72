#include "records/page_types.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "records/dsh_status.h"
#include "records/hub_account.h"
#include "records/settings.h"
#include "records/ssh_host.h"
#include "testing/page_type_match.h"

namespace zelqa::records {
namespace {

using nlohmann::ordered_json;
using testing::page_type_mismatch;

struct Written {
  std::string what;
  std::string_view type;
  ordered_json value;
};

// What the record writers put out, with optional members set and not set.
std::vector<Written> written_records() {
  const auto now = std::chrono::steady_clock::now();
  const McpServer plain{
      .name = "files", .command = "npx", .args = {"-y", "server"}, .env = {{"A", "1"}}};
  McpServer enabled = plain;
  enabled.transport = "streamable-http";
  enabled.enabled = true;
  Settings settings;
  settings.theme = "dark";
  settings.mcp_servers = {plain, enabled};
  const DshProgress bare{.phase = "preparing", .started = now};
  const DshProgress full{.phase = "verifying",
                         .started = now - std::chrono::seconds(2),
                         .completed = 3,
                         .total = 9,
                         .remaining_ms = 400};
  const DshStatus running{.state = "running",
                          .url = "http://127.0.0.1:4321/",
                          .error = "late",
                          .log = {"one", "two"},
                          .progress = full};
  const Host unbound{
      .id = "h1", .name = "lab", .host = "10.0.0.2", .port = 22, .username = "ana", .auth = "key"};
  Host bound = unbound;
  bound.worker_node_id = "node-1";
  bound.selected = true;
  bound.fingerprint = "SHA256:abc";
  bound.host_key = "ssh-ed25519 AAAA";
  const std::vector<Host> hosts = {unbound, bound};
  return {
      {"mcp server, never enabled", "McpServer", mcp_server_to_json(plain)},
      {"mcp server, enabled", "McpServer", mcp_server_to_json(enabled)},
      {"settings", "Settings", settings_to_json(settings)},
      {"settings, defaults", "Settings", settings_to_json(Settings{})},
      {"credential state, no key", "CredentialState", credential_state_to_json({})},
      {"credential state, a key", "CredentialState", credential_state_to_json({true, "sk-…abcd"})},
      {"user", "HubUser", user_to_json({"u1", "ana", "admin", {"qa"}})},
      {"remembered login", "RememberedLogin", remembered_login_to_json({"ana", "secret"})},
      {"progress, phase only", "DshProgress", dsh_progress_json(bare, now)},
      {"progress, counted", "DshProgress", dsh_progress_json(full, now)},
      {"status, stopped", "DshStatus", dsh_status_json(DshStatus{}, now)},
      {"status, running with progress", "DshStatus", dsh_status_json(running, now)},
      {"hosts", "Host[]", hosts_to_json(hosts)},
  };
}

// Every record writer puts out exactly what its page type declares: the same
// members, in the declared order, each of its declared type. The front end's
// typed bridge is generated from these declarations.
TEST(PageTypes, RecordWritersMatchTheirDeclaredTypes) {
  for (const Written& w : written_records()) {
    SCOPED_TRACE(w.what);
    EXPECT_EQ(page_type_mismatch(w.value, w.type, record_page_types()), "");
  }
}

// The check itself sees a member out of order, a missing or unknown member,
// a wrong type and a value outside a literal union.
TEST(PageTypes, MismatchesAreFound) {
  const ordered_json user = user_to_json({"u1", "ana", "admin", {}});
  ordered_json swapped;
  swapped["username"] = "ana";
  swapped["id"] = "u1";
  swapped["role"] = "admin";
  swapped["authorizations"] = ordered_json::array();
  ordered_json missing = user;
  missing.erase("role");
  ordered_json extra = user;
  extra["email"] = "a@b";
  ordered_json wrong = user;
  wrong["authorizations"] = {1};
  const struct {
    std::string what;
    std::string_view type;
    ordered_json value;
  } cases[] = {
      {"swapped", "HubUser", swapped},
      {"missing", "HubUser", missing},
      {"extra", "HubUser", extra},
      {"wrong type", "HubUser", wrong},
      {"literal", "DshState", "paused"},
      {"array of records", "Host[]", ordered_json::array({user})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(page_type_mismatch(c.value, c.type, record_page_types()), "");
  }
}

// Draft has no writer: the page writes it. Every member its type declares is
// one that the reader takes, so a draft the page builds loses nothing.
TEST(PageTypes, DraftTypeIsWhatTheReaderTakes) {
  const ordered_json draft = {{"id", "h1"},       {"name", "lab"},       {"host", "10.0.0.2"},
                              {"port", 2222},     {"username", "ana"},   {"auth", "key"},
                              {"password", "pw"}, {"privateKey", "KEY"}, {"passphrase", "pp"}};
  ASSERT_EQ(page_type_mismatch(draft, "Draft", record_page_types()), "");
  const auto read = read_draft(nlohmann::json(draft));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, (Draft{"h1", "lab", "10.0.0.2", 2222, "ana", "key", "pw", "KEY", "pp"}));
}

}  // namespace
}  // namespace zelqa::records
