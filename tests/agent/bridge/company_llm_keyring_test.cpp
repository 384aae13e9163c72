// The company-model bridge as the desktop runs it: the real script under
// Debian's Node, the real "zelqa --company-llm-session" against the test hub
// with the session in a real Secret Service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>

#include "account/account_home.h"
#include "account/hub_commands.h"
#include "agent/bridge/company_llm.h"
#include "agent/bridge/company_llm_test_support.h"
#include "base/json_strict.h"
#include "net/http_client.h"
#include "os/environment.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/wait_limit.h"
#include "testing/zelqa_exe.h"

namespace zelqa::agent::bridge {
namespace {

using ::testing::HasSubstr;
using ::zelqa::testing::FailsWith;
using nlohmann::json;
using peers::HubReply;
using testing::child_pids;
using testing::process_gone;
using testing::SignedInBridgeTest;
using namespace std::chrono_literals;

// Counts what the bridge's output reached.
struct EventLog {
  std::mutex mutex;
  std::condition_variable changed;
  int wakes = 0;
  std::vector<json> emitted;

  CompanyLlmEvents events() {
    CompanyLlmEvents events;
    events.wake_recovery = [this] {
      std::lock_guard lock(mutex);
      ++wakes;
      changed.notify_all();
    };
    events.emit_event = [this](const json& payload) {
      std::lock_guard lock(mutex);
      emitted.push_back(payload);
      changed.notify_all();
    };
    return events;
  }
  bool wait_for_emits(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, zelqa::testing::kHangLimit, [&] { return emitted.size() >= n; });
  }
  bool wait_for_wakes(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, zelqa::testing::kHangLimit, [&] { return wakes >= n; });
  }
};

net::HttpResult post_chat(const CompanyLlm& bridge, const json& body, std::optional<std::string> bearer = std::nullopt,
                          net::HttpHeaders extra = {}) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = bridge.url + "/chat/completions";
  request.headers = {{"Content-Type", "application/json"}};
  request.headers.emplace_back("Authorization", "Bearer " + bearer.value_or(bridge.token));
  for (auto& header : extra) request.headers.push_back(std::move(header));
  request.body = body.dump();
  request.use_proxy = false;
  request.total_timeout = 30s;
  return net::http_send(request);
}

json question(std::string text, bool stream = false) {
  return json{{"model", "zelqa"},
              {"messages", json::array({json{{"role", "user"}, {"content", std::move(text)}}})},
              {"stream", stream}};
}

using CompanyLlmBridgeTest = SignedInBridgeTest;

// Concurrent callers share one bridge; a bridge that died is replaced by one
// with a new token; after a stop the next caller starts a fresh one.
TEST_F(CompanyLlmBridgeTest, OneBridgeIsSharedReplacedAndRestarted) {
  CompanyLlmSlot slot(real_bridge());
  EventLog log;
  auto ask = [&] { return ensure_company_llm(slot, context_, paths_, log.events()); };
  auto first = std::async(std::launch::async, ask);
  auto second = std::async(std::launch::async, ask);
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(a->url, b->url);
  EXPECT_EQ(a->token, b->token);
  EXPECT_TRUE(std::regex_match(a->url, std::regex(R"(http://127\.0\.0\.1:[0-9]+/v1)"))) << a->url;
  EXPECT_TRUE(std::regex_match(a->token, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));

  // The bridge itself (Node, below the holder process) crashes.
  const pid_t holder = slot.process_id().value();
  const auto nodes = child_pids(holder);
  ASSERT_EQ(nodes.size(), 1u);
  ASSERT_EQ(::kill(nodes.front(), SIGKILL), 0);
  ASSERT_TRUE(process_gone(nodes.front()));
  ASSERT_TRUE(process_gone(holder));
  auto replaced = ask();
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_NE(replaced->token, a->token);
  auto answered = post_chat(*replaced, question("还在吗"));
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);

  const pid_t replaced_holder = slot.process_id().value();
  stop_company_llm(slot);
  EXPECT_EQ(slot.process_id(), std::nullopt);
  EXPECT_TRUE(process_gone(replaced_holder, 0ms));
  stop_company_llm(slot);  // an empty slot: nothing to do
  auto fresh = ask();
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_NE(fresh->token, replaced->token);
}

