// The request and install scripts run by this machine's bash and python3 in
// a HOME of the test's own, under host names of the test's choosing: servers
// that share one home keep their runners apart by their server keys, a home
// reached through a link is served while links below it are refused, and
// the install writes only the build's own bytes, and a Python remembered as
// usable that no longer starts is passed over; the runner's compiled code
// kept beside it is used only while it can be trusted, and is written whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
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

// A Python the search remembered as usable that can no longer be started at
// all (here, what it runs is gone; its own file is unchanged) takes the
// missing runner's road: the install checks every Python again and passes
// over it, and the request sent again answers through the next one.
TEST(RunnerScripts, RememberedPythonThatNoLongerStartsIsPassedOverByTheInstall) {
  const auto build = workflow_runner(testing::node_on_path());
  ASSERT_THAT(build, testing::Succeeds());
  testing::TempDir home;
  const fs::path interpreter = home / "interpreter";
  fs::create_symlink("/usr/bin/python3", interpreter);
  const fs::path bin = home / "zelqa" / ".runtime" / "env" / "bin";
  fs::create_directories(bin);
  testing::write_text(bin / "python3", "#!/bin/sh\nexec \"$HOME/interpreter\" \"$@\"\n");
  ::chmod((bin / "python3").c_str(), 0755);
  std::vector<std::string> sent;
  const RunnerLinks links{
      .send = [&](const connection::ServerRequest& one) -> base::Result<json> {
        sent.push_back(one.command);
        const auto run = run_in(home.path(), one.command);
        return json{{"exitCode", run.exit_code}, {"stdout", run.stdout_text}, {"stderr", run.stderr_text}};
      },
      .build = [&] { return base::Result<RunnerBuild>(*build); },
      .runtime_text = user_runtime_text()};
  const RunnerRequest status{.action = "status", .account_ref = std::string(64, 'c')};

  // The first request installs the runner; the private Python is remembered.
  ASSERT_THAT(call_runner(links, "server", status), testing::Succeeds());
  const auto remembered = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(home / "zelqa" / ".runtime"))
      if (entry.path().filename().string().starts_with("python-checked-")) names.push_back(entry.path().filename());
    return names;
  };
  ASSERT_THAT(remembered(), ::testing::SizeIs(1));
  const std::string private_python = remembered().front();

  fs::remove(interpreter);
  sent.clear();
  const auto answered = call_runner(links, "server", status);
  ASSERT_THAT(answered, testing::Succeeds());
  EXPECT_EQ((*answered)["root"], runner_root_in(fs::canonical(home.path())).string());
  ASSERT_EQ(sent.size(), 3u) << "the request, the install and the request again";
  EXPECT_THAT(sent[1], ::testing::HasSubstr("zelqa_prepare_python || exit 1\n"));
  EXPECT_THAT(remembered(), ::testing::Not(::testing::Contains(private_python)));
}

