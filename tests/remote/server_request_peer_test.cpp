// The audited request and the listing with real Node running a stand-in for
// the SSH client script that records every request
// (tests/peers/ssh_recorder/client.cjs), over the real runtime pool: the
// checks in their order, the lines of the server command log and what the
// server is sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/clock.h"
#include "base/sha256.h"
#include "base/uuid.h"
#include "os/memory_credential_store.h"
#include "records/ssh_host.h"
#include "records/ssh_secret.h"
#include "remote/connection/server_files.h"
#include "remote/connection/server_registry.h"
#include "remote/connection/server_request.h"
#include "remote/connection/server_secrets.h"
#include "remote/connection/servers.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/run_process.h"
#include "testing/temp_dir.h"

namespace zelqa::remote::connection {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FailsWith;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kHostKey[] = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHostKeyOfTheTestServer";
constexpr char kPassword[] = "pw-Hunter2-x7";
constexpr char kPassphrase[] = "phrase-Q9zK";
const std::string kPrivateKey =
    "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmU\n-----END OPENSSH PRIVATE KEY-----\n";

records::Host host(std::string id, std::string auth, bool selected = true,
                   std::optional<std::string> host_key = kHostKey) {
  return {.id = std::move(id), .name = "算力", .host = "10.1.2.3", .port = 2222, .username = "lin",
          .worker_node_id = std::nullopt, .auth = std::move(auth), .selected = selected,
          .fingerprint = "SHA256:abc", .host_key = std::move(host_key)};
}

// A store that runs `on_read` before the first read it is asked for.
class HookedStore final : public os::CredentialStore {
 public:
  explicit HookedStore(os::CredentialStore& inner) : inner_(inner) {}
  base::Result<std::optional<std::string>> read(std::string_view service, std::string_view user) override {
    if (auto hook = std::exchange(on_read, nullptr)) hook();
    return inner_.read(service, user);
  }
  base::Result<void> write(std::string_view service, std::string_view user, std::string_view secret) override {
    return inner_.write(service, user, secret);
  }
  base::Result<void> remove(std::string_view service, std::string_view user) override {
    return inner_.remove(service, user);
  }
  std::function<void()> on_read;

 private:
  os::CredentialStore& inner_;
};

// A clock whose wall time throws once when armed: a holder of the log's lock
// that ends by an exception.
class ThrowingClock final : public base::Clock {
 public:
  WallTime wall_now() const override {
    if (armed.exchange(false)) throw std::runtime_error("clock failed");
    return inner_.wall_now();
  }
  MonotonicTime monotonic_now() const override { return inner_.monotonic_now(); }
  bool sleep_for(Duration duration, std::stop_token stop) override { return inner_.sleep_for(duration, stop); }
  mutable std::atomic<bool> armed{false};