// A start ahead of need is the bridge of the callers after it; it stops as
// one a caller started; racing a caller it makes one bridge; and a stop asked
// for after it (before it ran, or while it waits) leaves no bridge.
TEST_F(CompanyLlmBridgeTest, APreloadIsTheNextCallersBridgeUnlessAStopCameFirst) {
  CompanyLlmSlot slot(real_bridge());
  // Asked for, then stopped before it ran: it starts nothing.
  {
    std::vector<std::move_only_function<void()>> held;
    preload_company_llm_in_background(std::shared_ptr<CompanyLlmSlot>(&slot, [](CompanyLlmSlot*) {}),
                                      std::make_shared<account::AccountContext>(), paths_, {},
                                      [&](std::move_only_function<void()> task) { held.push_back(std::move(task)); });
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(slot.process_id(), std::nullopt) << "the caller waited for the start";
    stop_company_llm(slot);
    held.front()();
    EXPECT_EQ(slot.process_id(), std::nullopt);
  }

  // Preloaded: the next caller gets that bridge, whose session answers.
  auto preloaded = preload_company_llm(slot, context_, paths_, {}, slot.stop_count());
  ASSERT_TRUE(preloaded) << preloaded.error().message;
  ASSERT_TRUE(preloaded->has_value());
  const pid_t holder = slot.process_id().value();
  auto later = ensure_company_llm(slot, context_, paths_, {});
  ASSERT_TRUE(later) << later.error().message;
  EXPECT_EQ(later->token, (*preloaded)->token);
  EXPECT_EQ(later->url, (*preloaded)->url);
  EXPECT_EQ(slot.process_id(), holder);
  auto answered = post_chat(*later, question("你好"));
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
  stop_company_llm(slot);
  EXPECT_EQ(slot.process_id(), std::nullopt);
  EXPECT_TRUE(process_gone(holder, 0ms));

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // A preload and a caller at once: one bridge for both.
    const std::uint64_t seen = slot.stop_count();
    auto preload = std::async(std::launch::async, [&] { return preload_company_llm(slot, context_, paths_, {}, seen); });
    auto caller = std::async(std::launch::async, [&] { return ensure_company_llm(slot, context_, paths_, {}); });
    auto by_preload = preload.get();
    auto by_caller = caller.get();
    ASSERT_TRUE(by_preload) << by_preload.error().message;
    ASSERT_TRUE(by_caller) << by_caller.error().message;
    ASSERT_TRUE(by_preload->has_value());
    EXPECT_EQ((*by_preload)->token, by_caller->token);
    const pid_t raced = slot.process_id().value();

    // A stop while a preload may be under way: afterwards no bridge runs,
    // whichever came first.
    stop_company_llm(slot);
    ASSERT_TRUE(process_gone(raced));
    const std::uint64_t before_stop = slot.stop_count();
    auto racing = std::async(std::launch::async,
                             [&] { return preload_company_llm(slot, context_, paths_, {}, before_stop); });
    stop_company_llm(slot);
    auto outcome = racing.get();
    ASSERT_TRUE(outcome) << outcome.error().message;
    // Either it gave way, or it started first and the stop ended it.
    EXPECT_EQ(slot.process_id(), std::nullopt);
  }
}

// A preload that fails is only logged, in the account's trace, without any
// secret; the next caller starts the bridge itself.
TEST_F(CompanyLlmBridgeTest, AFailedPreloadIsLoggedAndTheNextCallerStartsTheBridge) {
  CompanyLlmSlot slot(real_bridge());
  std::filesystem::create_directories(paths_.logs);
  hub_->script("GET", "/api/auth/status", HubReply::json(503, json{{"ok", false}}));
  preload_company_llm_in_background(std::shared_ptr<CompanyLlmSlot>(&slot, [](CompanyLlmSlot*) {}),
                                    std::make_shared<account::AccountContext>(), paths_, {},
                                    [](std::move_only_function<void()> task) { task(); });
  EXPECT_EQ(slot.process_id(), std::nullopt);
  const std::string trace = zelqa::testing::read_text(paths_.logs / "trace.log");
  EXPECT_THAT(trace, ::testing::StartsWith("company-llm preload failed: AUTH_"));
  EXPECT_THAT(trace, ::testing::Not(HasSubstr(token_)));

  account::AccountContext fresh;  // no reused answer
  auto started = ensure_company_llm(slot, fresh, paths_, {});
  ASSERT_TRUE(started) << started.error().message;
  auto answered = post_chat(*started, question("你好"));
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
}

