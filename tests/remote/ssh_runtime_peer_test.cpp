// The SSH runtime bridge and pool with real Node running a stand-in script
// that misbehaves on demand (tests/peers/ssh_runtime/client.cjs), over real
// pipes, with the timers shortened.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

#include "os/memory_credential_store.h"
#include "os/process.h"
#include "remote/connection/servers.h"
#include "remote/connection/ssh_runtime.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/no_child_left.h"
#include "testing/processes.h"
#include "testing/run_process.h"
#include "testing/sanitizers.h"
#include "testing/scope_exit.h"
#include "testing/temp_dir.h"

namespace zelqa::remote::connection {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using testing::FailsWith;
using testing::HoldsValue;
using ::testing::Eq;

using Clock = std::chrono::steady_clock;

// One second of a reply deadline lasts this long here.
constexpr milliseconds kSecond{20};
// A deadline in request seconds that no test reaches: a reply that must come
// before the deadline gets this one, so that a busy machine cannot make it late.
constexpr int kFarSeconds = 100'000;

// Short polls, lane wait and acknowledgement; reply deadlines of real seconds,
// so that a slow start of Node on a busy machine is never taken for a late reply.
SshRuntimeSettings scaled(milliseconds lane_wait = milliseconds(500)) {
  return {.poll = milliseconds(5), .lane_wait = lane_wait, .acknowledgement = milliseconds(300),
          .deadline_second = milliseconds(1000)};
}

// As above, with each second of a reply deadline lasting `kSecond`.
SshRuntimeSettings scaled_deadlines() {
  SshRuntimeSettings settings = scaled();
  settings.deadline_second = kSecond;
  return settings;
}

std::filesystem::path node() { return testing::node_on_path(); }
std::filesystem::path fixture() { return testing::source_path("tests/peers/ssh_runtime/client.cjs"); }

// The stand-in under another file name.
std::filesystem::path named(const testing::TempDir& folder, const std::string& name) {
  const auto link = folder / name;
  if (!std::filesystem::exists(link)) std::filesystem::create_symlink(fixture(), link);
  return link;
}

milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// After each test, nothing the runtime started is left running or unreaped.
const auto* const kNoChildLeft = ::testing::AddGlobalTestEnvironment(new testing::NoChildLeft);

// The path the caller names is the path taken, whatever the script is
// called: the pool keeps a "--persistent" process, the one-call path starts a
// child of its own.
TEST(SshRuntimeCall, ThePathNotTheScriptNameDecides) {
  testing::TempDir folder;
  SshRuntimePool pool(scaled());
  const struct {
    std::string name;
    RuntimePath path;
    std::string mode;
  } rows[] = {{"client.cjs", RuntimePath::pool, "persistent"},
              {"client.cjs", RuntimePath::one_call, "one-call"},
              {"relay.cjs", RuntimePath::pool, "persistent"},
              {"relay.cjs", RuntimePath::one_call, "one-call"},
              {"Client.cjs", RuntimePath::pool, "persistent"},
              {"my-client.cjs", RuntimePath::one_call, "one-call"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name + (row.path == RuntimePath::pool ? " on the pool" : " in one call"));
    const json request = {{"host", "h"}, {"operation", "execute"}, {"timeoutSeconds", 10}};
    auto reply = ssh_runtime_call(pool, row.path, node(), named(folder, row.name), request);
    ASSERT_THAT(reply, testing::Succeeds());
    EXPECT_EQ((*reply)["mode"], row.mode);
    EXPECT_EQ((*reply)["request"], request) << "the script gets the request unchanged";
  }
}

// An account's servers send their exchanges over the pool with the script
// they were made with, also one not named "client.cjs": a second exchange on
// the same lane reaches the same process.
TEST(SshRuntimeCall, ServersUseThePoolWhateverTheScriptName) {
  testing::TempDir folder;
  os::MemoryCredentialStore store;
  Servers servers({.home = folder / "account",
                   .node = node(),
                   .script = named(folder, "ssh-client.cjs"),
                   .store = &store,
                   .runtime = scaled()});
  const json request = {{"host", "h"}, {"port", 22}, {"username", "lin"}, {"timeoutSeconds", 10}};
  auto first = servers.runtime_call(request);
  auto second = servers.runtime_call(request);
  ASSERT_THAT(first, testing::Succeeds());
  ASSERT_THAT(second, testing::Succeeds());
  EXPECT_EQ((*first)["mode"], "persistent");
  EXPECT_EQ((*second)["pid"], (*first)["pid"]) << "one process serves the lane";
}

// `levels` arrays, one inside the other.
std::string nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// What a one-call child writes decides the answer; its exit code does not.
// It is read strictly: nested past the depth limit, or with a key given
// twice, it is no reply.
TEST(SshRuntimeCall, OneCallReplies) {
  testing::TempDir folder;
  SshRuntimePool pool(scaled());
  const auto relay = named(folder, "relay.cjs");
  const std::string at_limit = "{\"stdout\":" + nested(127) + "}";
  const std::string past_limit = "{\"stdout\":" + nested(128) + "}";
  const std::string deep = "{\"stdout\":" + nested(100'000) + "}";
  const struct {
    std::string text;
    std::optional<json> value;  // nullopt: the error below
    const char* error;
  } rows[] = {
      {R"({"stdout":"a","exitCode":0})", json{{"stdout", "a"}, {"exitCode", 0}}, ""},
      {R"({"error":"远端拒绝"})", std::nullopt, "远端拒绝"},
      {R"({"error":3})", json{{"error", 3}}, ""},
      {R"([1,"error"])", json::array({1, "error"}), ""},
      {R"("just text")", json("just text"), ""},
      {"  {\"a\":1}\n", json{{"a", 1}}, ""},
      {"not json", std::nullopt, "SSH 运行时返回无效响应"},
      {"", std::nullopt, "SSH 运行时返回无效响应"},
      {R"({"a":1} {"b":2})", std::nullopt, "SSH 运行时返回无效响应"},
      {at_limit, json::parse(at_limit), ""},
      {past_limit, std::nullopt, "SSH 运行时返回无效响应"},
      {deep, std::nullopt, "SSH 运行时返回无效响应"},
      {R"({"exitCode":0,"exitCode":1})", std::nullopt, "SSH 运行时返回无效响应"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text.substr(0, 80));
    auto reply = ssh_runtime_call(pool, RuntimePath::one_call, node(), relay,
                                  {{"fixture", "print"}, {"text", row.text}});
    if (row.value) {
      EXPECT_THAT(reply, HoldsValue(Eq(*row.value)));
    } else {
      EXPECT_THAT(reply, FailsWith(Eq(row.error)));
    }
  }
}

// Output past 8 MiB is drained and dropped, so the child finishes even with
// no deadline, and the answer is the invalid-reply text; exactly 8 MiB is a reply.
TEST(SshRuntimeCall, OutputCap) {
  testing::TempDir folder;
  SshRuntimePool pool(scaled());
  const auto relay = named(folder, "relay.cjs");
  auto over = ssh_runtime_call(pool, RuntimePath::one_call, node(), relay,
                               {{"fixture", "flood"}, {"bytes", 8'388'609}, {"timeoutSeconds", 0}});
  EXPECT_THAT(over, FailsWith(Eq("SSH 运行时返回无效响应")));
  auto exact = ssh_runtime_call(pool, RuntimePath::one_call, node(), relay,
                                {{"fixture", "flood"}, {"bytes", 8'388'608}});
  ASSERT_THAT(exact, testing::Succeeds());
  EXPECT_EQ(exact->get<std::string>().size(), 8'388'606u);
}

// A row of a deadline table: the "timeoutSeconds" given (null: absent) and
// the seconds after which a silent script is given up on.
struct DeadlineRow {
  const char* name;
  json timeout;
  int seconds;
};

// Each request of `base` with the row's timeout ends in `text` once the row's
// deadline has passed, and long before that deadline in real seconds would
// have (which rule gives which deadline is the deadline functions' own table).
template <class Call>
void expect_deadlines(std::span<const DeadlineRow> rows, json base, const char* text, Call call) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    json request = base;
    request.erase("timeoutSeconds");
    if (!row.timeout.is_null()) request["timeoutSeconds"] = row.timeout;
    const auto start = Clock::now();
    EXPECT_THAT(call(request), FailsWith(Eq(text)));
    const auto took = since(start);
    EXPECT_GE(took, row.seconds * kSecond);
    EXPECT_LT(took, row.seconds * milliseconds(1000));
  }
}