 private:
  base::ManualClock inner_;
};

class ServerRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(testing::source_path("tests/peers/ssh_recorder/client.cjs"), script());
    ASSERT_TRUE(save_ssh_hosts(home(), std::vector{host("pw", "password"), host("key", "key"),
                                                   host("unselected", "password", false),
                                                   host("untrusted", "password", true, std::nullopt),
                                                   host("nosecret", "password")}));
    for (const char* id : {"pw", "unselected", "untrusted"}) {
      ASSERT_TRUE(store_ssh_secret(memory_, id, {.password = kPassword, .private_key = "", .passphrase = ""}));
    }
    ASSERT_TRUE(store_ssh_secret(memory_, "key",
                                 {.password = "", .private_key = kPrivateKey, .passphrase = kPassphrase}));
  }

  fs::path home() const { return temp_ / "account"; }
  fs::path script() const { return temp_ / "client.cjs"; }
  fs::path log_path() const { return home() / "logs" / "server-commands.jsonl"; }

  // A request of 20 s; `more` gives the lane and what the log records.
  base::Result<json> request(std::string_view id, std::string_view operation,
                             std::string_view command,
                             RequestActor actor = RequestActor::application,
                             ServerRequest more = {}) {
    more.server_id = id;
    more.operation = operation;
    more.command = command;
    more.actor = actor;
    more.timeout_seconds = 20;
    return ssh_server_request(servers_, more);
  }

  // The servers of the fixture's account, logging with `clock`.
  remote::connection::ServersSetup setup(const base::Clock& clock) {
    return {.home = home(),
            .node = testing::node_on_path(),
            .script = script(),
            .store = &store_,
            .clock = &clock};
  }

  static std::vector<json> lines_of(const fs::path& path) {
    std::vector<json> lines;
    const std::string text = testing::read_text(path);
    std::size_t at = 0;
    for (auto end = text.find('\n'); end != std::string::npos; at = end + 1, end = text.find('\n', at)) {
      lines.push_back(json::parse(text.substr(at, end - at)));
    }
    EXPECT_EQ(at, text.size()) << "every line ends with a line feed";
    return lines;
  }
  std::vector<json> log_lines() const { return lines_of(log_path()); }
  static std::vector<std::string> events(const std::vector<json>& lines) {
    std::vector<std::string> names;
    for (const json& line : lines) names.push_back(line["event"]);
    return names;
  }
  // The requests the stand-in received, without its start lines.
  std::vector<json> sent() const {
    std::vector<json> requests;
    for (json& line : lines_of(temp_ / "requests.jsonl")) {
      if (!line.contains("started")) requests.push_back(std::move(line));
    }
    return requests;
  }
  bool runtime_started() const { return fs::exists(temp_ / "requests.jsonl"); }
  // An instruction to the stand-in (see its head comment).
  static std::string steer(json instruction) { return instruction.dump(); }

  testing::TempDir temp_;
  os::MemoryCredentialStore memory_;
  HookedStore store_{memory_};
  base::ManualClock clock_;
  Servers servers_{setup(clock_)};
};