// The bridge of one account never serves another: a caller for the account
// now signed in replaces the bridge the previous account's start left.
TEST_F(CompanyLlmBridgeTest, AnotherAccountsBridgeIsReplaced) {
  CompanyLlmSlot slot(real_bridge());
  auto lin = preload_company_llm(slot, context_, paths_, {}, slot.stop_count());
  ASSERT_TRUE(lin && lin->has_value());
  const pid_t lin_holder = slot.process_id().value();

  const char* mei_id = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
  hub_->add_account({"mei", "secret-2", mei_id, "user", {}});
  ASSERT_TRUE(account::hub_login_request(context_, hub_->address(), "mei", "secret-2"));
  auto mei_profile = account::account_profile_dir(home(), hub_->address(), mei_id);
  ASSERT_TRUE(mei_profile) << mei_profile.error().message;
  const app::AppPaths mei = app::derive_app_paths(*mei_profile);

  auto served = ensure_company_llm(slot, context_, mei, {});
  ASSERT_TRUE(served) << served.error().message;
  EXPECT_NE(served->token, (*lin)->token);
  EXPECT_TRUE(process_gone(lin_holder, 0ms));
  EXPECT_NE(slot.process_id(), std::optional(lin_holder));
}

// The port line decides the start: anything but an object whose `port` is a
// whole number from 1 to 65535 fails it, and the process is ended.
TEST_F(CompanyLlmBridgeTest, PortLineTable) {
  struct Case {
    const char* name;
    json output;  // the texts the bridge prints
    std::optional<std::string> url;
    bool exits = false;
  };
  const std::string failed(kCompanyLlmStartFailedText);
  const Case cases[] = {
      {"port 0", json::array({"{\"port\":0}\n"}), std::nullopt},
      {"port 70000", json::array({"{\"port\":70000}\n"}), std::nullopt},
      {"negative port", json::array({"{\"port\":-1}\n"}), std::nullopt},
      {"fractional port", json::array({"{\"port\":1.5}\n"}), std::nullopt},
      {"port as text", json::array({"{\"port\":\"5000\"}\n"}), std::nullopt},
      {"no port member", json::array({"{\"listening\":5000}\n"}), std::nullopt},
      {"not JSON", json::array({"port=5000\n"}), std::nullopt},
      {"a log line first", json::array({"starting up\n", "{\"port\":5000}\n"}), std::nullopt},
      {"silence", json::array(), std::nullopt},
      {"output ended at once", json::array(), std::nullopt, true},
      {"spaces and CR LF", json::array({"{\"port\": 5000}   \r\n"}), "http://127.0.0.1:5000/v1"},
      {"the highest port", json::array({"{\"port\":65535}\n"}), "http://127.0.0.1:65535/v1"},
  };
  const auto pid_file = home() / "bridge.pid";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(pid_file);
    zelqa::testing::ScopedEnv env{{"ZELQA_TEST_BRIDGE_OUTPUT", c.output.dump()},
                                  {"ZELQA_TEST_BRIDGE_PID_FILE", pid_file.string()},
                                  {"ZELQA_TEST_BRIDGE_EXIT", c.exits ? "1" : "0"}};
    CompanyLlmSlot slot(scripted_bridge());
    auto started = ensure_company_llm(slot, context_, paths_, {});
    std::ifstream pid_text(pid_file);
    pid_t bridge_pid = 0;
    ASSERT_TRUE(pid_text >> bridge_pid) << "the bridge never ran";
    if (c.url) {
      ASSERT_TRUE(started) << started.error().message;
      EXPECT_EQ(started->url, *c.url);
      EXPECT_TRUE(slot.process_id().has_value());
    } else {
      EXPECT_THAT(started, FailsWith(failed));
      EXPECT_EQ(slot.process_id(), std::nullopt);
      EXPECT_TRUE(process_gone(bridge_pid)) << "the failed bridge still runs";
    }
  }
}

