// The agent RPC client against a scripted loopback server that stands in for
// the agent's HTTP face: the envelope it sends, how it reads the answers, the
// cookie it picks from "set-cookie", and the one renewal on 401. Each test
// has a server of its own, so a new origin and no cookie cached from another.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "agent/rpc/dsh_method_call.h"
#include "agent/rpc/dsh_rpc_client.h"
#include "agent/rpc/session_workspace_ops.h"
#include "base/atomic_file.h"
#include "peers/test_hub.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::agent::rpc {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::zelqa::testing::FailsWith;
using ::zelqa::testing::HoldsValue;
using nlohmann::json;
using peers::HubReply;

const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

class DshRpcClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = peers::TestHub::start();
    ASSERT_TRUE(started) << started.error().message;
    agent_ = std::move(*started);
    // An agent address with a path and a query, as the agent may announce it.
    url_ = agent_->address() + "/ui/?lang=zh#top";
  }

  // The page's answer that hands out these cookies.
  void hand_out(std::vector<std::string> cookies, std::size_t times = 1) {
    HubReply page = HubReply::text(200, "<html></html>");
    for (auto& cookie : cookies) page.headers.emplace_back("Set-Cookie", std::move(cookie));
    agent_->script("GET", "/ui/", std::move(page), times);
  }

  std::vector<peers::HubRequest> posts(std::string_view method) const {
    return agent_->requests_to("/api/" + std::string(method));
  }

  std::unique_ptr<peers::TestHub> agent_;
  std::string url_;
};

// The origin keeps scheme and authority only; a text without "://" loses its
// trailing slashes and nothing else.
TEST(UrlOriginTest, KeepsSchemeAndAuthority) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"http://127.0.0.1:4100", "http://127.0.0.1:4100"},
      {"http://127.0.0.1:4100/", "http://127.0.0.1:4100"},
      {"http://127.0.0.1:4100/ui/x?y=1", "http://127.0.0.1:4100"},
      {"http://127.0.0.1:4100?y=/1", "http://127.0.0.1:4100"},
      {"http://127.0.0.1:4100#a/b", "http://127.0.0.1:4100"},
      {"127.0.0.1:4100/x//", "127.0.0.1:4100/x"},
      {"plain", "plain"},
      {"", ""},
  };
  for (const auto& [url, origin] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(url_origin(url), origin);
  }
}

// Only a value that begins with "dsh-auth-" counts, the first of them.
TEST(FindDshAuthCookieTest, FirstValueWithThePrefix) {
  EXPECT_EQ(find_dsh_auth_cookie({"a=1", " dsh-auth-1=x", "dsh-auth-2=y; Path=/", "dsh-auth-3=z"}),
            "dsh-auth-2=y; Path=/");
  EXPECT_EQ(find_dsh_auth_cookie({"dsh-auth=1", "DSH-AUTH-1=x"}), std::nullopt);
  EXPECT_EQ(find_dsh_auth_cookie({}), std::nullopt);
}

