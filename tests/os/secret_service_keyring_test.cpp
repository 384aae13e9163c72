#include "os/secret_service_store.h"

#include <libsecret/secret.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "os/kill_on_close_job.h"
#include "os/pipe_io.h"
#include "os/process.h"
#include "peers/child_behaviour_path.h"
#include "peers/keyring_session.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/run_process.h"
#include "testing/temp_dir.h"
#include "testing/wait_limit.h"

namespace zelqa::os {
namespace {

using ::testing::AllOf;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::zelqa::testing::FailsWith;
using ::zelqa::testing::HoldsValue;
using ::zelqa::testing::Succeeds;

class SecretServiceKeyringTest : public ::testing::Test {
 protected:
  // One keyring per test process: libsecret, which the tests also call,
  // keeps its bus connection for the life of the process.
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
  EXPECT_THAT(child.wait_for(testing::kHangLimit), HoldsValue(std::optional<ExitStatus>(ExitStatus{0, 0})));
  return text;
}

// libsecret's own calls, as another program on the desktop makes them: the
// schema with the attributes "service" and "user".
const SecretSchema* libsecret_schema() {
  static const SecretSchema schema = {
      "org.zelqa.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

std::string take_error(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "";
  if (error != nullptr) g_error_free(error);
  return text;
}

std::optional<std::string> libsecret_read(const char* service, const char* user) {
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(libsecret_schema(), nullptr, &error, "service", service, "user", user,
                                              nullptr);
  EXPECT_EQ(error, nullptr) << take_error(error);
  if (secret == nullptr) return std::nullopt;
  std::string text(secret);
  secret_password_free(secret);
  return text;
}

void libsecret_write(const char* service, const char* user, const char* secret) {
  GError* error = nullptr;
  EXPECT_TRUE(secret_password_store_sync(libsecret_schema(), SECRET_COLLECTION_DEFAULT, "written by libsecret",
                                         secret, nullptr, &error, "service", service, "user", user, nullptr))
      << take_error(error);
}

void libsecret_clear(const char* service, const char* user) {
  GError* error = nullptr;
  secret_password_clear_sync(libsecret_schema(), nullptr, &error, "service", service, "user", user, nullptr);
  EXPECT_EQ(error, nullptr) << take_error(error);
}

// Gives the entry of `user` to `new_user`, in place: the item keeps its path.
void libsecret_rename_user(const char* service, const char* user, const char* new_user) {
  GError* error = nullptr;
  GList* items = secret_password_search_sync(libsecret_schema(), SECRET_SEARCH_NONE, nullptr, &error, "service",
                                             service, "user", user, nullptr);
  ASSERT_NE(items, nullptr) << take_error(error);
  GHashTable* attributes = secret_attributes_build(libsecret_schema(), "service", service, "user", new_user, nullptr);
  SecretItem* item = SECRET_ITEM(items->data);
  const gboolean set = secret_item_set_attributes_sync(item, libsecret_schema(), attributes, nullptr, &error);
  g_hash_table_unref(attributes);
  g_list_free_full(items, g_object_unref);
  ASSERT_TRUE(set) << take_error(error);
}

// Locks the default collection, as the desktop's screen lock would.
void lock_default_collection() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr) << take_error(error);
  SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                 SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr) << take_error(error);
  GList* objects = g_list_append(nullptr, collection);
  const gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);
  ASSERT_EQ(locked, 1) << take_error(error);
}

// Reads `fd` into `text` until it holds `needle`, or only a hang would still wait.
bool read_until(int fd, std::string& text, std::string_view needle) {
  const auto deadline = std::chrono::steady_clock::now() + testing::kHangLimit;
  char buffer[4096];
  while (text.find(needle) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    auto n = read_some(fd, buffer);
    if (!n || *n == 0) return false;
    text.append(buffer, *n);
  }
  return true;
}

// dbus-monitor on the session bus, with what it has printed so far.
struct BusMonitor {
  Child child;
  UniqueFd out;
  std::string seen;