// The start record carries the five members, the bridge's token as `key`, and
// the desktop's NODE_OPTIONS does not reach the bridge.
TEST_F(CompanyLlmBridgeTest, StartRecordNamesTheAccountAndTheKey) {
  const auto record_file = home() / "record.json";
  zelqa::testing::ScopedEnv env{{"ZELQA_TEST_BRIDGE_OUTPUT", json::array({"{\"port\":4000}\n"}).dump()},
                                {"ZELQA_TEST_BRIDGE_RECORD_FILE", record_file.string()},
                                // Would stop Node from starting at all.
                                {"NODE_OPTIONS", "--no-such-node-option"}};
  CompanyLlmSlot slot(scripted_bridge());
  auto started = ensure_company_llm(slot, context_, paths_, {});
  ASSERT_TRUE(started) << started.error().message;
  std::ifstream file(record_file);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, json({{"accountHome", home().string()},
                        {"appVersion", "2.0.1"},
                        {"executable", zelqa::testing::zelqa_exe()},
                        {"key", started->token},
                        {"root", paths_.root.string()}})
                      .dump());
}

// Failures before the port line: the access check's own text (no bridge
// started) and a Node that cannot start.
TEST_F(CompanyLlmBridgeTest, StartFailuresAnswerTheirTexts) {
  {
    CompanyLlmSettings settings = real_bridge();
    settings.node = resources_.path() / "node" / "missing-node";
    CompanyLlmSlot slot(settings);
    EXPECT_THAT(ensure_company_llm(slot, context_, paths_, {}), FailsWith(std::string(kCompanyLlmSpawnFailedText)));
    EXPECT_EQ(slot.process_id(), std::nullopt);
  }
  CompanyLlmSlot slot(real_bridge());
  EXPECT_THAT(company_llm_modes(slot), FailsWith(std::string(kCompanyLlmNotRunningText)));
  EXPECT_EQ(slot.process_id(), std::nullopt);
  hub_->revoke_token(token_);
  hub_->script("POST", "/api/auth/refresh", HubReply::json(401, json{{"ok", false}, {"error", "refused"}}));
  account::AccountContext fresh;  // no reused answer of the checks above
  auto refused = ensure_company_llm(slot, fresh, paths_, {});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, ::testing::StartsWith("AUTH_"));
  EXPECT_EQ(slot.process_id(), std::nullopt);
}

// Each event line gives exactly one recovery wake-up (source "chat") or one
// front-end event (no or another source); other lines give nothing.
TEST_F(CompanyLlmBridgeTest, EventLinesTable) {
  struct Case {
    const char* name;
    std::string line;
    int wakes;
    std::size_t emits;
  };
  const Case cases[] = {
      {"agent's turn", R"({"event":"balance_required","source":"chat"})", 1, 0},
      {"no source", R"({"event":"balance_required"})", 0, 1},
      {"another source", R"({"event":"balance_required","source":"drawing"})", 0, 1},
      {"source in other case", R"({"event":"balance_required","source":"Chat"})", 0, 1},
      {"source not text", R"({"event":"balance_required","source":null})", 0, 1},
      {"another event", R"({"event":"quota_low","source":"chat"})", 0, 0},
      {"not JSON", R"(balance_required chat)", 0, 0},
      {"an array", R"(["balance_required","chat"])", 0, 0},
  };
  // Lines are handled in order: once the closing line's event came, every
  // line before it has been handled.
  const std::string closing = R"({"event":"balance_required","source":"closing"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventLog log;
    zelqa::testing::ScopedEnv env{
        {"ZELQA_TEST_BRIDGE_OUTPUT", json::array({"{\"port\":4000}\n", c.line + "\n", closing + "\n"}).dump()}};
    CompanyLlmSlot slot(scripted_bridge());
    ASSERT_TRUE(ensure_company_llm(slot, context_, paths_, log.events()));
    ASSERT_TRUE(log.wait_for_emits(c.emits + 1));
    std::lock_guard lock(log.mutex);
    EXPECT_EQ(log.wakes, c.wakes);
    ASSERT_EQ(log.emitted.size(), c.emits + 1);
    for (const auto& payload : log.emitted) EXPECT_EQ(payload, json({{"type", "billing-insufficient"}}));
  }
}