// Each failure after the first line writes "requested" and "failed" (and
// "executing" once the request got that far), with one request id, and gives
// the caller the failure text itself; failures before the runtime start no
// runtime process.
TEST_F(ServerRequestTest, FailuresWriteTheirLines) {
  struct Case {
    std::string name;
    std::string id;
    std::string operation;
    std::string command;
    RequestActor actor;
    std::string error;
    std::vector<std::string> lines;
  };
  const std::vector<std::string> before_runtime = {"requested", "failed"};
  const std::vector<Case> cases = {
      {"unknown server", "nobody", "test", "", RequestActor::application, "服务器不存在", before_runtime},
      {"model, server not selected", "unselected", "execute", "ls", RequestActor::model,
       "该服务器未被用户选择，禁止连接", before_runtime},
      {"listing on this road", "pw", "files", "", RequestActor::application, "服务器操作无效", before_runtime},
      {"unknown operation, unselected server, model", "unselected", "upload", "", RequestActor::model,
       "该服务器未被用户选择，禁止连接", before_runtime},
      {"test without a host key", "untrusted", "test", "", RequestActor::application,
       "请在服务器管理页面确认主机指纹", before_runtime},
      {"execute without a host key", "untrusted", "execute", "ls", RequestActor::model,
       "请在服务器管理页面确认主机指纹", before_runtime},
      {"command holding a NUL byte", "pw", "execute", std::string("ls\0x", 4), RequestActor::application,
       "执行内容超过 6 MB 或包含无效字符", before_runtime},
      {"command over 6 MiB", "pw", "execute", std::string(6'291'457, 'x'), RequestActor::application,
       "执行内容超过 6 MB 或包含无效字符", before_runtime},
      {"secret missing", "nosecret", "test", "", RequestActor::application, "服务器凭据未保存，请编辑服务器重新填写",
       before_runtime},
      {"runtime error", "pw", "execute", steer({{"reply", {{"error", "服务器拒绝登录"}}}}), RequestActor::model,
       "服务器拒绝登录", {"requested", "executing", "failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home() / "logs");
    EXPECT_THAT(request(c.id, c.operation, c.command, c.actor), FailsWith(Eq(c.error)));
    const auto lines = log_lines();
    ASSERT_THAT(events(lines), ElementsAreArray(c.lines));
    for (const json& line : lines) {
      EXPECT_EQ(line["requestId"], lines[0]["requestId"]);
      EXPECT_EQ(line["serverId"], c.id);
      EXPECT_EQ(line["operation"], c.operation);
    }
    EXPECT_EQ(lines.back()["error"], c.error);
    if (c.lines == before_runtime) {
      EXPECT_FALSE(runtime_started());
    }
  }
  EXPECT_EQ(sent().size(), 1u) << "only the runtime error's request was sent";
}

// An unreadable server list fails the request with the registry's text.
TEST_F(ServerRequestTest, UnreadableServerList) {
  testing::write_text(home() / "ssh" / "hosts.json", "{not a list");
  EXPECT_THAT(request("pw", "test", ""), FailsWith(Eq(std::string(kHostsCorruptText))));
  EXPECT_THAT(events(log_lines()), ElementsAre("requested", "failed"));
  EXPECT_FALSE(runtime_started());
}

// The same unselected server that the agent may not use is reached for the
// application.
TEST_F(ServerRequestTest, ApplicationNeedsNoSelection) {
  EXPECT_THAT(request("unselected", "execute", "ls", RequestActor::model), FailsWith(Eq("该服务器未被用户选择，禁止连接")));
  const auto reply = request("unselected", "execute", "ls", RequestActor::application);
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ((*reply)["stdout"], "ran: ls");
}

// When the log cannot be written, nothing of a request happens and the caller
// gets the log's text; the "executing", "failed" and "finished" lines that
// cannot be written give the texts of their rows.
TEST_F(ServerRequestTest, LogFailures) {
  // "logs" cannot be made: no line, no runtime.
  testing::write_text(home() / "logs", "a file where the folder belongs");
  EXPECT_THAT(request("pw", "test", ""), FailsWith(Eq("无法保存服务器操作日志")));
  EXPECT_FALSE(runtime_started());
  fs::remove(home() / "logs");

  // The log turns into a folder while the secret is read: "executing" fails,
  // and so does "failed".
  store_.on_read = [this] {
    fs::rename(log_path(), log_path().string() + ".moved");
    fs::create_directory(log_path());
  };
  EXPECT_THAT(request("pw", "test", ""), FailsWith(Eq("无法保存服务器操作日志；无法保存服务器操作日志")));
  EXPECT_THAT(events(lines_of(log_path().string() + ".moved")), ElementsAre("requested"));
  EXPECT_FALSE(runtime_started());

  // The server's run turns the log into a folder: a failed run reports both
  // texts; a good run still answers, with the warning.
  const struct {
    std::string name;
    json reply;
    std::string error;
  } runs[] = {{"runtime error", {{"error", "SSH 连接中断"}}, "SSH 连接中断；无法保存服务器操作日志"},
              {"good run", {{"exitCode", 0}, {"stdout", "ok"}, {"stderr", ""}}, ""}};
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    fs::remove_all(home() / "logs");
    const auto reply =
        request("pw", "execute", steer({{"moveLog", log_path().string()}, {"reply", run.reply}}));
    if (run.error.empty()) {
      ASSERT_TRUE(reply.has_value()) << reply.error().message;
      json expected = run.reply;
      expected["auditWarning"] = "无法保存服务器操作日志";
      EXPECT_EQ(*reply, expected);
    } else {
      EXPECT_THAT(reply, FailsWith(Eq(run.error)));
    }
    EXPECT_THAT(events(lines_of(log_path().string() + ".moved")), ElementsAre("requested", "executing"));
  }
}

// A holder of the log's lock that ends by an exception breaks the log for
// the rest of the process: later requests fail with its text and send nothing.
TEST_F(ServerRequestTest, BrokenLogLock) {
  ThrowingClock clock;
  Servers broken(setup(clock));
  clock.armed = true;
  EXPECT_THAT(append_server_command_log(broken.log(), home(), json{{"event", "requested"}}),
              FailsWith(Eq("无法保存服务器操作日志")));
  for (int i = 0; i < 2; ++i) {
    EXPECT_THAT(
        ssh_server_request(broken, {.server_id = "pw", .operation = "test", .timeout_seconds = 20}),
        FailsWith(Eq("服务器操作日志不可用")));
  }
  EXPECT_FALSE(fs::exists(log_path()));
  EXPECT_FALSE(runtime_started());
  // Another log object (another process) is not affected.
  EXPECT_THAT(request("pw", "test", ""), testing::Succeeds());
}

// A successful request writes three lines whose members are exactly those of
// their events, in byte order of their keys; the server gets the request
// object with the stored credential on the request's lane.
TEST_F(ServerRequestTest, LinesOfASuccessfulRequest) {
  const ServerRequest more = {
      .lane = ServerLane::control, .session_id = {{"conversation", 7}}, .description = "列出目录"};
  const auto reply = request("pw", "execute", "ls -la", RequestActor::model, more);
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(*reply, (json{{"exitCode", 0}, {"stderr", ""}, {"stdout", "ran: ls -la"}}));

  const std::string text = testing::read_text(log_path());
  std::vector<std::vector<std::string>> keys;
  std::size_t at = 0;
  for (auto end = text.find('\n'); end != std::string::npos; at = end + 1, end = text.find('\n', at)) {
    const auto line = nlohmann::ordered_json::parse(text.substr(at, end - at));
    std::vector<std::string> names;
    for (const auto& item : line.items()) names.push_back(item.key());
    keys.push_back(names);
  }
  EXPECT_THAT(keys, ElementsAre(ElementsAre("actor", "commandBytes", "commandSha256", "event", "operation",
                                            "requestId", "serverId", "sessionId", "time", "timeoutSeconds"),
                                ElementsAre("command", "description", "event", "operation", "requestId",
                                            "serverId", "time"),
                                ElementsAre("elapsedMs", "event", "exitCode", "operation", "requestId", "serverId",
                                            "stderr", "stderrSha256", "stdout", "stdoutSha256", "time")));
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["actor"], "model");
  EXPECT_EQ(lines[0]["sessionId"], more.session_id);
  EXPECT_EQ(lines[0]["commandSha256"], base::sha256_hex("ls -la"));
  EXPECT_EQ(lines[0]["commandBytes"], 6);
  EXPECT_EQ(lines[0]["timeoutSeconds"], 20);
  EXPECT_EQ(lines[0]["time"], 1704067200000) << "the log's clock";
  EXPECT_TRUE(base::Uuid::parse(lines[0]["requestId"].get<std::string>()));
  EXPECT_EQ(lines[1]["description"], "列出目录");
  EXPECT_EQ(lines[1]["command"], "ls -la");
  EXPECT_EQ(lines[2]["exitCode"], 0);
  EXPECT_EQ(lines[2]["stdout"], "ran: ls -la");
  EXPECT_EQ(lines[2]["elapsedMs"], 0) << "the log's clock did not move";

  const auto requests = sent();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], (json{{"command", "ls -la"}, {"controlLane", true}, {"host", "10.1.2.3"},
                               {"hostKey", kHostKey}, {"operation", "execute"}, {"passphrase", ""},
                               {"password", kPassword}, {"port", 2222}, {"privateKey", nullptr},
                               {"timeoutSeconds", 20}, {"username", "lin"}}));

  // Nothing more: no session, no description, the ordinary lane.
  fs::remove_all(home() / "logs");
  ASSERT_TRUE(request("pw", "test", "", RequestActor::application));
  EXPECT_EQ(log_lines()[0]["sessionId"], nullptr);
  EXPECT_EQ(log_lines()[0]["actor"], "application");
  EXPECT_EQ(log_lines()[1]["description"], "");
  EXPECT_EQ(sent().back()["controlLane"], false);
}