  // Started and announced: it prints the name the bus gave it once it sees
  // every message.
  static std::unique_ptr<BusMonitor> start() {
    SpawnOptions options;
    options.argv = {"dbus-monitor", "--session"};
    options.stdout_mode = StdioMode::piped;
    auto monitor = std::unique_ptr<BusMonitor>(new BusMonitor{must(spawn(options), "dbus-monitor starts"), {}, {}});
    monitor->out = monitor->child.take_stdout();
    if (!monitor->saw("NameAcquired")) return nullptr;
    return monitor;
  }
  bool saw(std::string_view needle) { return read_until(out.get(), seen, needle); }
};

// One message as dbus-monitor prints its first line: "method call",
// "method return", "error" or "signal", with the fields named there.
struct SeenMessage {
  std::string kind;
  std::string sender;
  std::string destination;
  std::string serial;
  std::string reply_serial;
  std::string member;
};

std::vector<SeenMessage> monitored_messages(const std::string& text) {
  const auto field = [](std::string_view line, std::string_view name) {
    const std::string key = " " + std::string(name) + "=";
    const auto at = line.find(key);
    if (at == std::string_view::npos) return std::string();
    const auto begin = at + key.size();
    const auto end = line.find_first_of(" ;", begin);
    return std::string(line.substr(begin, end == std::string_view::npos ? end : end - begin));
  };
  std::vector<SeenMessage> messages;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    for (std::string_view kind : {"method call", "method return", "error", "signal"}) {
      if (line.starts_with(std::string(kind) + " ")) {
        messages.push_back({std::string(kind), field(line, "sender"), field(line, "destination"),
                            field(line, "serial"), field(line, "reply_serial"), field(line, "member")});
        break;
      }
    }
  }
  return messages;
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

// An entry written by libsecret is read by the store, and the other way
// round; each replaces the other's entry rather than adding a second one, and
// each sees the other's removal.
TEST_F(SecretServiceKeyringTest, EntriesAreSharedWithLibsecret) {
  auto store = make_secret_service_store();
  libsecret_write("zelqa-test", "carl", "from libsecret \xe5\xaf\x86");
  EXPECT_THAT(store->read("zelqa-test", "carl"),
              HoldsValue(std::optional<std::string>(std::string("from libsecret \xe5\xaf\x86"))));
  EXPECT_THAT(store->write("zelqa-test", "carl", "replaced by the store"), Succeeds());
  EXPECT_EQ(libsecret_read("zelqa-test", "carl"), std::optional<std::string>("replaced by the store"));
  EXPECT_THAT(store->remove("zelqa-test", "carl"), Succeeds());
  EXPECT_EQ(libsecret_read("zelqa-test", "carl"), std::nullopt);

  EXPECT_THAT(store->write("zelqa-test", "dora", "from the store"), Succeeds());
  EXPECT_EQ(libsecret_read("zelqa-test", "dora"), std::optional<std::string>("from the store"));
  EXPECT_EQ(libsecret_read("zelqa-test", "someone else"), std::nullopt);
  libsecret_write("zelqa-test", "dora", "replaced by libsecret");
  EXPECT_THAT(store->read("zelqa-test", "dora"),
              HoldsValue(std::optional<std::string>(std::string("replaced by libsecret"))));
  libsecret_clear("zelqa-test", "dora");
  EXPECT_THAT(store->read("zelqa-test", "dora"), HoldsValue(std::optional<std::string>()));
}

