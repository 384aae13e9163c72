// The metrics command (runtime text, interpreter search, probe) run by this
// machine's bash as a test account of the SSH fixture, over this machine's
// /proc and over fixture /proc texts, with fake `uname` and `nvidia-smi`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "remote/compute/server_metrics.h"
#include "server_account.h"
#include "testing/files.h"

namespace zelqa::remote::compute {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using testing::ServerAccount;

// The probe line that ReadsProcTexts finds and replaces to read a fixture folder instead. It is
// matched character by character, so new spacing or quoting in the probe has to be copied here;
// until then that test stops at its ASSERT_NE.
constexpr char kProcLine[] = "PROC = \"/proc\"";

// GoogleTest builds a new object for each test, so a program that one test puts on the PATH is not
// there for the next.
class MetricsProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto account = testing::fixture_account(0);
    // A fatal failure in SetUp keeps the test body from running, so no test uses a null `server_`.
    ASSERT_TRUE(account) << "the ssh_accounts fixture has not run";
    server_ = std::make_unique<ServerAccount>(*account);
    // `server_tools()` does not list python3, so the link is made here.
    fs::create_symlink("/usr/bin/python3", server_->bin() / "python3");
  }

  // The snapshot the command prints, or null when it printed no JSON.
  json snapshot(const std::string& command) const {
    const auto run = server_->run(command, {});
    // ASSERT_ needs a function that returns void, so a bad exit code is recorded here and the
    // output is still parsed.
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    // With exceptions off, text that is not JSON gives a discarded value. `is_object()` is false
    // for it, so `expect_members` reports it.
    return json::parse(run.stdout_text, nullptr, false);
  }

  std::unique_ptr<ServerAccount> server_;
};

// Every member is there with its type.
void expect_members(const json& snapshot) {
  // ASSERT_ leaves only this function; the calling test goes on to its own checks.
  ASSERT_TRUE(snapshot.is_object()) << snapshot.dump();
  const auto number_or_null = [](const json& v) { return v.is_number() || v.is_null(); };
  // `is_number_integer()` holds for signed and unsigned values alike, but not for 4.0.
  const auto integer_or_null = [](const json& v) { return v.is_number_integer() || v.is_null(); };
  const auto three_numbers = [](const json& v) {
    return v.is_array() && v.size() == 3 && std::all_of(v.begin(), v.end(), [](const json& n) { return n.is_number(); });
  };
  // Builds a check for a list of objects with exactly these keys: a disk entry needs 1 + 3 = 4,
  // and a fifth fails. An empty list passes. The key lists are captured by copy because the
  // returned check outlives this call.
  const auto entries = [](std::vector<std::string> texts, std::vector<std::string> integers) {
    return [=](const json& list) {
      if (!list.is_array()) return false;
      for (const auto& entry : list) {
        if (!entry.is_object() || entry.size() != texts.size() + integers.size()) return false;
        for (const auto& key : texts)
          if (!entry.contains(key) || !entry[key].is_string()) return false;
        for (const auto& key : integers)
          if (!entry.contains(key) || !entry[key].is_number_integer()) return false;
      }
      return true;
    };
  };
  // `std::function` calls the `json::is_...` member pointers on the value it is given. `sampledAt`
  // must be written with a fraction or exponent: 5.0 passes and 5 does not.
  const std::vector<std::pair<std::string, std::function<bool(const json&)>>> members = {
      {"sampledAt", &json::is_number_float},
      {"hostname", &json::is_string},
      {"system", &json::is_string},
      {"architecture", &json::is_string},
      {"cpuModel", &json::is_string},
      {"logicalCores", integer_or_null},
      {"physicalCores", integer_or_null},
      {"cpuPercent", number_or_null},
      {"load", three_numbers},
      {"uptimeSeconds", &json::is_number},
      {"memoryTotal", &json::is_number_integer},
      {"memoryUsed", &json::is_number_integer},
      {"swapTotal", &json::is_number_integer},
      {"swapUsed", &json::is_number_integer},
      {"disks", entries({"mount"}, {"total", "used", "free"})},
      {"network", entries({"name"}, {"received", "sent"})},
      {"gpu", [](const json& v) { return v.is_string() || v.is_null(); }},
  };
  // Equal counts, together with the lookup of each name below, rule out unknown members. A member
  // added to the probe needs a row in the table.
  EXPECT_EQ(snapshot.size(), members.size()) << snapshot.dump();
  for (const auto& [name, holds] : members) {
    SCOPED_TRACE(name);
    // Must come before the lookup, because `[]` on a const object requires that the key exists.
    ASSERT_TRUE(snapshot.contains(name));
    EXPECT_TRUE(holds(snapshot[name])) << snapshot[name].dump();
  }
}