// A probe reads no secret and sends empty credentials of the server's kind,
// also without a confirmed host key.
TEST_F(ServerRequestTest, ProbeSendsNoCredentials) {
  memory_.set_fail_reads(true);
  for (const std::string id : {"untrusted", "key"}) {
    SCOPED_TRACE(id);
    const auto reply = request(id, "probe", "");
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ((*reply)["fingerprint"], "SHA256:recorded");
  }
  const auto requests = sent();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["hostKey"], nullptr);
  EXPECT_EQ(requests[0]["password"], "");
  EXPECT_EQ(requests[0]["privateKey"], nullptr);
  EXPECT_EQ(requests[1]["password"], nullptr);
  EXPECT_EQ(requests[1]["privateKey"], "");
  for (const json& sent_request : requests) EXPECT_EQ(sent_request["passphrase"], "");
}

// The audit text stands in the log in place of the command; the server runs
// the real command.
TEST_F(ServerRequestTest, AuditCommandStandsInTheLogOnly) {
  const std::string audit = "read one existing job status";
  const auto reply = request("pw", "execute", "cat /tmp/job.status", RequestActor::model,
                             {.lane = ServerLane::control, .audit_text = audit});
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ((*reply)["stdout"], "ran: cat /tmp/job.status");
  EXPECT_EQ(sent().at(0)["command"], "cat /tmp/job.status");
  const auto lines = log_lines();
  EXPECT_EQ(lines[0]["commandSha256"], base::sha256_hex(audit));
  EXPECT_EQ(lines[0]["commandBytes"], audit.size());
  EXPECT_EQ(lines[1]["command"], audit);
  EXPECT_THAT(lines[0].dump() + lines[1].dump(), Not(HasSubstr("job.status")));

  // Without an audit text the command stands in the log.
  fs::remove_all(home() / "logs");
  ASSERT_TRUE(request("pw", "execute", "uptime", RequestActor::model));
  EXPECT_EQ(log_lines()[1]["command"], "uptime");
}

