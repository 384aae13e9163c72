// The interaction analysis on a server end to end: the audited server
// request, the installed SSH client script and a real sshd on the loopback,
// whose session runs the analysis program with the system's Python over the
// stand-in ProLIF and RDKit modules (tests/figures/interaction_standins), or
// with interpreters that answer wrongly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "figures/molecular_interactions.h"
#include "os/memory_credential_store.h"
#include "peers/sshd_peer.h"
#include "remote/connection/server_registry.h"
#include "remote/connection/server_secrets.h"
#include "remote/connection/servers.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/no_child_left.h"
#include "testing/processes.h"
#include "testing/run_process.h"
#include "testing/temp_dir.h"

namespace zelqa::figures {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FailsWith;

// Registered while globals are initialised, before the tests run. GoogleTest takes ownership of
// the environment, so nothing here deletes it.
const auto* const kNoChildLeft = ::testing::AddGlobalTestEnvironment(new testing::NoChildLeft);

// The carbon at the origin is atom 0. The ligand's carbon lies at z = 3, which gives the distance
// of 3.0 and the atom indices 0 and 0 expected in the result.
constexpr char kProtein[] =
    "ATOM      1  CA  ALA A   1       0.000   0.000   0.000  1.00  0.00           C\n"
    "ATOM      2  HA  ALA A   1       1.000   0.000   0.000  1.00  0.00           H\n"
    "END\n";
// The first line is the title that comes back as the pose's name, and $$$$ ends the single record.
constexpr char kLigand[] =
    "pose-1\n     RDKit          3D\n\n"
    "  2  0  0  0  0  0  0  0  0  0999 V2000\n"
    "    0.0000    0.0000    3.0000 C   0  0  0  0  0  0  0  0  0  0  0  0\n"
    "    0.0000    0.0000    4.0000 H   0  0  0  0  0  0  0  0  0  0  0  0\n"
    "M  END\n$$$$\n";

// Gives each test its own sshd, account folder and credential store, so log and audit lines can be
// counted from zero.
class InteractionsOnServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // If the facts are missing, the fatal assertion ends SetUp and GoogleTest skips the test body.
    const json facts = testing::ssh_test_facts();
    ASSERT_TRUE(facts.is_object()) << "the ssh_accounts fixture has not run";
    const json account = facts["accounts"][0];
    auto peer = testing::SshdPeer::start({.users = {account["user"].get<std::string>()}});
    ASSERT_TRUE(peer) << peer.error().message;
    peer_ = std::move(*peer);
    // The id "peer" links three things: this saved host, the secret stored under the same id and
    // the server name that the tests pass to run.
    const std::vector hosts{peer_->registered_host("peer", "测试服务器", account["user"])};
    ASSERT_THAT(remote::connection::save_ssh_hosts(temp_ / "account", hosts), testing::Succeeds());
    ASSERT_THAT(
        remote::connection::store_ssh_secret(
            store_, "peer", {.password = account["password"], .private_key = "", .passphrase = ""}),
        testing::Succeeds());
    // The tests read the server command log and the drawing audit from this one folder.
    services_.logs = temp_ / "account" / "logs";
    services_.servers = std::make_shared<remote::connection::Servers>(
        remote::connection::ServersSetup{.home = temp_ / "account",
                                         .node = ZELQA_SSH_NODE,
                                         .script = ZELQA_SSH_CLIENT,
                                         .store = &store_});
    // The server's account runs the interpreters from here.
    fs::permissions(temp_.path(), fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
    fs::create_directories(interpreters());
    // Set explicitly because the umask may have removed rights at creation; the server's account
    // must be able to enter the folder and read the scripts.
    fs::permissions(interpreters(), fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
  }

  // A folder whose name the server's shell would split and expand, were it
  // not quoted.
  fs::path interpreters() const { return temp_ / "env's $(touch x) bin"; }

  // Writes the script and makes it executable for other accounts too. The returned path is
  // unquoted and still holds the space, apostrophe and $( ) of its folder, so quoting is left to
  // the code under test.
  fs::path interpreter(const std::string& name, const std::string& text) const {
    const fs::path path = interpreters() / name;
    testing::write_text(path, text);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    return path;
  }

  // An empty python selects the server's own python3, as the first failure row relies on.
  base::Result<json> run(const std::string& server, const std::string& python) {
    return molecular_interactions(
        services_,
        {{"protein", kProtein}, {"ligand", kLigand}, {"server", server}, {"python", python}});
  }

  // Reads one JSON value per line. The parser throws on a broken or blank line, so a half-written
  // record fails the test instead of being skipped.
  std::vector<json> lines(const fs::path& path) const {
    std::vector<json> list;
    std::istringstream text(testing::read_text(path));
    for (std::string line; std::getline(text, line);) list.push_back(json::parse(line));
    return list;
  }

  testing::TempDir temp_;
  os::MemoryCredentialStore store_;
  std::unique_ptr<testing::SshdPeer> peer_;
  // Declared last and so destroyed first: its Servers object holds a pointer to store_, which must
  // outlive it.
  InteractionServices services_;
};

TEST_F(InteractionsOnServer, RunsTheProgramAndReadsItsCompressedRecord) {
  const fs::path python =
      interpreter("python", "#!/bin/sh\nPYTHONDONTWRITEBYTECODE=1 PYTHONPATH='" +
                                testing::source_path("tests/figures/interaction_standins") +
                                "' exec /usr/bin/python3 \"$@\"\n");
  const auto result = run("peer", python.string());
  ASSERT_THAT(result, testing::Succeeds());
  EXPECT_EQ((*result)["format"], "zelqa-interactions");
  EXPECT_EQ((*result)["engineVersion"], "2.1.0+standin");
  // The hashes cover the input texts exactly, final line break included.
  EXPECT_EQ((*result)["proteinSha256"], base::sha256_hex(kProtein));
  EXPECT_EQ((*result)["ligandSha256"], base::sha256_hex(kLigand));
  ASSERT_EQ((*result)["poses"].size(), 1u);
  EXPECT_EQ((*result)["poses"][0]["name"], "pose-1");
  EXPECT_EQ((*result)["poses"][0]["rows"],
            json::parse(R"([{"atoms":{"ligand":[0],"protein":[0]},"distance":3.0,"ligand":"UNL1",
                "residue":"ALA1.A","type":"VdWContact"}])"));
  EXPECT_FALSE(fs::exists(interpreters() / "x"));