// A runner root with runners of the test's own, and the request script that
// asks them for "status".
class CompiledRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = runner_root_in(fs::canonical(home_.path()));
    fs::create_directories(root_);
    fs::permissions(root_, fs::perms::owner_all);
    // Every request runs this machine's Python, whatever is first on PATH.
    stand_in_python();
  }

  // Places a runner whose `dispatch` answers `answer` (after `prelude`): its digest.
  std::string place_runner(const std::string& answer, const std::string& prelude = "") const {
    const std::string text =
        prelude + "def dispatch(request):\n    return " + json(answer).dump() + "\n";
    const std::string sha = base::sha256_hex(text);
    const fs::path path = root_ / ("runner-" + sha + ".py");
    testing::write_text(path, text);
    ::chmod(path.c_str(), 0600);
    return sha;
  }
  // The request's answer ({"result": …} or {"error": …}); the whole run.
  testing::ProcessRun request(const std::string& sha) const {
    return run_in(home_.path(),
                  runner_request_script(user_runtime_text(), sha,
                                        {.action = "status", .account_ref = std::string(64, 'c')}));
  }
  json answer(const std::string& sha) const {
    const auto run = request(sha);
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    return run.exit_code == 0 ? json::parse(run.stdout_text) : json();
  }
  // The file of compiled code of the runner `sha` (for the one Python the
  // requests use), and the temporary files its writers left.
  fs::path compiled(const std::string& sha) const {
    for (const auto& entry : fs::directory_iterator(root_)) {
      const std::string name = entry.path().filename();
      if (name.starts_with("compiled-" + sha + "-") && name.find(".tmp-") == std::string::npos)
        return entry.path();
    }
    return {};
  }
  std::vector<std::string> temporaries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_))
      if (entry.path().filename().string().find(".tmp-") != std::string::npos)
        names.push_back(entry.path().filename());
    return names;
  }
  // Whether `path` is compiled code written whole for the runner `sha`: a
  // private regular file of this account whose first line names the runner,
  // the size and digest of the table after it, and whose pieces are each
  // where the table puts them, of the size and digest it gives them, ending
  // where the file ends.
  void expect_whole(const fs::path& path, const std::string& sha) const {
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    const auto run = testing::run_process({"/usr/bin/python3", "-I", "-S", "-c", R"(
import hashlib, marshal, sys
data = open(sys.argv[1], "rb").read()
head, rest = data.split(b"\n", 1)
label, digest, magic, identity, size, table_digest = head.decode().split(" ")
table, pieces = rest[:int(size)], rest[int(size):]
assert hashlib.sha256(table).hexdigest() == table_digest, "the table's digest"
index, end = marshal.loads(table), 0
for name, (offset, length, piece_digest) in sorted(index.items(), key=lambda item: item[1][0]):
    assert offset == end and hashlib.sha256(pieces[offset:offset + length]).hexdigest() == piece_digest, name
    end = offset + length
assert end == len(pieces) and "" in index, "the pieces end the file"
print(label, digest)
)", path.string()});
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run.stdout_text, "zelqa-runner-code " + sha + "\n");
  }
  // An executable at the first place the runtime looks for Python, running
  // the request program (standard input) after the shell's `limits` and the
  // Python `prelude`; every other use goes straight to this machine's Python.
  void stand_in_python(const std::string& limits = ":", const std::string& prelude = "") const {
    const fs::path bin = home_ / "zelqa" / ".runtime" / "env" / "bin";
    fs::create_directories(bin);
    testing::write_text(bin / "python3",
                        "#!/bin/sh\n"
                        "if [ \"$*\" = \"-I -S -\" ]; then\n  " +
                            limits +
                            "\n  exec /usr/bin/python3 -I -S -c 'import sys\n"
                            "program = compile(sys.stdin.read(), \"<stdin>\", \"exec\")\n" +
                            prelude +
                            "\nexec(program)'\nfi\n"
                            "exec /usr/bin/python3 \"$@\"\n");
    ::chmod((bin / "python3").c_str(), 0755);
  }
  testing::TempDir home_;
  fs::path root_;
};