// The server's password, key and passphrase and a line naming a token never
// reach the log, in any member; the digests cover the unredacted texts and
// the caller gets the reply as the server gave it.
TEST_F(ServerRequestTest, SecretsNeverReachTheLog) {
  struct Case {
    std::string id;
    std::string secret;
  };
  for (const Case& c : {Case{"pw", kPassword}, Case{"key", kPassphrase}, Case{"key", kPrivateKey}}) {
    SCOPED_TRACE(c.id + ": " + c.secret.substr(0, 12));
    fs::remove_all(home() / "logs");
    const std::string out = "login with " + c.secret + "\nexport API_TOKEN=tok-8812\nresult 42\n";
    const std::string err = "warning: " + c.secret;
    const json reply_value = {{"exitCode", 0}, {"stdout", out}, {"stderr", err}};
    const auto reply = request(c.id, "execute", steer({{"reply", reply_value}}),
                               RequestActor::application, {.description = "uses " + c.secret});
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(*reply, reply_value);

    const std::string text = testing::read_text(log_path());
    EXPECT_THAT(text, Not(HasSubstr(c.secret.substr(0, 12))));
    EXPECT_THAT(text, Not(HasSubstr("tok-8812")));
    const auto finished = log_lines().back();
    EXPECT_EQ(finished["stdoutSha256"], base::sha256_hex(out));
    EXPECT_EQ(finished["stderrSha256"], base::sha256_hex(err));
    EXPECT_THAT(finished["stdout"].get<std::string>(), HasSubstr("[已隐藏含凭据的行]\nresult 42"));
  }
  // A failure's text is redacted in the log only.
  fs::remove_all(home() / "logs");
  const std::string error = std::string("refused for ") + kPassword;
  EXPECT_THAT(request("pw", "execute", steer({{"reply", {{"error", error}}}})), FailsWith(Eq(error)));
  EXPECT_EQ(log_lines().back()["error"], "refused for [已隐藏凭据]");
}

