// The user-owned runtime text and the environment script, run by this
// machine's bash as a test account of the SSH fixture, each test with its own
// HOME and PATH, against a loopback HTTPS folder holding a fake micromamba.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "remote/compute/user_runtime.h"
#include "server_account.h"
#include "testing/files.h"

namespace zelqa::remote::compute {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::ServerAccount;

// Stands in for micromamba: "--version" answers; any other call is recorded
// in $HOME/micromamba-calls (a line "--", then one argument per line, then
// MAMBA_ROOT_PREFIX) and makes the --prefix environment with a python3 that
// imports yaml, and whose ssl fails to import when $HOME/break-ssl exists.
constexpr char kFakeMicromamba[] = R"(#!/bin/sh
if [ "$1" = --version ]; then echo 2.3.3; exit 0; fi
{ echo --; for argument in "$@"; do printf '%s\n' "$argument"; done; echo "MAMBA_ROOT_PREFIX=$MAMBA_ROOT_PREFIX"; } >>"$HOME/micromamba-calls"
prefix=; previous=
for argument in "$@"; do
  if [ "$previous" = --prefix ]; then prefix=$argument; fi
  previous=$argument
done
mkdir -p "$prefix/bin" "$prefix/conda-meta" "$prefix/site" || exit 1
: >"$prefix/site/yaml.py"
if [ -e "$HOME/break-ssl" ]; then echo 'raise ImportError("ssl is broken here")' >"$prefix/site/ssl.py"; fi
printf '#!/bin/sh\nPYTHONPATH=%s/site exec /usr/bin/python3 "$@"\n' "$prefix" >"$prefix/bin/python3"
chmod 755 "$prefix/bin/python3"
echo "# $*" >>"$prefix/conda-meta/history"
)";

constexpr char kArchivePath[] = "conda-forge/linux-64/micromamba-2.3.3-0.tar.bz2";

// A micromamba archive holding `program` as bin/micromamba; answers its SHA-256.
std::string publish_archive(const fs::path& file, std::string_view program) {
  testing::TempDir staging;
  testing::write_text(staging / "bin/micromamba", program);
  fs::permissions(staging / "bin/micromamba", fs::perms::owner_all);
  fs::create_directories(file.parent_path());
  const auto made = testing::run_process({"tar", "-cjf", file.string(), "-C", staging.path().string(), "bin/micromamba"});
  EXPECT_EQ(made.exit_code, 0) << made.stderr_text;
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  return base::sha256_hex(testing::read_text(file));
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line.push_back(c);
    }
  }
  if (!line.empty()) out.push_back(line);
  return out;
}

class UserRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    account_ = testing::fixture_account(0);
    ASSERT_TRUE(account_) << "the ssh_accounts fixture has not run";
    server_ = std::make_unique<ServerAccount>(*account_);
    ASSERT_TRUE(https_.start()) << "the HTTPS folder did not start";
    settings_.package_host = https_.host();
    settings_.micromamba_sha256_linux_64 = publish_archive(https_.folder() / kArchivePath, kFakeMicromamba);
    settings_.micromamba_sha256_linux_aarch64 = publish_archive(
        https_.folder() / "conda-forge/linux-aarch64/micromamba-2.3.3-0.tar.bz2", kFakeMicromamba);
    testing::write_text(https_.folder() / "../wgetrc", "ca_certificate = " + https_.certificate().string() + "\n");
    fs::permissions(https_.folder() / "../wgetrc", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  }

  std::map<std::string, std::string> env(std::map<std::string, std::string> more = {}) const {
    more.emplace("CURL_CA_BUNDLE", https_.certificate().string());
    more.emplace("WGETRC", (https_.folder() / "../wgetrc").lexically_normal().string());
    return more;
  }

  // The runtime text followed by `tail`, as the account (or root).
  testing::ProcessRun run(const std::string& tail, std::map<std::string, std::string> more = {},
                          bool as_root = false) const {
    return server_->run(user_runtime_text(settings_) + "\n" + tail, {.env = env(std::move(more)), .as_root = as_root});
  }

  // The environment script for `action`.
  testing::ProcessRun environment(const std::string& action, std::map<std::string, std::string> more = {}) const {
    return server_->run(environment_script(action, settings_), {.env = env(std::move(more))});
  }

  fs::path runtime() const { return server_->home() / "zelqa/.runtime"; }
  fs::path env_dir() const { return runtime() / "env"; }
  fs::path archive() const { return runtime() / "micromamba-2.3.3-linux-64.tar.bz2"; }

  // Each recorded micromamba call's arguments.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& line : lines(testing::read_text(server_->home() / "micromamba-calls"))) {
      if (line == "--") out.emplace_back();
      else if (!out.empty() && !line.starts_with("MAMBA_ROOT_PREFIX=")) out.back().push_back(line);
    }
    return out;
  }

  std::vector<std::string> expected_call(const std::string& operation, const std::string& channel,
                                         const std::string& python, bool analysis) const {
    std::vector<std::string> call = {"--no-rc", operation, "--yes", "--prefix", env_dir().string(),
                                     "--override-channels", "--channel-priority", "strict", "-c", channel,
                                     "python=" + python};
    if (analysis) call.insert(call.end(), {"micromamba", "pyyaml"});
    return call;
  }

  std::optional<testing::TestAccount> account_;
  std::unique_ptr<ServerAccount> server_;
  testing::HttpsFolder https_;
  UserRuntimeSettings settings_;
};