// The compiled code kept for a runner is used only when it is a regular file
// of this account that no one else may change, in a runner root closed to
// everyone else, made for this runner and this Python, and whole: code
// compiled from other text, kept in each of the other ways, is never run; the
// runner answers from its own text, and its own code is written over the
// file, except in a root others may reach, where nothing is kept.
TEST_F(CompiledRunner, IsUsedOnlyWhenTrustedAndWhole) {
  const std::string runner = place_runner("answered by the runner");
  const std::string other = place_runner("answered by other code");
  ASSERT_EQ(answer(other)["result"], "answered by other code");
  const fs::path kept_other = compiled(other);
  ASSERT_FALSE(kept_other.empty()) << "the first request keeps its runner's compiled code";
  expect_whole(kept_other, other);
  // The other runner's code kept as if it were this runner's.
  const std::string other_code = testing::read_text(kept_other);
  const std::string forged = "zelqa-runner-code " + runner +
                             other_code.substr(std::string("zelqa-runner-code ").size() + 64);
  const fs::path target = kept_other.parent_path() /
                          ("compiled-" + runner + kept_other.filename().string().substr(9 + 64));
  const auto with_field = [&](std::size_t field, const std::string& value) {
    std::string text = forged;
    std::size_t at = 0;
    for (std::size_t i = 0; i < field; ++i) at = text.find(' ', at) + 1;
    return text.replace(at, text.find_first_of(" \n", at) - at, value);
  };
  const auto damaged = [&] {
    std::string text = forged;
    const auto at = text.find("answered by other code", text.find('\n'));
    text[at + 14] = 'O';
    return text;
  };

  struct Case {
    std::string name;
    std::string bytes;
    int mode = 0600;
    uid_t owner = ::geteuid();
    bool link = false;
    int root_mode = 0700;
    uid_t root_owner = ::geteuid();
    bool used = false;
  };
  const std::vector<Case> cases = {
      {.name = "trusted", .bytes = forged, .used = true},
      {.name = "of another account", .bytes = forged, .owner = 65534},
      {.name = "writable by its group", .bytes = forged, .mode = 0620},
      {.name = "writable by others", .bytes = forged, .mode = 0602},
      {.name = "of another runner", .bytes = other_code},
      {.name = "of another Python", .bytes = with_field(2, "00000000")},
      {.name = "cut short", .bytes = forged.substr(0, forged.size() / 2)},
      {.name = "cut after its first line", .bytes = forged.substr(0, forged.find('\n') + 1)},
      {.name = "damaged", .bytes = damaged()},
      {.name = "a link to trusted code", .bytes = forged, .link = true},
      {.name = "in a root its group may enter", .bytes = forged, .root_mode = 0710},
      {.name = "in a root others may read", .bytes = forged, .root_mode = 0704},
      {.name = "in a root of another account", .bytes = forged, .root_owner = 65534},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    fs::remove(target);
    const fs::path file = one.link ? root_ / "elsewhere" : target;
    testing::write_text(file, one.bytes);
    ASSERT_EQ(::chown(file.c_str(), one.owner, one.owner), 0);
    ASSERT_EQ(::chmod(file.c_str(), one.mode), 0);
    if (one.link) fs::create_symlink(file, target);
    ASSERT_EQ(::chown(root_.c_str(), one.root_owner, one.root_owner), 0);
    ASSERT_EQ(::chmod(root_.c_str(), one.root_mode), 0);
    const json answered = answer(runner);
    ASSERT_EQ(::chown(root_.c_str(), ::geteuid(), ::getegid()), 0);
    ASSERT_EQ(::chmod(root_.c_str(), 0700), 0);
    EXPECT_EQ(answered["result"],
              std::string(one.used ? "answered by other code" : "answered by the runner"));
    if (one.used) continue;
    if (one.root_mode != 0700 || one.root_owner != ::geteuid()) {
      EXPECT_EQ(testing::read_text(target), one.bytes) << "nothing is kept in a root others may reach";
      continue;
    }
    expect_whole(target, runner);
    EXPECT_EQ(answer(runner)["result"], "answered by the runner");
    if (one.link) {
      EXPECT_EQ(testing::read_text(file), one.bytes);
    }
  }
  EXPECT_THAT(temporaries(), ::testing::IsEmpty());
}

// The first request compiles the runner and each of its modules and keeps
// the code; the requests after it compile nothing and answer the same.
TEST_F(CompiledRunner, LaterRequestsCompileNothing) {
  const std::string text = assemble_workflow_runner(embedded_runner_sources());
  const std::string sha = base::sha256_hex(text);
  testing::write_text(root_ / ("runner-" + sha + ".py"), text);
  ::chmod((root_ / ("runner-" + sha + ".py")).c_str(), 0600);
  // The file names of what the request compiles, one line each; the
  // methods the standard library makes from text ("<string>") are not the
  // runner's.
  stand_in_python(":", "sys.addaudithook(lambda event, args: event == \"compile\" and "
                       "sys.stderr.write(\"compiled %s\\n\" % (args[1],)))");
  const auto compiled_names = [](const std::string& err) {
    std::vector<std::string> names;
    std::size_t at = 0;
    while ((at = err.find("compiled ", at)) != std::string::npos) {
      const auto end = err.find('\n', at);
      const std::string name = err.substr(at + 9, end - at - 9);
      if (name != "<string>") names.push_back(name);
      at = end;
    }
    return names;
  };
  const auto first = request(sha);
  ASSERT_EQ(first.exit_code, 0) << first.stderr_text;
  const auto names = compiled_names(first.stderr_text);
  EXPECT_THAT(names, ::testing::Contains((root_ / ("runner-" + sha + ".py")).string()));
  EXPECT_THAT(names, ::testing::IsSupersetOf({"<runner_base>", "<task_controller>", "<dispatch_table>"}));
  expect_whole(compiled(sha), sha);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto again = request(sha);
    ASSERT_EQ(again.exit_code, 0) << again.stderr_text;
    EXPECT_THAT(compiled_names(again.stderr_text), ::testing::IsEmpty());
    EXPECT_EQ(again.stdout_text, first.stdout_text);
  }
}

