#include "os/secret_service_store.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "os/pipe_io.h"
#include "os/process.h"
#include "peers/child_behaviour_path.h"
#include "peers/keyring_session.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::os {
namespace {

using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::zelqa::testing::FailsWith;
using ::zelqa::testing::HoldsValue;
using ::zelqa::testing::Succeeds;

class SecretServiceKeyringTest : public ::testing::Test {
 protected:
  // One keyring per test process: libsecret keeps its bus connection for the
  // life of the process.
  static void SetUpTestSuite() {
    auto started = testing::KeyringSession::start();
    ASSERT_TRUE(started) << started.error().message;
    session_ = std::move(*started).release();
  }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }

  static testing::KeyringSession* session_;
};

testing::KeyringSession* SecretServiceKeyringTest::session_ = nullptr;

// Runs child_behaviour's credential-read against the bus at `bus_address`.
std::string read_in_child(const std::string& bus_address) {
  SpawnOptions options;
  options.argv = {testing::child_behaviour_path(), "credential-read", "zelqa-test", "ann"};
  options.env = {{"DBUS_SESSION_BUS_ADDRESS", bus_address}};
  options.stdout_mode = StdioMode::piped;
  Child child = must(spawn(options), "the helper starts");
  UniqueFd out = child.take_stdout();
  std::string text;
  char buffer[1024];
  for (;;) {
    auto n = read_some(out.get(), buffer);
    if (!n || *n == 0) break;
    text.append(buffer, *n);
  }
  EXPECT_THAT(child.wait_for(std::chrono::seconds(30)), HoldsValue(std::optional<ExitStatus>(ExitStatus{0, 0})));
  return text;
}

// Secrets round-trip through the real Secret Service: entries are kept apart
// by service and user, every byte survives, writing replaces, and removing
// (also a missing entry) leaves "no entry".
TEST_F(SecretServiceKeyringTest, RoundTripsSecrets) {
  auto store = make_secret_service_store();
  const std::string binary("pass\0word \xe5\xaf\x86\xe7\xa0\x81\n", 17);
  ASSERT_THAT(store->remove("zelqa-test", "ann"), Succeeds());
  EXPECT_THAT(store->read("zelqa-test", "ann"), HoldsValue(std::optional<std::string>()));
  EXPECT_THAT(store->write("zelqa-test", "ann", "first"), Succeeds());
  EXPECT_THAT(store->write("zelqa-test", "bob", binary), Succeeds());
  EXPECT_THAT(store->write("zelqa-test-other", "ann", "other service"), Succeeds());
  EXPECT_THAT(store->write("zelqa-test", "ann", "second"), Succeeds());

  EXPECT_THAT(store->read("zelqa-test", "ann"), HoldsValue(std::optional<std::string>(std::string("second"))));
  EXPECT_THAT(store->read("zelqa-test", "bob"), HoldsValue(std::optional<std::string>(binary)));
  EXPECT_THAT(store->read("zelqa-test-other", "ann"),
              HoldsValue(std::optional<std::string>(std::string("other service"))));

  EXPECT_THAT(store->remove("zelqa-test", "ann"), Succeeds());
  EXPECT_THAT(store->read("zelqa-test", "ann"), HoldsValue(std::optional<std::string>()));
  EXPECT_THAT(store->remove("zelqa-test", "ann"), Succeeds());
  EXPECT_THAT(store->read("zelqa-test", "bob"), HoldsValue(std::optional<std::string>(binary)));
}

// Another process sees what this one wrote, through the process-wide store.
TEST_F(SecretServiceKeyringTest, ProcessWideStoreIsTheSecretService) {
  auto store = make_secret_service_store();
  ASSERT_THAT(store->write("zelqa-test", "ann", "shared"), Succeeds());
  EXPECT_EQ(read_in_child(session_->bus_address()), "value:shared");
  ASSERT_THAT(store->remove("zelqa-test", "ann"), Succeeds());
  EXPECT_EQ(read_in_child(session_->bus_address()), "none");
}

// A Secret Service that cannot be reached is an error, never "no entry":
// a bus address with no socket, and a socket nobody listens on.
TEST_F(SecretServiceKeyringTest, UnreachableServiceIsAnError) {
  testing::TempDir dir;
  const std::string dead_socket = (dir / "dead-bus").string();
  {
    // Bound and closed again: the file stays, but nothing accepts on it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ::strncpy(address.sun_path, dead_socket.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  for (const std::string& address : {"unix:path=" + (dir / "missing").string(),
                                    "unix:path=" + dead_socket}) {
    SCOPED_TRACE(address);
    EXPECT_THAT(read_in_child(address), StartsWith("error:The credential store could not be read"));
  }
}

}  // namespace
}  // namespace zelqa::os