// A child that never answers is killed at its deadline: max(t, 5) + 15
// seconds, 45 for anything but a non-negative integer.
TEST(SshRuntimeCall, OneCallDeadlines) {
  testing::TempDir folder;
  SshRuntimePool pool(scaled_deadlines());
  const auto relay = named(folder, "relay.cjs");
  const DeadlineRow rows[] = {{"3", 3, 20}, {"100", 100, 115}, {"absent", nullptr, 45}, {"negative", -4, 45},
                              {"fractional", 1.5, 45}, {"text", "3", 45}};
  expect_deadlines(rows, {{"fixture", "silent"}}, kRuntimeTimeoutText, [&](const json& request) {
    return ssh_runtime_call(pool, RuntimePath::one_call, node(), relay, request);
  });
}

// With "timeoutSeconds" 0 there is no deadline: a reply later than any
// deadline of the table still arrives.
TEST(SshRuntimeCall, ZeroMeansNoDeadline) {
  testing::TempDir folder;
  SshRuntimePool pool(scaled_deadlines());
  const auto start = Clock::now();
  auto reply = ssh_runtime_call(
      pool, RuntimePath::one_call, node(), named(folder, "relay.cjs"),
      {{"fixture", "print"}, {"text", "[0]"}, {"delayMs", 3000}, {"timeoutSeconds", 0}});
  EXPECT_THAT(reply, HoldsValue(Eq(json::array({0}))));
  EXPECT_GE(since(start), 115 * kSecond);
}