// The bridge serves only its own bearer, on every route alike: none, another
// bridge's token, a near miss or another scheme is refused with 401 before
// the route is looked at, and the hub never sees such a request.
TEST_F(CompanyLlmBridgeTest, BridgeRefusesOtherBearers) {
  CompanyLlmSlot first_slot(real_bridge());
  CompanyLlmSlot second_slot(real_bridge());
  auto first = ensure_company_llm(first_slot, context_, paths_, {});
  auto second = ensure_company_llm(second_slot, context_, paths_, {});
  ASSERT_TRUE(first && second);
  ASSERT_NE(first->token, second->token);

  struct Route {
    std::string method;
    std::string path;
  };
  const std::vector<Route> routes = {
      {"GET", "/modes"},  {"POST", "/chat/completions"}, {"GET", "/modes?x=1"},
      {"POST", "/modes"}, {"GET", "/chat/completions"},  {"GET", "/unknown"},
  };
  // nullopt: no Authorization header at all.
  const std::vector<std::optional<std::string>> headers = {
      std::nullopt,
      "Bearer " + second->token,
      "Bearer " + first->token + "0",
      "Bearer " + first->token.substr(1),
      "Bearer ",
      "Basic " + first->token,
      first->token,
  };
  const auto send = [&](const Route& route, const std::optional<std::string>& authorization) {
    net::HttpRequest request;
    request.method = route.method;
    request.url = first->url + route.path;
    if (authorization) request.headers.emplace_back("Authorization", *authorization);
    if (route.method == "POST") {
      request.headers.emplace_back("Content-Type", "application/json");
      request.body = question("你好").dump();
    }
    request.use_proxy = false;
    request.total_timeout = 30s;
    return net::http_send(request);
  };
  for (const auto& route : routes) {
    for (const auto& authorization : headers) {
      SCOPED_TRACE(route.method + " " + route.path + " with " +
                   authorization.value_or("no header"));
      auto refused = send(route, authorization);
      ASSERT_TRUE(refused) << refused.error().message;
      EXPECT_EQ(refused->status, 401);
      EXPECT_THAT(refused->body, HasSubstr("unauthorized"));
    }
  }
  EXPECT_EQ(hub_->count(peers::kHubChatPath), 0u);
  EXPECT_EQ(hub_->count(peers::kHubModelsPath), 0u);

  const std::string own = "Bearer " + first->token;
  auto chat = send(routes[1], own);
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->status, 200);
  auto modes = send(routes[0], own);
  ASSERT_TRUE(modes);
  EXPECT_EQ(modes->status, 200);
  auto unknown = send(routes[5], own);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
}

// Non-streamed and streamed completions reach the hub's model service with the
// account's token and come back as the hub sent them; a stream the hub breaks
// off reaches the caller broken, never as a whole answer.
TEST_F(CompanyLlmBridgeTest, CompletionsPassThrough) {
  CompanyLlmSlot slot(real_bridge());
  auto bridge = ensure_company_llm(slot, context_, paths_, {});
  ASSERT_TRUE(bridge) << bridge.error().message;

  auto plain = post_chat(*bridge, question("细胞计数怎么做"));
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->status, 200);
  EXPECT_EQ(must(base::parse_json_strict(plain->body), "JSON")["choices"][0]["message"]["content"],
            peers::expected_reply_text("细胞计数怎么做"));
  const auto sent = hub_->requests_to(peers::kHubChatPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + token_);
  EXPECT_EQ(sent[0].json(), question("细胞计数怎么做"));

  const json streamed_request = question("如何标准化表达矩阵", true);
  auto streamed = post_chat(*bridge, streamed_request);
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->status, 200);
  EXPECT_THAT(std::string(streamed->header("Content-Type").value_or("")), HasSubstr("text/event-stream"));
  std::string expected;
  for (const auto& event : peers::chat_completion_reply(streamed_request).events) expected += event;
  EXPECT_EQ(streamed->body, expected);

  hub_->script("POST", std::string(peers::kHubChatPath), HubReply::cut_stream());
  auto cut = post_chat(*bridge, streamed_request);
  EXPECT_FALSE(cut) << "a broken stream arrived whole: " << cut->body;

  hub_->script("POST", std::string(peers::kHubChatPath), HubReply::slow_stream(150ms));
  auto slow = post_chat(*bridge, streamed_request);
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->body, expected);
}