// A call sends one "client-request" envelope to "<origin>/api/<method>" with
// the parameters under the argument key, and reads the answer as the table
// says: `result` or the body, `ok` true, `error` as compact JSON, else
// "rpc failed"; an error status and a body that is not JSON fail with texts of
// their own.
TEST_F(DshRpcClientTest, EnvelopeAndAnswerReduction) {
  struct Case {
    std::string name;
    HubReply reply;
    std::optional<json> value;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"result without value", HubReply::json(200, {{"result", {{"ok", true}}}}), json(nullptr), ""});
  cases.push_back({"body without result", HubReply::json(200, {{"ok", true}, {"value", 3}}), json(3), ""});
  cases.push_back({"value object", HubReply::json(200, {{"result", {{"ok", true}, {"value", {{"a", 1}}}}}}),
                   json{{"a", 1}}, ""});
  cases.push_back({"text error", HubReply::json(200, {{"result", {{"ok", false}, {"error", "busy"}}}}),
                   std::nullopt, "\"busy\""});
  cases.push_back({"object error",
                   HubReply::json(200, {{"result", {{"error", {{"code", "E1"}, {"n", 2}}}}}}),
                   std::nullopt, R"({"code":"E1","n":2})"});
  cases.push_back({"neither", HubReply::json(200, {{"result", {{"ok", false}}}}), std::nullopt, "rpc failed"});
  cases.push_back({"ok not the value true", HubReply::json(200, {{"result", {{"ok", "true"}, {"value", 1}}}}),
                   std::nullopt, "rpc failed"});
  cases.push_back({"result not an object", HubReply::json(200, {{"result", 5}}), std::nullopt, "rpc failed"});
  cases.push_back({"array body", HubReply::json(200, json::array({1})), std::nullopt, "rpc failed"});
  cases.push_back({"error status", HubReply::text(500, "boom", "text/plain"), std::nullopt, "HTTP 500: boom"});
  cases.push_back({"not JSON", HubReply::text(200, "{oops", "application/json"), std::nullopt,
                   "Failed to read JSON: "});
  for (auto& test : cases) {
    SCOPED_TRACE(test.name);
    agent_->clear_requests();
    agent_->script("POST", "/api/probe/run", test.reply);
    const auto answer = dsh_rpc_call(url_, "probe/run", kRequestKey, {{"sessionId", "s-1"}});
    if (test.value) {
      EXPECT_THAT(answer, HoldsValue(*test.value));
    } else if (test.name == "not JSON") {
      EXPECT_THAT(answer, FailsWith(StartsWith(test.error)));
    } else {
      EXPECT_THAT(answer, FailsWith(test.error));
    }
    const auto sent = posts("probe/run");
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    // The server handed out no cookie, so none is sent.
    EXPECT_EQ(sent[0].header("Cookie"), std::nullopt);
    // The envelope's members in their documented order, byte for byte.
    const std::string rpc_id = sent[0].json().value("rpcId", "");
    EXPECT_TRUE(std::regex_match(rpc_id, kUuid)) << sent[0].body;
    EXPECT_EQ(sent[0].body,
              R"({"type":"client-request","rpcId":")" + rpc_id +
                  R"(","method":"probe/run","payload":{"args":{"request":{"sessionId":"s-1"}}}})");
  }
}

// Each call has an rpcId of its own; "session/list" puts its parameters under
// "_request".
TEST_F(DshRpcClientTest, FreshRpcIdAndTheListKey) {
  agent_->script("POST", "/api/session/list", HubReply::json(200, {{"result", {{"ok", true}}}}), 2);
  ASSERT_THAT(dsh_rpc_call(url_, "session/list", kSessionListKey, json::object()), HoldsValue(json(nullptr)));
  ASSERT_THAT(dsh_rpc_call(url_, "session/list", kSessionListKey, json::object()), HoldsValue(json(nullptr)));
  const auto sent = posts("session/list");
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_NE(sent[0].json()["rpcId"], sent[1].json()["rpcId"]);
  EXPECT_EQ(sent[0].json()["payload"], json({{"args", {{"_request", json::object()}}}}));
}

// The cookie is the first "set-cookie" value that begins with "dsh-auth-",
// cut at its first ";" and trimmed. (A leading blank never survives HTTP's
// header reading; FindDshAuthCookieTest has that row.) It is fetched from the
// agent URL itself once and then cached.
TEST_F(DshRpcClientTest, CookieFromTheFirstMatchingValueThenCached) {
  hand_out({"theme=dark", "x-dsh-auth-1=inner", "dsh-auth-7=abc ; Path=/; HttpOnly", "dsh-auth-8=later"});
  agent_->script("POST", "/api/probe/run", HubReply::json(200, {{"result", {{"ok", true}}}}), 2);
  ASSERT_THAT(dsh_rpc_call(url_, "probe/run", kRequestKey, nullptr), HoldsValue(json(nullptr)));
  ASSERT_THAT(dsh_rpc_call(url_, "probe/run", kRequestKey, nullptr), HoldsValue(json(nullptr)));
  const auto sent = posts("probe/run");
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[0].header("Cookie"), "dsh-auth-7=abc");
  EXPECT_EQ(sent[1].header("Cookie"), "dsh-auth-7=abc");
  // The page was asked once, at the agent URL with its path and query.
  const auto pages = agent_->requests_to("/ui/");
  ASSERT_EQ(pages.size(), 1U);
  EXPECT_EQ(pages[0].target, "/ui/?lang=zh");
  EXPECT_EQ(pages[0].header("Cookie"), std::nullopt);
}