  // The record came compressed: the server's own output was the packed form.
  const auto log = lines(temp_ / "account" / "logs" / "server-commands.jsonl");
  // One run leaves three entries, of which the first describes the request and the last its end.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["actor"], "application");
  EXPECT_EQ(log[0]["operation"], "execute");
  // This test leaves server_time_limit alone, so 900 seconds is the default budget.
  EXPECT_EQ(log[0]["timeoutSeconds"], 900);
  EXPECT_EQ(log[2]["event"], "finished");
  // Compares the beginning only. The poses above were readable because run had already unpacked
  // this output.
  EXPECT_THAT(log[2]["stdout"].get<std::string>(),
              ::testing::StartsWith("{\"compressed\": \"H4sI"));

  const auto audit = lines(services_.logs / "drawing-audit.jsonl");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["server"], "peer");
  EXPECT_EQ(audit[0]["success"], true);
}

// Every way a server run fails, each with one audit line.
TEST_F(InteractionsOnServer, FailuresOfServerRuns) {
  // The stubs drain their input before answering, so the sender does not meet a closed pipe.
  // Silence, white space and a missing interpreter share one message, because none of them yields
  // a result. The first row needs a system python3 without prolif.
  struct Case {
    const char* name;
    std::string server;
    std::string python;  // an interpreter's text, or the path itself when it begins without "#!"
    std::string error;
  } cases[] = {
      {"the server's python3 lacks ProLIF", "peer", "",
       "相互作用分析未完成：ModuleNotFoundError: No module named 'prolif'"},
      {"nothing printed", "peer", "#!/bin/sh\ncat >/dev/null\n",
       "服务器未返回结果。请检查所选 Python 环境已安装 prolif==2.1.0。"},
      {"only white space", "peer", "#!/bin/sh\ncat >/dev/null\necho '   '\n",
       "服务器未返回结果。请检查所选 Python 环境已安装 prolif==2.1.0。"},
      {"not Base64", "peer", "#!/bin/sh\ncat >/dev/null\necho '{\"compressed\":\"@@@\"}'\n",
       "结果传输不完整"},
      {"interpreter missing", "peer", "/nonexistent/python",
       "服务器未返回结果。请检查所选 Python 环境已安装 prolif==2.1.0。"},
      {"unknown server", "elsewhere", "", "服务器不存在"},
  };
  for (const auto& c : cases) {
    std::string python = c.python;
    // Script texts are written over the same stub file row by row; a plain path such as
    // /nonexistent/python is passed on as it is.
    if (python.starts_with("#!")) python = interpreter("stub", python).string();
    EXPECT_THAT(run(c.server, python), FailsWith(c.error)) << c.name;
  }
  const auto audit = lines(services_.logs / "drawing-audit.jsonl");
  // The unknown server counts as well: a run that fails for want of a server is still audited.
  ASSERT_EQ(audit.size(), std::size(cases));
  EXPECT_EQ(audit.back()["server"], "elsewhere");
  for (const json& line : audit) EXPECT_EQ(line["success"], false);
}

// A run that outlives its budget fails, and the server ends the interpreter
// with everything it started in its process group.
TEST_F(InteractionsOnServer, BudgetEndsTheRunOnTheServer) {
  // Two seconds instead of the default, far below the 600 seconds that the child sleeps.
  services_.server_time_limit = std::chrono::seconds(2);
  const fs::path pids = temp_ / "pids";
  fs::create_directories(pids);
  // The server's account creates the pid file in here, hence write access for everyone.
  fs::permissions(pids, fs::perms::all);
  // Records the shell's own pid from $$ and that of its background child from $!. The wait keeps
  // the shell alive, so two processes are there to be ended.
  const fs::path python = interpreter(
      "hang", "#!/bin/sh\necho $$ > '" + (pids / "pids").string() +
                  "'\n/usr/bin/python3 -c 'import time; time.sleep(600)' &\necho $! >> '" +
                  (pids / "pids").string() + "'\nwait\n");
  EXPECT_THAT(run("peer", python.string()), FailsWith(::testing::HasSubstr("超时")));
  std::istringstream text(testing::read_text(pids / "pids"));
  int count = 0;
  // The pids can be checked from here because sshd runs on the same machine. Ending may take a
  // moment, so the helper waits for it.
  for (pid_t pid; text >> pid; ++count) EXPECT_TRUE(testing::process_ends_within(pid)) << pid;
  // Without this count an empty pid file would pass, since the loop would have checked nothing.
  EXPECT_EQ(count, 2);
  const auto audit = lines(services_.logs / "drawing-audit.jsonl");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["success"], false);
}

}  // namespace
}  // namespace zelqa::figures
