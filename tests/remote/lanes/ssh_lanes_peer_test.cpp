// Lanes end to end: the installed SSH client script, run by the program's
// Node through the runtime pool, against a real sshd on the loopback with the
// accounts of the SSH tests' set-up fixture.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "base/uuid.h"
#include "peers/sshd_peer.h"
#include "remote/connection/ssh_runtime.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/no_child_left.h"
#include "testing/processes.h"
#include "testing/run_process.h"
#include "testing/scope_exit.h"

namespace zelqa::remote::connection {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// After each test, neither sshd nor any runtime process is left running or unreaped.
const auto* const kNoChildLeft = ::testing::AddGlobalTestEnvironment(new testing::NoChildLeft);

class SshLanes : public ::testing::Test {
 protected:
  void SetUp() override {
    facts_ = testing::ssh_test_facts();
    ASSERT_TRUE(facts_.is_object()) << "the ssh_accounts fixture has not run";
    account_ = facts_["accounts"][0];
    auto peer = testing::SshdPeer::start({.users = {account_["user"].get<std::string>()}});
    ASSERT_TRUE(peer) << peer.error().message;
    peer_ = std::move(*peer);
  }

  json request(json fields) const {
    json request = {{"controlLane", false},
                    {"host", peer_->host()},
                    {"hostKey", peer_->host_keys().at(0)},
                    {"passphrase", ""},
                    {"password", account_["password"]},
                    {"port", peer_->port()},
                    {"privateKey", nullptr},
                    {"timeoutSeconds", 20},
                    {"username", account_["user"]}};
    request.update(fields);
    return request;
  }

  base::Result<json> call(const json& fields) { return call_on(pool_, fields); }

  base::Result<json> call_on(SshRuntimePool& pool, const json& fields) {
    return ssh_runtime_call(pool, RuntimePath::pool, ZELQA_SSH_NODE, ZELQA_SSH_CLIENT,
                            request(fields));
  }

  json facts_;
  json account_;
  std::unique_ptr<testing::SshdPeer> peer_;
  SshRuntimePool pool_;
};

// A command that runs on a server's ordinary lane until the test lets it end
// does not hold up a listing on its control lane.
TEST_F(SshLanes, ControlLaneIsNotHeldUpByTheOrdinaryLane) {
  const std::filesystem::path home = account_["home"].get<std::string>();
  const auto marker = home / "lane-marker";
  std::filesystem::remove(marker);
  ASSERT_THAT(call({{"operation", "execute"}, {"command", "true"}}), testing::Succeeds());
  ASSERT_THAT(call({{"operation", "files"}, {"path", "~"}, {"controlLane", true}}),
              testing::Succeeds());

  // Runs while the marker is there (two minutes at most, should the test die).
  auto slow = std::async(std::launch::async, [&] {
    return call({{"operation", "execute"},
                 {"command",
                  "touch ~/lane-marker; n=0; while [ -e ~/lane-marker ] && [ $n -lt 2400 ]; do "
                  "sleep 0.05; n=$((n+1)); done; echo done"}});
  });
  const testing::ScopeExit release([&] {
    std::error_code ignored;
    std::filesystem::remove(marker, ignored);
  });
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(marker); }));
  auto listing = call({{"operation", "files"}, {"path", "~"}, {"controlLane", true}});
  ASSERT_THAT(listing, testing::Succeeds());
  EXPECT_EQ((*listing)["path"], home.string());
  EXPECT_EQ(slow.wait_for(milliseconds(0)), std::future_status::timeout)
      << "the ordinary lane's command still runs";
  std::filesystem::remove(marker);
  auto done = slow.get();
  ASSERT_THAT(done, testing::Succeeds());
  EXPECT_EQ((*done)["stdout"], "done\n");
}

// Two requests on one lane run one after the other, over one sign-in.
TEST_F(SshLanes, OneLaneRunsRequestsInTurn) {
  const json timed = {{"operation", "execute"},
                      {"command", "echo $(date +%s%N); sleep 1; echo $(date +%s%N)"}};
  auto first = std::async(std::launch::async, [&] { return call(timed); });
  auto second = std::async(std::launch::async, [&] { return call(timed); });
  const auto span = [](const base::Result<json>& reply) {
    std::istringstream lines(reply ? (*reply)["stdout"].get<std::string>() : "");
    long long from = 0, to = 0;
    lines >> from >> to;
    return std::pair(from, to);
  };
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_THAT(a, testing::Succeeds());
  ASSERT_THAT(b, testing::Succeeds());
  const auto [a_from, a_to] = span(a);
  const auto [b_from, b_to] = span(b);
  ASSERT_GT(a_to, a_from);
  ASSERT_GT(b_to, b_from);
  EXPECT_TRUE(a_to <= b_from || b_to <= a_from) << "the two runs overlapped";
  EXPECT_EQ(peer_->accepted_sign_ins(), 1);
}

// A command ends on the server with its request, whether the script answers
// its own time-out or the pool gives up on the reply and kills the script;
// a durable run that the command started in a session of its own goes on.
TEST_F(SshLanes, CommandEndsOnTheServerWithItsRequest) {
  SshRuntimeSettings impatient;
  // The pool's reply deadline for 30 s, (30 + 15) * 200 ms, comes long
  // before the script's own budget.
  impatient.deadline_second = milliseconds(200);
  SshRuntimePool impatient_pool(impatient);
  struct Case {
    const char* name;
    SshRuntimePool* pool;
    int timeout_seconds;
    std::string failure;
  };
  const Case cases[] = {
      {"the script's time-out", &pool_, 3, "SSH 操作超时（3 秒）"},
      {"the pool kills the script", &impatient_pool, 30, kReplyInterruptedText},
  };
  const std::filesystem::path home = account_["home"].get<std::string>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "lane-end-" + base::new_uuid_text();
    const auto folder = home / name;
    const auto pid_in = [&](const char* file) {
      const std::string text = testing::read_text(folder / file);
      return text.ends_with("\n") ? static_cast<pid_t>(std::stoi(text)) : pid_t{0};
    };
    const std::string command =
        "export F=\"$HOME/" + name +
        "\"; mkdir \"$F\"; "
        "nohup setsid sh -c 'echo $$ > \"$F/durable\"; exec sleep 120' > /dev/null 2>&1 < "
        "/dev/null & "
        "echo $$ > \"$F/main\"; sh -c 'echo $$ > \"$F/sleep\"; exec sleep 47'";
    auto answer = std::async(std::launch::async, [&] {
      return call_on(
          *c.pool,
          {{"operation", "execute"}, {"command", command}, {"timeoutSeconds", c.timeout_seconds}});
    });
    EXPECT_TRUE(testing::eventually(
        [&] { return pid_in("main") > 0 && pid_in("sleep") > 0 && pid_in("durable") > 0; }));
    EXPECT_THAT(answer.get(), testing::FailsWith(c.failure));
    for (const char* file : {"main", "sleep"}) {
      EXPECT_TRUE(testing::process_ends_within(pid_in(file), std::chrono::seconds(30)))
          << file << " still runs";
    }
    const pid_t durable = pid_in("durable");
    EXPECT_FALSE(testing::process_ended(durable)) << "the durable run was ended";
    if (durable > 0) ::kill(-durable, SIGKILL);
    std::filesystem::remove_all(folder);
  }
}

}  // namespace
}  // namespace zelqa::remote::connection
