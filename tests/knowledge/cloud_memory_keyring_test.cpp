// The cloud memory client against the test hub's memory service, with "lin"
// signed in: each action's request and reduced reply, the refusals that send
// nothing, and the hub's failures as the page sees them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account/account_context.h"
#include "knowledge/cloud_memory.h"
#include "peers/hub_memory_routes.h"
#include "peers/signed_in_account.h"
#include "testing/matchers.h"

namespace zelqa::knowledge {
namespace {

using ::testing::Eq;
using nlohmann::json;
using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;

// Drives cloud_memory_dispatch against a test hub with an account signed in, checking both the
// answer an action gives and the requests that reached the hub. SetUp signs in and fills that
// user's memory on the hub; the tests then use call() for the client's side and memory_requests()
// for the hub's side. The hub keeps its state between the calls of one test, so the order of
// actions matters there. Records built here carry an "embedding" that must not reach the page.
json record(int id) {
  return json{{"id", id},
              {"kind", "fact"},
              {"key", "k" + std::to_string(id)},
              {"value", {{"text", "v"}}},
              {"embedding", json::array({1, 2})}};
}

class CloudMemoryTest : public ::testing::Test {
 protected:
  // A failed start is a fatal failure in SetUp, so the test body, which dereferences account_,
  // does not run.
  void SetUp() override {
    auto account = peers::SignedInAccount::start();
    ASSERT_TRUE(account) << account.error().message;
    account_ = std::move(*account);
    // The client refuses to act when settings_.base is not the account's own hub, so it must name
    // the test hub before the first call.
    settings_.base = account_->hub().address();
    account_->hub().with_memory_service([&](peers::HubMemoryService& service) {
      // The entries are filed under the signed-in user's id, the same user whose token the
      // requests carry.
      peers::HubMemory& memory = service.memory(account_->session().user.id);
      memory.memories = json::array({record(7), record(8)});
      // The topic has a "source" that the answer must drop, and there is no "updated_at", which
      // the answer to "get" must give as null.
      memory.profile = json{{"topics", json::array({{{"term", "CRISPR"}, {"weight", 3}, {"source", "qa"}}})},
                            {"preferences", json::array()},
                            {"habits", json::array({{{"text", "先看综述"}}})}};
    });
  }

  // Passes settings_ anew each time, so a test can change the base between calls; context_ is
  // shared by all calls of one test.
  base::Result<json> call(std::string_view action, const json& body = json::object()) {
    return cloud_memory_dispatch(context_, account_->profile(), action, body, settings_);
  }
  // Picks the memory routes out of the hub's log in the order they arrived, so requests to other
  // routes do not affect what the tests compare.
  std::vector<peers::HubRequest> memory_requests() const {
    std::vector<peers::HubRequest> found;
    for (const auto& request : account_->hub().requests()) {
      if (request.target.starts_with("/api/memory/")) found.push_back(request);
    }
    return found;
  }

