// Tool calls of "--ssh-mcp" as the agent shell makes them: the built
// executable as a child, fed line by line, with KAVREL_HOME naming the
// signed-in profile (a real Secret Service, the test hub confirming the
// session), and the installed SSH client script run by the program's Node
// against the sshd peer signing in to the first account of the SSH tests'
// fixture. The servers' secrets live in the same Secret Service, as the
// desktop stores them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account/account_context.h"
#include "account/session_store.h"
#include "base/file_identity.h"
#include "base/sha256.h"
#include "os/credential_store.h"
#include "os/pipe_io.h"
#include "os/process.h"
#include "peers/signed_in_account.h"
#include "peers/sshd_peer.h"
#include "remote/compute/user_runtime.h"
#include "remote/connection/server_registry.h"
#include "remote/connection/server_secrets.h"
#include "remote/execution/durable_execution.h"
#include "testing/files.h"
#include "testing/wait_limit.h"
#include "testing/zelqa_exe.h"

namespace zelqa::toolserver {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using peers::HubReply;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kServerId[] = "srv";
constexpr char kIdleServerId[] = "idle";

// One "--ssh-mcp" process: requests written as lines, replies read as lines.
class ToolServer {
 public:
  ToolServer(const fs::path& home,
             std::map<std::string, std::optional<std::string>, std::less<>> env) {
    env.emplace("KAVREL_HOME", home.string());
    env.emplace("KAVREL_SSH_NODE", ZELQA_SSH_NODE);
    env.emplace("KAVREL_SSH_SCRIPT", ZELQA_SSH_CLIENT);
    auto child = os::spawn({.argv = {testing::zelqa_exe(), "--ssh-mcp"},
                            .env = std::move(env),
                            .stdin_mode = os::StdioMode::piped,
                            .stdout_mode = os::StdioMode::piped,
                            .stderr_mode = os::StdioMode::null});
    EXPECT_TRUE(child) << child.error().message;
    if (!child) return;
    child_.emplace(std::move(*child));
    input_ = child_->take_stdin();
    output_ = child_->take_stdout();
  }

  void send(const json& message) {
    ASSERT_TRUE(input_.valid());
    ASSERT_TRUE(os::write_all(input_.get(), message.dump() + "\n"));
  }

  // The next reply line, parsed; null when none comes before the output ends
  // or a hang's limit passes.
  json reply() {
    const auto deadline = std::chrono::steady_clock::now() + testing::kHangLimit;
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        const std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return json::parse(line, nullptr, false);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !output_.valid()) return nullptr;
      pollfd ready{.fd = output_.get(), .events = POLLIN, .revents = 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const auto got = os::read_some(output_.get(), chunk);
      if (!got || *got == 0) return nullptr;
      buffer_.append(chunk, *got);
    }
  }

  // One request and its reply.
  json call(const json& request) {
    send(request);
    return reply();
  }

  void close_input() { input_.reset(); }

  // The exit status once the output has ended.
  std::optional<os::ExitStatus> finish() {
    close_input();
    while (reply() != nullptr) {
    }
    auto status = child_->wait_for(testing::kHangLimit);
    if (!status || !*status) return std::nullopt;
    return **status;
  }

 private:
  std::optional<os::Child> child_;
  os::UniqueFd input_;
  os::UniqueFd output_;
  std::string buffer_;
};

json tool_call(int id, const std::string& name, const json& arguments) {
  json params = {{"name", name}};
  if (!arguments.is_null()) params["arguments"] = arguments;
  return {{"id", id}, {"jsonrpc", "2.0"}, {"method", "tools/call"}, {"params", params}};
}

// The text of a tool result, and whether it reports a failure.
struct ToolOutcome {
  std::string text;
  bool is_error = false;
};