// A program that cannot start answers the runtime text; a child that ends
// without reading a large request answers the failed write's system text.
TEST(SshRuntimeCall, StartAndWriteFailures) {
  testing::TempDir folder;
  SshRuntimePool pool(scaled());
  EXPECT_THAT(ssh_runtime_call(pool, RuntimePath::one_call, folder / "no-node",
                               named(folder, "relay.cjs"), json::object()),
              FailsWith(Eq("SSH 运行时不可用，请重新构建或安装完整桌面程序")));
  const json large = {{"padding", std::string(4 << 20, 'p')}};
  EXPECT_THAT(ssh_runtime_call(pool, RuntimePath::one_call, node(),
                               named(folder, "exits-at-once.cjs"), large),
              FailsWith(Eq(base::os_error_text(EPIPE))));
}

// Each quoted text reaches a real shell as exactly one word, unchanged.
TEST(ShellSingleQuote, RoundTripsThroughSh) {
  EXPECT_EQ(shell_single_quote("it's"), R"('it'"'"'s')");
  EXPECT_EQ(shell_single_quote(""), "''");
  testing::TempDir folder;
  const std::string marker = (folder / "ran").string();
  const std::string rows[] = {"",
                              "plain",
                              "it's",
                              "''",
                              "'",
                              "a\nline feed\n",
                              "$(touch " + marker + ")",
                              "`touch " + marker + "`",
                              "$HOME ${PATH} *",
                              "back\\slash \"quoted\"",
                              "; touch " + marker,
                              "中文 text"};
  for (const auto& text : rows) {
    SCOPED_TRACE(text);
    const auto run = testing::run_process({"sh", "-c", "printf '%s|' " + shell_single_quote(text) + " end"});
    EXPECT_EQ(run.stdout_text, text + "|end|");
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
}

// --- the pool -------------------------------------------------------------

json echo(json extra = json::object()) {
  json request = {{"host", "127.0.0.1"}, {"port", 22}, {"username", "lin"}, {"timeoutSeconds", 100}};
  request.update(extra);
  return request;
}

struct Seen {
  int pid = 0;
  int count = 0;
};

Seen ask(SshRuntimePool& pool, json request = echo()) {
  auto reply = ssh_pool_request(pool, node(), fixture(), request);
  EXPECT_THAT(reply, testing::Succeeds());
  if (!reply) return {};
  return {reply->value("pid", 0), reply->value("count", 0)};
}

// An "error" reply and any other value keep the process for the next request.
TEST(SshPool, ErrorReplyKeepsTheProcess) {
  SshRuntimePool pool(scaled());
  const Seen first = ask(pool);
  EXPECT_EQ(first.count, 1);
  EXPECT_THAT(ssh_pool_request(pool, node(), fixture(), echo({{"fixture", "print"}, {"text", R"({"error":"目录不存在"})"}})),
              FailsWith(Eq("目录不存在")));
  EXPECT_THAT(ssh_pool_request(pool, node(), fixture(), echo({{"fixture", "print"}, {"text", R"({"error":1})"}})),
              HoldsValue(Eq(json{{"error", 1}})));
  const Seen after = ask(pool);
  EXPECT_EQ(after.pid, first.pid);
  EXPECT_EQ(after.count, 4);
}

// A late, missing, over-long or non-JSON reply fails with its text and drops
// the process; the next request starts a new one.
TEST(SshPool, FailuresDropTheProcess) {
  SshRuntimePool pool(scaled_deadlines());
  const struct {
    const char* name;
    json request;
    const char* text;
    // How long the failure must have waited: the deadline, for a late reply.
    milliseconds at_least;
  } rows[] = {
      {"late", echo({{"fixture", "silent"}, {"timeoutSeconds", 1}}), kReplyInterruptedText,
       20 * kSecond},
      {"ends instead of answering", echo({{"fixture", "exit"}, {"timeoutSeconds", kFarSeconds}}),
       kReplyInterruptedText, milliseconds(0)},
      {"line over 8 MiB",
       echo({{"fixture", "long"}, {"bytes", 8'388'609}, {"timeoutSeconds", kFarSeconds}}),
       kReplyInterruptedText, milliseconds(0)},
      {"line of 8 MiB, not JSON",
       echo({{"fixture", "long"}, {"bytes", 8'388'608}, {"timeoutSeconds", kFarSeconds}}),
       kReplyInvalidText, milliseconds(0)},
      {"not JSON", echo({{"fixture", "print"}, {"text", "oops"}, {"timeoutSeconds", kFarSeconds}}),
       kReplyInvalidText, milliseconds(0)},
      {"nested past the depth limit",
       echo({{"fixture", "print"}, {"text", nested(100'000)}, {"timeoutSeconds", kFarSeconds}}),
       kReplyInvalidText, milliseconds(0)},
      {"a key given twice",
       echo({{"fixture", "print"}, {"text", R"({"a":1,"a":2})"}, {"timeoutSeconds", kFarSeconds}}),
       kReplyInvalidText, milliseconds(0)},
  };
  // The requests that must succeed get the far deadline: under scaled
  // deadlines the default one lasts about two seconds, which a slow start of
  // Node on a busy machine outlasts.
  const json patient = echo({{"timeoutSeconds", kFarSeconds}});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Seen before = ask(pool, patient);
    const auto start = Clock::now();
    EXPECT_THAT(ssh_pool_request(pool, node(), fixture(), row.request), FailsWith(Eq(row.text)));
    const auto took = since(start);
    EXPECT_GE(took, row.at_least);
    // The others fail at once, long before their far deadline.
    EXPECT_LT(took, testing::kHangLimit);
    EXPECT_TRUE(testing::process_ended(before.pid)) << "dropped at once";
    const Seen after = ask(pool, patient);
    EXPECT_NE(after.pid, before.pid);
    EXPECT_EQ(after.count, 1);
  }
}

// The pool's reply deadlines: 90 s for 0, 45 s when absent or not a number,
// max(t, 5) + 15 otherwise.
TEST(SshPool, ReplyDeadlines) {
  SshRuntimePool pool(scaled_deadlines());
  const DeadlineRow rows[] = {{"0", 0, 90}, {"absent", nullptr, 45}, {"text", "10", 45}, {"10", 10, 25}, {"1", 1, 20}};
  expect_deadlines(rows, echo({{"fixture", "silent"}}), kReplyInterruptedText,
                   [&](const json& request) { return ssh_pool_request(pool, node(), fixture(), request); });
}

// A process that ended while idle is replaced without an error.
TEST(SshPool, IdleExitIsReplacedQuietly) {
  SshRuntimePool pool(scaled());
  const Seen gone = ask(pool, echo({{"fixture", "exit-after"}, {"afterMs", 0}}));
  // Until its last thread has gone a process still holds its pipes; the pool
  // sees it ended once it can be waited for.
  ASSERT_TRUE(testing::eventually(
      [&] {
        siginfo_t info{};
        return ::waitid(P_PID, gone.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == gone.pid;
      },
      std::chrono::seconds(5), milliseconds(5)));
  const Seen next = ask(pool);
  EXPECT_NE(next.pid, gone.pid);
  EXPECT_EQ(next.count, 1);
}

// A process that stops reading leaves a large request unacknowledged: the
// send fails with its text and the process is dropped.
TEST(SshPool, UnreadRequestFailsTheSend) {
  SshRuntimePool pool(scaled());
  const Seen deaf = ask(pool, echo({{"fixture", "stop-reading"}}));
  const auto start = Clock::now();
  EXPECT_THAT(ssh_pool_request(pool, node(), fixture(), echo({{"padding", std::string(4 << 20, 'p')}})),
              FailsWith(Eq(kSendInterruptedText)));
  EXPECT_GE(since(start), milliseconds(300));
  EXPECT_TRUE(testing::process_ended(deaf.pid));
  EXPECT_NE(ask(pool).pid, deaf.pid);
}

// A request that waits for a busy lane longer than the lane wait fails
// unsent; the running request finishes undisturbed.
TEST(SshPool, LaneWaitGivesUpUnsent) {
  SshRuntimePool pool(scaled(milliseconds(500)));
  const Seen warm = ask(pool);
  testing::TempDir dir;
  const auto hold = dir / "running";
  auto running = std::async(std::launch::async, [&] {
    return ask(pool, echo({{"holdFile", hold.string()}, {"timeoutSeconds", 1000}}));
  });
  const testing::ScopeExit release([&] {
    std::error_code ignored;
    std::filesystem::remove(hold, ignored);
  });
  // The script has the running request, so it holds the lane until the file goes.
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(hold); }));
  const auto start = Clock::now();
  EXPECT_THAT(ssh_pool_request(pool, node(), fixture(), echo()), FailsWith(Eq(kLaneBusyText)));
  EXPECT_GE(since(start), milliseconds(500));
  std::filesystem::remove(hold);
  const Seen done = running.get();
  EXPECT_EQ(done.pid, warm.pid);
  EXPECT_EQ(done.count, 2);
  EXPECT_EQ(ask(pool).count, 3) << "the refused request never reached the script";
}

// Requests on the two lanes of one login run side by side on two processes;
// requests on one lane run one after the other on one process; "controlLane"
// given as a text takes the ordinary lane.
TEST(SshPool, LanesRunSideBySide) {
  SshRuntimePool pool(scaled(milliseconds(10'000)));
  const auto both = [&](json a, json b) {
    const auto start = Clock::now();
    auto first = std::async(std::launch::async, [&] { return ask(pool, a); });
    auto second = std::async(std::launch::async, [&] { return ask(pool, b); });
    const Seen x = first.get();
    const Seen y = second.get();
    return std::tuple(x, y, since(start));
  };
  // Both lanes started first, so that only the requests are timed.
  const Seen warm_ordinary = ask(pool);
  const Seen warm_control = ask(pool, echo({{"controlLane", true}}));
  EXPECT_NE(warm_ordinary.pid, warm_control.pid);

  // The control lane answers while the ordinary lane's request is still held.
  testing::TempDir dir;
  const auto hold = dir / "ordinary";
  auto held = std::async(std::launch::async, [&] {
    return ask(pool, echo({{"holdFile", hold.string()}}));
  });
  const testing::ScopeExit release([&] {
    std::error_code ignored;
    std::filesystem::remove(hold, ignored);
  });
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(hold); }));
  const Seen controlled = ask(pool, echo({{"controlLane", true}}));
  EXPECT_EQ(held.wait_for(milliseconds(0)), std::future_status::timeout)
      << "the ordinary request still runs";
  std::filesystem::remove(hold);
  const Seen ordinary = held.get();
  EXPECT_EQ(ordinary.pid, warm_ordinary.pid);
  EXPECT_EQ(controlled.pid, warm_control.pid);

  const json slow = echo({{"delayMs", 1500}});
  json control = slow;
  control["controlLane"] = true;

  auto [one, two, together] = both(slow, slow);
  EXPECT_EQ(one.pid, ordinary.pid);
  EXPECT_EQ(two.pid, ordinary.pid);
  EXPECT_GE(together, milliseconds(3000));

  json text_flag = echo();
  text_flag["controlLane"] = "true";
  EXPECT_EQ(ask(pool, text_flag).pid, ordinary.pid);
  control.erase("delayMs");
  EXPECT_EQ(ask(pool, control).pid, controlled.pid);
}

// A Node that cannot start answers the system's text and leaves the lane empty.
TEST(SshPool, StartFailureAnswersTheSystemText) {
  testing::TempDir folder;
  SshRuntimePool pool(scaled());
  os::SpawnOptions same;
  same.argv = {(folder / "no-node").string(), fixture().string(), "--persistent"};
  auto expected = os::spawn(same);
  ASSERT_FALSE(expected);
  EXPECT_THAT(ssh_pool_request(pool, folder / "no-node", fixture(), echo()), FailsWith(Eq(expected.error().message)));
  EXPECT_THAT(ssh_pool_request(pool, folder / "no-node", fixture(), echo()), FailsWith(Eq(expected.error().message)));
}

// Dropping the pool ends every process it started.
TEST(SshPool, DroppingThePoolEndsItsProcesses) {
  int pids[2];
  {
    SshRuntimePool pool(scaled());
    pids[0] = ask(pool).pid;
    pids[1] = ask(pool, echo({{"controlLane", true}})).pid;
  }
  for (const int pid : pids) EXPECT_TRUE(testing::process_ended(pid));
}

}  // namespace
}  // namespace zelqa::remote::connection