// A page without a "dsh-auth-" cookie (also an error page) leaves the cached
// cookie as it was; a forced fetch that finds one replaces it.
TEST_F(DshRpcClientTest, FetchWithoutCookieKeepsTheCache) {
  EXPECT_EQ(dsh_cookie(url_, false), std::nullopt);
  hand_out({"dsh-auth-1=first"});
  EXPECT_EQ(dsh_cookie(url_, true), "dsh-auth-1=first");
  HubReply refused = HubReply::text(404, "no");
  refused.headers.emplace_back("Set-Cookie", "session=other");
  agent_->script("GET", "/ui/", refused);
  EXPECT_EQ(dsh_cookie(url_, true), std::nullopt);
  EXPECT_EQ(dsh_cookie(url_, false), "dsh-auth-1=first");
  HubReply error_page = HubReply::text(500, "down");
  error_page.headers.emplace_back("Set-Cookie", "dsh-auth-1=second; Path=/");
  agent_->script("GET", "/ui/", error_page);
  EXPECT_EQ(dsh_cookie(url_, true), "dsh-auth-1=second");
  EXPECT_EQ(dsh_cookie(url_, false), "dsh-auth-1=second");
}

// A 401 renews the cookie and sends the same envelope once more; a second
// 401 is final and reported with its body.
TEST_F(DshRpcClientTest, OneRetryOn401WithTheSameRpcId) {
  hand_out({"dsh-auth-5=old"});
  hand_out({"dsh-auth-5=new"});
  agent_->script("POST", "/api/probe/run", HubReply::json(401, {{"result", {{"ok", false}}}}));
  agent_->script("POST", "/api/probe/run", HubReply::json(200, {{"result", {{"ok", true}, {"value", "second"}}}}));
  EXPECT_THAT(dsh_rpc_call(url_, "probe/run", kRequestKey, {{"n", 1}}), HoldsValue(json("second")));
  auto sent = posts("probe/run");
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[0].header("Cookie"), "dsh-auth-5=old");
  EXPECT_EQ(sent[1].header("Cookie"), "dsh-auth-5=new");
  EXPECT_EQ(sent[0].body, sent[1].body);

  agent_->clear_requests();
  hand_out({"dsh-auth-5=newer"});
  agent_->script("POST", "/api/probe/run", HubReply::text(401, "go away", "text/plain"), 2);
  EXPECT_THAT(dsh_rpc_call(url_, "probe/run", kRequestKey, {{"n", 2}}), FailsWith("HTTP 401: go away"));
  sent = posts("probe/run");
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[0].json()["rpcId"], sent[1].json()["rpcId"]);
  EXPECT_EQ(sent[1].header("Cookie"), "dsh-auth-5=newer");
}

// An agent that does not listen fails with the client's description.
TEST_F(DshRpcClientTest, TransportFailureIsReported) {
  const std::string gone = agent_->address();
  ASSERT_THAT(agent_->set_running(false), zelqa::testing::Succeeds());
  const auto answer = dsh_rpc_call(gone, "probe/run", kRequestKey, nullptr);
  ASSERT_FALSE(answer.has_value());
  EXPECT_FALSE(answer.error().message.empty());
  EXPECT_THAT(answer.error().message, ::testing::Not(StartsWith("HTTP ")));
}