ToolOutcome outcome_of(const json& reply) {
  const json& result = reply.at("result");
  EXPECT_EQ(result.at("content").size(), 1u);
  EXPECT_EQ(result.at("content")[0].at("type"), "text");
  const bool is_error = result.contains("isError");
  if (is_error) {
    EXPECT_EQ(result["isError"], true);
  }
  return {result.at("content")[0].at("text").get<std::string>(), is_error};
}

class ToolCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    const json facts = testing::ssh_test_facts();
    ASSERT_TRUE(facts.is_object()) << "the ssh_accounts fixture has not run";
    ssh_account_ = facts["accounts"][0];
    auto account = peers::SignedInAccount::start();
    ASSERT_TRUE(account) << account.error().message;
    account_ = std::move(*account);
    home_ = account_->profile();
    auto peer = testing::SshdPeer::start({.users = {ssh_account_["user"].get<std::string>()}});
    ASSERT_TRUE(peer) << peer.error().message;
    peer_ = std::move(*peer);

    records::Host idle = peer_->registered_host(kIdleServerId, "idle", ssh_account_["user"]);
    idle.selected = false;
    hosts_ = {peer_->registered_host(kServerId, "peer", ssh_account_["user"]), idle};
    ASSERT_TRUE(remote::connection::save_ssh_hosts(home_, hosts_));
    for (const auto& host : hosts_) {
      ASSERT_TRUE(remote::connection::store_ssh_secret(
          os::credential_store(), host.id,
          {.password = ssh_account_["password"], .private_key = "", .passphrase = ""}));
    }
    remote_home_ = ssh_account_["home"].get<std::string>();
    tag_ = base::sha256_hex(home_.string()).substr(0, 12);
  }

  void TearDown() override {
    if (peer_) peer_->stop();  // ends every run the tests left behind
    testing::remove_remote_leftovers(
        remote_home_, remote::execution::execution_scope_dir(home_, scope()).filename().string(),
        tag_);
  }

  std::unique_ptr<ToolServer> start(
      const fs::path& home,
      std::map<std::string, std::optional<std::string>, std::less<>> env = {}) {
    return std::make_unique<ToolServer>(home, std::move(env));
  }
  std::unique_ptr<ToolServer> start() { return start(home_); }

  static remote::execution::ExecutionScope scope() {
    return {.server_id = kServerId, .session_id = "conversation-1"};
  }
  json scope_arguments() const {
    return {{"serverId", kServerId}, {"_sessionId", "conversation-1"}};
  }
  json with_scope(const json& extra) const {
    json arguments = scope_arguments();
    if (extra.is_object()) arguments.update(extra);
    return arguments;
  }

  // The lines of the account's access log, parsed.
  std::vector<json> access_log() const {
    std::vector<json> lines;
    const std::string text = testing::read_text(home_ / "logs" / "account-access.jsonl");
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(json::parse(text.substr(at, end - at), nullptr, false));
    return lines;
  }
  std::vector<std::string> access_actions() const {
    std::vector<std::string> actions;
    for (const json& line : access_log()) actions.push_back(line.value("action", "?"));
    return actions;
  }

  // A file in the account's real home that only this test uses.
  fs::path mark(const std::string& name) const { return remote_home_ / (tag_ + "-" + name); }
  std::string mark_arg(const std::string& name) const {
    return "\"$HOME/" + tag_ + "-" + name + "\"";
  }

  json ssh_account_;
  std::unique_ptr<peers::SignedInAccount> account_;
  fs::path home_;
  fs::path remote_home_;
  std::string tag_;
  std::unique_ptr<testing::SshdPeer> peer_;
  std::vector<records::Host> hosts_;
};

// What lies in a folder: each entry's path under it, with a file's content.
std::map<std::string, std::string> folder_contents(const fs::path& folder) {
  std::map<std::string, std::string> contents;
  std::error_code error;
  for (fs::recursive_directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    contents[fs::relative(entry->path(), folder).string()] =
        entry->is_regular_file() ? testing::read_text(entry->path()) : "";
  }
  return contents;
}

