#include "os/memory_credential_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace zelqa::os {
namespace {

using ::testing::Eq;
using ::zelqa::testing::FailsWith;
using ::zelqa::testing::HoldsValue;
using ::zelqa::testing::Succeeds;

// Entries are kept apart by service and user; writing replaces; removing a
// missing entry succeeds; a missing entry reads as "no entry", not an error.
TEST(MemoryCredentialStoreTest, BehavesLikeAStore) {
  MemoryCredentialStore store;
  EXPECT_THAT(store.read("svc", "ann"), HoldsValue(std::optional<std::string>()));
  EXPECT_THAT(store.write("svc", "ann", "one"), Succeeds());
  EXPECT_THAT(store.write("svc", "bob", "two"), Succeeds());
  EXPECT_THAT(store.write("svc", "ann", std::string("re\0placed", 9)), Succeeds());
  EXPECT_THAT(store.read("svc", "ann"), HoldsValue(std::optional<std::string>(std::string("re\0placed", 9))));
  EXPECT_THAT(store.read("svc", "bob"), HoldsValue(std::optional<std::string>(std::string("two"))));
  EXPECT_THAT(store.read("other", "ann"), HoldsValue(std::optional<std::string>()));
  EXPECT_THAT(store.remove("svc", "ann"), Succeeds());
  EXPECT_THAT(store.remove("svc", "ann"), Succeeds());
  EXPECT_THAT(store.read("svc", "ann"), HoldsValue(std::optional<std::string>()));
  EXPECT_EQ(store.size(), 1u);
}

// Injected failures make exactly the chosen operations fail, with the default
// text or the one given (a literal must not be taken for `true`), and leave
// the entries untouched.
TEST(MemoryCredentialStoreTest, InjectedFailures) {
  MemoryCredentialStore store;
  ASSERT_TRUE(store.write("svc", "ann", "kept"));

  store.set_fail_reads(true);
  EXPECT_THAT(store.read("svc", "ann"),
              FailsWith(Eq(std::string(MemoryCredentialStore::kDefaultFailure))));
  EXPECT_THAT(store.write("svc", "ann", "new"), Succeeds());
  store.set_fail_reads(false);
  EXPECT_THAT(store.read("svc", "ann"), HoldsValue(std::optional<std::string>(std::string("new"))));

  store.set_fail_writes("locked keyring");
  EXPECT_THAT(store.write("svc", "ann", "lost"), FailsWith(Eq("locked keyring")));
  store.set_fail_removes(std::string("no bus"));
  EXPECT_THAT(store.remove("svc", "ann"), FailsWith(Eq("no bus")));
  store.set_fail_writes(false);
  store.set_fail_removes(false);
  EXPECT_THAT(store.read("svc", "ann"), HoldsValue(std::optional<std::string>(std::string("new"))));

  store.set_unreachable(true);
  EXPECT_FALSE(store.read("svc", "ann"));
  EXPECT_FALSE(store.write("svc", "ann", "x"));
  EXPECT_FALSE(store.remove("svc", "ann"));
  store.set_unreachable(false);
  EXPECT_TRUE(store.contains("svc", "ann"));
}

// A planned fault hits exactly the n-th read or write after it was set up,
// once: a failed write changes nothing, a read answers the planned text (or
// "no entry") while the stored secret stays as it was.
TEST(MemoryCredentialStoreTest, FaultsOfSingleCalls) {
  MemoryCredentialStore store;
  ASSERT_TRUE(store.write("svc", "ann", "kept"));

  store.fail_nth_write(2, "disk full");
  EXPECT_THAT(store.write("svc", "p0", "a"), Succeeds());
  EXPECT_THAT(store.write("svc", "p1", "b"), FailsWith(Eq("disk full")));
  EXPECT_THAT(store.write("svc", "p1", "b"), Succeeds());
  EXPECT_THAT(store.entries("svc"), ::testing::ElementsAre(::testing::Pair("ann", "kept"),
                                                            ::testing::Pair("p0", "a"),
                                                            ::testing::Pair("p1", "b")));

  store.answer_nth_read(1, std::string("other"));
  store.answer_nth_read(2, std::nullopt);
  store.fail_nth_read(3);
  EXPECT_THAT(store.read("svc", "ann"), HoldsValue(std::optional<std::string>(std::string("other"))));
  EXPECT_THAT(store.read("svc", "ann"), HoldsValue(std::optional<std::string>()));
  EXPECT_THAT(store.read("svc", "ann"),
              FailsWith(Eq(std::string(MemoryCredentialStore::kDefaultFailure))));
  EXPECT_THAT(store.read("svc", "ann"), HoldsValue(std::optional<std::string>(std::string("kept"))));
  EXPECT_TRUE(store.entries("other").empty());
}

// The process-wide store is the one a test installed.
TEST(CredentialStoreTest, ProcessWideStoreCanBeReplaced) {
  auto memory = std::make_shared<MemoryCredentialStore>();
  set_credential_store(memory);
  ASSERT_TRUE(credential_store().write("svc", "ann", "secret"));
  EXPECT_TRUE(memory->contains("svc", "ann"));
  EXPECT_EQ(&credential_store(), memory.get());
}

}  // namespace
}  // namespace zelqa::os
