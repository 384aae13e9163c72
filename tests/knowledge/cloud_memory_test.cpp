// The reading of the cloud memory's replies: what reaches the page of each
// action's reply, which replies are refused as a whole, and the term items
// the profile is rebuilt from.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "knowledge/cloud_memory.h"
#include "testing/matchers.h"

namespace zelqa::knowledge {
namespace {

using ::testing::Eq;
using nlohmann::json;
using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;

// Checks how a hub reply, given as a status and a parsed body, becomes the page's answer or an
// error text, with no hub or account involved. The builders record(), profile() and get_reply()
// make the parts of a sound "get" reply, and the tests alter those parts to see what is dropped,
// what becomes null and what makes the whole reply fail. Term items are tested alone first, since
// the profile's three lists are reduced to them.
const std::string kInvalid(kMemoryReplyInvalidText);

// The id is taken as any JSON value, so that tests can also build records with 0, a fraction or
// text in its place.
json record(json id = 7) {
  return json{{"id", std::move(id)}, {"kind", "topic"}, {"key", "k"}, {"value", {{"term", "CRISPR"}}}};
}
// Holds all three lists and the date, so a test can take away or replace one of them and leave the
// rest sound.
json profile() {
  return json{{"topics", json::array({{{"term", "t"}}})},
              {"preferences", json::array()},
              {"habits", json::array()},
              {"updated_at", "2026-12-01"}};
}
// A discarded value leaves "profile" out of the reply, while null is written as a member whose
// value is null.
json get_reply(json memories, json profile_value) {
  json reply{{"ok", true}, {"enabled", true}, {"memories", std::move(memories)}};
  if (!profile_value.is_discarded()) reply["profile"] = std::move(profile_value);
  return reply;
}

// Each entry keeps only "term", "text" and "weight", copied whatever their
// type; the list keeps its length and order.
TEST(CloudMemoryTermItems, KeepTermTextAndWeight) {
  // Includes values of unexpected types (a number as term, null as text, an object as weight) and
  // a "Term" whose capital letter makes it an unknown member.
  const json entries = json::array({
      {{"term", "CRISPR"}, {"weight", 0.5}, {"source", "qa"}},
      {{"term", "a"}, {"text", "b"}},
      {{"other", 1}},
      json::object(),
      {{"term", 3}, {"text", nullptr}, {"weight", {{"n", 1}}}},
      {{"Term", "case counts"}},
  });
  // Entries without a known member become empty objects instead of being left out, so six entries
  // in give six out.
  const json expected = json::array({
      {{"term", "CRISPR"}, {"weight", 0.5}},
      {{"term", "a"}, {"text", "b"}},
      json::object(),
      json::object(),
      {{"term", 3}, {"text", nullptr}, {"weight", {{"n", 1}}}},
      json::object(),
  });
  EXPECT_EQ(cloud_memory_term_items(entries), expected);
  EXPECT_EQ(cloud_memory_term_items(json::array()), json::array());
  // Also pins the text as written out: "source" is gone and 0.5 is still a number.
  EXPECT_EQ(cloud_memory_term_items(entries).front().dump(), R"({"term":"CRISPR","weight":0.5})");
}

// A sound "get" reply reaches the page reduced: records without unknown
// members, the profile as term items, and null for a missing profile.
TEST(CloudMemoryReply, GetIsReduced) {
  json full = record();
  // Of the three members added here only "embedding" is unknown to the reader; "updated_at" and
  // "weight" are optional ones that are kept.
  full["embedding"] = json::array({0.1, 0.2});
  full["updated_at"] = "2026-12-02";
  full["weight"] = 2;
  json entry_profile = profile();
  // Unknown members are planted at two depths, "score" inside a habit and "secret" in the profile
  // itself; neither may appear in the answer.
  entry_profile["habits"] = json::array({{{"text", "早起"}, {"score", 9}}});
  entry_profile["secret"] = "dropped";
  const auto reduced = cloud_memory_reply("get", 200, get_reply(json::array({full}), entry_profile));
  json expected_record = record();
  expected_record["updated_at"] = "2026-12-02";
  expected_record["weight"] = 2;
  EXPECT_THAT(reduced, HoldsValue(Eq(json{{"ok", true},
                                          {"enabled", true},
                                          {"memories", json::array({expected_record})},
                                          {"profile",
                                           {{"topics", json::array({{{"term", "t"}}})},
                                            {"preferences", json::array()},
                                            {"habits", json::array({{{"text", "早起"}}})},
                                            {"updated_at", "2026-12-01"}}}})));
  // Here the reply has no "profile" member at all, and the answer still has one, set to null, so
  // the page finds the same members each time.
  const json no_profile = json{{"ok", true}, {"enabled", false}, {"memories", json::array()}};
  EXPECT_THAT(cloud_memory_reply("get", 200, no_profile),
              HoldsValue(Eq(json{{"ok", true}, {"enabled", false}, {"memories", json::array()}, {"profile", nullptr}})));
  json without_date = profile();
  without_date.erase("updated_at");
  EXPECT_EQ(cloud_memory_reply("get", 200, get_reply(json::array(), without_date)).value_or(json())["profile"]["updated_at"],
            json(nullptr));
}

// A "get" reply of the wrong shape anywhere is refused as a whole.
TEST(CloudMemoryReply, GetOfTheWrongShapeIsRefused) {
  // Builds a "get" reply with one profile list replaced, or removed when the value is discarded.
  // Discarded serves as the marker because null is a value a reply could really hold. The memories
  // are empty, so the profile list is the only thing that can be wrong.
  const auto with_profile = [](const char* list, json value) {
    json p = profile();
    if (value.is_discarded()) {
      p.erase(list);
    } else {
      p[list] = std::move(value);
    }
    return get_reply(json::array(), p);
  };
  json too_many = json::array();
  // Ids run from 1 to 201 and are valid, so only the number of records is at fault: one above the
  // limit of 200.
  for (int i = 1; i <= 201; ++i) too_many.push_back(record(i));
  json two_hundred_one = json::array();
  // The items are sound and one more than the 200 a profile list may hold.
  for (int i = 0; i < 201; ++i) two_hundred_one.push_back({{"term", "t"}});
  json record_text_value = record();
  record_text_value["value"] = "text";
  json record_no_key = record();
  record_no_key.erase("key");
  // Rows about records pass null as the profile, which is itself accepted, as the 200-record reply
  // further down shows, so the record is what gets refused. Rows about "ok" and "enabled" leave
  // the profile out, which is allowed too.
  const std::vector<std::pair<std::string, json>> cases = {
      {"201 records", get_reply(too_many, nullptr)},
      {"a record's value is text", get_reply(json::array({record_text_value}), nullptr)},
      {"a record without key", get_reply(json::array({record_no_key}), nullptr)},
      {"id 0", get_reply(json::array({record(0)}), nullptr)},
      {"id 1.5", get_reply(json::array({record(1.5)}), nullptr)},
      {"id as text", get_reply(json::array({record("7")}), nullptr)},
      {"id above 2^53-1", get_reply(json::array({record(9007199254740992LL)}), nullptr)},
      {"memories missing", json{{"ok", true}, {"enabled", true}}},
      {"habits missing", with_profile("habits", json(json::value_t::discarded))},
      {"topics missing", with_profile("topics", json(json::value_t::discarded))},
      {"201 preferences", with_profile("preferences", two_hundred_one)},
      {"a topic that is text", with_profile("topics", json::array({"t"}))},
      {"a habit that is null", with_profile("habits", json::array({nullptr}))},
      {"profile is text", get_reply(json::array(), "p")},
      {"profile is an array", get_reply(json::array(), json::array())},
      {"profile is true", get_reply(json::array(), true)},
      {"enabled missing", json{{"ok", true}, {"memories", json::array()}}},
      {"enabled as text", json{{"ok", true}, {"enabled", "true"}, {"memories", json::array()}}},
      {"ok false", json{{"ok", false}, {"enabled", true}, {"memories", json::array()}}},
      {"ok missing", json{{"enabled", true}, {"memories", json::array()}}},
      {"not JSON", nullptr},
  };
  for (const auto& [name, reply] : cases) {
    SCOPED_TRACE(name);
    // The status is 200 for every row, so the refusal comes from the shape of the body. A single
    // bad record or list item fails the whole reply; it is not skipped.
    EXPECT_THAT(cloud_memory_reply("get", 200, reply), FailsWith(Eq(kInvalid)));
  }
  // The largest lists pass.
  json two_hundred = json::array();
  // Same records as in the refused list but one fewer, which puts the limit at exactly 200.
  for (int i = 1; i <= 200; ++i) two_hundred.push_back(record(i));
  EXPECT_TRUE(cloud_memory_reply("get", 200, get_reply(two_hundred, nullptr)).has_value());
  // 9007199254740991 is 2^53-1, the largest id accepted; the refused row above is one higher.
  EXPECT_TRUE(cloud_memory_reply("get", 200, get_reply(json::array({record(9007199254740991LL)}), nullptr)).has_value());
}

// The other actions answer only "ok" and "enabled"; statuses map to their
// texts, 404 by action.
TEST(CloudMemoryReply, ActionsAndStatuses) {
  // The flag "ok" says how "answer" is read: as the expected value when true, as the expected
  // error text when false.
  struct Case {
    std::string action;
    int status;
    json reply;
    json answer;  // a text for an error
    bool ok;
  };
  // A sound body with one unknown member. The success rows show "extra" being dropped; the 403 and
  // 429 rows show that a sound body does not help once the status is an error.
  const json settings{{"ok", true}, {"enabled", false}, {"extra", 1}};
  // Statuses 201 and 204 count as success just like 200. "setEnabled" must get "enabled" back,
  // while "delete" needs only "ok", which has to be a true boolean and not the text "true". A 404
  // means a missing entry for "delete" and a missing route for the other actions tried. A
  // redirect, 429 and 500 share the unavailable text.
  const std::vector<Case> cases = {
      {"settings", 200, settings, {{"ok", true}, {"enabled", false}}, true},
      {"setEnabled", 201, settings, {{"ok", true}, {"enabled", false}}, true},
      {"delete", 200, {{"ok", true}, {"deleted", 1}}, {{"ok", true}}, true},
      {"reset", 204, {{"ok", true}, {"enabled", true}}, {{"ok", true}, {"enabled", true}}, true},
      {"setEnabled", 200, {{"ok", true}}, kInvalid, false},
      {"delete", 200, {{"ok", "true"}}, kInvalid, false},
      {"get", 401, nullptr, kMemoryLoginText, false},
      {"reset", 403, settings, kMemoryLoginText, false},
      {"delete", 404, nullptr, kMemoryEntryGoneText, false},
      {"get", 404, nullptr, kMemoryRouteMissingText, false},
      {"setEnabled", 404, nullptr, kMemoryRouteMissingText, false},
      {"get", 500, nullptr, kMemoryUnavailableText, false},
      {"get", 302, nullptr, kMemoryUnavailableText, false},
      {"settings", 429, settings, kMemoryUnavailableText, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " " + std::to_string(c.status));
    const auto answer = cloud_memory_reply(c.action, c.status, c.reply);
    if (c.ok) {
      EXPECT_THAT(answer, HoldsValue(Eq(c.answer)));
    } else {
      // Reading the answer as a string throws if it is not one, so each row with ok false must
      // hold a text.
      EXPECT_THAT(answer, FailsWith(Eq(c.answer.get<std::string>())));
    }
  }
}

}  // namespace
}  // namespace zelqa::knowledge
