#include "app/instance_lock.h"

#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/activation_watcher.h"
#include "base/uuid.h"
#include "os/lock_file.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::app {
namespace {

using testing::FailsWith;
using testing::HoldsValue;
using ::testing::Eq;
using ::testing::HasSubstr;

class InstanceLockTest : public ::testing::Test {
 protected:
  void TearDown() override { release_instance_lock(); }
  testing::TempDir dir_;
};

// A first start creates the missing data home with its parents and owns it.
TEST_F(InstanceLockTest, FirstStartCreatesTheHomeAndOwnsIt) {
  const auto home = dir_ / "a" / "b" / "home";
  EXPECT_THAT(acquire_instance_lock(home), HoldsValue(Eq(InstanceLock::owner)));
  EXPECT_TRUE(holds_instance_lock());
  EXPECT_TRUE(std::filesystem::is_regular_file(home / kOwnerLockFileName));
  EXPECT_FALSE(std::filesystem::exists(home / kActivationFileName));
}

// While someone else holds the lock, each start writes a new UUID (nothing
// else) into the activation file and is not the owner.
TEST_F(InstanceLockTest, BusyHomeWritesAFreshTokenEachTime) {
  auto other = os::LockFile::open(dir_ / kOwnerLockFileName);
  ASSERT_TRUE(other);
  ASSERT_THAT(other->try_lock(), HoldsValue(Eq(os::LockFile::Attempt::taken)));

  EXPECT_THAT(acquire_instance_lock(dir_.path()), HoldsValue(Eq(InstanceLock::not_owner)));
  const auto first = read_activation_text(dir_ / kActivationFileName);
  EXPECT_THAT(acquire_instance_lock(dir_.path()), HoldsValue(Eq(InstanceLock::not_owner)));
  const auto second = read_activation_text(dir_ / kActivationFileName);
  EXPECT_FALSE(holds_instance_lock());

  for (const auto& token : {first, second}) {
    SCOPED_TRACE(token);
    ASSERT_EQ(token.size(), 36u);
    const auto parsed = base::Uuid::parse(token);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->to_string(), token);  // lower case, hyphenated
  }
  EXPECT_NE(first, second);
}

// Releasing lets the next start own the home; releasing twice is harmless.
TEST_F(InstanceLockTest, ReleaseFreesTheHomeForTheNextStart) {
  ASSERT_THAT(acquire_instance_lock(dir_.path()), HoldsValue(Eq(InstanceLock::owner)));
  release_instance_lock();
  release_instance_lock();
  EXPECT_FALSE(holds_instance_lock());
  auto other = os::LockFile::open(dir_ / kOwnerLockFileName);
  ASSERT_TRUE(other);
  EXPECT_THAT(other->try_lock(), HoldsValue(Eq(os::LockFile::Attempt::taken)));
}

// A ".desktop-owner" left behind by an ended owner (the file outlives its
// lock) does not keep the next start out, and its content is left alone.
TEST_F(InstanceLockTest, StaleOwnerFileDoesNotBlock) {
  std::ofstream(dir_ / kOwnerLockFileName) << "left over";
  EXPECT_THAT(acquire_instance_lock(dir_.path()), HoldsValue(Eq(InstanceLock::owner)));
  std::ifstream in(dir_ / kOwnerLockFileName);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "left over");
}

// A data home that cannot be created, or whose owner file cannot be opened,
// fails with the system's text and owns nothing.
TEST_F(InstanceLockTest, UnusableHomeFailsWithTheSystemText) {
  std::ofstream(dir_ / "plain-file") << "x";
  struct Case {
    const char* name;
    std::filesystem::path home;
  };
  const Case cases[] = {
      {"home below a file", dir_ / "plain-file" / "home"},
      {"home is a file", dir_ / "plain-file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(acquire_instance_lock(c.home), FailsWith(HasSubstr("(os error ")));
    EXPECT_FALSE(holds_instance_lock());
  }
}

}  // namespace
}  // namespace zelqa::app