// The first usable candidate wins, in the designed order; 3.9 is the least
// version; the private environment comes before a newer Conda; with only
// 3.8 the search fails with an empty ZELQA_PYTHON. Under bash and dash alike.
TEST_F(UserRuntime, FindPythonTakesTheFirstUsableCandidate) {
  constexpr int kNotExecutable = -1;
  struct Case {
    const char* name;
    std::map<std::string, int> pythons;  // path below HOME (or "PATH") -> minor version
    std::map<std::string, std::string> env;  // "@HOME@" stands for the test's HOME
    std::string chosen;                      // path below HOME, "PATH", or "" for none
  };
  const std::string private_python = "zelqa/.runtime/env/bin/python3";
  const std::vector<Case> cases = {
      {"only the search path", {{"PATH", 12}}, {}, "PATH"},
      {"private environment before everything",
       {{private_python, 12}, {"miniconda3/bin/python3", 12}, {"PATH", 12}}, {}, private_python},
      {"a private 3.9 before a newer Conda", {{private_python, 9}, {"miniconda3/bin/python3", 12}}, {},
       private_python},
      {"a private 3.8 is passed over", {{private_python, 8}, {"anaconda3/bin/python3", 12}}, {},
       "anaconda3/bin/python3"},
      {"a private file that cannot run is passed over", {{private_python, kNotExecutable}, {"PATH", 12}}, {}, "PATH"},
      {"the active Conda prefix before the search path", {{"active/bin/python3", 12}, {"PATH", 12}},
       {{"CONDA_PREFIX", "@HOME@/active"}}, "active/bin/python3"},
      {"the active conda executable's folder before the search path", {{"base/bin/python3", 12}, {"PATH", 12}},
       {{"CONDA_EXE", "@HOME@/base/bin/conda"}}, "base/bin/python3"},
      {"the search path before miniforge3", {{"PATH", 9}, {"miniforge3/bin/python3", 12}}, {}, "PATH"},
      {"an old search path falls through to miniforge3", {{"PATH", 8}, {"miniforge3/bin/python3", 12}}, {},
       "miniforge3/bin/python3"},
      {"miniforge3 before miniconda3 before anaconda3",
       {{"miniforge3/bin/python3", 10}, {"miniconda3/bin/python3", 12}, {"anaconda3/bin/python3", 12}}, {},
       "miniforge3/bin/python3"},
      {"only 3.8 anywhere", {{"PATH", 8}, {"miniconda3/bin/python3", 8}, {private_python, 8}}, {}, ""},
  };
  for (const char* shell : {"/bin/bash", "/bin/sh"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(shell) + ": " + c.name);
      ServerAccount server(*account_);
      const std::string home = server.home().string();
      for (const auto& [where, minor] : c.pythons) {
        const fs::path path = where == "PATH" ? server.bin() / "python3" : server.home() / where;
        server.write_program(path, testing::fake_python(minor < 0 ? 12 : minor));
        if (minor == kNotExecutable) fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
      }
      std::map<std::string, std::string> env;
      for (auto [name, value] : c.env) env[name] = value.replace(0, 6, home);
      const auto run = server.run(user_runtime_text() +
                                      "\nif zelqa_find_python; then s=0; else s=1; fi\n"
                                      "/usr/bin/env | grep -qx \"ZELQA_PYTHON=$ZELQA_PYTHON\" && e=exported\n"
                                      "echo \"status=$s python=$ZELQA_PYTHON $e\"\n",
                                  {.env = env, .shell = shell});
      const std::string chosen =
          c.chosen.empty() ? "" : c.chosen == "PATH" ? (server.bin() / "python3").string() : home + "/" + c.chosen;
      EXPECT_EQ(run.stdout_text, "status=" + std::string(c.chosen.empty() ? "1" : "0") + " python=" + chosen +
                                     " exported\n")
          << run.stderr_text;
    }
  }
}