// The texts the builder attaches to a module (the workflow catalogue, the
// adapter, the dependencies) reach every request, the later ones run from
// the kept code included: a workflow check that reads the catalogue answers
// the same each time, past the catalogue.
TEST_F(CompiledRunner, AttachedTextsReachRequestsFromKeptCode) {
  const std::string text = assemble_workflow_runner(embedded_runner_sources());
  const std::string sha = base::sha256_hex(text);
  testing::write_text(root_ / ("runner-" + sha + ".py"), text);
  ::chmod((root_ / ("runner-" + sha + ".py")).c_str(), 0600);
  const RunnerRequest validate{.action = "workflow_validate",
                               .body = {{"workflow", "rnaseq"}, {"steps", {"rnaseq_qc"}}},
                               .account_ref = std::string(64, 'c')};
  std::vector<json> answers;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const auto run = run_in(home_.path(), runner_request_script(user_runtime_text(), sha, validate));
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    answers.push_back(json::parse(run.stdout_text));
    if (round == 0) expect_whole(compiled(sha), sha);
  }
  // The workflow and its step were found in the catalogue: the check goes
  // on to the input source, which this account has not registered.
  EXPECT_EQ(answers[0], json({{"error", "输入来源尚未登记：None"}}));
  EXPECT_EQ(answers[1], answers[0]);
  EXPECT_EQ(answers[2], answers[0]);
}

// Once its file is vouched for by its identity, the runner runs from its
// kept code without being read. Its bytes rewritten in place, with its size
// and times set back, move only its change time: the next request reads it
// again, finds it changed, and runs nothing of the kept code.
TEST_F(CompiledRunner, RunnerRewrittenInPlaceIsReadAgain) {
  const std::string sha = place_runner("answered by the runner");
  const fs::path runner = root_ / ("runner-" + sha + ".py");
  // Each opening of the runner's file, one line on standard error.
  stand_in_python(":", "sys.addaudithook(lambda event, args: event == \"open\" and str(args[0]).endswith(\"/" +
                           runner.filename().string() + "\") and sys.stderr.write(\"opened the runner\\n\"))");
  const auto opened = [](const testing::ProcessRun& run) {
    return run.stderr_text.find("opened the runner") != std::string::npos;
  };
  // The first request compiles and keeps the code; the file's identity is
  // recorded by a request that began after the file's last change, at the
  // latest the second.
  bool read_each_time = true;
  for (int i = 0; i < 3 && read_each_time; ++i) {
    const auto run = request(sha);
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_EQ(json::parse(run.stdout_text)["result"], "answered by the runner");
    read_each_time = opened(run);
  }
  ASSERT_FALSE(read_each_time) << "a request runs the kept code without reading the runner";

  struct stat before {};
  ASSERT_EQ(::stat(runner.c_str(), &before), 0);
  std::string text = testing::read_text(runner);
  text[text.find("the runner") + 4] = 'R';
  {
    const int fd = ::open(runner.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
  }
  struct stat after {};
  ASSERT_EQ(::stat(runner.c_str(), &after), 0);
  ASSERT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);

  const auto changed = request(sha);
  EXPECT_EQ(changed.exit_code, 78) << changed.stderr_text;
  EXPECT_TRUE(opened(changed));
  EXPECT_THAT(changed.stderr_text, ::testing::HasSubstr("ZELQA_RUNNER_MISSING"));
  EXPECT_THAT(changed.stdout_text, ::testing::Not(::testing::HasSubstr("answered")));
}

