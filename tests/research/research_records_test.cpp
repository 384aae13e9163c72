/*
 * Checks how research plans, their analysis and hand-off requests are read from JSON and written
 * back. Small builders each give a record that reads, and `with` and `without` change one key of a
 * copy, so a test can put a fault at a chosen depth. Plan cases go through both the value reader
 * and the text reader, which must agree. Further tests cover faults that exist only in text, the
 * exact written forms, and a round trip from a filled plan to text and back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/research_records.h"
#include "testing/matchers.h"

namespace zelqa::records {
namespace {

using nlohmann::json;
using ::testing::Eq;
using zelqa::testing::HoldsValue;

// Holds just the four required keys, so the evidence in the base plan also shows that the optional
// texts may be absent. Cases that need one of them add it through `with`.
json evidence_json() {
  return json{{"id", "e1"}, {"kind", "paper"}, {"title", "T"}, {"detail", ""}};
}

json node_json() {
  return json{{"id", "n1"},      {"kind", "question"},   {"label", "L"},
              {"summary", ""},   {"basis", "hypothesis"}, {"evidenceIds", json::array()}};
}

// Both ends name `n1`, the id that `node_json` gives, so the single edge fits the single node
// placed beside it in `analysis_json`.
json edge_json() {
  return json{{"id", "x1"},    {"source", "n1"},       {"target", "n1"},
              {"label", ""},   {"basis", "hypothesis"}, {"evidenceIds", json::array()}};
}

json suggestion_json() {
  return json{{"id", "s1"},
              {"title", "T"},
              {"reason", "R"},
              {"requirements", json::array()},
              {"steps", {"one"}},
              {"evidenceIds", json::array()},
              {"limitations", "L"}};
}

// The inner braces around each record make a one-element JSON array, so `nodes`, `edges` and
// `suggestions` are lists of one record and not the record itself.
json analysis_json() {
  return json{{"title", "A"},
              {"summary", ""},
              {"nodes", {node_json()}},
              {"edges", {edge_json()}},
              {"suggestions", {suggestion_json()}}};
}

json state_json() {
  return json{{"version", 1},       {"revision", 0},          {"topic", ""},
              {"evidence", {evidence_json()}}, {"analysis", analysis_json()},
              {"analysisStale", false}, {"updatedAt", ""}};
}

// Works on its own copy, so the caller's record stays as it was. The key is added if absent and
// overwritten if present, which lets one helper make both unknown-key and wrong-type cases.
// `value` has to be an object or null, since a string key cannot index a JSON array.
json with(json value, const std::string& key, json member) {
  value[key] = std::move(member);
  return value;
}

// Erasing a key that is not there does nothing, so a misspelt `key` would hand back the record
// unchanged and the case would no longer test a missing key.
json without(json value, const std::string& key) {
  value.erase(key);
  return value;
}

// `reads` is the verdict expected of both readers, and `name` marks the failing row in the test
// output.
struct ReadCase {
  std::string name;
  json state;
  bool reads;
};

// Each record refuses an unknown or misspelt key, a missing required key and
// a value of the wrong type (null included) wherever it sits in the plan;
// only the four optional evidence texts and `analysis` take null or absence.
TEST(ResearchRecords, PlanReadingRules) {
  const json plan = state_json();
  // Replaces the whole evidence list with one item. The explicit `json::array` keeps an item that
  // is itself an array as a single element, as the rows with positional values need.
  auto evidence_with = [&](json item) { return with(plan, "evidence", json::array({std::move(item)})); };
  // Rebuilds two levels: the named list inside a fresh analysis, then that analysis inside the
  // plan. The other two lists keep their good records, so only `item` can cause a refusal.
  auto analysis_with = [&](const std::string& list, json item) {
    return with(plan, "analysis", with(analysis_json(), list, json::array({std::move(item)})));
  };
  // The first row shows that the unchanged plan reads, so a refusal in a row built from it comes
  // from that row's change. Records given as arrays must hold a value for every field, optional
  // ones included: evidence needs 8 values with null for the absent texts, and 7 are refused,
  // although an object may leave those keys out.
  const std::vector<ReadCase> cases = {
      {"whole plan", plan, true},
      {"analysis null", with(plan, "analysis", nullptr), true},
      {"analysis missing", without(plan, "analysis"), true},
      {"unknown plan key", with(plan, "extra", 1), false},
      {"analysisStale missing", without(plan, "analysisStale"), false},
      {"version 256", with(plan, "version", 256), false},
      {"version 1.0", with(plan, "version", 1.0), false},
      {"revision as fraction", with(plan, "revision", 1.5), false},
      {"revision negative", with(plan, "revision", -1), false},
      {"revision as text", with(plan, "revision", "1"), false},
      {"analysisStale as number", with(plan, "analysisStale", 0), false},
      {"doi null", evidence_with(with(evidence_json(), "doi", nullptr)), true},
      {"doi empty", evidence_with(with(evidence_json(), "doi", "")), true},
      {"pmid as number", evidence_with(with(evidence_json(), "pmid", 123)), false},
      {"evidence without detail", evidence_with(without(evidence_json(), "detail")), false},
      {"evidence Title capitalised", evidence_with(with(without(evidence_json(), "title"), "Title", "T")), false},
      {"evidence extra key", evidence_with(with(evidence_json(), "note", "x")), false},
      {"evidence as 8 values", evidence_with(json{"e1", "paper", "T", "", nullptr, nullptr, nullptr, nullptr}), true},
      {"evidence as 7 values", evidence_with(json{"e1", "paper", "T", "", nullptr, nullptr, nullptr}), false},
      {"evidence as 9 values", evidence_with(json{"e1", "paper", "T", "", nullptr, nullptr, nullptr, nullptr, nullptr}),
       false},
      {"evidence as text", evidence_with("e1"), false},
      {"node without evidenceIds", analysis_with("nodes", without(node_json(), "evidenceIds")), false},
      {"node evidenceIds null", analysis_with("nodes", with(node_json(), "evidenceIds", nullptr)), false},
      {"node evidenceIds holding null", analysis_with("nodes", with(node_json(), "evidenceIds", {nullptr})), false},
      {"node label null", analysis_with("nodes", with(node_json(), "label", nullptr)), false},
      {"node as 6 values", analysis_with("nodes", json{"n1", "question", "L", "", "hypothesis", json::array()}), true},
      {"node as 5 values", analysis_with("nodes", json{"n1", "question", "L", "", "hypothesis"}), false},
      {"edge extra key", analysis_with("edges", with(edge_json(), "weight", "1")), false},
      {"suggestion without requirements", analysis_with("suggestions", without(suggestion_json(), "requirements")),
       false},
      {"suggestion as 7 values",
       analysis_with("suggestions", json{"s1", "T", "R", json::array(), {"one"}, json::array(), "L"}), true},
      {"suggestion as 8 values",
       analysis_with("suggestions", json{"s1", "T", "R", json::array(), {"one"}, json::array(), "L", "x"}), false},
      {"analysis without suggestions", with(plan, "analysis", without(analysis_json(), "suggestions")), false},
      {"analysis as 5 values",
       with(plan, "analysis", json{"A", "", json::array(), json::array(), json::array()}), true},
      {"plan as 7 values", json{1, 0, "", json::array(), nullptr, false, ""}, true},
      {"plan as 6 values", json{1, 0, "", json::array(), nullptr, false}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Uses EXPECT, so one wrong row does not hide the rows after it.
    EXPECT_EQ(research_state_from_json(c.state).has_value(), c.reads);
    // The text reader of the saved plan reads the same.
    EXPECT_EQ(research_state_from_text(c.state.dump()).has_value(), c.reads);
  }
}

// Text readers refuse what a dynamic value cannot hold: a key given twice,
// nesting of 128 levels, and text after the record.
TEST(ResearchRecords, TextReadersRefuseRepeatsDepthAndTrailingText) {
  const std::string plan = state_json().dump();
  // Blank space around the record is accepted, while the `x` in the next check is not.
  EXPECT_TRUE(research_state_from_text("  " + plan + "\n").has_value());
  EXPECT_FALSE(research_state_from_text(plan + " x").has_value());
  // Written out by hand because a JSON value keeps one entry per key and could not dump a repeat.
  // The rest is a complete plan, with `analysis` left out as allowed, so the second `version` is
  // the only reason to refuse it.
  EXPECT_FALSE(research_state_from_text(R"({"version":1,"version":1,"revision":0,"topic":"","evidence":[],)"
                                        R"("analysisStale":false,"updatedAt":""})")
                   .has_value());
  // Inside the analysis object, 126 nested arrays make 127 levels: the text
  // parses and only the records refuse it; 127 arrays make 128 levels, which
  // the reader refuses.
  auto nested = [](int depth) {
    // The arrays become the value of `suggestions`, so `nested(2)` ends in `"suggestions":[[]]}`.
    // The outer object counts as one level, hence depth plus one in total.
    return R"({"title":"A","summary":"","nodes":[],"edges":[],"suggestions":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}";
  };
  // Still an error, because the first suggestion is an array of one value where seven are needed,
  // but its message must not blame the nesting.
  EXPECT_THAT(analysis_from_text(nested(126)).error().message, ::testing::Not(::testing::HasSubstr("nesting")));
  EXPECT_THAT(analysis_from_text(nested(127)).error().message, ::testing::HasSubstr("nesting"));
}

// Written as text a plan keeps declaration order and leaves absent optional
// evidence texts out; as a dynamic value its keys come in byte order; an
// absent analysis is written as null.
TEST(ResearchRecords, WrittenForms) {
  // `version` is not set here, so the 1 in the expected texts comes from the default of
  // `ResearchState`.
  ResearchState state;
  state.revision = 3;
  state.topic = "课题";
  // Unset and empty differ: the fifth and seventh values are unset and leave no key, while the
  // sixth is an empty text and is written as `"doi":""`.
  state.evidence = {Evidence{"e1", "paper", "T", "", std::nullopt, "", std::nullopt, "f"}};
  EXPECT_THAT(research_state_to_text(state),
              HoldsValue(Eq(R"({"version":1,"revision":3,"topic":"课题","evidence":[{"id":"e1","kind":"paper",)"
                            R"("title":"T","detail":"","doi":"","file":"f"}],"analysis":null,)"
                            R"("analysisStale":false,"updatedAt":""})")));
  EXPECT_EQ(to_json(state).dump(),
            R"({"analysis":null,"analysisStale":false,"evidence":[{"detail":"","doi":"","file":"f","id":"e1",)"
            R"("kind":"paper","title":"T"}],"revision":3,"topic":"课题","updatedAt":"","version":1})");

  const auto analysis = analysis_from_json(analysis_json());
  ASSERT_TRUE(analysis.has_value());
  // The order of keys here is also the order in which the array forms in `PlanReadingRules` give
  // their values, so moving a field changes both.
  EXPECT_THAT(analysis_to_text(*analysis),
              HoldsValue(Eq(R"({"title":"A","summary":"","nodes":[{"id":"n1","kind":"question","label":"L",)"
                            R"("summary":"","basis":"hypothesis","evidenceIds":[]}],"edges":[{"id":"x1",)"
                            R"("source":"n1","target":"n1","label":"","basis":"hypothesis","evidenceIds":[]}],)"
                            R"("suggestions":[{"id":"s1","title":"T","reason":"R","requirements":[],)"
                            R"("steps":["one"],"evidenceIds":[],"limitations":"L"}]})")));
  EXPECT_EQ(to_json(analysis->nodes[0]).dump(),
            R"({"basis":"hypothesis","evidenceIds":[],"id":"n1","kind":"question","label":"L","summary":""})");
  EXPECT_EQ(to_json(analysis->suggestions[0]).dump(),
            R"({"evidenceIds":[],"id":"s1","limitations":"L","reason":"R","requirements":[],"steps":["one"],)"
            R"("title":"T"})");
  // A round trip through the saved text gives the same plan.
  state.analysis = *analysis;
  // Needs the unset evidence texts to come back unset and not empty, or the plans would compare
  // unequal.
  EXPECT_THAT(research_state_from_text(research_state_to_text(state).value()), HoldsValue(Eq(state)));
}

// The hand-off request reads from an object or five strings; an extra key, a
// missing one, null or another type does not read.
TEST(ResearchRecords, HandoffReading) {
  const json request{{"sessionId", "s"}, {"requestId", "r"}, {"project", "/p"}, {"summary", "S"}, {"context", "C"}};
  const std::vector<std::pair<json, bool>> cases = {
      {request, true},
      {json{"s", "r", "/p", "S", "C"}, true},
      {json{"s", "r", "/p", "S"}, false},
      {with(request, "accepted", true), false},
      {without(request, "context"), false},
      {with(request, "summary", nullptr), false},
      {with(request, "project", 5), false},
  };
  for (const auto& [value, reads] : cases) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(handoff_from_json(value).has_value(), reads);
  }
  // All five texts differ, so two fields swapped in the positional reading would show.
  EXPECT_THAT(handoff_from_json(json{"s", "r", "/p", "S", "C"}),
              HoldsValue(Eq(Handoff{"s", "r", "/p", "S", "C"})));
}

}  // namespace
}  // namespace zelqa::records