// What each application method sends to the agent: the mapping of the name,
// the argument key and the parameters.
TEST_F(DshRpcClientTest, MethodMappingSends) {
  const HubReply ok = HubReply::json(200, {{"result", {{"ok", true}, {"value", {{"done", true}}}}}});
  struct Case {
    std::string method;
    json params;
    std::string agent_method;
    std::string key;
    json sent;  // null: checked below
  };
  const std::vector<Case> cases{
      {"session.list", {{"ignored", 1}}, "session/list", "_request", json::object()},
      {"session.rename", {{"sessionId", "s"}, {"title", "t"}}, "session/rename", "request",
       {{"sessionId", "s"}, {"title", "t"}}},
      {"session.create", {{"workspaceId", "ws-12_a"}, {"other", 1}}, "session/create", "request",
       {{"workspaceId", "ws-12_a"}}},
      {"session.create", {{"workspaceId", ""}}, "session/create", "request", json::object()},
      {"session.create", json::object(), "session/create", "request", json::object()},
      {"session.create", json::array(), "session/create", "request", json::object()},
      {"session.prompt", {{"requestId", nullptr}, {"text", "hi"}}, "session/prompt", "request",
       {{"requestId", nullptr}, {"text", "hi"}}},
      {"session.prompt", {{"requestId", "r-1"}}, "session/prompt", "request", {{"requestId", "r-1"}}},
      {"session.prompt", json("plain"), "session/prompt", "request", json("plain")},
      {"workspace.archiveSession", {{"sessionId", "s"}}, "workspace/archiveSession", "request",
       {{"sessionId", "s"}}},
      {"workspace.rename", {{"workspaceId", "w"}, {"title", "T"}, {"x", 1}}, "workspace/rename", "request",
       {{"workspaceId", "w"}, {"title", "T"}}},
      {"workspace.delete", {{"workspaceId", "w"}, {"x", 1}}, "workspace/delete", "request",
       {{"workspaceId", "w"}}},
      {"x.y.z", {{"a", 1}}, "x/y.z", "request", {{"a", 1}}},
      {"plain", {{"a", 1}}, "plain", "request", {{"a", 1}}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.method + " " + test.params.dump());
    agent_->clear_requests();
    agent_->script("POST", "/api/" + test.agent_method, ok);
    const auto answer = dsh_method_call(nullptr, url_, test.method, test.params);
    ASSERT_THAT(answer, zelqa::testing::Succeeds());
    if (test.method.starts_with("workspace.rename") || test.method.starts_with("workspace.delete")) {
      EXPECT_EQ(*answer, json({{"ok", true}}));
    } else {
      EXPECT_EQ(*answer, json({{"done", true}}));
    }
    const auto sent = posts(test.agent_method);
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].json()["method"], test.agent_method);
    EXPECT_EQ(sent[0].json()["payload"]["args"], json({{test.key, test.sent}}));
    EXPECT_EQ(agent_->requests().size(), 1U + agent_->requests_to("/ui/").size());
  }
}

// "session.prompt" without a `requestId` gets a fresh one.
TEST_F(DshRpcClientTest, PromptGetsARequestId) {
  agent_->script("POST", "/api/session/prompt", HubReply::json(200, {{"result", {{"ok", true}}}}));
  ASSERT_THAT(dsh_method_call(nullptr, url_, "session.prompt", {{"sessionId", "s"}}), zelqa::testing::Succeeds());
  const auto sent = posts("session/prompt");
  ASSERT_EQ(sent.size(), 1U);
  const json request = sent[0].json()["payload"]["args"]["request"];
  EXPECT_EQ(request["sessionId"], "s");
  EXPECT_TRUE(std::regex_match(request.value("requestId", ""), kUuid)) << request.dump();
}