// A tool call needs the account check to pass: refused, every tool of the
// server's own catalogue, and a name it lacks, answers the error -32001 with
// the check's own text and does nothing: with arguments that would run a
// command, write or delete a file on the server, no file changes there or in
// the account's folder, and nothing is written to the access log. The
// protocol's other methods need no account.
TEST_F(ToolCalls, RefusedAccountCheckAnswersMinus32001ForEveryTool) {
  struct Row {
    const char* name;
    fs::path home;
    std::function<void()> arrange;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"a folder of no signed-in account", account_->home() / "accounts" / "locked", [] {},
       "UNAUTHORIZED: 账号已切换，请重新登录"},
      {"login renewal refused", home_,
       [&] {
         account_->hub().revoke_token(account_->session().token);
         account_->hub().script("POST", "/api/auth/refresh",
                                HubReply::json(401, json{{"ok", false}}));
       },
       "AUTH_RENEWAL_REQUIRED: 登录续期失败，请重新登录"},
  };
  // A file on the server that a tool run anyway would overwrite or delete,
  // owned by the account the server signs in to.
  const fs::path kept = mark("kept");
  struct stat owner {};
  ASSERT_EQ(::stat(remote_home_.c_str(), &owner), 0);
  const auto keep = [&] {
    testing::write_text(kept, "kept");
    EXPECT_EQ(::chown(kept.c_str(), owner.st_uid, owner.st_gid), 0);
  };
  keep();
  const json acting = with_scope({{"command", "touch " + mark_arg("ran")},
                                  {"path", kept.string()},
                                  {"source", kept.string()},
                                  {"content", "overwritten"},
                                  {"recursive", true}});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.arrange();
    auto server = start(row.home);
    const json listed = server->call({{"id", 1}, {"method", "tools/list"}});
    ASSERT_TRUE(listed.is_object());
    std::vector<std::string> tools;
    for (const json& tool : listed["result"]["tools"]) tools.push_back(tool.at("name"));
    ASSERT_FALSE(tools.empty()) << listed.dump();
    tools.push_back("no_such_tool");
    int id = 1;
    for (const std::string& tool : tools) {
      SCOPED_TRACE(tool);
      const auto before = folder_contents(row.home);
      ++id;
      EXPECT_EQ(server->call(tool_call(id, tool, acting)),
                json({{"error", {{"code", -32001}, {"message", row.message}}},
                      {"id", id},
                      {"jsonrpc", "2.0"}}));
      EXPECT_EQ(folder_contents(row.home), before);
      // What a tool that ran did on the server is undone, so that each tool
      // is judged alone.
      EXPECT_FALSE(fs::remove(mark("ran"))) << "the command ran";
      EXPECT_EQ(testing::read_text(kept), "kept");
      if (testing::read_text(kept) != "kept") keep();
    }
    EXPECT_EQ(server->call({{"id", 0}, {"method", "ping"}}),
              json({{"id", 0}, {"jsonrpc", "2.0"}, {"result", json::object()}}));
    const auto status = server->finish();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
    EXPECT_FALSE(fs::exists(row.home / "logs" / "account-access.jsonl"));
  }
}

