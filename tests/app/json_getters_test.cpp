#include "app/json_getters.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

namespace zelqa::app {
namespace {

using Json = nlohmann::json;

Json j(const char* text) { return Json::parse(text); }

// Only a JSON string yields a text; every other type yields nothing.
TEST(JsonGetters, JsonTextOnlyForStrings) {
  EXPECT_EQ(json_text(j(R"("")")), "");
  EXPECT_EQ(json_text(j(R"("ws-1")")), "ws-1");
  for (const char* other : {"null", "0", "1.5", "true", "[]", "[\"a\"]", "{}"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(json_text(j(other)), std::nullopt);
  }
}

// The optional getters take a member only when it is a text of the right
// place, and an id found earlier always wins.
TEST(JsonGetters, OptionalIdAndFieldGetters) {
  const Json svg_object = j(R"({"svg":"<svg/>"})");
  const Json svg_number = j(R"({"svg":1})");
  const Json svg_array = j(R"(["svg"])");
  EXPECT_EQ(json_svg_field(&svg_object), "<svg/>");
  EXPECT_EQ(json_svg_field(&svg_number), std::nullopt);
  EXPECT_EQ(json_svg_field(&svg_array), std::nullopt);
  EXPECT_EQ(json_svg_field(nullptr), std::nullopt);

  const Json reply = j(R"({"executionId":"ex-2"})");
  const Json bad_reply = j(R"({"executionId":7})");
  EXPECT_EQ(json_execution_id("ex-1", &reply), "ex-1");
  EXPECT_EQ(json_execution_id(std::nullopt, &reply), "ex-2");
  EXPECT_EQ(json_execution_id(std::nullopt, &bad_reply), std::nullopt);
  EXPECT_EQ(json_execution_id(std::nullopt, nullptr), std::nullopt);

  EXPECT_EQ(json_plan_id("p-0", j(R"({"plan":{"id":"p-1"}})")), "p-0");
  EXPECT_EQ(json_plan_id(std::nullopt, j(R"({"plan":{"id":"p-1"}})")), "p-1");
  EXPECT_EQ(json_plan_id(std::nullopt, j(R"({"plan":{"id":1}})")), std::nullopt);
  EXPECT_EQ(json_plan_id(std::nullopt, j(R"({"plan":"p-1"})")), std::nullopt);
  EXPECT_EQ(json_plan_id(std::nullopt, j(R"({"id":"p-1"})")), std::nullopt);
}

// A given id is kept; without one a fresh lower-case version-4 UUID is made.
TEST(JsonGetters, IdOrNewUuid) {
  EXPECT_EQ(id_or_new_uuid("task-1"), "task-1");
  EXPECT_EQ(id_or_new_uuid(""), "");
  const std::string made = id_or_new_uuid(std::nullopt);
  EXPECT_TRUE(std::regex_match(made, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << made;
  EXPECT_NE(made, id_or_new_uuid(std::nullopt));
}

// Only an object whose "completedResponse" is the boolean true is dropped.
TEST(JsonGetters, DropCompletedResponse) {
  EXPECT_EQ(drop_completed_response(std::nullopt), std::nullopt);
  EXPECT_EQ(drop_completed_response(j(R"({"completedResponse":true})")), std::nullopt);
  for (const char* kept : {R"({"completedResponse":false})", R"({"completedResponse":"true"})",
                           R"({"completedResponse":1})", R"({"state":"done"})", "[true]", "null"}) {
    SCOPED_TRACE(kept);
    EXPECT_EQ(drop_completed_response(j(kept)), j(kept));
  }
}

// Only objects in state "queued" or "running" count, spelled exactly.
TEST(JsonGetters, CountActiveStates) {
  const Json tasks = j(R"([{"state":"queued"},{"state":"running"},{"state":"done"},{"state":"Queued"},
                           {"state":"RUNNING"},{"status":"running"},"running",null,{"state":"running"}])");
  EXPECT_EQ(count_active_states(&tasks), 3u);
  const Json empty = j("[]");
  EXPECT_EQ(count_active_states(&empty), 0u);
  const Json object = j(R"({"state":"running"})");
  EXPECT_EQ(count_active_states(&object), std::nullopt);
  EXPECT_EQ(count_active_states(nullptr), std::nullopt);
}

// A running entry counts as recent for less than 90 seconds after "updated".
TEST(JsonGetters, RecentUpdateFilter) {
  struct Case {
    const char* object;
    std::int64_t now;
    bool expected;
  };
  const std::vector<Case> cases = {
      {R"({"state":"running","updated":1000})", 1089, true},
      {R"({"state":"running","updated":1000})", 1090, false},
      {R"({"state":"running","updated":1000.5})", 1090, true},
      {R"({"state":"running","updated":1000})", 900, true},
      {R"({"state":"running"})", 89, true},
      {R"({"state":"running"})", 90, false},
      {R"({"state":"running","updated":"1000"})", 1000, false},  // not a number: counts as 0
      {R"({"state":"queued","updated":1000})", 1000, false},
      {R"(["running"])", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.object) + " at " + std::to_string(c.now));
    const Json object = j(c.object);
    EXPECT_EQ(recent_update_filter(&object, c.now), c.expected);
  }
  EXPECT_FALSE(recent_update_filter(nullptr, 0));
}

// Ids match as JSON values of the same type: "1", 1 and 1.0 are three ids.
TEST(JsonGetters, FindByIdComparesTypeAndValue) {
  const Json::array_t entries = j(R"([{"id":"1","n":"text"},{"id":1,"n":"int"},{"id":1.0,"n":"float"},
                                      {"n":"no id"},{"id":{"a":[1]},"n":"object"},"loose"])");
  struct Case {
    const char* object;
    std::optional<std::string> found;
  };
  const std::vector<Case> cases = {
      {R"({"workflow":"1"})", "text"},
      {R"({"workflow":1})", "int"},
      {R"({"workflow":1.0})", "float"},
      {R"({"workflow":{"a":[1]}})", "object"},
      {R"({"workflow":{"a":[1.0]}})", std::nullopt},
      {R"({})", "no id"},
      {R"({"workflow":2})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object);
    const auto found = find_by_id(entries, j(c.object));
    ASSERT_EQ(found.has_value(), c.found.has_value());
    if (found) {
      EXPECT_EQ((*found)["n"], *c.found);
    }
  }
}

// Every id (or key) must be a text found in "nodes" or "extraNodes".
TEST(JsonGetters, WorkflowNodeMembership) {
  const Json workflow = j(R"({"nodes":["qc","align"],"extraNodes":["report"]})");
  struct Case {
    const char* ids;
    bool expected;
  };
  const std::vector<Case> id_cases = {
      {"[]", true},
      {R"(["qc","report"])", true},
      {R"(["qc","call"])", false},
      {R"(["qc",1])", false},
      {R"(["QC"])", false},
  };
  for (const auto& c : id_cases) {
    SCOPED_TRACE(c.ids);
    EXPECT_EQ(ids_in_workflow_nodes(j(c.ids).get<Json::array_t>(), workflow), c.expected);
  }
  EXPECT_FALSE(ids_in_workflow_nodes(j(R"(["qc"])").get<Json::array_t>(), j(R"({"nodes":"qc"})")));

  const std::vector<Case> entry_cases = {
      {"{}", true},
      {R"({"qc":{},"report":{"threads":4}})", true},
      {R"({"qc":{},"call":{}})", false},
      {R"({"qc":4})", false},
  };
  for (const auto& c : entry_cases) {
    SCOPED_TRACE(c.ids);
    EXPECT_EQ(entries_in_workflow_nodes(j(c.ids).get<Json::object_t>(), workflow), c.expected);
  }
}

// A source named but missing or null makes the set incomplete.
TEST(JsonGetters, SourcesAllPresent) {
  const Json object = j(R"({"sources":{"reads":"/d/r.fq","ref":0,"gtf":null}})");
  EXPECT_TRUE(sources_all_present({}, object));
  EXPECT_TRUE(sources_all_present({"reads", "ref"}, object));
  EXPECT_FALSE(sources_all_present({"reads", "gtf"}, object));
  EXPECT_FALSE(sources_all_present({"bam"}, object));
  EXPECT_FALSE(sources_all_present({"reads"}, j(R"({"sources":["reads"]})")));
  EXPECT_TRUE(sources_all_present({}, j(R"({})")));
}

// Names order byte by byte, shorter first on a common prefix, missing as "".
TEST(JsonGetters, CompareByName) {
  struct Case {
    const char* a;
    const char* b;
    std::strong_ordering expected;
  };
  const std::vector<Case> cases = {
      {R"({"name":"a"})", R"({"name":"b"})", std::strong_ordering::less},
      {R"({"name":"ab"})", R"({"name":"a"})", std::strong_ordering::greater},
      {R"({"name":"B"})", R"({"name":"a"})", std::strong_ordering::less},
      {R"({"name":"z"})", R"({"name":"é"})", std::strong_ordering::less},  // bytes, unsigned
      {R"({})", R"({"name":""})", std::strong_ordering::equal},
      {R"({"name":1})", R"({"name":"a"})", std::strong_ordering::less},
      {R"({"name":"x"})", R"({"name":"x"})", std::strong_ordering::equal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compare_by_name(j(c.a), j(c.b)), c.expected);
  }
}

// Every object's "path" text is added with forward slashes and no trailing
// separator; other entries add nothing.
TEST(JsonGetters, CollectItemPaths) {
  std::set<std::string> paths = {"/already"};
  collect_item_paths(j(R"([{"path":"C:\\proj\\a\\"},{"path":"/home/ana/b/"},{"path":7},{"name":"x"},
                           "C:\\loose",{"path":"C:/proj/a"}])")
                         .get<Json::array_t>(),
                     paths);
  EXPECT_EQ(paths, (std::set<std::string>{"/already", "C:/proj/a", "/home/ana/b"}));
}

// A team tier is available unless it is only open to applications.
TEST(JsonGetters, TeamTierAvailable) {
  struct Case {
    const char* tiers;
    bool expected;
  };
  const std::vector<Case> cases = {
      {R"([{"id":"team-pro","kind":"team"}])", true},
      {R"([{"id":"team-pro","kind":"team","apply_only":true}])", false},
      {R"([{"id":"team-pro","kind":"team","apply_only":false}])", true},
      {R"([{"id":"team-pro","kind":"team","apply_only":null}])", true},
      {R"([{"id":"team-pro","kind":"team","apply_only":"true"}])", true},
      {R"([{"id":"team-pro","kind":"personal"}])", false},
      {R"([{"id":"team-max","kind":"team"}])", false},
      {R"(["team-pro",{"id":"team-pro","kind":"team","apply_only":true},{"id":"team-pro","kind":"team"}])", true},
      {R"([])", false},
      {R"({"id":"team-pro","kind":"team"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tiers);
    EXPECT_EQ(team_tier_available(j(c.tiers), "team-pro"), c.expected);
  }
}

}  // namespace
}  // namespace zelqa::app