// A Python outside HOME and the system's program folders runs only when it
// and every folder on its way, through its links, belong to root or the
// account and no one else may write there: the guessed site installation
// "$HOME/../../apps/Anaconda3" (with HOME two levels down, inside the test's
// own folder) or an active Conda prefix of another account's is passed over
// without being run, and the search says why when nothing else is found.
// Under bash and dash alike.
TEST_F(UserRuntime, FindPythonRunsNoPythonOtherAccountsControl) {
  const auto other = testing::fixture_account(1);
  ASSERT_TRUE(other) << "the ssh_accounts fixture has no second account";
  // Runs as the account and leaves a mark when it does: it must never run.
  const std::string planted = "#!/bin/sh\ntouch \"$HOME/planted-ran\"\nexec /usr/bin/python3 \"$@\"\n";
  enum Owner { kRoot, kAccount, kOther };
  struct Entry {
    std::string path;  // below the test's folder; "->target" after it makes a link
    Owner owner;
    fs::perms mode;
  };
  constexpr auto kFolder = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
  constexpr auto kProgram = kFolder;
  const auto with = [](fs::perms mode, fs::perms more) { return mode | more; };
  const std::string site = "apps/Anaconda3/bin/python3";
  struct Case {
    const char* name;
    std::vector<Entry> entries;  // folders before what they hold
    bool planted;                // the program the search reaches is the planted one
    bool on_path;                // a usable root's python3 on PATH
    std::map<std::string, std::string> env;  // "@ROOT@" stands for the test's folder
    std::string chosen;          // below the test's folder, "PATH", or "" for none
  };
  const std::vector<Case> cases = {
      {"another account's program",
       {{"apps", kRoot, kFolder}, {"apps/Anaconda3", kRoot, kFolder}, {"apps/Anaconda3/bin", kRoot, kFolder},
        {site, kOther, kProgram}},
       true, false, {}, ""},
      {"a folder of another account's on the way",
       {{"apps", kRoot, kFolder}, {"apps/Anaconda3", kOther, kFolder}, {"apps/Anaconda3/bin", kRoot, kFolder},
        {site, kRoot, kProgram}},
       true, false, {}, ""},
      {"a folder anyone may write to",
       {{"apps", kRoot, with(kFolder, fs::perms::others_write)}, {"apps/Anaconda3", kRoot, kFolder},
        {"apps/Anaconda3/bin", kRoot, kFolder}, {site, kRoot, kProgram}},
       true, false, {}, ""},
      {"a program its group may write to",
       {{"apps", kRoot, kFolder}, {"apps/Anaconda3", kRoot, kFolder}, {"apps/Anaconda3/bin", kRoot, kFolder},
        {site, kRoot, with(kProgram, fs::perms::group_write)}},
       true, false, {}, ""},
      {"a root's link to another account's program",
       {{"apps", kRoot, kFolder}, {"apps/Anaconda3", kRoot, kFolder}, {"apps/Anaconda3/bin", kRoot, kFolder},
        {"elsewhere", kOther, kFolder}, {"elsewhere/python3", kOther, kProgram},
        {site + "->../../../elsewhere/python3", kRoot, kProgram}},
       true, false, {}, ""},
      {"another account's active Conda prefix before the search path",
       {{"env", kOther, kFolder}, {"env/bin", kOther, kFolder}, {"env/bin/python3", kOther, kProgram}},
       true, true, {{"CONDA_PREFIX", "@ROOT@/env"}}, "PATH"},
      {"root's own installation",
       {{"apps", kRoot, kFolder}, {"apps/Anaconda3", kRoot, kFolder}, {"apps/Anaconda3/bin", kRoot, kFolder},
        {site, kRoot, kProgram}},
       false, false, {}, site},
      {"the account's own installation, reached through its link",
       {{"apps", kRoot, kFolder}, {"apps/Anaconda3", kAccount, kFolder},
        {"apps/Anaconda3/bin", kAccount, kFolder}, {"apps/Anaconda3/bin/python3.12", kAccount, kProgram},
        {site + "->python3.12", kAccount, kProgram}},
       false, false, {}, "apps/Anaconda3/bin/python3.12"},
  };
  for (const char* shell : {"/bin/bash", "/bin/sh"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(shell) + ": " + c.name);
      ServerAccount server(*account_);
      // HOME two levels below the test's folder, so that the site guess lands in it.
      const fs::path root = server.home().parent_path();
      const fs::path home = server.home() / "me";
      fs::create_directories(home);
      server.hand_over();
      for (const auto& entry : c.entries) {
        const auto arrow = entry.path.find("->");
        const fs::path path = root / entry.path.substr(0, arrow);
        if (arrow != std::string::npos) {
          fs::create_symlink(entry.path.substr(arrow + 2), path);
        } else if (entry.path.ends_with("python3") || entry.path.ends_with("python3.12")) {
          testing::write_text(path, c.planted ? planted : testing::fake_python(12));
        } else {
          fs::create_directory(path);
        }
        const uid_t uid = entry.owner == kRoot ? 0 : entry.owner == kAccount ? account_->uid : other->uid;
        const gid_t gid = entry.owner == kRoot ? 0 : entry.owner == kAccount ? account_->gid : other->gid;
        ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
        if (arrow == std::string::npos) fs::permissions(path, entry.mode);
      }
      if (c.on_path) server.write_program(server.bin() / "python3", testing::fake_python(12));
      std::map<std::string, std::string> env = {{"HOME", home.string()}};
      for (auto [name, value] : c.env) env[name] = value.replace(0, 6, root.string());
      const auto run = server.run(user_runtime_text() +
                                      "\nif zelqa_find_python; then s=0; else s=1; fi\n"
                                      "echo \"status=$s python=$ZELQA_PYTHON\"\n",
                                  {.env = env, .shell = shell});
      const std::string chosen = c.chosen.empty()          ? ""
                                 : c.chosen == "PATH"      ? (server.bin() / "python3").string()
                                                           : (root / c.chosen).string();
      EXPECT_EQ(run.stdout_text,
                "status=" + std::string(c.chosen.empty() ? "1" : "0") + " python=" + chosen + "\n")
          << run.stderr_text;
      EXPECT_FALSE(fs::exists(home / "planted-ran"));
      if (c.chosen.empty()) {
        EXPECT_THAT(run.stderr_text,
                    HasSubstr("未使用 " + home.string() + "/../../" + site +
                              "：它或它所在的目录不属于当前账号或 root，或其他账号可以修改"));
      } else {
        EXPECT_EQ(run.stderr_text, "");
      }
    }
  }
}

