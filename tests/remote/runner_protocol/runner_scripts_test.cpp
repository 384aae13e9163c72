// The request and install scripts run by this machine's bash and python3 in
// a HOME of the test's own, under host names of the test's choosing: servers
// that share one home keep their runners apart by their server keys, a home
// reached through a link is served while links below it are refused, and
// the install writes only the build's own bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/sha256.h"
#include "remote/compute/runner_request.h"
#include "remote/compute/user_runtime.h"
#include "remote/compute/workflow_runner_builder.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/run_process.h"
#include "testing/temp_dir.h"

namespace zelqa::remote::compute {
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

// Runs `script` with bash on its standard input, in the home `home`.
testing::ProcessRun run_in(const fs::path& home, const std::string& script) {
  return testing::run_process({"bash"}, {.stdin_text = script, .env = {{"HOME", home.string()}}});
}

// The runner root of this machine in the home `home`.
fs::path runner_root_in(const fs::path& home) {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return home / "zelqa" / ".servers" / base::sha256_hex(machine_id() + ":" + host).substr(0, 16);
}

// The names in `folder` that begin with "runner-"; none when it is missing.
std::vector<std::string> runner_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error))
    if (entry.path().filename().string().starts_with("runner-"))
      names.push_back(entry.path().filename());
  return names;
}

// A home reached through a link (a /home that is a link, as on many clusters)
// is used at its real path: the request finds no runner, the install writes
// it, and the next request answers. A link below the home still stops both
// scripts, and nothing is written through it.
TEST(RunnerScripts, HomeBehindALinkIsServedAndLinksBelowItAreRefused) {
  const auto build = workflow_runner(testing::node_on_path());
  ASSERT_THAT(build, testing::Succeeds());
  testing::TempDir folder;
  const fs::path real = fs::canonical(folder.path()) / "real-home";
  fs::create_directory(real);
  const fs::path home = folder / "home";
  fs::create_directory_symlink(real, home);
  const std::string runtime = user_runtime_text();
  const std::string status = runner_request_script(
      runtime, build->sha256, {.action = "status", .account_ref = std::string(64, 'c')});
  const fs::path root = runner_root_in(real);

  const auto missing = run_in(home, status);
  EXPECT_EQ(missing.exit_code, kRunnerMissingExitCode) << missing.stderr_text;
  EXPECT_THAT(missing.stderr_text, ::testing::HasSubstr(kRunnerMissingMarker));
  const auto installed = run_in(home, runner_install_script(runtime, *build));
  ASSERT_EQ(installed.exit_code, 0) << installed.stderr_text;
  EXPECT_EQ(base::sha256_hex(testing::read_text(root / ("runner-" + build->sha256 + ".py"))),
            build->sha256);
  const auto answered = run_in(home, status);
  ASSERT_EQ(answered.exit_code, 0) << answered.stderr_text;
  EXPECT_EQ(json::parse(answered.stdout_text)["result"]["root"], root.string());

  // The application folder moved elsewhere and linked back in its place.
  const fs::path elsewhere = folder / "elsewhere";
  fs::rename(real / "zelqa", elsewhere);
  fs::create_directory_symlink(elsewhere, real / "zelqa");
  fs::remove(elsewhere / ".servers" / root.filename() / ("runner-" + build->sha256 + ".py"));
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {status, kRunnerPathInvalidText},
      {runner_install_script(runtime, *build), "Control directory must not contain symlinks"}};
  for (const auto& [script, text] : refusals) {
    SCOPED_TRACE(text);
    const auto refused = run_in(home, script);
    EXPECT_EQ(refused.exit_code, 1) << refused.stderr_text;
    EXPECT_THAT(refused.stderr_text, ::testing::HasSubstr(text));
  }
  EXPECT_THAT(runner_names(elsewhere / ".servers" / root.filename()), ::testing::IsEmpty());
}

// Text whose bytes are not the build's (a character damaged on the way, as
// a split character once did) is refused by the install with the checksum
// text: nothing is written under the build's name, and a good runner already
// there stays.
TEST(RunnerScripts, InstallRefusesTextThatIsNotTheBuilds) {
  const auto build = workflow_runner(testing::node_on_path());
  ASSERT_THAT(build, testing::Succeeds());
  std::string damaged = assemble_workflow_runner(embedded_runner_sources());
  const auto lead = std::ranges::find_if(damaged, [](char c) { return (c & 0xC0) == 0xC0; });
  ASSERT_NE(lead, damaged.end()) << "the runner has a character of more than one byte";
  const auto end = std::find_if(lead + 1, damaged.end(), [](char c) { return (c & 0xC0) != 0x80; });
  damaged.replace(lead, end, "\xEF\xBF\xBD\xEF\xBF\xBD");
  const auto packed = testing::run_process(
      {"/usr/bin/python3", "-c",
       "import base64, gzip, sys; "
       "sys.stdout.write(base64.b64encode(gzip.compress(sys.stdin.buffer.read())).decode())"},
      {.stdin_text = damaged});
  ASSERT_EQ(packed.exit_code, 0) << packed.stderr_text;
  const RunnerBuild bad{.sha256 = build->sha256, .compressed = packed.stdout_text};
  testing::TempDir home;
  const std::string runtime = user_runtime_text();
  const fs::path root = runner_root_in(fs::canonical(home.path()));
  const fs::path runner = root / ("runner-" + build->sha256 + ".py");

  const auto refused = run_in(home.path(), runner_install_script(runtime, bad));
  EXPECT_EQ(refused.exit_code, 1) << refused.stderr_text;
  EXPECT_THAT(refused.stderr_text, ::testing::HasSubstr(kRunnerChangedText));
  EXPECT_THAT(runner_names(root), ::testing::IsEmpty());

  const auto installed = run_in(home.path(), runner_install_script(runtime, *build));
  ASSERT_EQ(installed.exit_code, 0) << installed.stderr_text;
  const auto again = run_in(home.path(), runner_install_script(runtime, bad));
  EXPECT_EQ(again.exit_code, 1) << again.stderr_text;
  EXPECT_EQ(base::sha256_hex(testing::read_text(runner)), build->sha256);
  EXPECT_THAT(runner_names(root), ::testing::ElementsAre(runner.filename()));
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
}  // namespace zelqa::remote::compute