// Over this machine's /proc: every member, this machine's host name, the
// fake `uname`'s system text, and the fake `nvidia-smi`'s lines as `gpu`
// (null without it).
TEST_F(MetricsProbe, PrintsEveryMemberWithItsType) {
  const auto host = testing::run_process({"hostname"}).stdout_text;
  // Runs before the fake `nvidia-smi` is written, since the same PATH folder serves both runs.
  const auto without_gpu = snapshot(metrics_command_text());
  expect_members(without_gpu);
  // `hostname` ends its output with a newline, which the JSON member does not carry.
  EXPECT_EQ(without_gpu["hostname"].get<std::string>() + "\n", host);
  EXPECT_EQ(without_gpu["system"], "Linux 6.1.0-fixture");
  EXPECT_TRUE(without_gpu["gpu"].is_null());
  EXPECT_FALSE(without_gpu["disks"].empty());

  // The fake answers only this exact query and exits with 9 otherwise, so a change to the probe's
  // query must be repeated here. `$*` joins the arguments with spaces, so the text is compared,
  // not how it was split.
  server_->write_program(server_->bin() / "nvidia-smi",
                         "#!/bin/sh\n"
                         "[ \"$*\" = '--query-gpu=name,utilization.gpu,memory.total,memory.used,temperature.gpu "
                         "--format=csv,noheader,nounits' ] || exit 9\n"
                         "echo 'Fake GPU A, 37, 16384, 1024, 55'\necho 'Fake GPU B, 0, 8192, 0, 30'\n");
  const auto with_gpu = snapshot(metrics_command_text());
  expect_members(with_gpu);
  EXPECT_EQ(with_gpu["gpu"], "Fake GPU A, 37, 16384, 1024, 55\nFake GPU B, 0, 8192, 0, 30");
}

