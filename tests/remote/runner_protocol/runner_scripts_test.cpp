// The request and install scripts run by this machine's bash and python3 in
// a HOME of the test's own, under host names of the test's choosing: servers
// that share one home keep their runners apart by their server keys.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "base/sha256.h"
#include "remote/runner_request.h"
#include "remote/user_runtime.h"
#include "remote/workflow_runner_builder.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/run_process.h"
#include "testing/temp_dir.h"

namespace zelqa::remote {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string machine_id() {
  std::string text = testing::read_text("/etc/machine-id");
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Runs `script` with bash on its standard input, as a machine named `host`.
testing::ProcessRun run_as_host(const std::string& host, const fs::path& home,
                                const std::string& script) {
  return testing::run_process(
      {"unshare", "--uts", "--", "/bin/sh", "-c", "hostname \"$1\" && exec bash", "sh", host},
      {.stdin_text = script, .env = {{"HOME", home.string()}}});
}

// Two machines with one home: each installs its runner beneath its own key
// and its requests use that root.
TEST(RunnerScripts, ServersSharingAHomeUseTheirOwnRunnerRoots) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a host name of the test's own";
  const auto build = build_workflow_runner(testing::node_on_path());
  ASSERT_THAT(build, testing::Succeeds());
  testing::TempDir home;
  const std::string runtime = user_runtime_text();
  const std::string status = runner_request_script(
      runtime, build->sha256, {.action = "status", .account_ref = std::string(64, 'c')});
  for (const std::string host : {"zelqa-node-a", "zelqa-node-b"}) {
    SCOPED_TRACE(host);
    const fs::path root =
        home / "zelqa" / ".servers" / base::sha256_hex(machine_id() + ":" + host).substr(0, 16);
    const auto missing = run_as_host(host, home.path(), status);
    EXPECT_EQ(missing.exit_code, kRunnerMissingExitCode);
    EXPECT_THAT(missing.stderr_text, ::testing::HasSubstr(kRunnerMissingMarker));
    const auto installed = run_as_host(host, home.path(), runner_install_script(runtime, *build));
    ASSERT_EQ(installed.exit_code, 0) << installed.stderr_text;
    EXPECT_EQ(base::sha256_hex(testing::read_text(root / ("runner-" + build->sha256 + ".py"))),
              build->sha256);
    const auto answered = run_as_host(host, home.path(), status);
    ASSERT_EQ(answered.exit_code, 0) << answered.stderr_text;
    EXPECT_EQ(json::parse(answered.stdout_text)["result"]["root"], root.string());
  }
}

}  // namespace
}  // namespace zelqa::remote