// A Python found usable is not started again to be checked while its file
// is the same one, unchanged, and what remembers it is the account's alone:
// a Python changed in place (its modification time put back) or replaced is
// checked again, and so is every one when the private runtime folder or the
// remembered name could be another account's doing, or when the caller asks.
// A Python that fails the check again is passed over. Under bash and dash.
TEST_F(UserRuntime, FindPythonChecksARememberedPythonAgainOnlyWhenItOrItsRecordChanged) {
  const auto other = testing::fixture_account(1);
  ASSERT_TRUE(other) << "the ssh_accounts fixture has no second account";
  // A Python of version 3.minor that writes its path to $HOME/checks on each check.
  const auto logged_python = [](int minor) {
    const std::string fake = testing::fake_python(minor);
    return "#!/bin/sh\n[ \"$1\" != -c ] || echo \"$0\" >>\"$HOME/checks\"\n" + fake.substr(fake.find('\n') + 1);
  };
  ASSERT_EQ(logged_python(9).size(), logged_python(8).size());
  const auto runtime_root = [](const ServerAccount& server) { return server.home() / "zelqa/.runtime"; };
  const auto give_to_other = [&](const fs::path& path) {
    ASSERT_EQ(::lchown(path.c_str(), other->uid, other->gid), 0) << path;
  };
  struct Case {
    const char* name;
    std::function<void(ServerAccount&)> change;
    bool checked_again;
    bool passed_over = false;  // the search path's Python fails its check and miniforge3's is chosen
    std::string argument;
    // Which of the program folder and its runtime folder the account has
    // before the first search: a search makes the runtime folder only
    // inside a program folder, and nothing where there is none.
    enum { kNone, kProgram, kRuntime } folders = kRuntime;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](ServerAccount&) {}, false},
      {"changed in place to 3.8, its modification time put back",
       [&](ServerAccount& server) {
         const fs::path python = server.bin() / "python3";
         const auto modified = fs::last_write_time(python);
         testing::write_text(python, logged_python(8));
         fs::last_write_time(python, modified);
       },
       true, true},
      {"replaced by a 3.8",
       [&](ServerAccount& server) { server.write_program(server.bin() / "python3", logged_python(8)); }, true,
       true},
      {"the runtime folder writable by its group",
       [&](ServerAccount& server) {
         fs::permissions(runtime_root(server), fs::perms::group_write, fs::perm_options::add);
       },
       true},
      {"the runtime folder another account's",
       [&](ServerAccount& server) {
         give_to_other(runtime_root(server));
         fs::permissions(runtime_root(server), fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
       },
       true},
      {"the remembered name another account's",
       [&](ServerAccount& server) {
         for (const auto& entry : fs::directory_iterator(runtime_root(server))) give_to_other(entry.path());
       },
       true},
      {"asked to check again", [](ServerAccount&) {}, true, false, "recheck"},
      {"only the program folder", [](ServerAccount&) {}, false, false, "", Case::kProgram},
      {"no program folder", [](ServerAccount&) {}, true, false, "", Case::kNone},
  };
  for (const char* shell : {"/bin/bash", "/bin/sh"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(shell) + ": " + c.name);
      ServerAccount server(*account_);
      const fs::path path_python = server.bin() / "python3";
      const fs::path miniforge = server.home() / "miniforge3/bin/python3";
      server.write_program(path_python, logged_python(9));
      server.write_program(miniforge, logged_python(12));
      if (c.folders != Case::kNone) fs::create_directories(server.home() / "zelqa");
      if (c.folders == Case::kRuntime) {
        fs::create_directories(runtime_root(server));
        fs::permissions(runtime_root(server), fs::perms::owner_all);
      }
      server.hand_over();
      const auto find = [&](const std::string& argument) {
        fs::remove(server.home() / "checks");
        const auto run = server.run(user_runtime_text() + "\nif zelqa_find_python " + argument +
                                        "; then s=0; else s=1; fi\necho \"status=$s python=$ZELQA_PYTHON\"\n",
                                    {.shell = shell});
        EXPECT_EQ(run.stderr_text, "");
        return std::make_pair(run.stdout_text, lines(testing::read_text(server.home() / "checks")));
      };
      const auto first = find("");
      EXPECT_EQ(first.first, "status=0 python=" + path_python.string() + "\n");
      EXPECT_THAT(first.second, ElementsAreArray({path_python.string()}));

      c.change(server);
      const auto second = find(c.argument);
      EXPECT_EQ(second.first, "status=0 python=" + (c.passed_over ? miniforge : path_python).string() + "\n");
      std::vector<std::string> checks;
      if (c.checked_again) checks.push_back(path_python.string());
      if (c.passed_over) checks.push_back(miniforge.string());
      EXPECT_THAT(second.second, ElementsAreArray(checks));
      if (c.folders == Case::kNone) {
        EXPECT_FALSE(fs::exists(server.home() / "zelqa")) << "a search made a folder";
      }
    }
  }
}