// Over fixture /proc texts: sizes in bytes, no swap, no MemAvailable, only
// "/snap/" mounts, "\040" in a mount point, core pairs, unmoved counters.
TEST_F(MetricsProbe, ReadsProcTexts) {
  // These counters stay the same however often the file is read, so there is no elapsed CPU time
  // to take a percentage of, and the first case expects null.
  const std::string stat = "cpu  100 0 50 800 50 0 0 0 0 0\ncpu0 100 0 50 800 50 0 0 0 0 0\n";
  // After the name, the first number is bytes received and the ninth is bytes sent: 1234 and 5678
  // for eth0. The first case expects `lo` to be left out.
  const std::string net =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
      "    lo:  900 9 0 0 0 0 0 0  900 9 0 0 0 0 0 0\n"
      "  eth0: 1234 10 0 0 0 0 0 0 5678 20 0 0 0 0 0 0\n";
  // Three processors, but the pairs of physical id and core id are (0,0), (0,1) and (0,1). Two are
  // distinct, so 2 physical cores are expected, not 3.
  const std::string two_cores =
      "processor\t: 0\nmodel name\t: Fixture CPU\nphysical id\t: 0\ncore id\t: 0\n\n"
      "processor\t: 1\nmodel name\t: Fixture CPU\nphysical id\t: 0\ncore id\t: 1\n\n"
      "processor\t: 2\nmodel name\t: Fixture CPU\nphysical id\t: 0\ncore id\t: 1\n";
  struct Case {
    const char* name;
    std::string meminfo;
    std::string mounts;  // "@ROOT@" stands for the fixture's folder
    std::string cpuinfo;
    std::function<void(const json&, const fs::path&)> check;
  };
  const std::vector<Case> cases = {
      {"all memory fields",
       "MemTotal: 1000 kB\nMemFree: 200 kB\nMemAvailable: 600 kB\nSwapTotal: 100 kB\nSwapFree: 40 kB\n",
       "/dev/vda1 / ext4 rw 0 0\n", two_cores,
       [](const json& s, const fs::path&) {
         EXPECT_EQ(s["memoryTotal"], 1024000);
         // 1000 - 600 = 400 kB: MemAvailable is preferred to MemFree, which would give 800.
         EXPECT_EQ(s["memoryUsed"], 400 * 1024);
         EXPECT_EQ(s["swapTotal"], 100 * 1024);
         EXPECT_EQ(s["swapUsed"], 60 * 1024);
         EXPECT_EQ(s["cpuModel"], "Fixture CPU");
         EXPECT_EQ(s["physicalCores"], 2);
         EXPECT_TRUE(s["cpuPercent"].is_null());
         EXPECT_EQ(s["load"], json::parse("[0.5, 0.25, 0.1]"));
         EXPECT_EQ(s["uptimeSeconds"], 1234.5);
         EXPECT_EQ(s["network"], json::parse(R"([{"name":"eth0","received":1234,"sent":5678}])"));
       }},
      {"no swap and no MemAvailable", "MemTotal: 1000 kB\nMemFree: 200 kB\n", "/dev/vda1 / ext4 rw 0 0\n",
       "processor\t: 0\n",
       [](const json& s, const fs::path&) {
         // Without MemAvailable, MemFree takes its place: 1000 - 200 = 800 kB. The next case has
         // neither, and the whole total counts as used.
         EXPECT_EQ(s["memoryUsed"], 800 * 1024);
         EXPECT_EQ(s["swapTotal"], 0);
         EXPECT_EQ(s["swapUsed"], 0);
         // This cpuinfo has no core ids, so the count is unknown and must be null, not 0 or 1.
         EXPECT_TRUE(s["physicalCores"].is_null());
       }},
      {"neither MemAvailable nor MemFree", "MemTotal: 1000 kB\n", "/dev/vda1 / ext4 rw 0 0\n", two_cores,
       [](const json& s, const fs::path&) { EXPECT_EQ(s["memoryUsed"], 1024000); }},
      {"only /snap/ mounts", "MemTotal: 1000 kB\n",
       "/dev/loop1 /snap/core22/1234 squashfs ro 0 0\n/dev/loop2 /snap/lxd/99 squashfs ro 0 0\n"
       "tmpfs /run tmpfs rw 0 0\n/dev/vda15 /boot/efi vfat rw 0 0\n",
       two_cores,
       [](const json& s, const fs::path&) {
         // None of the four mounts is to be listed, yet the list must not be empty: "/" is
         // reported in their place.
         ASSERT_EQ(s["disks"].size(), 1u);
         EXPECT_EQ(s["disks"][0]["mount"], "/");
       }},
      {"\\040 in a mount point, an unreadable mount skipped", "MemTotal: 1000 kB\n",
       "/dev/sdb1 @ROOT@/my\\040data ext4 rw 0 0\n/dev/sdc1 /no/such/mount ext4 rw 0 0\n", two_cores,
       [](const json& s, const fs::path& root) {
         ASSERT_EQ(s["disks"].size(), 1u) << s["disks"].dump();
         // The mounts text holds a backslash and 040 where the folder name has a space, so the
         // probe must decode it to find the folder.
         EXPECT_EQ(s["disks"][0]["mount"], (root / "my data").string());
         // The size is that of the real file system under the temporary folder, so only its sign
         // can be checked.
         EXPECT_GT(s["disks"][0]["total"].get<std::int64_t>(), 0);
       }},
  };
  const std::string command = metrics_command_text();
  // One search is enough, because each case edits its own copy of the command and the offset stays
  // valid.
  const auto at = command.find(kProcLine);
  ASSERT_NE(at, std::string::npos);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir proc;
    // The probe runs as the test account, which is neither owner nor group here, so others need to
    // read and enter the folder.
    fs::permissions(proc.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    std::string mounts = c.mounts;
    // 6 is the length of "@ROOT@". Only the first one is replaced.
    if (const auto root = mounts.find("@ROOT@"); root != std::string::npos) mounts.replace(root, 6, proc.path().string());
    fs::create_directories(proc / "my data");
    const std::vector<std::pair<std::string, std::string>> files = {
        {"stat", stat},       {"meminfo", c.meminfo},         {"cpuinfo", c.cpuinfo},
        {"mounts", mounts},   {"net/dev", net},               {"loadavg", "0.50 0.25 0.10 1/100 4242\n"},
        {"uptime", "1234.5 99.0\n"}};
    for (const auto& [name, text] : files) testing::write_text(proc / name, text);
    // Must follow the writes, so that it reaches each file and subfolder. `add` keeps the owner's
    // bits.
    for (const auto& entry : fs::recursive_directory_iterator(proc.path()))
      fs::permissions(entry.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    std::string fixture = command;
    // The path lands inside a Python string literal, so it must not contain a quote or a
    // backslash.
    fixture.replace(at, std::string(kProcLine).size(), "PROC = \"" + proc.path().string() + "\"");
    const auto s = snapshot(fixture);
    expect_members(s);
    c.check(s, proc.path());
  }
}

// With only Python 3.8 the command ends with 1 and installs nothing.
TEST_F(MetricsProbe, OnlyOldPythonFailsWithoutInstalling) {
  fs::remove(server_->bin() / "python3");
  server_->write_program(server_->bin() / "python3", testing::fake_python(8));
  // Calls `run()` directly because `snapshot()` expects exit code 0.
  const auto run = server_->run(metrics_command_text(), {});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.stdout_text, "");
  EXPECT_FALSE(fs::exists(server_->home() / "zelqa"));
}