// The tool server answers a burst of calls from the account check it made
// last, yet a change of the login made by another process (here the test's)
// is seen by its very next call, well within the check's reuse: another
// account's sign-in, the account's own session back again, the sign-out.
TEST_F(ToolCalls, NextCallSeesALoginChangedByAnotherProcess) {
  account::AccountContext elsewhere;
  records::Session other = account_->session();
  other.user.id = "6fa459ea-ee8a-4ca4-894e-db77e160355e";
  other.token = "another-token";
  other.session_epoch = "2c1b9e4a-7d3f-4e8b-9a6c-5d4e3f2a1b0c";
  struct Row {
    const char* name;
    std::function<void()> change;
    std::optional<std::string> refused;  // nothing: the call is served
  };
  const std::vector<Row> rows = {
      {"signed in", [] {}, std::nullopt},
      {"another account signed in",
       [&] { ASSERT_TRUE(account::store_hub_session(elsewhere, other)); },
       "UNAUTHORIZED: 账号已切换，请重新登录"},
      {"this account's session back",
       [&] { ASSERT_TRUE(account::store_hub_session(elsewhere, account_->session())); },
       std::nullopt},
      {"signed out",
       [&] {
         std::ofstream(account_->home() / "accounts" / "logged-out") << "logged out";
         ASSERT_TRUE(account::clear_hub_session(elsewhere));
       },
       "UNAUTHORIZED: 已退出，请重新登录"},
  };
  auto server = start();
  int id = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.change();
    const json reply = server->call(tool_call(++id, "list_servers", nullptr));
    if (row.refused) {
      ASSERT_TRUE(reply.contains("error")) << reply.dump();
      EXPECT_EQ(reply["error"]["code"], -32001);
      EXPECT_EQ(reply["error"]["message"], *row.refused);
    } else {
      EXPECT_FALSE(outcome_of(reply).is_error) << reply.dump();
    }
  }
  const auto status = server->finish();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