  std::unique_ptr<peers::SignedInAccount> account_;
  account::AccountContext context_;
  CloudMemorySettings settings_;
};

// Every action sends its request with the account's token and answers the
// reduced reply.
TEST_F(CloudMemoryTest, ActionsAgainstTheHub) {
  // record() builds the same value the hub was given, so erasing "embedding" leaves what the page
  // should get.
  json reduced7 = record(7);
  reduced7.erase("embedding");
  json reduced8 = record(8);
  reduced8.erase("embedding");
  EXPECT_THAT(call("get"), HoldsValue(Eq(json{{"ok", true},
                                              {"enabled", true},
                                              {"memories", json::array({reduced7, reduced8})},
                                              {"profile",
                                               {{"topics", json::array({{{"term", "CRISPR"}, {"weight", 3}}})},
                                                {"preferences", json::array()},
                                                {"habits", json::array({{{"text", "先看综述"}}})},
                                                {"updated_at", nullptr}}}})));
  // From here the steps depend on each other: the switch turned off now is what "settings" reads
  // back next, and it is still off after "reset".
  EXPECT_THAT(call("setEnabled", {{"enabled", false}}), HoldsValue(Eq(json{{"ok", true}, {"enabled", false}})));
  EXPECT_THAT(call("settings"), HoldsValue(Eq(json{{"ok", true}, {"enabled", false}})));
  EXPECT_THAT(call("delete", {{"id", 7}}), HoldsValue(Eq(json{{"ok", true}})));
  // The first delete removed entry 7, so the same call now gets the text for an entry that is
  // gone. The client does not remember the deletion: the request list below holds both DELETE
  // lines.
  EXPECT_THAT(call("delete", {{"id", 7}}), FailsWith(Eq(std::string(kMemoryEntryGoneText))));
  EXPECT_THAT(call("reset"), HoldsValue(Eq(json{{"ok", true}, {"enabled", false}})));
  // If the call failed, value_or gives a null value whose "memories" is null, so the comparison
  // with an empty array fails instead of throwing.
  EXPECT_EQ(call("get").value_or(json())["memories"], json::array());

  const auto sent = memory_requests();
  std::vector<std::string> lines;
  for (const auto& request : sent) {
    // A line that ends in a space stands for a request with an empty body.
    lines.push_back(request.method + " " + request.target + " " + request.body);
    EXPECT_EQ(request.header("Authorization"), "Bearer " + account_->session().token);
  }
  EXPECT_THAT(lines, ::testing::ElementsAre("GET /api/memory/me ", "PATCH /api/memory/settings {\"enabled\":false}",
                                            "GET /api/memory/settings ", "DELETE /api/memory/7 ",
                                            "DELETE /api/memory/7 ", "POST /api/memory/reset ",
                                            "GET /api/memory/me "));
  // Index 1 is the PATCH, the one request in the list that has a body.
  EXPECT_EQ(sent[1].header("Content-Type"), "application/json");
}

// Bad arguments, unknown actions and an account of another hub are refused
// before any request.
TEST_F(CloudMemoryTest, RefusalsSendNothing) {
  // The ids cover zero, a negative, a fraction, text and 9007199254740992, which is 2^53 and one
  // above the largest id allowed. An array body has no "id" to read, and "Get" shows that action
  // names are case-sensitive.
  const std::vector<std::tuple<std::string, json, std::string>> cases = {
      {"delete", {{"id", 0}}, "记忆条目标识无效"},
      {"delete", {{"id", -3}}, "记忆条目标识无效"},
      {"delete", {{"id", 1.5}}, "记忆条目标识无效"},
      {"delete", {{"id", "7"}}, "记忆条目标识无效"},
      {"delete", {{"id", 9007199254740992LL}}, "记忆条目标识无效"},
      {"delete", json::array(), "记忆条目标识无效"},
      {"setEnabled", {{"enabled", "true"}}, "记忆开关参数无效"},
      {"setEnabled", json::object(), "记忆开关参数无效"},
      {"Get", json::object(), "不支持此记忆操作"},
  };
  for (const auto& [action, body, error] : cases) {
    SCOPED_TRACE(action + " " + body.dump());
    EXPECT_THAT(call(action, body), FailsWith(Eq(error)));
  }
  // The body below has a valid id and a valid switch for whichever action reads them, so the
  // refusal can only come from the base being another hub.
  settings_.base = "https://memory.example.org";
  for (const std::string action : {"get", "delete", "reset", "settings", "setEnabled"}) {
    SCOPED_TRACE(action);
    EXPECT_THAT(call(action, {{"id", 7}, {"enabled", true}}), FailsWith(Eq(std::string(kMemoryOtherHubText))));
  }
  // Nothing clears the hub's log in this test, so one check at the end covers both loops.
  EXPECT_THAT(memory_requests(), ::testing::IsEmpty());
}

// The hub's failures: statuses, bodies that are no JSON or too long, a lost
// connection.
TEST_F(CloudMemoryTest, HubFailures) {
  peers::TestHub& hub = account_->hub();
  struct Case {
    std::string name;
    peers::HubReply reply;
    std::string error;
  };
  // The two "<html>" rows differ only in status: 500 gives the unavailable text and 200 the
  // invalid-reply text, so the status is judged before the body. The "ok false" row has a sound
  // "enabled", which leaves "ok" as the only reason to refuse it.
  const std::vector<Case> cases = {
      {"401", peers::HubReply::json(401, {{"ok", false}}), std::string(kMemoryLoginText)},
      {"403", peers::HubReply::json(403, {{"ok", false}}), std::string(kMemoryLoginText)},
      {"404", peers::HubReply::json(404, {{"ok", false}}), std::string(kMemoryRouteMissingText)},
      {"500 not JSON", peers::HubReply::text(500, "<html>"), std::string(kMemoryUnavailableText)},
      {"200 not JSON", peers::HubReply::text(200, "<html>"), std::string(kMemoryReplyInvalidText)},
      {"200 ok false", peers::HubReply::json(200, {{"ok", false}, {"enabled", true}}),
       std::string(kMemoryReplyInvalidText)},
      {"over 2 MiB", peers::HubReply::text(200, std::string(kMemoryReplyLimit + 1, ' '), "application/json"),
       std::string(kMemoryReplyInvalidText)},
      {"dropped", peers::HubReply::dropped(), std::string(kMemoryUnavailableText)},
      {"redirect", [] {
         // The body would be a sound settings reply under status 200, so the unavailable text
         // shows that it is not used when the status is 302.
         peers::HubReply reply = peers::HubReply::json(302, {{"ok", true}, {"enabled", true}});
         reply.headers = {{"Location", "/api/memory/settings"}};
         return reply;
       }(), std::string(kMemoryUnavailableText)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hub.script("GET", "/api/memory/settings", c.reply);
    EXPECT_THAT(call("settings"), FailsWith(Eq(c.error)));
  }
  // Exactly 2 MiB is read.
  std::string padded = json{{"ok", true}, {"enabled", true}}.dump();
  // Spaces after a JSON value are legal, so the padding changes only the length. A body of
  // kMemoryReplyLimit bytes passes while one byte more was refused above, so the limit is
  // inclusive.
  padded.resize(kMemoryReplyLimit, ' ');
  hub.script("GET", "/api/memory/settings", peers::HubReply::text(200, padded, "application/json"));
  EXPECT_THAT(call("settings"), HoldsValue(Eq(json{{"ok", true}, {"enabled", true}})));
}

}  // namespace
}  // namespace zelqa::knowledge