// Reads follow what another client did meanwhile: an entry removed (and its
// item's place perhaps taken by other entries) or moved to another name
// reads as missing, one written anew or replaced reads with its new secret.
TEST_F(SecretServiceKeyringTest, ReadsFollowChangesMadeElsewhere) {
  auto store = make_secret_service_store();
  libsecret_write("zelqa-test", "hal", "first");
  EXPECT_THAT(store->read("zelqa-test", "hal"), HoldsValue(std::optional<std::string>("first")));
  libsecret_clear("zelqa-test", "hal");
  for (const char* user : {"ida", "jon", "kim"}) libsecret_write("zelqa-test", user, user);
  EXPECT_THAT(store->read("zelqa-test", "hal"), HoldsValue(std::optional<std::string>()));
  libsecret_write("zelqa-test", "hal", "second");
  EXPECT_THAT(store->read("zelqa-test", "hal"), HoldsValue(std::optional<std::string>("second")));
  libsecret_write("zelqa-test", "hal", "third");
  EXPECT_THAT(store->read("zelqa-test", "hal"), HoldsValue(std::optional<std::string>("third")));
  libsecret_rename_user("zelqa-test", "hal", "lee");
  EXPECT_THAT(store->read("zelqa-test", "hal"), HoldsValue(std::optional<std::string>()));
  EXPECT_THAT(store->read("zelqa-test", "lee"), HoldsValue(std::optional<std::string>("third")));
  EXPECT_THAT(store->read("zelqa-test", "ida"), HoldsValue(std::optional<std::string>("ida")));
}

// What the store writes and reads crosses the bus encrypted: a monitor of the
// whole bus sees the secret structures go by, but never the secret itself.
TEST_F(SecretServiceKeyringTest, SecretsCrossTheBusEncrypted) {
  const auto monitor = BusMonitor::start();
  ASSERT_TRUE(monitor) << "dbus-monitor did not start";
  std::string& seen = monitor->seen;

  auto store = make_secret_service_store();
  const std::string secret = "plain-marker-5d0c";
  ASSERT_THAT(store->write("zelqa-test", "eve", secret), Succeeds());
  EXPECT_THAT(store->read("zelqa-test", "eve"), HoldsValue(std::optional<std::string>(secret)));
  // A last search, so that everything before it has been printed.
  EXPECT_THAT(store->read("zelqa-test", "end-of-capture"), HoldsValue(std::optional<std::string>()));
  ASSERT_TRUE(monitor->saw("end-of-capture")) << seen;

  EXPECT_THAT(seen, HasSubstr("CreateItem"));
  EXPECT_THAT(seen, HasSubstr("GetSecret"));
  EXPECT_THAT(seen, HasSubstr("text/plain"));  // the secret structure's content type
  EXPECT_THAT(seen, HasSubstr("dh-ietf1024-sha256-aes128-cbc-pkcs7"));
  EXPECT_THAT(seen, ::testing::Not(HasSubstr(secret)));
}

