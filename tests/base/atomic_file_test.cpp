#include "base/atomic_file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/scope_exit.h"
#include "testing/temp_dir.h"

namespace zelqa::base {
namespace {

using zelqa::testing::read_text;
using zelqa::testing::write_text;

namespace fs = std::filesystem;
using testing::FailsWith;
using ::testing::HasSubstr;
using testing::TempDir;

// The result is a success; on failure the error text is shown.
MATCHER(IsOk, "succeeds") {
  if (!arg) *result_listener << "fails with \"" << arg.error().message << "\"";
  return arg.has_value();
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A write creates or replaces the whole content and leaves no temporary file beside it.
TEST(AtomicFile, WritesAndReplacesWhole) {
  TempDir dir;
  const auto path = dir / "settings.json";
  ASSERT_THAT(write_file_atomically(path, "first, longer content\n"), IsOk());
  EXPECT_EQ(read_text(path), "first, longer content\n");
  ASSERT_THAT(write_file_atomically(path, "second"), IsOk());
  EXPECT_EQ(read_text(path), "second");
  ASSERT_THAT(write_file_atomically(path, ""), IsOk());
  EXPECT_EQ(read_text(path), "");
  const std::string binary("a\0b\xff", 4);
  ASSERT_THAT(write_file_atomically(path, binary), IsOk());
  EXPECT_EQ(read_text(path), binary);
  EXPECT_THAT(names_in(dir.path()), ::testing::ElementsAre("settings.json"));
}

// A requested mode is exact whatever the umask; without one a replaced file keeps its bits.
TEST(AtomicFile, FileModes) {
  TempDir dir;
  const mode_t old_umask = ::umask(077);
  const auto readable = dir / "readable.json";
  const auto plain = dir / "plain.json";
  const auto requested = write_file_atomically(readable, "x", {.mode = 0644});
  const auto unrequested = write_file_atomically(plain, "x");
  ::umask(old_umask);
  ASSERT_THAT(requested, IsOk());
  ASSERT_THAT(unrequested, IsOk());
  EXPECT_EQ(mode_of(readable), 0644u);
  EXPECT_EQ(mode_of(plain), 0600u);  // a new file without a mode follows the umask

  const auto secret = dir / "secret.json";
  ASSERT_THAT(write_file_atomically(secret, "x", {.mode = 0600}), IsOk());
  EXPECT_EQ(mode_of(secret), 0600u);

  const auto shared = dir / "shared.txt";
  ASSERT_THAT(write_file_atomically(shared, "x", {.mode = 0640}), IsOk());
  ASSERT_THAT(write_file_atomically(shared, "y"), IsOk());
  EXPECT_EQ(mode_of(shared), 0640u);
  ASSERT_THAT(write_file_atomically(shared, "z", {.mode = 0600}), IsOk());
  EXPECT_EQ(mode_of(shared), 0600u);
}

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_ino;
}

// With `keep_when_unchanged`, a regular file that already holds the content
// (and the mode asked for) stays the same file; any difference, a link in its
// place or a missing file means a write as usual.
TEST(AtomicFile, KeepsAnUnchangedFile) {
  struct Row {
    const char* name;
    std::string before;  // unused with `link`: a link to a file holding the content
    mode_t before_mode;
    bool link;
    std::optional<mode_t> mode;  // asked for
    bool kept;
  };
  const std::string content = "theme: dark\nlocale: zh\n";
  const std::vector<Row> rows = {
      {"the same content", content, 0644, false, std::nullopt, true},
      {"the same content and mode", content, 0600, false, 0600, true},
      {"the same content, another mode", content, 0644, false, 0600, false},
      {"one byte differs", "theme: dark\nlocale: zz\n", 0644, false, std::nullopt, false},
      {"a prefix of it", "theme: dark\n", 0644, false, std::nullopt, false},
      {"the content and more", content + "x", 0644, false, std::nullopt, false},
      {"a link to the same content", "", 0644, true, std::nullopt, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const auto path = dir / "settings.yaml";
    if (row.link) {
      write_text(dir / "elsewhere.yaml", content);
      fs::create_symlink(dir / "elsewhere.yaml", path);
    } else {
      write_text(path, row.before);
      ASSERT_EQ(::chmod(path.c_str(), row.before_mode), 0);
    }
    const ino_t before = inode_of(path);
    ASSERT_THAT(
        write_file_atomically(path, content, {.mode = row.mode, .keep_when_unchanged = true}),
        IsOk());
    EXPECT_EQ(read_text(path), content);
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(inode_of(path) == before, row.kept);
    if (row.mode) {
      EXPECT_EQ(mode_of(path), *row.mode);
    }
  }
  TempDir dir;
  ASSERT_THAT(write_file_atomically(dir / "new.yaml", content, {.keep_when_unchanged = true}),
              IsOk());
  EXPECT_EQ(read_text(dir / "new.yaml"), content);
}

const TemporaryName kHostsTemporary{.prefix = "hosts.tmp", .fresh_uuid = false};

// A temporary of a fixed name is used and renamed away: an earlier file of
// that name is replaced, a link in its place is never followed, and the mode
// asked for is the new file's, not the old temporary's.
TEST(AtomicFile, NamedTemporary) {
  TempDir dir;
  const auto path = dir / "hosts.json";
  write_text(dir / "hosts.tmp", "left over");
  ::chmod((dir / "hosts.tmp").c_str(), 0666);
  write_text(dir / "elsewhere", "untouched");
  ASSERT_THAT(write_file_atomically(path, "[]", {.mode = 0600, .temporary_name = kHostsTemporary}),
              IsOk());
  EXPECT_EQ(read_text(path), "[]");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_THAT(names_in(dir.path()), ::testing::ElementsAre("elsewhere", "hosts.json"));

  fs::create_symlink(dir / "elsewhere", dir / "hosts.tmp");
  ASSERT_THAT(write_file_atomically(path, "[1]", {.temporary_name = kHostsTemporary}), IsOk());
  EXPECT_EQ(read_text(path), "[1]");
  EXPECT_EQ(read_text(dir / "elsewhere"), "untouched");
  EXPECT_THAT(names_in(dir.path()), ::testing::ElementsAre("elsewhere", "hosts.json"));
}

// Failures come back as errors naming the path and the system's reason, and
// leave the old content and no temporary file.
TEST(AtomicFile, ReportsFailures) {
  TempDir dir;
  EXPECT_THAT(write_file_atomically(dir / "missing" / "a.json", "x"),
              FailsWith(HasSubstr("(os error 2)")));
  // Renaming a file over a non-empty folder fails after the temporary was written.
  fs::create_directory(dir / "taken");
  std::ofstream(dir / "taken" / "inside") << "keep";
  EXPECT_THAT(write_file_atomically(dir / "taken", "x"), FailsWith(HasSubstr("taken")));
  EXPECT_EQ(read_text(dir / "taken" / "inside"), "keep");
  EXPECT_THAT(names_in(dir.path()), ::testing::ElementsAre("taken"));
  EXPECT_THAT(append_line(dir / "missing" / "log.jsonl", "x"), FailsWith(HasSubstr("os error")));
}

// Forks a child that saves `path` in a bounded loop, alternating the two
// contents, lets it run `after` once it is inside its loop, kills it with
// SIGKILL and reaps it. Answers its wait status (-1 when it could not start).
int kill_saving_child(const fs::path& path, std::array<std::string_view, 2> contents,
                      FileWriteOptions options, std::chrono::microseconds after) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    ::close(ready[0]);
    // Bounded even if the parent never kills it.
    for (int i = 0; i < 100000; ++i) {
      if (!write_file_atomically(path, contents[i % 2], options)) ::_exit(3);
      if (i == 2) (void)!::write(ready[1], "r", 1);
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  pollfd pfd{ready[0], POLLIN, 0};
  const bool started = ::poll(&pfd, 1, 20000) == 1;
  ::close(ready[0]);
  if (started) std::this_thread::sleep_for(after);
  ::kill(child, SIGKILL);
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return started ? status : -1;
}

// A writer killed at any moment leaves the file holding the old content or the
// new one, whole: the child rewrites the file in a loop until it is killed with
// SIGKILL at a varying moment.
TEST(AtomicFile, KillDuringWritesNeverLeavesBrokenFile) {
  TempDir dir;
  const auto path = dir / "record.json";
  // Large enough that a plain write would take several system calls' time.
  const std::string content_a(256 * 1024, 'a');
  const std::string content_b(192 * 1024, 'b');
  ASSERT_THAT(write_file_atomically(path, content_a), IsOk());

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int round = 0; round < 12 && std::chrono::steady_clock::now() < deadline; ++round) {
    SCOPED_TRACE(round);
    const int status = kill_saving_child(path, {content_a, content_b}, {},
                                         std::chrono::microseconds(500 + round * 1700));
    ASSERT_NE(status, -1) << "the writer did not start or could not be reaped";
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended before the kill, status " << status;

    const std::string now = read_text(path);
    EXPECT_TRUE(now == content_a || now == content_b)
        << "broken file of " << now.size() << " bytes";
  }
}

// A save killed at any moment leaves nothing named beside the target once the
// next save has run, whatever names its temporaries: neither a temporary of
// the killed writer nor one that an earlier version left behind, which may
// still hold a removed secret.
TEST(AtomicFile, NextSaveRemovesWhatAKilledSaveLeft) {
  struct Case {
    const char* name;
    std::optional<TemporaryName> temporary_name;
    // What an earlier writer of the file left, in a name it used.
    std::vector<std::string> left_before;
  };
  const Case cases[] = {
      // One from before writers were named, one of a process id above any the
      // kernel gives, one of the form before writers locked their temporaries.
      {"own names",
       std::nullopt,
       {"..credentials.yaml.tmp-00000000deadbeef",
        "..credentials.yaml.tmp-4194305.0000000000000000-0000000000000000",
        "..credentials.yaml.tmp-0123456789abcdef0123456789abcdef"}},
      {"names with a fresh UUID",
       TemporaryName{.prefix = ".zelqa-recovery-", .suffix = ".tmp"},
       {".zelqa-recovery-0b7e2c1a-5f3d-4c8e-9a6b-1d2e3f405162.tmp"}},
      {"one fixed name", kHostsTemporary, {"hosts.tmp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / ".credentials.yaml";
    const FileWriteOptions options{.mode = 0600, .temporary_name = c.temporary_name};
    const std::string with_key =
        "version: 1\n\nrefs:\n  KEY: sk-secret-0123456789\n" + std::string(128 * 1024, '#');
    const std::string without_key = "version: 1\n\nrefs: {}\n";
    ASSERT_THAT(write_file_atomically(path, with_key, options), IsOk());
    for (const std::string& name : c.left_before) write_text(dir / name, with_key);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int round = 0; round < 12 && std::chrono::steady_clock::now() < deadline; ++round) {
      SCOPED_TRACE(round);
      ASSERT_NE(kill_saving_child(path, {with_key, with_key}, options,
                                  std::chrono::microseconds(300 + round * 900)),
                -1)
          << "the writer did not start or could not be reaped";
    }

    ASSERT_THAT(write_file_atomically(path, without_key, options), IsOk());
    EXPECT_THAT(names_in(dir.path()), ::testing::ElementsAre(".credentials.yaml"));
    EXPECT_EQ(read_text(path), without_key);
    EXPECT_EQ(mode_of(path), 0600u);
  }
}

// A temporary that a running writer holds is never taken for a leftover:
// another save of the same file leaves it, and removes it once its writer is
// gone. The test holds the lock as a writer between its write and its rename
// holds it.
TEST(AtomicFile, SaveLeavesTheTemporaryOfARunningWriter) {
  const struct {
    const char* name;
    std::optional<TemporaryName> temporary_name;
    const char* held;
  } cases[] = {
      {"own name", std::nullopt, ".epoch.tmp-0123456789abcdef0123456789abcdef"},
      {"name with a fresh UUID", TemporaryName{.prefix = ".zelqa-recovery-", .suffix = ".tmp"},
       ".zelqa-recovery-0b7e2c1a-5f3d-4c8e-9a6b-1d2e3f405162.tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "epoch";
    write_text(dir / c.held, "in the middle of a save");
    const int held = ::open((dir / c.held).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    ASSERT_THAT(write_file_atomically(path, "first", {.temporary_name = c.temporary_name}), IsOk());
    EXPECT_THAT(names_in(dir.path()), ::testing::ElementsAre(c.held, "epoch"));
    ::close(held);
    ASSERT_THAT(write_file_atomically(path, "second", {.temporary_name = c.temporary_name}),
                IsOk());
    EXPECT_THAT(names_in(dir.path()), ::testing::ElementsAre("epoch"));
    EXPECT_EQ(read_text(path), "second");
  }
}

// A temporary of an owner-only file is owner-only from the moment it exists,
// whatever the umask: a watcher thread never sees an entry beside the target
// that others could read.
TEST(AtomicFile, TemporaryOfOwnerOnlyFileIsNeverReadableByOthers) {
  TempDir dir;
  const auto path = dir / ".credentials.yaml";
  const mode_t old_mask = ::umask(0);
  const zelqa::testing::ScopeExit restore_mask([&] { ::umask(old_mask); });
  std::atomic<bool> done{false};
  std::atomic<int> exposed{0};
  std::thread watcher([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done && std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(dir.path(), ec)) {
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) == 0 && (st.st_mode & 077) != 0) ++exposed;
      }
    }
  });
  {
    // The watcher is stopped and joined however the writes end.
    const zelqa::testing::ScopeExit stop_watching([&] {
      done = true;
      watcher.join();
    });
    for (int i = 0; i < 300; ++i)
      ASSERT_THAT(write_file_atomically(path, "refs: {}\n", {.mode = 0600}), IsOk());
  }
  EXPECT_EQ(exposed.load(), 0);
  EXPECT_THAT(names_in(dir.path()), ::testing::ElementsAre(".credentials.yaml"));
}

// Each appended line lands whole at the end, even with several writers at once,
// and a line that holds a line feed is refused.
TEST(AtomicFile, AppendLine) {
  TempDir dir;
  const auto log = dir / "server-commands.jsonl";
  ASSERT_THAT(append_line(log, "{\"n\":0}", {.mode = 0600}), IsOk());
  EXPECT_EQ(mode_of(log), 0600u);
  EXPECT_THAT(append_line(log, "two\nlines"), FailsWith(HasSubstr("line feed")));
  EXPECT_EQ(read_text(log), "{\"n\":0}\n");

  constexpr int kWriters = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      const std::string line = std::string(1000, static_cast<char>('a' + w));
      for (int i = 0; i < kLines; ++i) EXPECT_TRUE(append_line(log, line));
    });
  }
  for (auto& t : writers) t.join();

  std::istringstream lines(read_text(log));
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "{\"n\":0}");
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_EQ(line.size(), 1000u);
    EXPECT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "interleaved line";
  }
  EXPECT_EQ(count, kWriters * kLines);
}

}  // namespace
}  // namespace zelqa::base