// A folder path as `workspaceId` makes its project first and creates the
// conversation in it; when the agent names no project the folder goes as `cwd`.
TEST_F(DshRpcClientTest, CreateSessionInAFolder) {
  const std::string folder = R"(C:\Users\me\data)";
  agent_->script("POST", "/api/workspace/create",
                 HubReply::json(200, {{"result", {{"ok", true}, {"value", {{"workspace", {{"workspaceId", "w-9"}}}}}}}}));
  agent_->script("POST", "/api/session/create", HubReply::json(200, {{"result", {{"ok", true}, {"value", 1}}}}), 2);
  ASSERT_THAT(dsh_method_call(nullptr, url_, "session.create", {{"workspaceId", folder}}), HoldsValue(json(1)));
  agent_->script("POST", "/api/workspace/create",
                 HubReply::json(200, {{"result", {{"ok", false}, {"error", "no"}}}}));
  ASSERT_THAT(dsh_method_call(nullptr, url_, "session.create", {{"workspaceId", "/srv/data"}}), HoldsValue(json(1)));
  const auto creates = posts("workspace/create");
  ASSERT_EQ(creates.size(), 2U);
  EXPECT_EQ(creates[0].json()["payload"]["args"]["request"], json({{"path", folder}}));
  EXPECT_EQ(creates[1].json()["payload"]["args"]["request"], json({{"path", "/srv/data"}}));
  const auto sessions = posts("session/create");
  ASSERT_EQ(sessions.size(), 2U);
  EXPECT_EQ(sessions[0].json()["payload"]["args"]["request"], json({{"workspaceId", "w-9"}}));
  EXPECT_EQ(sessions[1].json()["payload"]["args"]["request"], json({{"cwd", "/srv/data"}}));
}

// Renaming or deleting a project with nothing to send answers {"ok": true}
// without a request; a refusal of the agent is passed on, not reported as done.
TEST_F(DshRpcClientTest, ProjectRenameAndDeleteAnswers) {
  EXPECT_THAT(dsh_method_call(nullptr, url_, "workspace.delete", json::object()), HoldsValue(json({{"ok", true}})));
  EXPECT_THAT(dsh_method_call(nullptr, url_, "workspace.delete", {{"workspaceId", 3}}),
              HoldsValue(json({{"ok", true}})));
  EXPECT_THAT(dsh_method_call(nullptr, url_, "workspace.rename", {{"workspaceId", "w"}}),
              HoldsValue(json({{"ok", true}})));
  EXPECT_THAT(dsh_method_call(nullptr, url_, "workspace.create", json::object()),
              HoldsValue(json({{"created", false}, {"workspace", {{"workspaceId", ""}}}})));
  EXPECT_EQ(agent_->requests().size(), 0U);

  agent_->script("POST", "/api/workspace/delete", HubReply::json(200, {{"result", {{"ok", false}, {"error", "in use"}}}}));
  EXPECT_THAT(dsh_method_call(nullptr, url_, "workspace.delete", {{"workspaceId", "w"}}), FailsWith("\"in use\""));
  agent_->script("POST", "/api/workspace/rename", HubReply::text(500, "broken", "text/plain"));
  EXPECT_THAT(dsh_method_call(nullptr, url_, "workspace.rename", {{"workspaceId", "w"}, {"title", "T"}}),
              FailsWith("HTTP 500: broken"));
}