// Whether process `pid` is blocked waiting in poll, as a client waiting for
// an answer is.
bool waits_in_poll(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  if (!(file >> number)) return false;
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

// gnome-keyring may handle a new caller's first call before it has taken
// note of the caller, and aborts when that call opens a session. So a new
// connection (here, another process's) opens its encrypted session only
// after the service has answered an earlier call of it: with the service
// held still, the client waits for that answer before it sends anything
// more.
TEST_F(SecretServiceKeyringTest, NewConnectionIsAnsweredBeforeItOpensASession) {
  const auto monitor = BusMonitor::start();
  ASSERT_TRUE(monitor) << "dbus-monitor did not start";
  std::string& seen = monitor->seen;

  auto store = make_secret_service_store();
  ASSERT_THAT(store->write("zelqa-test", "ann", "for the child"), Succeeds());
  {
    const pid_t keyring = session_->keyring_pid();
    ASSERT_GT(keyring, 0);
    ASSERT_EQ(::kill(keyring, SIGSTOP), 0);
    struct Resume {
      pid_t pid;
      ~Resume() { ::kill(pid, SIGCONT); }
    } resume{keyring};
    SpawnOptions child_options;
    child_options.argv = {testing::child_behaviour_path(), "credential-read", "zelqa-test", "ann"};
    child_options.env = {{"DBUS_SESSION_BUS_ADDRESS", session_->bus_address()}};
    child_options.stdout_mode = StdioMode::piped;
    Child child = must(spawn(child_options), "the helper starts");
    UniqueFd child_out = child.take_stdout();
    const auto deadline = std::chrono::steady_clock::now() + testing::kHangLimit;
    while (!waits_in_poll(child.pid())) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the child never waited for the service";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(::kill(keyring, SIGCONT), 0);
    std::string answer;
    ASSERT_TRUE(read_until(child_out.get(), answer, "value:for the child")) << answer;
    EXPECT_THAT(child.wait_for(testing::kHangLimit), HoldsValue(std::optional<ExitStatus>(ExitStatus{0, 0})));
  }
  EXPECT_THAT(store->read("zelqa-test", "end-of-capture"), HoldsValue(std::optional<std::string>()));
  ASSERT_TRUE(monitor->saw("end-of-capture")) << seen;

  const auto messages = monitored_messages(seen);
  std::size_t sessions = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].kind != "method call" || messages[i].member != "OpenSession") continue;
    ++sessions;
    const std::string& caller = messages[i].sender;
    SCOPED_TRACE("OpenSession of " + caller);
    const auto first = std::ranges::find_if(messages, [&](const SeenMessage& m) {
      return m.kind == "method call" && m.sender == caller && m.destination == "org.freedesktop.secrets";
    });
    const auto open_session = messages.begin() + static_cast<std::ptrdiff_t>(i);
    ASSERT_TRUE(first < open_session) << "OpenSession was its first call\n" << seen;
    const bool answered = std::any_of(first + 1, open_session, [&](const SeenMessage& m) {
      return (m.kind == "method return" || m.kind == "error") && m.destination == caller &&
             m.reply_serial == first->serial;
    });
    EXPECT_TRUE(answered) << "OpenSession went out before its first call was answered\n" << seen;
  }
  // At least the child's connection was new.
  EXPECT_GE(sessions, 1u) << seen;
}

// A locked keyring is an error for every call of a store that may not
// prompt (the auxiliary modes'), never "no entry": the entry is there but
// cannot be read, written or removed.
TEST_F(SecretServiceKeyringTest, LockedKeyringIsAnError) {
  auto store = make_secret_service_store();
  ASSERT_THAT(store->write("zelqa-test", "fay", "before the lock"), Succeeds());
  ASSERT_THAT(store->read("zelqa-test", "fay"), HoldsValue(std::optional<std::string>("before the lock")));
  lock_default_collection();

  EXPECT_THAT(store->read("zelqa-test", "fay"), FailsWith(StartsWith("The credential store could not be read")));
  EXPECT_THAT(make_secret_service_store()->read("zelqa-test", "fay"),
              FailsWith(StartsWith("The credential store could not be read")));
  EXPECT_THAT(store->write("zelqa-test", "fay", "after the lock"),
              FailsWith(StartsWith("The credential store could not be written")));
  EXPECT_THAT(store->remove("zelqa-test", "fay"), FailsWith(StartsWith("The credential entry could not be removed")));
}

// The desktop's own password prompt, which gnome-keyring asks to show: gcr's
// prompter on the test's bus, on a display of the test's own managed by
// openbox (so no other test's windows take the keyboard), answered the way a
// person would, with the keyboard.
class UnlockPrompter {
 public:
  UnlockPrompter() {
    SpawnOptions server;
    server.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"};
    server.stdout_mode = StdioMode::piped;
    server_ = must(spawn(server), "Xvfb starts");
    server_job_ = must(assign_kill_on_close_job(*server_), "Xvfb is held");
    {
      UniqueFd out = server_->take_stdout();
      std::string number;
      if (!read_until(out.get(), number, "\n")) {
        ADD_FAILURE() << "Xvfb gave no display number";
        return;
      }
      display_ = ":" + number.substr(0, number.find('\n'));
    }
    if (!start_manager()) return;
    SpawnOptions prompter;
    prompter.argv = {"/usr/libexec/gcr-prompter"};
    prompter.env = {{"DISPLAY", display_}};
    prompter_ = must(spawn(prompter), "gcr's prompter starts");
    prompter_job_ = must(assign_kill_on_close_job(*prompter_), "the prompter is held");
    // gnome-keyring gives up on a prompter that has not taken its name yet.
    if (!eventually([] { return has_owner("org.gnome.keyring.SystemPrompter"); })) {
      ADD_FAILURE() << "gcr's prompter did not come up";
    }
  }