// The probe is Python 3.9 syntax, and its heredoc holds it unexpanded.
TEST_F(MetricsProbe, IsPython39Syntax) {
  const std::string command = metrics_command_text();
  // The quotes around the delimiter keep the shell from expanding `$`, backticks and backslashes
  // in the probe. Without them this search fails.
  const std::string opening = "\"$ZELQA_PYTHON\" - <<'KAVREL_METRICS'\n";
  const auto from = command.find(opening);
  ASSERT_NE(from, std::string::npos);
  ASSERT_TRUE(command.ends_with("\nKAVREL_METRICS"));
  // 15 is the length of the closing newline plus "KAVREL_METRICS" (1 + 14); change it together
  // with the delimiter.
  const std::string probe = command.substr(from + opening.size(), command.size() - from - opening.size() - 15);
  // `ast.parse` only parses, so the probe does not run here. A syntax error ends Python with a
  // nonzero code.
  const auto parsed = testing::run_process(
      {"/usr/bin/python3", "-c", "import ast, sys; ast.parse(sys.stdin.read(), feature_version=(3, 9))"},
      {.stdin_text = probe});
  EXPECT_EQ(parsed.exit_code, 0) << parsed.stderr_text;
  // The counter-check: `match` came with Python 3.10, so it must be refused. Were it accepted, the
  // check above would prove nothing.
  const auto newer = testing::run_process(
      {"/usr/bin/python3", "-c", "import ast, sys; ast.parse(sys.stdin.read(), feature_version=(3, 9))"},
      {.stdin_text = "match x:\n    case 1:\n        pass\n"});
  EXPECT_NE(newer.exit_code, 0) << "the check would not see newer syntax";
}

}  // namespace
}  // namespace zelqa::remote::compute
