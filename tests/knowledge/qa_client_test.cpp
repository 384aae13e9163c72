/*
 * Checks the client's steps that need no hub: building a request from an action and its JSON body,
 * reading a status and reply into a value or a user-facing text, and naming an error code. The
 * tests run through rows of inputs, each under a SCOPED_TRACE so that a failure names its row.
 * Input is checked in a fixed order and the first fault is reported, so some rows hold two faults
 * at once to pin which one is told.
 */
#include "knowledge/qa_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/matchers.h"

namespace zelqa::knowledge {
namespace {

using nlohmann::json;
using testing::FailsWith;
using ::testing::Eq;

// The canonical spelling, lower-case with hyphens, into which the other accepted forms are turned.
// kRequest differs, so a mix-up of request and session id shows.
const std::string kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kRequest = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// A request as the table gives it: method, path and the body sent (null for none).
struct Expected {
  std::string method;
  std::string path;
  json body;
};

// An ASSERT leaves only this helper, so a row that fails to build does not stop the table. A
// missing body is turned into JSON null, which is why rows without a body write nullptr.
void expect_request(const base::Result<QaRequest>& built, const Expected& want) {
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(built->method, want.method);
  EXPECT_EQ(built->path, want.path);
  EXPECT_EQ(built->body.value_or(json(nullptr)), want.body);
}

// The four UUID forms name one id; anything else, or a non-text, fails.
TEST(QaClient, ReadsIdsInTheFourUuidForms) {
  for (const std::string& form : {std::string("0F8FAD5BD9CB469FA16570867728950E"),
                                  std::string("0f8fad5b-d9cb-469f-a165-70867728950e"),
                                  std::string("{0F8FAD5B-D9CB-469F-A165-70867728950E}"),
                                  std::string("urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e")}) {
    SCOPED_TRACE(form);
    EXPECT_THAT(qa_request_id(json{{"requestId", form}}), testing::HoldsValue(kId));
    EXPECT_THAT(qa_session_id(json{{"id", form}}), testing::HoldsValue(kId));
  }
  // In turn: 31 hex digits instead of 32, a number, a missing member, a leading space, which is
  // not trimmed, and a body that is not even an object, which must give the error and not throw.
  for (const json& bad : {json{{"requestId", "0f8fad5b-d9cb-469f-a165-70867728950"}}, json{{"requestId", 7}},
                          json::object(), json{{"requestId", " " + kId}}, json("x")}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THAT(qa_request_id(bad), FailsWith(Eq("请求标识无效")));
  }
}

// Every action's request, with the checks in their order.
TEST(QaClient, BuildsTheRequestOfEachAction) {
  const std::string hundred(100, 'a');
  // Each of these characters takes three bytes in UTF-8, so the string has 8,000 characters in
  // 24,000 bytes. A limit that counted bytes would refuse it as a question, and would keep fewer
  // than 27 characters of it as a title instead of 80.
  const std::string cjk8000 = [] {
    std::string s;
    for (int i = 0; i < 8000; ++i) s += "问";
    return s;
  }();
  struct Case {
    std::string name;
    std::string action;
    json body;
    // Set for a row that must build, and then error is not looked at; nullopt means the row must
    // fail with the text in error.
    std::optional<Expected> want;
    std::string error;
  };
  // An empty title stays empty, while a missing or non-text one gets the default. In the html
  // block an "&lt;" already in the text becomes "&amp;lt;", while single quotes and line feeds
  // stay as they are. The block of 2,000,000 letters is 2,000,004 bytes as JSON with its quotes
  // and brackets, and so is over the limit. A message has its role checked before its id; a
  // question is checked for its text, then the request id, then the session id.
  const std::vector<Case> cases = {
      {"list", "list", json::object(), Expected{"GET", "/api/sessions", nullptr}, ""},
      {"create cuts the title to 80 characters", "create", json{{"title", hundred}},
       Expected{"POST", "/api/sessions", json{{"title", std::string(80, 'a')}}}, ""},
      {"create counts characters, not bytes", "create", json{{"title", cjk8000}},
       Expected{"POST", "/api/sessions", json{{"title", cjk8000.substr(0, 80 * 3)}}}, ""},
      {"create keeps an empty title", "create", json{{"title", ""}},
       Expected{"POST", "/api/sessions", json{{"title", ""}}}, ""},
      {"create without a title", "create", json::object(),
       Expected{"POST", "/api/sessions", json{{"title", "知识库问答"}}}, ""},
      {"create with a non-text title", "create", json{{"title", 5}},
       Expected{"POST", "/api/sessions", json{{"title", "知识库问答"}}}, ""},
      {"create keeps white space", "create", json{{"title", "  t  "}},
       Expected{"POST", "/api/sessions", json{{"title", "  t  "}}}, ""},
      {"detail takes the canonical id", "detail", json{{"id", "{0F8FAD5B-D9CB-469F-A165-70867728950E}"}},
       Expected{"GET", "/api/sessions/" + kId, nullptr}, ""},
      {"delete", "delete", json{{"id", kId}}, Expected{"DELETE", "/api/sessions/" + kId, nullptr}, ""},
      {"detail without id", "detail", json::object(), std::nullopt, "会话标识无效"},
      {"a path in the id is refused", "detail", json{{"id", kId + "/../x"}}, std::nullopt, "会话标识无效"},
      {"user message", "message", json{{"id", kId}, {"role", "user"}, {"text", "<b>"}},
       Expected{"POST", "/api/sessions/" + kId + "/messages",
                json{{"role", "user"}, {"text", "<b>"}, {"blocks", json::array()}}},
       ""},
      {"assistant message gets the html block first", "message",
       json{{"id", kId}, {"role", "assistant"}, {"text", "a<b & \"c\" 'd' &lt;\n"},
            {"blocks", json::array({json{{"type", "sources"}, {"items", json::array()}}})}},
       Expected{"POST", "/api/sessions/" + kId + "/messages",
                json{{"role", "assistant"},
                     {"text", "a<b & \"c\" 'd' &lt;\n"},
                     {"blocks", json::array({json{{"type", "text"},
                                                  {"html", "<div data-zelqa-markdown=\"1\" style=\"white-space:pre-wrap\">"
                                                           "a&lt;b &amp; &quot;c&quot; 'd' &amp;lt;\n</div>"}},
                                             json{{"type", "sources"}, {"items", json::array()}}})}}},
       ""},
      {"assistant message with empty text gets no html block", "message",
       json{{"id", kId}, {"role", "assistant"}, {"text", ""}},
       Expected{"POST", "/api/sessions/" + kId + "/messages",
                json{{"role", "assistant"}, {"text", ""}, {"blocks", json::array()}}},
       ""},
      {"role is exact", "message", json{{"id", kId}, {"role", "Assistant"}, {"text", "x"}}, std::nullopt,
       "消息内容无效"},
      {"a text of 1,000,000 bytes passes", "message",
       json{{"id", kId}, {"role", "user"}, {"text", std::string(1000000, 'x')}},
       Expected{"POST", "/api/sessions/" + kId + "/messages",
                json{{"role", "user"}, {"text", std::string(1000000, 'x')}, {"blocks", json::array()}}},
       ""},
      {"one byte more fails", "message", json{{"id", kId}, {"role", "user"}, {"text", std::string(1000001, 'x')}},
       std::nullopt, "消息内容无效"},
      {"blocks that are no array", "message", json{{"id", kId}, {"role", "user"}, {"text", "x"}, {"blocks", json::object()}},
       std::nullopt, "来源内容过大"},
      {"blocks over 2,000,000 bytes", "message",
       json{{"id", kId}, {"role", "user"}, {"text", "x"}, {"blocks", json::array({std::string(2000000, 'b')})}},
       std::nullopt, "来源内容过大"},
      {"message checks its content before the id", "message", json{{"role", "robot"}}, std::nullopt, "消息内容无效"},
      {"message without id", "message", json{{"role", "user"}, {"text", "x"}}, std::nullopt, "会话标识无效"},
      {"chat", "chat", json{{"question", "  why?\u3000"}, {"requestId", kRequest}, {"sessionId", kId}},
       Expected{"POST", "/api/qa/chat",
                json{{"question", "why?"}, {"use_llm", true}, {"request_id", kRequest}, {"session_id", kId}}},
       ""},
      {"search without session", "search", json{{"question", "q"}, {"requestId", kRequest}, {"sessionId", nullptr}},
       Expected{"POST", "/api/qa/search", json{{"question", "q"}, {"use_llm", false}, {"request_id", kRequest}}}, ""},
      {"8,000 characters pass", "chat", json{{"question", cjk8000}, {"requestId", kRequest}},
       Expected{"POST", "/api/qa/chat", json{{"question", cjk8000}, {"use_llm", true}, {"request_id", kRequest}}},
       ""},
      {"8,001 characters fail", "chat", json{{"question", cjk8000 + "问"}, {"requestId", kRequest}}, std::nullopt,
       "请输入 1–8000 字的问题"},
      {"only spaces fail", "chat", json{{"question", "   "}, {"requestId", kRequest}}, std::nullopt,
       "请输入 1–8000 字的问题"},
      {"the question is checked before the request id", "chat", json::object(), std::nullopt, "请输入 1–8000 字的问题"},
      {"request id before session id", "chat", json{{"question", "q"}, {"sessionId", "x"}}, std::nullopt, "请求标识无效"},
      {"a bad session id", "chat", json{{"question", "q"}, {"requestId", kRequest}, {"sessionId", "x"}}, std::nullopt,
       "会话标识无效"},
      {"an unknown action", "Begin", json::object(), std::nullopt, "不支持此知识库操作"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called without a hub address: the paths built here need none, and "image", which is compared
    // against it, has its own table below.
    auto built = qa_sessions_request(c.action, c.body);
    if (c.want) {
      expect_request(built, *c.want);
    } else {
      EXPECT_THAT(built, FailsWith(Eq(c.error)));
    }
  }
}

// The image link must be the hub's own figure proxy with a query.
TEST(QaClient, AcceptsOnlyTheHubsFigureProxyForImages) {
  const std::string hub = "http://127.0.0.1:8080";
  struct Case {
    std::string url;
    std::string path;  // "" for a refusal
    std::string error;
  };
  // A relative link is resolved against the hub, so "api/figures/proxy?id=2" gains its leading
  // slash. The "?" is what counts: an empty query passes, no query fails. A full link must match
  // the hub in scheme, host and port, and the host is compared as written, so localhost does not
  // stand in for the numeric address. A link starting with "//" brings its own host and is
  // refused, as are user info, a fragment, ".." steps and a longer name such as "proxyx".
  const std::vector<Case> cases = {
      {"/api/figures/proxy?u=https%3A%2F%2Fx.org%2Fa.png", "/api/figures/proxy?u=https%3A%2F%2Fx.org%2Fa.png", ""},
      {"http://127.0.0.1:8080/api/figures/proxy?id=1", "/api/figures/proxy?id=1", ""},
      {"/api/figures/proxy?", "/api/figures/proxy?", ""},
      {"api/figures/proxy?id=2", "/api/figures/proxy?id=2", ""},
      {"/api/figures/proxy", "", "此图片来源暂不支持"},
      {"/api/figures/proxy?id=1#x", "", "此图片来源暂不支持"},
      {"http://127.0.0.1:8081/api/figures/proxy?id=1", "", "此图片来源暂不支持"},
      {"http://localhost:8080/api/figures/proxy?id=1", "", "此图片来源暂不支持"},
      {"//evil.example:8080/api/figures/proxy?id=1", "", "此图片来源暂不支持"},
      {"https://127.0.0.1:8080/api/figures/proxy?id=1", "", "此图片来源暂不支持"},
      {"http://u:p@127.0.0.1:8080/api/figures/proxy?id=1", "", "此图片来源暂不支持"},
      {"/api/figures/proxy/../../api/sessions?x", "", "此图片来源暂不支持"},
      {"/api/figures/proxyx?id=1", "", "此图片来源暂不支持"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto built = qa_sessions_request("image", json{{"url", c.url}}, hub);
    if (c.path.empty()) {
      EXPECT_THAT(built, FailsWith(Eq(c.error)));
    } else {
      // The path is compared together with its query as given: percent escapes are neither decoded
      // nor encoded a second time.
      expect_request(built, {"GET", c.path, nullptr});
    }
  }
  EXPECT_THAT(qa_sessions_request("image", json{{"url", 5}}, hub), FailsWith(Eq("图片地址无效")));
  // Here the link is fine and the hub address is at fault: it may not have a path, so no request
  // is built.
  EXPECT_THAT(qa_sessions_request("image", json{{"url", "/api/figures/proxy?x"}}, "http://127.0.0.1:8080/path"),
              FailsWith(Eq("请填写服务地址，不包含路径、账号或查询参数")));
}

// The reply's status and error code map to the texts, first match winning.
TEST(QaClient, ReadsTheServicesReplies) {
  // Leaves retryable out unless a value is given, because a missing member and false are different
  // inputs.
  const auto error = [](json code, std::optional<bool> retryable = std::nullopt) {
    json e{{"code", std::move(code)}};
    if (retryable) e["retryable"] = *retryable;
    return json{{"ok", false}, {"error", e}};
  };
  struct Case {
    int status;
    json reply;
    std::string error;  // "" when the reply comes back
  };
  // Status 402 wins over a body that says ok. A code such as INVALID_CITATION wins over the
  // status, here 404, and is read even with status 200. UNAUTHORIZED with status 403 gets the text
  // for 403, and lower-case balance_insufficient with status 500 and retryable false gets the text
  // for 500. Only a boolean false in "ok" or "success" is a failure: the text "false" and the
  // number 0 let the reply through. The last status that passes is 299; 300 fails.
  const std::vector<Case> cases = {
      {402, json{{"ok", true}}, "BALANCE_INSUFFICIENT: 余额不足，请充值或订阅"},
      {200, error("BALANCE_INSUFFICIENT"), "BALANCE_INSUFFICIENT: 余额不足，请充值或订阅"},
      {500, error("balance_insufficient", false), "知识库请求未完成，请稍后重试"},
      {200, error("query_Cancelled"), "QUERY_CANCELLED"},
      {500, error("timeout"), "QA_TIMEOUT: 检索超时，请重试"},
      {200, error("Upstream_Down"), "QA_UNAVAILABLE: 知识库服务暂不可用，请稍后重试"},
      {200, error("UPSTREAM_ERROR"), "QA_UNAVAILABLE: 知识库服务暂不可用，请稍后重试"},
      {404, error("INVALID_CITATION"), "QA_INVALID_CITATION: 引用核对未完成，请重试"},
      {500, error("WHATEVER", false), "知识库请求未完成，请稍后重试"},
      {403, error("UNAUTHORIZED"), "FORBIDDEN: 当前账号没有知识库问答权限，请联系管理员"},
      {200, json{{"success", false}}, "知识库请求未完成，请稍后重试"},
      {204, json{{"ok", false}}, "知识库请求未完成，请稍后重试"},
      {200, json{{"success", "false"}}, ""},
      {200, json{{"ok", 0}}, ""},
      {200, json::array({1, 2}), ""},
      {299, json{{"error", "plain text"}}, ""},
      {401, json::object(), "UNAUTHORIZED: 登录已过期，请重新登录"},
      {403, json::object(), "FORBIDDEN: 当前账号没有知识库问答权限，请联系管理员"},
      {404, json::object(), "会话不存在或已被删除，请刷新列表"},
      {502, json::object(), "知识库正在更新或暂不可用，请稍后重试"},
      {503, json::object(), "知识库正在更新或暂不可用，请稍后重试"},
      {504, json::object(), "知识库正在更新或暂不可用，请稍后重试"},
      {500, json::object(), "知识库请求未完成，请稍后重试"},
      {300, json::object(), "知识库请求未完成，请稍后重试"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.reply.dump());
    if (c.error.empty()) {
      // On success the reply comes back unchanged, whatever its shape: one row is an array,
      // another has an "error" that is plain text.
      EXPECT_THAT(qa_server_error(c.status, c.reply), testing::HoldsValue(c.reply));
    } else {
      EXPECT_THAT(qa_server_error(c.status, c.reply), FailsWith(Eq(c.error)));
    }
  }
}

// Every code of the table, in any letter case, and the two fallbacks.
TEST(QaClient, NamesTheErrorCodes) {
  // Only a retryable that is the boolean false sends the user to the administrator; true, the text
  // "false" and a missing member all ask for a retry. A code that is no text, here 5, is treated
  // like an unknown one.
  const std::vector<std::pair<json, std::string>> cases = {
      {json{{"code", "timeout"}}, "QA_TIMEOUT: 检索超时，请重试"},
      {json{{"code", "Forbidden"}}, "FORBIDDEN: 当前账号没有知识库问答权限，请联系管理员"},
      {json{{"code", "UNAUTHORIZED"}}, "UNAUTHORIZED: 登录已过期，请重新登录"},
      {json{{"code", "upstream_down"}}, "QA_UNAVAILABLE: 知识库服务暂不可用，请稍后重试"},
      {json{{"code", "UPSTREAM_ERROR"}}, "QA_UNAVAILABLE: 知识库服务暂不可用，请稍后重试"},
      {json{{"code", "query_cancelled"}}, "QUERY_CANCELLED"},
      {json{{"code", "INVALID_CITATION"}}, "QA_INVALID_CITATION: 引用核对未完成，请重试"},
      {json{{"code", "balance_insufficient"}}, "BALANCE_INSUFFICIENT: 余额不足，请充值或订阅"},
      {json{{"code", "OTHER"}, {"retryable", false}}, "QA_REQUEST_FAILED: 知识库请求未完成，请联系管理员"},
      {json{{"code", "OTHER"}, {"retryable", true}}, "QA_REQUEST_FAILED: 知识库请求未完成，请重试"},
      {json{{"code", "OTHER"}, {"retryable", "false"}}, "QA_REQUEST_FAILED: 知识库请求未完成，请重试"},
      {json{{"code", 5}, {"retryable", false}}, "QA_REQUEST_FAILED: 知识库请求未完成，请联系管理员"},
      {json::object(), "QA_REQUEST_FAILED: 知识库请求未完成，请重试"},
  };
  for (const auto& [error, text] : cases) {
    SCOPED_TRACE(error.dump());
    // Unlike qa_server_error, this has no failure case: even an empty object gets a text.
    EXPECT_EQ(qa_error_code_text(error), text);
  }
}

}  // namespace
}  // namespace zelqa::knowledge