// A request reads only the pieces of kept code it runs, each checked when it
// is read: a module's piece found damaged once the runner has started is
// never run; that request fails and removes the file, and the next one
// compiles afresh, answers and keeps whole code again.
TEST_F(CompiledRunner, DamagedModulePieceIsNeverRun) {
  // A runner that carries one module's text and runs it, as the runner's
  // loader does, through the code the request program gives.
  const std::string text = "_zelqa_texts = {\"helper\": \"" +
                           base::base64_encode("ANSWER = 'answered by the helper'\n") +
                           "\"}\n"
                           "def dispatch(request):\n"
                           "    found = {}\n"
                           "    exec(_zelqa_code(\"helper\", _zelqa_texts[\"helper\"]), found)\n"
                           "    return found[\"ANSWER\"]\n";
  const std::string sha = base::sha256_hex(text);
  testing::write_text(root_ / ("runner-" + sha + ".py"), text);
  ::chmod((root_ / ("runner-" + sha + ".py")).c_str(), 0600);
  const fs::path runner = root_ / ("runner-" + sha + ".py");
  stand_in_python(":", "sys.addaudithook(lambda event, args: event == \"open\" and str(args[0]).endswith(\"/" +
                           runner.filename().string() + "\") and sys.stderr.write(\"opened the runner\\n\"))");
  bool read_each_time = true;
  for (int i = 0; i < 3 && read_each_time; ++i) {
    const auto run = request(sha);
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_EQ(json::parse(run.stdout_text)["result"], "answered by the helper");
    read_each_time = run.stderr_text.find("opened the runner") != std::string::npos;
  }
  ASSERT_FALSE(read_each_time) << "a request runs the kept code without reading the runner";
  expect_whole(compiled(sha), sha);

  // One letter of the helper's answer changed in its piece, where the table
  // puts it: code that still loads, but not the code that was kept.
  const auto damaged = testing::run_process({"/usr/bin/python3", "-I", "-S", "-c", R"(
import marshal, sys
path = sys.argv[1]
data = bytearray(open(path, "rb").read())
head = data.index(b"\n") + 1
size = int(bytes(data[:head - 1]).split(b" ")[4])
offset, length, _ = marshal.loads(bytes(data[head:head + size]))["helper"]
start = head + size + offset
at = bytes(data[start:start + length]).index(b"answered by the helper")
data[start + at + 9] = ord("B")
open(path, "wb").write(data)
)", compiled(sha).string()});
  ASSERT_EQ(damaged.exit_code, 0) << damaged.stderr_text;

  const json failed = answer(sha);
  EXPECT_EQ(failed["error"], "执行组件的编译缓存已损坏并已清除，请重试");
  EXPECT_FALSE(failed.contains("result"));
  EXPECT_TRUE(compiled(sha).empty());
  EXPECT_EQ(answer(sha)["result"], "answered by the helper");
  expect_whole(compiled(sha), sha);
  EXPECT_EQ(answer(sha)["result"], "answered by the helper");
}

// A request killed while it writes the compiled code leaves only its
// temporary file, never a part under the name that is read: the next request
// answers, keeps whole code and removes what the killed one left.
TEST_F(CompiledRunner, KillWhileWritingLeavesNothingThatIsUsed) {
  // Far more code than the file size limit lets one write.
  const std::string sha =
      place_runner("answered by the runner", "BLOCK = " + json(std::string(256 * 1024, 'x')).dump() + "\n");
  // A file grown past the limit ends the process, as the kernel's default for
  // SIGXFSZ does, which Python sets aside; no core is written.
  stand_in_python("ulimit -c 0; ulimit -f 64", "import signal\nsignal.signal(signal.SIGXFSZ, signal.SIG_DFL)");
  const auto killed = request(sha);
  EXPECT_EQ(killed.exit_code, 128 + SIGXFSZ) << killed.stderr_text;
  EXPECT_TRUE(compiled(sha).empty());
  const auto left = temporaries();
  ASSERT_EQ(left.size(), 1u) << "the kill came while the code was written";
  EXPECT_GT(fs::file_size(root_ / left.front()), 0u);

  stand_in_python();
  EXPECT_EQ(answer(sha)["result"], "answered by the runner");
  expect_whole(compiled(sha), sha);
  EXPECT_THAT(temporaries(), ::testing::IsEmpty());
  EXPECT_EQ(answer(sha)["result"], "answered by the runner");
}

}  // namespace
}  // namespace zelqa::remote::compute