// A 401 of the hub makes the bridge fetch the session anew and repeat the
// request once: a revoked token is renewed by "--company-llm-session".
TEST_F(CompanyLlmBridgeTest, HubRefusalRenewsTheSessionOnce) {
  CompanyLlmSlot slot(real_bridge());
  auto bridge = ensure_company_llm(slot, context_, paths_, {});
  ASSERT_TRUE(bridge) << bridge.error().message;
  ASSERT_EQ(post_chat(*bridge, question("一")).value().status, 200);

  hub_->clear_requests();
  hub_->revoke_token(token_);
  auto renewed = post_chat(*bridge, question("二"));
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->status, 200);
  const auto sent = hub_->requests_to(peers::kHubChatPath);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].answered_status, 401);
  EXPECT_EQ(sent[1].answered_status, 200);
  EXPECT_NE(sent[0].header("Authorization"), sent[1].header("Authorization"));
  EXPECT_EQ(hub_->count("/api/auth/refresh"), 1u);

  // Two refusals in a row: the second is the caller's answer, not a loop.
  hub_->clear_requests();
  hub_->script("POST", std::string(peers::kHubChatPath),
               HubReply::json(401, json{{"ok", false}, {"error", {{"code", "UNAUTHORIZED"}, {"message", "令牌无效"}}}}), 2);
  auto refused = post_chat(*bridge, question("三"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(must(base::parse_json_strict(refused->body), "JSON"),
            json({{"error", {{"code", "UNAUTHORIZED"}, {"message", "令牌无效"}}}}));
  EXPECT_EQ(hub_->count(peers::kHubChatPath), 2u);
}

// An exhausted balance reaches the caller as the hub's 402 with its message
// and code, and the bridge's event line wakes the recovery for the agent's
// turns (marked "chat") and tells the front end otherwise.
TEST_F(CompanyLlmBridgeTest, ExhaustedBalanceIsPassedOnAndAnnounced) {
  EventLog log;
  CompanyLlmSlot slot(real_bridge());
  auto bridge = ensure_company_llm(slot, context_, paths_, log.events());
  ASSERT_TRUE(bridge) << bridge.error().message;
  hub_->script("POST", std::string(peers::kHubChatPath), peers::balance_insufficient_reply(), 2);

  auto turn = post_chat(*bridge, question("继续分析"), std::nullopt, {{"X-Zelqa-Source", "chat"}});
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->status, 402);
  EXPECT_EQ(must(base::parse_json_strict(turn->body), "JSON"),
            json({{"error", {{"code", "BALANCE_INSUFFICIENT"}, {"message", "余额不足，请前往账号与支付"}}}}));
  ASSERT_TRUE(log.wait_for_wakes(1));

  auto other = post_chat(*bridge, question("画图"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 402);
  ASSERT_TRUE(log.wait_for_emits(1));
  std::lock_guard lock(log.mutex);
  EXPECT_EQ(log.wakes, 1);
  EXPECT_EQ(log.emitted, std::vector<json>{json({{"type", "billing-insufficient"}})});
}

// "/modes" describes the account's model from the hub's list; before any start
// it is refused without starting a bridge.
TEST_F(CompanyLlmBridgeTest, ModesDescribeTheModel) {
  CompanyLlmSlot slot(real_bridge());
  ASSERT_TRUE(ensure_company_llm(slot, context_, paths_, {}));
  auto modes = company_llm_modes(slot);
  ASSERT_TRUE(modes) << modes.error().message;
  EXPECT_EQ((*modes)["contextWindow"], peers::kHubModelContextWindow);
  EXPECT_EQ((*modes)["maxOutputTokens"], peers::kHubModelMaxOutputTokens);
  EXPECT_EQ((*modes)["inputModalities"], json::array({"text", "image"}));
  EXPECT_EQ((*modes)["levels"], json::array({"none", "low", "high", "max"}));
  EXPECT_GT((*modes)["maxRequestBytes"].get<std::int64_t>(), 0);
  EXPECT_EQ(hub_->requests_to(peers::kHubModelsPath).back().header("Authorization"), "Bearer " + token_);

  hub_->script("GET", std::string(peers::kHubModelsPath), HubReply::json(503, json{{"ok", false}}));
  EXPECT_THAT(company_llm_modes(slot), FailsWith(std::string(kCompanyLlmModesFailedText)));
}

}  // namespace
}  // namespace zelqa::agent::bridge