// Without a readable state file, "workspace.list" groups the conversations of
// "session/list" by folder and adds an empty project for every further title;
// the migration marker keeps it from asking the agent to create anything.
TEST_F(DshRpcClientTest, ProjectListWithoutStateFile) {
  zelqa::testing::TempDir temp;
  const rpc::ProjectTitlesFile titles(temp / "storages" / "kavrel-project-titles.json");
  titles.save({{"/data/a", "Project A"}, {"/data/c/", "ignored"}, {"/data/d", 7}});
  ASSERT_THAT(base::write_file_atomically(temp / "storages" / kWorkspaceMigrationMarker, "1"),
              zelqa::testing::Succeeds());
  agent_->script("POST", "/api/session/list",
                 HubReply::json(200, {{"result",
                                       {{"ok", true},
                                        {"value",
                                         {{"items",
                                           {{{"sessionId", "s1"}, {"cwd", "/data/b"}},
                                            {{"sessionId", "s2"}},
                                            {{"cwd", "/data/b"}},
                                            {{"sessionId", "s3"}, {"cwd", "/data/a"}},
                                            {{"sessionId", "s4"}, {"cwd", ""}}}}}}}}}));
  const auto answer = dsh_method_call(&titles, url_, "workspace.list", json::object());
  ASSERT_THAT(answer, zelqa::testing::Succeeds());
  EXPECT_EQ((*answer)["archivedSessionIds"].dump(), "[]");
  std::map<std::string, nlohmann::ordered_json> by_path;
  for (const auto& item : (*answer)["items"]) by_path[item["path"].get<std::string>()] = item;
  ASSERT_EQ(by_path.size(), 4U) << answer->dump();
  // A project is written with its members in their documented order.
  EXPECT_EQ(
      by_path["/data/b"].dump(),
      R"({"workspaceId":"/data/b","title":"b","path":"/data/b","sessionIds":["s1",""],"updatedAt":""})");
  EXPECT_EQ(by_path["/data/a"]["title"], "Project A");
  EXPECT_EQ(by_path["/data/a"]["sessionIds"].dump(), R"(["s3"])");
  EXPECT_EQ(by_path["/data/c/"]["title"], "ignored");
  // A title that is not a string gives way to the folder's name.
  EXPECT_EQ(by_path["/data/d"]["title"], "d");
  EXPECT_EQ(by_path["/data/d"]["sessionIds"].dump(), "[]");
  EXPECT_EQ(posts("workspace/create").size(), 0U);

  // A failed "session/list" is the answer.
  agent_->script("POST", "/api/session/list", HubReply::json(200, {{"result", {{"ok", false}, {"error", "x"}}}}));
  EXPECT_THAT(dsh_method_call(&titles, url_, "workspace.list", json::object()), FailsWith("\"x\""));
}

// An agent answer without a text "sessionId" is no new conversation.
TEST_F(DshRpcClientTest, NewConversationNeedsASessionId) {
  for (const json& value : {json::object(), json({{"sessionId", 5}}), json("session-1")}) {
    SCOPED_TRACE(value.dump());
    agent_->script("POST", "/api/session/create", HubReply::json(200, {{"result", {{"ok", true}, {"value", value}}}}));
    EXPECT_THAT(new_dsh_session(url_, "w-1"), FailsWith("no sessionId"));
  }
  agent_->script("POST", "/api/session/create",
                 HubReply::json(200, {{"result", {{"ok", true}, {"value", {{"sessionId", "session-7"}}}}}}));
  EXPECT_THAT(new_dsh_session(url_, "w-1"), HoldsValue(std::string("session-7")));
  const auto sent = posts("session/create");
  ASSERT_EQ(sent.size(), 4U);
  EXPECT_EQ(sent[3].json()["payload"]["args"]["request"], json({{"workspaceId", "w-1"}}));
}

// The conversation id is percent-encoded in the export address (a plain id
// unchanged), so "&" or "#" in it cannot add to the request; the cached
// cookie goes with it.
TEST_F(DshRpcClientTest, ExportAddressEncodesTheId) {
  zelqa::testing::TempDir temp;
  hand_out({"dsh-auth-3=c"});
  agent_->script("GET", "/api/session.export", HubReply::text(200, "PK", "application/zip"), 2);
  ASSERT_THAT(export_session_zip(url_, "session-a&b#c d", temp / "a.zip"), zelqa::testing::Succeeds());
  ASSERT_THAT(export_session_zip(url_, "session-1_x", temp / "b.zip"), zelqa::testing::Succeeds());
  const auto sent = agent_->requests_to("/api/session.export");
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[0].target, "/api/session.export?sessionId=session-a%26b%23c%20d&includeDescendants=true");
  EXPECT_EQ(sent[1].target, "/api/session.export?sessionId=session-1_x&includeDescendants=true");
  EXPECT_EQ(sent[0].header("Cookie"), "dsh-auth-3=c");
}

}  // namespace
}  // namespace zelqa::agent::rpc