// The superuser is refused before anything is made or fetched.
TEST_F(UserRuntime, InstallerRefusesTheSuperuser) {
  const auto run = this->run("zelqa_install_runtime", {}, /*as_root=*/true);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.stderr_text, HasSubstr("请使用普通服务器账号准备环境"));
  EXPECT_FALSE(fs::exists(server_->home() / "zelqa"));
  EXPECT_THAT(https_.requests(), IsEmpty());
}

// Each refusal ends the installer with status 1 and its message; a symbolic
// link is never written through, and a refusal before the download fetches
// nothing.
TEST_F(UserRuntime, InstallerRefusalsGiveTheirMessages) {
  const std::string dir_link = "环境目录不能是符号链接";
  const std::string file_link = "环境文件不能是符号链接";
  struct Case {
    const char* name;
    std::function<void(ServerAccount&, UserRuntimeSettings&)> arrange;
    std::string message;
    bool fetches = false;
  };
  // A link at `link` (below HOME) to a fresh folder or file "elsewhere".
  const auto link = [](const std::string& link, bool folder) {
    return [link, folder](ServerAccount& server, UserRuntimeSettings&) {
      const auto target = server.home() / "elsewhere";
      if (folder) fs::create_directories(target);
      else testing::write_text(target, "untouched");
      fs::create_directories((server.home() / link).parent_path());
      fs::create_symlink(target, server.home() / link);
      server.hand_over();
    };
  };
  const auto keep_valid_archive = [this](ServerAccount& server, UserRuntimeSettings&) {
    fs::create_directories(server.home() / "zelqa/.runtime");
    fs::copy_file(https_.folder() / kArchivePath, server.home() / "zelqa/.runtime/micromamba-2.3.3-linux-64.tar.bz2");
  };
  const auto without = [](std::vector<std::string> tools) {
    return [tools](ServerAccount& server, UserRuntimeSettings&) {
      for (const auto& tool : tools) server.remove_tool(tool);
    };
  };
  const std::vector<Case> cases = {
      {"the program's folder is a link", link("zelqa", true), dir_link},
      {"the runtime root is a link", link("zelqa/.runtime", true), dir_link},
      {"the environment is a link", link("zelqa/.runtime/env", true), dir_link},
      {"the lock file is a link", link("zelqa/.runtime/install.lock", false), file_link},
      {"the archive is a link", link("zelqa/.runtime/micromamba-2.3.3-linux-64.tar.bz2", false),
       file_link},
      {"the partial download is a link",
       link("zelqa/.runtime/micromamba-2.3.3-linux-64.tar.bz2.part", false), file_link},
      {"the extracted program is a link",
       [&](ServerAccount& server, UserRuntimeSettings& settings) {
         keep_valid_archive(server, settings);
         link("zelqa/.runtime/micromamba", false)(server, settings);
       },
       file_link},
      {"no flock", without({"flock"}), "服务器缺少环境安装锁工具 flock"},
      {"no sha256sum", without({"sha256sum"}), "服务器缺少下载校验或解压工具"},
      {"no tar", without({"tar"}), "服务器缺少下载校验或解压工具"},
      {"neither curl nor wget", without({"curl", "wget"}), "服务器需要 curl 或 wget 才能下载环境"},
      {"an unsupported machine",
       [](ServerAccount& server, UserRuntimeSettings&) { server.fake_uname("ppc64le"); },
       "当前服务器架构尚不支持自动配置"},
      {"no checksum configured",
       [](ServerAccount&, UserRuntimeSettings& settings) {
         settings.micromamba_sha256_linux_64.clear();
       },
       "未配置独立安装器的校验值（构建设置 ZELQA_MICROMAMBA_SHA256_LINUX_64），已拒绝下载"},
      {"no checksum configured for aarch64",
       [](ServerAccount& server, UserRuntimeSettings& settings) {
         server.fake_uname("aarch64");
         settings.micromamba_sha256_linux_aarch64.clear();
       },
       "未配置独立安装器的校验值（构建设置 ZELQA_MICROMAMBA_SHA256_LINUX_AARCH64），已拒绝下载"},
      {"micromamba does not run",
       [this](ServerAccount&, UserRuntimeSettings& settings) {
         settings.micromamba_sha256_linux_64 = publish_archive(https_.folder() / kArchivePath, "#!/bin/sh\nexit 1\n");
       },
       "独立安装器无法运行，请检查服务器系统兼容性；原有 Conda 未修改", true},
  };
  const UserRuntimeSettings original = settings_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_ = std::make_unique<ServerAccount>(*account_);
    settings_ = original;
    const std::string before = https_.requests();
    c.arrange(*server_, settings_);
    server_->hand_over();
    const auto run = this->run("zelqa_install_runtime");
    EXPECT_EQ(run.exit_code, 1) << run.stderr_text;
    EXPECT_THAT(run.stderr_text, HasSubstr(c.message));
    EXPECT_EQ(https_.requests() != before, c.fetches);
    if (fs::exists(server_->home() / "elsewhere")) {
      if (fs::is_directory(server_->home() / "elsewhere"))
        EXPECT_TRUE(fs::is_empty(server_->home() / "elsewhere"));
      else
        EXPECT_EQ(testing::read_text(server_->home() / "elsewhere"), "untouched");
    }
    EXPECT_TRUE(calls().empty());
  }
}

