// Exclusive lock files: one holder at a time across descriptors, threads and
// processes; never inherited by a child; released when dropped.
#include "os/lock_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "testing/matchers.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace zelqa::os {
namespace {

using testing::FailsWith;
using testing::HoldsValue;
using Attempt = LockFile::Attempt;

// Two opens of one file in one process exclude each other, also from two
// threads, and the lock passes on when the holder is dropped.
TEST(LockFile, TwoOpensInOneProcessExcludeEachOther) {
  testing::TempDir dir;
  const auto path = dir / "owner.lock";
  std::optional<LockFile> first = base::must(LockFile::open(path), "temporary folder is writable");
  EXPECT_THAT(first->try_lock(), HoldsValue(Attempt::taken));

  base::Result<Attempt> from_thread = base::fail("not run");
  std::thread([&] {
    auto second = base::must(LockFile::open(path), "the lock file exists");
    from_thread = second.try_lock();
  }).join();
  EXPECT_THAT(from_thread, HoldsValue(Attempt::held_elsewhere));

  auto second = base::must(LockFile::open(path), "the lock file exists");
  EXPECT_THAT(second.try_lock(), HoldsValue(Attempt::held_elsewhere));
  first.reset();
  EXPECT_THAT(second.try_lock(), HoldsValue(Attempt::taken));
  EXPECT_TRUE(second.is_locked());
}

// A child process holding the lock keeps us out until it ends.
TEST(LockFile, ExcludesAnotherProcess) {
  testing::TempDir dir;
  const auto path = dir / "owner.lock";
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = LockFile::open(path);
    const auto attempt = lock ? lock->try_lock() : base::Result<Attempt>(base::fail("no file"));
    const bool taken = attempt && *attempt == Attempt::taken;
    char byte = taken ? 'L' : 'E';
    if (write(ready[1], &byte, 1) != 1) _exit(2);
    if (read(release[0], &byte, 1) < 0) _exit(3);
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'L');
  auto mine = base::must(LockFile::open(path), "the child created it");
  EXPECT_THAT(mine.try_lock(), HoldsValue(Attempt::held_elsewhere));
  ASSERT_EQ(write(release[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_THAT(mine.try_lock(), HoldsValue(Attempt::taken));
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

// A child started while the lock is held does not inherit it: once the
// holder drops the lock, it is free although the child still runs.
TEST(LockFile, ChildProcessesDoNotInheritTheLock) {
  testing::TempDir dir;
  const auto path = dir / "owner.lock";
  auto holder = base::must(LockFile::open(path), "temporary folder is writable");
  ASSERT_THAT(holder.try_lock(), HoldsValue(Attempt::taken));

  pid_t child = 0;
  const char* argv[] = {"sleep", "30", nullptr};
  ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  holder = base::must(LockFile::open(dir / "other.lock"), "temporary folder is writable");

  // The child may still be inside exec, holding a copy of the descriptor
  // until the kernel closes it; an inherited lock would stay held for the
  // child's whole 30 s, so two seconds of retries tell the two apart.
  auto next = base::must(LockFile::open(path), "the file exists");
  auto attempt = next.try_lock();
  for (int i = 0; i < 200 && attempt && *attempt == Attempt::held_elsewhere; ++i) {
    usleep(10000);
    attempt = next.try_lock();
  }
  EXPECT_THAT(attempt, HoldsValue(Attempt::taken));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

// A file that cannot be opened gives the system's error text, and opening
// never truncates what is there.
TEST(LockFile, OpenFailsWithTheSystemTextAndKeepsContent) {
  testing::TempDir dir;
  EXPECT_THAT(LockFile::open(dir / "missing" / "x.lock"), FailsWith(::testing::HasSubstr("(os error 2)")));
  {
    std::FILE* f = std::fopen((dir / "kept.lock").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("content", f);
    std::fclose(f);
  }
  auto lock = base::must(LockFile::open(dir / "kept.lock"), "the file exists");
  EXPECT_THAT(lock.try_lock(), HoldsValue(Attempt::taken));
  EXPECT_EQ(std::filesystem::file_size(dir / "kept.lock"), 7u);
}

}  // namespace
}  // namespace zelqa::os