  // Starts openbox and waits until it manages the display. An openbox that
  // ended before that is started again, a bounded number of times, and what
  // it said on its error output goes into the failure.
  bool start_manager() {
    const auto said = logs_ / "openbox.err";
    std::string ends;
    for (int attempt = 1; attempt <= 3; ++attempt) {
      SpawnOptions manager;
      manager.argv = {"sh", "-c", "exec openbox --sm-disable 2>>\"$1\"", "sh", said.string()};
      manager.env = {{"DISPLAY", display_}};
      manager_job_.reset();
      manager_ = must(spawn(manager), "openbox starts");
      manager_job_ = must(assign_kill_on_close_job(*manager_), "openbox is held");
      std::optional<ExitStatus> ended;
      const bool settled = eventually([&] {
        if (auto status = manager_->try_wait(); status && status->has_value()) {
          ended = **status;
          return true;
        }
        return x_tool({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).stdout_text.find("window id") !=
               std::string::npos;
      });
      if (settled && !ended) return true;
      if (!settled) break;
      ends += " (attempt " + std::to_string(attempt) + " ended with code " + std::to_string(ended->code) +
              ", signal " + std::to_string(ended->signal) + ")";
    }
    ADD_FAILURE() << "openbox did not come up" << ends << "; it said: " << testing::read_text(said);
    return false;
  }

  // Waits for the prompt's window, activates it, types `password` (when
  // there is one) and presses `key`: real key presses, as a person's.
  void answer(const std::string& password, const std::string& key) const {
    // xdotool's search ends with an X error when a window it walks past is
    // destroyed meanwhile (the prompter's own windows come and go), so a
    // failed search is asked again.
    testing::ProcessRun found;
    const bool shown = eventually([&] {
      found = x_tool({"xdotool", "search", "--sync", "--onlyvisible", "--class", "gcr-prompter"});
      return found.exit_code == 0;
    });
    ASSERT_TRUE(shown) << found.stderr_text;
    const std::string window = found.stdout_text.substr(0, found.stdout_text.find('\n'));
    x_tool({"xdotool", "windowactivate", "--sync", window});
    if (!password.empty()) x_tool({"xdotool", "type", "--delay", "30", password});
    const auto pressed = x_tool({"xdotool", "key", key});
    EXPECT_EQ(pressed.exit_code, 0) << pressed.stderr_text;
    // The next prompt must not find this one while it closes.
    EXPECT_TRUE(eventually([&] {
      return x_tool({"xwininfo", "-id", window}).stdout_text.find("IsViewable") == std::string::npos;
    })) << "the answered prompt stays on screen";
  }

 private:
  template <typename Condition>
  static bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + testing::kHangLimit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  testing::ProcessRun x_tool(const std::vector<std::string>& argv) const {
    return testing::run_process(argv, {.env = {{"DISPLAY", display_}}});
  }

  static bool has_owner(const std::string& name) {
    const auto asked = testing::run_process({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                             "string:" + name});
    return asked.exit_code == 0 && asked.stdout_text.find("boolean true") != std::string::npos;
  }

  testing::TempDir logs_;
  std::string display_;
  std::optional<Child> server_;
  std::optional<KillOnCloseJob> server_job_;
  std::optional<Child> manager_;
  std::optional<KillOnCloseJob> manager_job_;
  std::optional<Child> prompter_;
  std::optional<KillOnCloseJob> prompter_job_;
};

// The desktop's store unlocks a locked keyring through the prompt and then
// reads, writes and removes as before; the auxiliary modes' store never
// shows one.
TEST_F(SecretServiceKeyringTest, DesktopStoreUnlocksThroughThePrompt) {
  auto desktop = make_secret_service_store(UnlockPrompts::ask);
  ASSERT_THAT(desktop->write("zelqa-test", "ida", "kept while locked"), Succeeds());
  lock_default_collection();
  EXPECT_THAT(make_secret_service_store()->read("zelqa-test", "ida"),
              FailsWith(StartsWith("The credential store could not be read")));

  UnlockPrompter prompter;
  auto read = std::async(std::launch::async, [&desktop] { return desktop->read("zelqa-test", "ida"); });
  prompter.answer("keyring-test-password", "Return");
  ASSERT_EQ(read.wait_for(testing::kHangLimit), std::future_status::ready);
  EXPECT_THAT(read.get(), HoldsValue(std::optional<std::string>("kept while locked")));
  EXPECT_THAT(make_secret_service_store()->read("zelqa-test", "ida"),
              HoldsValue(std::optional<std::string>("kept while locked")));
}

// Writing and removing while locked go through the prompt too.
TEST_F(SecretServiceKeyringTest, DesktopStoreWritesAndRemovesThroughThePrompt) {
  auto desktop = make_secret_service_store(UnlockPrompts::ask);
  ASSERT_THAT(desktop->write("zelqa-test", "jo", "first"), Succeeds());
  UnlockPrompter prompter;

  lock_default_collection();
  auto written = std::async(std::launch::async, [&desktop] { return desktop->write("zelqa-test", "jo", "second"); });
  prompter.answer("keyring-test-password", "Return");
  ASSERT_EQ(written.wait_for(testing::kHangLimit), std::future_status::ready);
  EXPECT_THAT(written.get(), Succeeds());
  EXPECT_THAT(desktop->read("zelqa-test", "jo"), HoldsValue(std::optional<std::string>("second")));

  lock_default_collection();
  auto removed = std::async(std::launch::async, [&desktop] { return desktop->remove("zelqa-test", "jo"); });
  prompter.answer("keyring-test-password", "Return");
  ASSERT_EQ(removed.wait_for(testing::kHangLimit), std::future_status::ready);
  EXPECT_THAT(removed.get(), Succeeds());
  EXPECT_THAT(desktop->read("zelqa-test", "jo"), HoldsValue(std::optional<std::string>()));
}

// A prompt the person dismisses leaves the keyring locked and the call failed,
// never "no entry".
TEST_F(SecretServiceKeyringTest, DismissedPromptIsAnError) {
  auto desktop = make_secret_service_store(UnlockPrompts::ask);
  ASSERT_THAT(desktop->write("zelqa-test", "kim", "still here"), Succeeds());
  lock_default_collection();

  UnlockPrompter prompter;
  auto read = std::async(std::launch::async, [&desktop] { return desktop->read("zelqa-test", "kim"); });
  prompter.answer("", "Escape");
  ASSERT_EQ(read.wait_for(testing::kHangLimit), std::future_status::ready);
  EXPECT_THAT(read.get(),
              FailsWith(AllOf(StartsWith("The credential store could not be read"), HasSubstr("dismissed"))));
  EXPECT_THAT(make_secret_service_store()->read("zelqa-test", "kim"),
              FailsWith(StartsWith("The credential store could not be read")));
}

// A bus on which no Secret Service runs is an error for every call.
TEST(SecretServiceAbsentTest, MissingServiceIsAnError) {
  auto bus = testing::KeyringSession::start(testing::kHangLimit, testing::KeyringSession::Keyring::absent);
  ASSERT_TRUE(bus) << bus.error().message;
  auto store = make_secret_service_store();
  EXPECT_THAT(store->read("zelqa-test", "gus"),
              FailsWith(AllOf(StartsWith("The credential store could not be read"), HasSubstr("secrets"))));
  EXPECT_THAT(store->write("zelqa-test", "gus", "secret"),
              FailsWith(StartsWith("The credential store could not be written")));
  EXPECT_THAT(store->remove("zelqa-test", "gus"), FailsWith(StartsWith("The credential entry could not be removed")));
}

}  // namespace
}  // namespace zelqa::os