// A second installer waits for the lock as long as it is told, then gives up
// with its message, having fetched nothing.
TEST_F(UserRuntime, SecondInstallerGivesUpOnTheLock) {
  settings_.install_lock_wait_seconds = 1;
  fs::create_directories(runtime());
  testing::write_text(runtime() / "install.lock", "");
  server_->hand_over();
  const int held = ::open((runtime() / "install.lock").c_str(), O_WRONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const auto start = std::chrono::steady_clock::now();
  const auto run = this->run("zelqa_install_runtime");
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(held);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.stderr_text, HasSubstr("另一个环境配置仍在进行，请稍后重试"));
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_THAT(https_.requests(), IsEmpty());
  EXPECT_FALSE(fs::exists(env_dir()));

  const auto free = this->run("zelqa_install_runtime");
  EXPECT_EQ(free.exit_code, 0) << free.stderr_text;
}

// The archive of the machine's platform is fetched over HTTPS with curl, or
// wget without curl, checked, kept, and its micromamba extracted owner-only;
// the environment is created.
TEST_F(UserRuntime, InstallerDownloadsChecksAndExtracts) {
  struct Case {
    const char* machine;
    const char* platform;
    std::vector<std::string> removed;
  };
  const std::vector<Case> cases = {
      {"x86_64", "linux-64", {}},
      {"aarch64", "linux-aarch64", {}},
      {"arm64", "linux-aarch64", {}},
      {"x86_64", "linux-64", {"curl"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.machine) + (c.removed.empty() ? " with curl" : " with wget"));
    server_ = std::make_unique<ServerAccount>(*account_);
    server_->fake_uname(c.machine);
    for (const auto& tool : c.removed) server_->remove_tool(tool);
    const std::string before = https_.requests();
    const auto run = this->run("zelqa_install_runtime");
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(https_.requests().substr(before.size()),
              "/conda-forge/" + std::string(c.platform) + "/micromamba-2.3.3-0.tar.bz2\n");
    const auto kept = runtime() / ("micromamba-2.3.3-" + std::string(c.platform) + ".tar.bz2");
    EXPECT_EQ(testing::read_text(kept),
              testing::read_text(https_.folder() / "conda-forge" / c.platform / "micromamba-2.3.3-0.tar.bz2"));
    EXPECT_FALSE(fs::exists(kept.string() + ".part"));
    EXPECT_EQ(testing::read_text(runtime() / "micromamba"), kFakeMicromamba);
    EXPECT_EQ(fs::status(runtime() / "micromamba").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(fs::exists(env_dir() / "conda-meta/history"));
    EXPECT_THAT(run.stderr_text, HasSubstr("2.3.3"));  // micromamba --version, on standard error
    EXPECT_THAT(run.stdout_text, IsEmpty());
    EXPECT_THAT(testing::read_text(server_->home() / "micromamba-calls"),
                HasSubstr("MAMBA_ROOT_PREFIX=" + (runtime() / "mamba").string() + "\n"));
  }
}

// A download whose checksum differs never reaches the archive's name nor
// runs, also where the caller's `||` or `if` would switch `set -e` off.
TEST_F(UserRuntime, WrongChecksumNeverReachesTheArchive) {
  settings_.micromamba_sha256_linux_64 = std::string(64, '0');
  for (const std::string call : {"zelqa_install_runtime", "zelqa_install_runtime || exit 7",
                                  "if zelqa_install_runtime; then echo installed; else exit 7; fi",
                                  "zelqa_prepare_python || exit 7"}) {
    SCOPED_TRACE(call);
    server_ = std::make_unique<ServerAccount>(*account_);
    server_->remove_tool("python3");
    const auto run = this->run(call);
    EXPECT_NE(run.exit_code, 0);
    EXPECT_THAT(run.stderr_text, HasSubstr("独立安装器校验失败"));
    EXPECT_THAT(run.stdout_text, Not(HasSubstr("installed")));
    EXPECT_FALSE(fs::exists(archive()));
    EXPECT_FALSE(fs::exists(runtime() / "micromamba"));
    EXPECT_TRUE(calls().empty());
  }
}

// A kept archive that still matches is used again with the server gone.
TEST_F(UserRuntime, KeptArchiveIsReusedWithoutTheServer) {
  ASSERT_EQ(run("zelqa_install_runtime").exit_code, 0);
  https_.stop();
  fs::remove_all(env_dir());
  fs::remove(runtime() / "micromamba");
  const auto again = run("zelqa_install_runtime");
  EXPECT_EQ(again.exit_code, 0) << again.stderr_text;
  EXPECT_TRUE(fs::exists(env_dir() / "conda-meta/history"));
  EXPECT_EQ(https_.requests(), "/" + std::string(kArchivePath) + "\n");
}

// An environment without its history is set aside under a new name and made
// again; a complete one is updated with "install".
TEST_F(UserRuntime, IncompleteEnvironmentIsSetAside) {
  testing::write_text(env_dir() / "bin/half-made", "x");
  server_->hand_over();
  const auto first = run("zelqa_install_runtime");
  ASSERT_EQ(first.exit_code, 0) << first.stderr_text;
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(runtime()))
    if (entry.path().filename().string().starts_with("env-incomplete-")) aside.push_back(entry.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_THAT(aside[0].filename().string(), ::testing::MatchesRegex("env-incomplete-[0-9]+-[0-9]+"));
  EXPECT_TRUE(fs::exists(aside[0] / "bin/half-made"));
  EXPECT_FALSE(fs::exists(env_dir() / "bin/half-made"));

  const auto second = run("zelqa_install_runtime");
  ASSERT_EQ(second.exit_code, 0) << second.stderr_text;
  const auto made = calls();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0][1], "create");
  EXPECT_EQ(made[1][1], "install");
}