// 10,000 bytes of output are logged as at most 4,096 bytes ending on a
// character boundary, plus the cut mark; the digest covers all of it.
TEST_F(ServerRequestTest, LongOutputIsCut) {
  // 3,333 characters of three bytes and one of one: the limit falls inside a character.
  std::string out;
  for (int i = 0; i < 3333; ++i) out += "数";
  out += "x";
  ASSERT_EQ(out.size(), 10'000u);
  const auto reply = request("pw", "execute", steer({{"reply", {{"exitCode", 0}, {"stdout", out}, {"stderr", ""}}}}));
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ((*reply)["stdout"], out);
  EXPECT_EQ(log_lines().back()["stdout"], out.substr(0, 4095) + "\n[日志摘要已截断]");
  EXPECT_EQ(log_lines().back()["stdoutSha256"], base::sha256_hex(out));
}

// A reply of the execution protocol is logged as its parsed status; one that
// does not parse as a null exit code, an empty stdout and the reply's stderr.
// The caller gets the reply unchanged either way.
TEST_F(ServerRequestTest, ExecutionProtocolRepliesAreLoggedAsTheirStatus) {
  const std::string status = "ZELQA_EXECUTION_V1\nfinished\n3\n77\n/h/e9\n" + base::base64_encode("made it\n") +
                             "\n" + base::base64_encode("warn\n") + "\n";
  const ServerRequest more = {.lane = ServerLane::control, .execution_id = "e9"};
  const struct {
    std::string name;
    json reply;
    json exit_code;
    std::string stdout_text;
    std::string stderr_text;
  } cases[] = {
      {"valid status", {{"exitCode", 0}, {"stdout", status}, {"stderr", ""}}, 3, "made it", "warn"},
      {"invalid status", {{"exitCode", 0}, {"stdout", "ZELQA_EXECUTION_V1\nrunning\n"}, {"stderr", "bash: no"}},
       nullptr, "", "bash: no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home() / "logs");
    const auto reply =
        request("pw", "execute", steer({{"reply", c.reply}}), RequestActor::model, more);
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(*reply, c.reply);
    const json finished = log_lines().back();
    EXPECT_EQ(finished["exitCode"], c.exit_code);
    EXPECT_EQ(finished["stdout"], c.stdout_text);
    EXPECT_EQ(finished["stderr"], c.stderr_text);
  }
}

// Many threads appending at once: every line is whole and parses on its own.
TEST_F(ServerRequestTest, ConcurrentLinesNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kLines; ++i) {
        // Lines of 64 KiB and more, larger than a pipe's or a page's atomic write.
        (void)append_server_command_log(
            servers_.log(), home(),
            json{{"event", "executing"},
                 {"command", std::string(65'536 + t, 'a' + t)},
                 {"requestId", std::to_string(t) + "-" + std::to_string(i)}});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const json& line : lines) {
    const int t = std::stoi(line["requestId"].get<std::string>());
    EXPECT_EQ(line["command"], std::string(65'536 + t, 'a' + t));
  }
  // Requests from several threads at once, over one lane.
  fs::remove_all(home() / "logs");
  std::vector<std::thread> requesters;
  for (int t = 0; t < 4; ++t) {
    requesters.emplace_back([this, t] {
      for (int i = 0; i < 3; ++i) EXPECT_TRUE(request("pw", "execute", "echo " + std::to_string(t)));
    });
  }
  for (auto& thread : requesters) thread.join();
  EXPECT_EQ(log_lines().size(), 4u * 3u * 3u);
}

// The listing takes only its own body members, passes them on unchanged with
// the connection object on the control lane, and writes nothing to the log;
// an unselected server lists, one without a confirmed host key does not.
TEST_F(ServerRequestTest, Listing) {
  const auto list = [this](std::string_view id, const json& body) {
    return ssh_server_files(servers_, id, body);
  };
  const struct {
    std::string name;
    json body;
  } refused[] = {{"a member besides path", {{"path", "~"}, {"sort", "name"}}},
                 {"null", nullptr},
                 {"a list", json::array({"path"})},
                 {"a text", "~"},
                 {"a connection member", {{"host", "10.9.9.9"}}},
                 {"the operation", {{"operation", "execute"}}}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(list("pw", c.body), FailsWith(Eq("目录查询参数不正确")));
  }
  EXPECT_FALSE(runtime_started());

  EXPECT_THAT(list("untrusted", json::object()), FailsWith(Eq("请先确认服务器主机指纹")));
  EXPECT_THAT(list("nobody", json::object()), FailsWith(Eq("服务器不存在")));
  EXPECT_THAT(list("unselected", json::object()), testing::Succeeds());
  const json body = {{"path", "/data"}, {"offset", 200}, {"limit", 100}, {"showHidden", true}};
  const auto reply = list("pw", body);
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ((*reply)["path"], "/data");

  const auto requests = sent();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].contains("path")) << "an empty body adds nothing";
  EXPECT_EQ(requests[1], (json{{"host", "10.1.2.3"}, {"hostKey", kHostKey}, {"passphrase", ""},
                               {"password", kPassword}, {"port", 2222}, {"privateKey", nullptr},
                               {"username", "lin"}, {"operation", "files"}, {"timeoutSeconds", 30},
                               {"controlLane", true}, {"path", "/data"}, {"offset", 200}, {"limit", 100},
                               {"showHidden", true}}));
  EXPECT_FALSE(fs::exists(log_path()));
}

}  // namespace
}  // namespace zelqa::remote::connection