// Rewrites `file` in place (same inode), replacing the first `from` by `to`.
void rewrite_in_place(const fs::path& file, const std::string& from, const std::string& to) {
  std::string text = testing::read_text(file);
  const auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << file << " holds no " << from;
  text.replace(at, from.size(), to);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// Until every file in `files` has an identity old enough to be kept by the
// tool server's reads (base/file_identity.h).
void wait_settled(const std::vector<fs::path>& files) {
  const auto deadline = std::chrono::steady_clock::now() + testing::kHangLimit;
  for (const fs::path& file : files) {
    for (;;) {
      const auto identity = base::file_identity(file);
      ASSERT_TRUE(identity) << file;
      if (base::file_identity_settled(*identity, std::chrono::system_clock::now())) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << file << " never settles";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

// What a tool call reads of the account's files is kept between calls only
// while the files keep their identity: once the session stamp, the hub
// address and the registry have settled and a call has read them, a change
// made by another process right before the next call is seen by it, also an
// in-place rewrite of the same size: the registry's, the hub address's, and
// the sign-out marker written before the stored session is cleared.
TEST_F(ToolCalls, NextCallSeesAChangeOfTheFilesItKeeps) {
  const fs::path registry = home_ / "ssh" / "hosts.json";
  const fs::path hub_file = account_->home() / "accounts" / "hub.json";
  const fs::path stamp = account_->home() / "accounts" / account::kSessionStampFileName;
  const fs::path marker = account_->home() / "accounts" / "logged-out";
  // The hub's address with its port's last digit changed: the same length.
  const std::string hub_text = testing::read_text(hub_file);
  const auto colon = hub_text.rfind(':');
  ASSERT_NE(colon, std::string::npos) << hub_text;
  const auto last_digit = hub_text.find_first_not_of("0123456789", colon + 1) - 1;
  std::string moved_hub = hub_text;
  moved_hub[last_digit] = moved_hub[last_digit] == '9' ? '8' : moved_hub[last_digit] + 1;
  const auto listed_name = [](const json& reply) -> std::string {
    const json list = json::parse(outcome_of(reply).text, nullptr, false);
    return list.is_array() && list.size() == 1 ? list[0].value("name", "") : "";
  };
  struct Row {
    const char* name;
    std::function<void()> change;
    std::function<void()> undo;
    std::optional<std::string> refused;  // nothing: the call is served
    std::string listed;                  // the selected server's name when served
  };
  const std::vector<Row> rows = {
      {"nothing changed", [] {}, [] {}, std::nullopt, "peer"},
      {"the registry rewritten in place, the same size",
       [&] { rewrite_in_place(registry, R"("name": "peer")", R"("name": "reep")"); },
       [&] { rewrite_in_place(registry, R"("name": "reep")", R"("name": "peer")"); }, std::nullopt,
       "reep"},
      {"the registry replaced by the desktop's save",
       [&] {
         auto renamed = hosts_;
         renamed[0].name = "renamed";
         ASSERT_TRUE(remote::connection::save_ssh_hosts(home_, renamed));
       },
       [&] { ASSERT_TRUE(remote::connection::save_ssh_hosts(home_, hosts_)); }, std::nullopt,
       "renamed"},
      {"the hub address rewritten in place, the same size",
       [&] { testing::write_text(hub_file, moved_hub); },
       [&] { testing::write_text(hub_file, hub_text); }, "UNAUTHORIZED: 账号已切换，请重新登录",
       ""},
      {"the sign-out marker written, the session not yet cleared",
       [&] { std::ofstream(marker) << "logged out"; }, [&] { fs::remove(marker); },
       "UNAUTHORIZED: 已退出，请重新登录", ""},
  };
  auto server = start();
  int id = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    wait_settled({registry, hub_file, stamp});
    // This call reads the settled files and keeps what it read.
    const json before = server->call(tool_call(++id, "list_servers", nullptr));
    ASSERT_FALSE(outcome_of(before).is_error) << before.dump();
    ASSERT_EQ(listed_name(before), "peer");
    row.change();
    const json reply = server->call(tool_call(++id, "list_servers", nullptr));
    if (row.refused) {
      ASSERT_TRUE(reply.contains("error")) << reply.dump();
      EXPECT_EQ(reply["error"]["message"], *row.refused);
    } else {
      EXPECT_EQ(listed_name(reply), row.listed) << reply.dump();
    }
    row.undo();
    const json after = server->call(tool_call(++id, "list_servers", nullptr));
    EXPECT_EQ(listed_name(after), "peer") << after.dump();
  }
  const auto status = server->finish();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

// Signed in, every tool call writes one access record naming the tool (or
// "tool" when the name is no text) and answers a tool result: the server
// list, the failures of the checks made before any server is reached, and
// "Unknown tool". A failed tool is never a JSON-RPC error.
TEST_F(ToolCalls, RoutesEachToolAndWrapsItsOutcome) {
  // The selected server only, its members in the record's declared order.
  const std::string list_text =
      R"([{"id":"srv","name":"peer","host":"127.0.0.1","port":)" + std::to_string(peer_->port()) +
      R"(,"username":)" + json(ssh_account_["user"]).dump() +
      R"(,"workerNodeId":null,"auth":"password","selected":true,"fingerprint":null,"hostKey":)" +
      json(peer_->host_keys().at(0)).dump() + "}]";
  struct Row {
    const char* name;
    json request;
    ::testing::Matcher<std::string> text;
    bool is_error;
    std::string action;
  };
  const std::vector<Row> rows = {
      {"no params", {{"id", 1}, {"method", "tools/call"}}, "Unknown tool", true, "tool"},
      {"name not a text",
       {{"id", 1}, {"method", "tools/call"}, {"params", {{"name", 7}}}},
       "Unknown tool",
       true,
       "tool"},
      {"unknown name", tool_call(1, "List_servers", nullptr), "Unknown tool", true, "List_servers"},
      {"server list", tool_call(1, "list_servers", nullptr), list_text, false, "list_servers"},
      {"execute without command", tool_call(1, "execute", with_scope({})), "缺少执行命令", true,
       "execute"},
      {"execute_status without id lists the scope; serverId set in key order",
       tool_call(1, "execute_status", with_scope({})),
       ::testing::AllOf(StartsWith(R"({"executions":[],"recovery":")"),
                        ::testing::EndsWith(R"(","serverId":"srv"})")),
       false, "execute_status"},
      {"execute_cancel without id", tool_call(1, "execute_cancel", with_scope({})),
       "缺少执行任务编号", true, "execute_cancel"},
      {"get_resources on a server not selected",
       tool_call(1, "get_resources", {{"serverId", kIdleServerId}}),
       "该服务器未被用户选择，禁止连接", true, "get_resources"},
      {"get_resources without serverId", tool_call(1, "get_resources", nullptr),
       "该服务器未被用户选择，禁止连接", true, "get_resources"},
      {"task list on a server not registered", tool_call(1, "task_list", {{"serverId", "ghost"}}),
       "服务器不存在", true, "task_list"},
      {"workspace files on a server not selected",
       tool_call(1, "workspace_files", with_scope({{"serverId", kIdleServerId}})),
       "该服务器未被用户选择，禁止连接", true, "workspace_files"},
      {"workflow catalogue lists the workflows", tool_call(1, "workflow_catalog", nullptr),
       StartsWith(R"({"validationMode":"execution_only","version":"20261015.2","workflows":[)"),
       false, "workflow_catalog"},
      {"workflow catalogue names no such workflow",
       tool_call(1, "workflow_catalog", {{"workflow", "RNASEQ"}}), "流程不存在", true,
       "workflow_catalog"},
  };
  auto server = start();
  std::vector<std::string> actions;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const json reply = server->call(row.request);
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(reply["id"], 1);
    EXPECT_FALSE(reply.contains("error"));
    const ToolOutcome outcome = outcome_of(reply);
    EXPECT_THAT(outcome.text, row.text);
    EXPECT_EQ(outcome.is_error, row.is_error);
    actions.push_back(row.action);
  }
  EXPECT_EQ(access_actions(), actions);
  for (const json& line : access_log()) {
    EXPECT_EQ(line["event"], "authorized_request");
    EXPECT_EQ(line["user"], account_->session().user.id);
  }
  const auto status = server->finish();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

// The checks of `server_environment`, made before anything is run: the
// server must be a text id of a server the user selected, an own command a
// non-blank text without NUL, and the bundled script's settings valid.
TEST_F(ToolCalls, ServerEnvironmentRefusesBadArgumentsBeforeRunning) {
  struct Row {
    const char* name;
    json arguments;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"no arguments", nullptr, "缺少服务器编号"},
      {"serverId a number", {{"serverId", 7}}, "缺少服务器编号"},
      {"server not selected", {{"serverId", kIdleServerId}}, "该服务器未被用户选择，禁止连接"},
      {"server unknown", {{"serverId", "ghost"}}, "该服务器未被用户选择，禁止连接"},
      {"command null", {{"serverId", kServerId}, {"command", nullptr}}, "环境修复命令必须是文本"},
      {"command a number", {{"serverId", kServerId}, {"command", 5}}, "环境修复命令必须是文本"},
      {"command blank",
       {{"serverId", kServerId}, {"command", " \t\n\u3000"}},
       "环境修复命令不能为空"},
      {"command with NUL",
       {{"serverId", kServerId}, {"command", std::string("echo a\0b", 8)}},
       "执行内容超过 6 MB 或包含无效字符"},
      {"empty Python version",
       {{"serverId", kServerId}, {"pythonVersion", ""}},
       "Python 版本或软件源无效"},
      {"channel with NUL",
       {{"serverId", kServerId}, {"channel", std::string("conda\0forge", 11)}},
       "Python 版本或软件源无效"},
      {"action compared exactly", {{"serverId", kServerId}, {"action", "Repair"}}, "环境操作无效"},
      {"unknown action", {{"serverId", kServerId}, {"action", "remove"}}, "环境操作无效"},
  };
  auto server = start();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const ToolOutcome outcome =
        outcome_of(server->call(tool_call(1, "server_environment", row.arguments)));
    EXPECT_EQ(outcome.text, row.text);
    EXPECT_TRUE(outcome.is_error);
  }
  // Nothing reached a server: no execution records were made.
  EXPECT_FALSE(fs::exists(home_ / "ssh-executions"));
}

// Through sshd: `execute` runs a command durably and answers its status with
// the call's serverId; `get_resources` reads the server's load;
// `server_environment` runs the agent's command (a non-zero exit is a tool
// failure carrying both outputs) or the bundled script with its defaults.
TEST_F(ToolCalls, ToolsReachTheServer) {
  auto server = start();

  const ToolOutcome executed = outcome_of(server->call(
      tool_call(1, "execute", with_scope({{"command", "echo out; echo err >&2; exit 3"}}))));
  ASSERT_FALSE(executed.is_error) << executed.text;
  const json run = json::parse(executed.text);
  EXPECT_EQ(run["state"], "finished");
  EXPECT_EQ(run["exitCode"], 3);
  EXPECT_EQ(run["stdout"], "out\n");
  EXPECT_EQ(run["stderr"], "err\n");
  EXPECT_EQ(run["serverId"], kServerId);

  const ToolOutcome status = outcome_of(server->call(
      tool_call(2, "execute_status", with_scope({{"executionId", run["executionId"]}}))));
  ASSERT_FALSE(status.is_error) << status.text;
  EXPECT_EQ(json::parse(status.text)["state"], "finished");

  const ToolOutcome resources =
      outcome_of(server->call(tool_call(3, "get_resources", {{"serverId", kServerId}})));
  ASSERT_FALSE(resources.is_error) << resources.text;
  const json load = json::parse(resources.text);
  EXPECT_EQ(load["serverId"], kServerId);
  EXPECT_TRUE(load.contains("hostname")) << resources.text;

  const ToolOutcome failed = outcome_of(server->call(tool_call(
      4, "server_environment", with_scope({{"command", "echo fixing; echo broken >&2; exit 2"}}))));
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(failed.text, "SSH 环境修复未完成，原有数据保留。请根据日志继续诊断：fixing\n broken\n");

  const ToolOutcome repaired = outcome_of(
      server->call(tool_call(5, "server_environment", with_scope({{"command", "echo fine"}}))));
  ASSERT_FALSE(repaired.is_error) << repaired.text;
  EXPECT_EQ(json::parse(repaired.text)["stdout"], "fine\n");
  EXPECT_EQ(json::parse(repaired.text)["exitCode"], 0);

  // Without a command: the inspection with Python "3.12" from
  // "conda-forge"; a version that is no text counts as absent.
  const ToolOutcome inspected = outcome_of(
      server->call(tool_call(6, "server_environment", with_scope({{"pythonVersion", 3.12}}))));
  ASSERT_FALSE(inspected.is_error) << inspected.text;
  EXPECT_THAT(json::parse(inspected.text)["stdout"].get<std::string>(), HasSubstr("python="));
  const std::string inspect_command =
      "export ZELQA_BOOTSTRAP_PYTHON='3.12' ZELQA_BOOTSTRAP_CHANNEL='conda-forge'\n" +
      remote::compute::environment_script("inspect");
  EXPECT_TRUE(fs::exists(remote::execution::execution_scope_dir(home_, scope()) /
                         (base::sha256_hex(inspect_command) + ".json")));

  const auto exit = server->finish();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0);
}

// When the agent closes the input while `execute` waits for a run, the call
// answers that the run goes on, its reply is still written, and the process
// then exits with status 0.
TEST_F(ToolCalls, ClosedInputDetachesARunningExecution) {
  auto server = start();
  server->send(tool_call(
      9, "execute", with_scope({{"command", "echo go > " + mark_arg("started") + "; sleep 60"}})));
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(mark("started")); }));
  server->close_input();
  const json reply = server->reply();
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(reply["id"], 9);
  const ToolOutcome outcome = outcome_of(reply);
  ASSERT_FALSE(outcome.is_error) << outcome.text;
  const json run = json::parse(outcome.text);
  EXPECT_EQ(run["detached"], true);
  EXPECT_EQ(run["state"], "running");
  EXPECT_EQ(run["serverId"], kServerId);
  const auto exit = server->finish();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0);
}

}  // namespace
}  // namespace zelqa::toolserver