// micromamba gets exactly the designed arguments; the agent's version and
// channel stay one argument each, whatever they hold.
TEST_F(UserRuntime, MicromambaGetsItsArguments) {
  struct Case {
    const char* call;
    std::map<std::string, std::string> env;
    std::string channel;
    std::string python;
    bool analysis;
  };
  const std::vector<Case> cases = {
      {"zelqa_install_runtime", {}, "conda-forge", "3.12", false},
      {"zelqa_install_runtime python", {}, "conda-forge", "3.12", false},
      {"zelqa_install_runtime analysis", {}, "conda-forge", "3.12", true},
      {"zelqa_install_runtime", {{"ZELQA_BOOTSTRAP_PYTHON", "3.11"}, {"ZELQA_BOOTSTRAP_CHANNEL", "bioconda"}},
       "bioconda", "3.11", false},
      {"zelqa_install_runtime analysis",
       {{"ZELQA_BOOTSTRAP_CHANNEL", "my channel --offline"}, {"ZELQA_BOOTSTRAP_PYTHON", "3.10 numpy"}},
       "my channel --offline", "3.10 numpy", true},
      {"zelqa_install_runtime", {{"ZELQA_BOOTSTRAP_PYTHON", ""}, {"ZELQA_BOOTSTRAP_CHANNEL", ""}}, "conda-forge",
       "3.12", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    server_ = std::make_unique<ServerAccount>(*account_);
    const auto run = this->run(c.call, c.env);
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_THAT(calls(), ElementsAreArray({expected_call("create", c.channel, c.python, c.analysis)}));
  }
}

// With only Python 3.8 in reach, preparing installs the private environment
// and answers its interpreter.
TEST_F(UserRuntime, PreparePythonInstallsWhenOnlyOldPythonIsThere) {
  server_->write_program(server_->bin() / "python3", testing::fake_python(8));
  const auto run = this->run("zelqa_prepare_python; echo \"status=$? python=$ZELQA_PYTHON\"");
  EXPECT_EQ(run.stdout_text, "status=0 python=" + (env_dir() / "bin/python3").string() + "\n") << run.stderr_text;
  EXPECT_THAT(calls(), ElementsAreArray({expected_call("create", "conda-forge", "3.12", false)}));

  // Found now, so nothing more is installed.
  const auto again = this->run("zelqa_prepare_python; echo \"status=$? python=$ZELQA_PYTHON\"");
  EXPECT_EQ(again.stdout_text, run.stdout_text);
  EXPECT_EQ(calls().size(), 1u);
}

// "status" shows no log before a repair and the newest repair's log after
// it; "repair" installs with the analysis packages and reports the ready
// interpreter.
TEST_F(UserRuntime, EnvironmentStatusAndRepair) {
  const auto before = environment("status");
  EXPECT_EQ(before.exit_code, 0);
  EXPECT_EQ(before.stdout_text, "No repair log yet\n");

  const auto repair = environment("repair");
  ASSERT_EQ(repair.exit_code, 0) << repair.stdout_text << repair.stderr_text;
  const auto out = lines(repair.stdout_text);
  ASSERT_FALSE(out.empty());
  EXPECT_THAT(out[0], ::testing::MatchesRegex("log=" + runtime().string() + "/repair-[A-Za-z0-9]{8}\\.log"));
  const fs::path log = out[0].substr(4);
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_THAT(testing::read_text(log), AllOf(HasSubstr("2.3.3"), HasSubstr("\ninstaller_exit=0\n")));
  EXPECT_THAT(repair.stdout_text, HasSubstr("installer_exit=0\n\nready=true\npython=" + (env_dir() / "bin/python3").string() + "\n"));
  EXPECT_THAT(calls(), ElementsAreArray({expected_call("create", "conda-forge", "3.12", true)}));

  const auto after = environment("status");
  EXPECT_EQ(after.exit_code, 0);
  EXPECT_EQ(after.stdout_text, "log=" + log.string() + "\n" + testing::read_text(log));
}

// A repair whose environment cannot import ssl ends with 1 after the log's
// end; a failing installer's status is the script's; the program's folder as
// a link stops a repair.
TEST_F(UserRuntime, EnvironmentRepairFailures) {
  testing::write_text(server_->home() / "break-ssl", "");
  server_->hand_over();
  const auto broken = environment("repair");
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_THAT(broken.stdout_text, AllOf(HasSubstr("installer_exit=0"), HasSubstr("ssl is broken here")));
  EXPECT_THAT(broken.stdout_text, Not(HasSubstr("ready=true")));

  server_ = std::make_unique<ServerAccount>(*account_);
  server_->fake_uname("ppc64le");
  const auto unsupported = environment("repair");
  EXPECT_EQ(unsupported.exit_code, 1);
  EXPECT_THAT(unsupported.stdout_text, AllOf(HasSubstr("当前服务器架构尚不支持自动配置"), HasSubstr("installer_exit=1")));

  server_ = std::make_unique<ServerAccount>(*account_);
  fs::create_directories(server_->home() / "elsewhere");
  fs::create_symlink(server_->home() / "elsewhere", server_->home() / "zelqa");
  server_->hand_over();
  for (const char* action : {"repair", "status"}) {
    SCOPED_TRACE(action);
    const auto linked = environment(action);
    EXPECT_EQ(linked.exit_code, 1);
    EXPECT_THAT(linked.stderr_text, HasSubstr("环境目录不能是符号链接"));
    EXPECT_TRUE(fs::is_empty(server_->home() / "elsewhere"));
  }
}

// "inspect" reports the host, machine, account, C library, the tools found,
// the interpreter (or how to get one) and micromamba's version; an unknown
// action, however it is spelled, ends with 2 and runs nothing.
TEST_F(UserRuntime, EnvironmentInspectAndUnknownActions) {
  server_->remove_tool("wget");
  const auto bare = environment("inspect");
  EXPECT_EQ(bare.exit_code, 0) << bare.stderr_text;
  const std::string host = testing::run_process({"hostname"}).stdout_text;
  const auto libc = testing::run_process({"getconf", "GNU_LIBC_VERSION"}).stdout_text;
  const std::string bin = server_->bin().string();
  EXPECT_EQ(bare.stdout_text, "host=" + host + "architecture=x86_64\nuid=" + std::to_string(account_->uid) + "\n" +
                                  libc + bin + "/bash\n" + bin + "/curl\n" + bin + "/tar\n" + bin + "/sha256sum\n" +
                                  bin + "/flock\npython=unavailable; run server_environment action repair\n");

  ASSERT_EQ(environment("repair").exit_code, 0);
  const auto ready = environment("inspect");
  EXPECT_THAT(ready.stdout_text, HasSubstr("\npython=" + (env_dir() / "bin/python3").string() + "\n2.3.3\n"));

  for (const std::string action : {"", "Status", "repair; touch pwned", "$(touch pwned)", "status'\ntouch pwned\n'"}) {
    SCOPED_TRACE(action);
    const auto unknown = environment(action);
    EXPECT_EQ(unknown.exit_code, 2);
    EXPECT_EQ(unknown.stderr_text, "Unknown environment operation\n");
    EXPECT_FALSE(fs::exists(server_->home() / "pwned"));
  }
}

}  // namespace
}  // namespace zelqa::remote::compute
