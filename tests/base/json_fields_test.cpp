#include "base/json_fields.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_strict.h"
#include "testing/matchers.h"

namespace zelqa::base {
namespace {

using ::testing::Eq;
using testing::FailsWith;
using testing::HoldsValue;
using json = nlohmann::json;

// A small record with the shapes the real readers use: a required text, a
// defaulted integer, a nullable flag and a list of objects holding a map.
struct Tool {
  std::map<std::string, std::string> env;
  friend bool operator==(const Tool&, const Tool&) = default;
};
struct Box {
  std::string name;
  std::uint16_t port = 0;
  std::optional<bool> on;
  std::vector<Tool> tools;
  friend bool operator==(const Box&, const Box&) = default;
};

FieldResult<Tool> read_tool(const json& value) {
  TRY_ASSIGN(const auto f, FieldReader::object(value));
  Tool tool;
  TRY_ASSIGN(tool.env, f.or_default("env", [](const json& v) { return read_map(v, read_string); }, {}));
  return tool;
}

constexpr std::array<std::string_view, 4> kBoxFields = {"name", "port", "on", "tools"};
constexpr RecordShape kBoxShape{"box", kBoxFields, 1};

FieldResult<Box> read_box(const json& value) {
  TRY_ASSIGN(const auto f, FieldReader::record(value, kBoxShape));
  Box box;
  TRY_ASSIGN(box.name, f.required("name", read_string));
  TRY_ASSIGN(box.port, f.or_default("port", read_integer<std::uint16_t>, 80));
  TRY_ASSIGN(box.on, f.nullable("on", read_bool));
  TRY_ASSIGN(box.tools, f.or_default("tools", [](const json& v) { return read_list(v, read_tool); }, {}));
  return box;
}

// Reads `text` with repeated keys marked, as the lenient carriers do.
Result<Box> box_from(std::string_view text) {
  TRY_ASSIGN(const json value, parse_json_strict(text, {}, RepeatedKeys::Mark));
  return to_result(read_box(value));
}

// Each text reads to its record, or fails naming the path of its first bad
// field with the mismatch text that the command table also uses.
TEST(JsonFields, ReadsOrNamesTheFirstBadField) {
  struct Case {
    std::string text;
    std::string error;  // empty: must read to `expected`
    Box expected = {};
  };
  const std::vector<Case> cases = {
      {R"({"name":"a"})", "", Box{"a", 80, std::nullopt, {}}},
      {R"({"name":"a","port":8080,"on":null,"other":[1,{"x":2}]})", "", Box{"a", 8080, std::nullopt, {}}},
      {R"({"tools":[{},{"env":{"B":"2","A":"1"}}],"on":true,"name":"b"})", "",
       Box{"b", 80, true, {Tool{}, Tool{{{"A", "1"}, {"B", "2"}}}}}},
      // Array form: values in field order, at least the required ones.
      {R"(["c",1,false])", "", Box{"c", 1, false, {}}},
      {R"({})", "missing field `name`"},
      {R"([])", "missing field `name`"},
      {R"(["c",1,false,[],5])", "box as an array needs 1 to 4 values, not 5"},
      {R"("box")", "invalid type: string \"box\", expected box as an object or an array"},
      {R"({"name":5})", "`name`: invalid type: integer `5`, expected a string"},
      {R"({"name":null})", "`name`: invalid type: null, expected a string"},
      {R"({"name":"a","port":65536})", "`port`: invalid value: integer `65536`, expected u16"},
      {R"({"name":"a","port":-1})", "`port`: invalid value: integer `-1`, expected u16"},
      {R"({"name":"a","port":1.0})", "`port`: invalid type: floating point `1.0`, expected u16"},
      {R"({"name":"a","on":"yes"})", "`on`: invalid type: string \"yes\", expected a boolean"},
      {R"({"name":"a","tools":{}})", "`tools`: invalid type: map, expected a sequence"},
      {R"({"name":"a","tools":[{},{},"x"]})", "`tools[2]`: invalid type: string \"x\", expected a map"},
      {R"({"name":"a","tools":[{},{},{"env":{"HOME":"/h","PATH":5}}]})",
       "`tools[2].env.PATH`: invalid type: integer `5`, expected a string"},
      {R"({"name":"a","tools":[{"env":[]}]})", "`tools[0].env`: invalid type: sequence, expected a map"},
      // A repeated key spoils the field that holds it, wherever it sits.
      {R"({"name":"a","name":"b"})", "`name`: duplicate key"},
      {R"({"name":"a","tools":[{"env":{"PATH":"x","PATH":"y"}}]})", "`tools[0].env.PATH`: duplicate key"},
      {R"({"name":"a","tools":[],"tools":[]})", "`tools`: duplicate key"},
      // A record refuses a repeat of a key it does not define, but never looks
      // inside the value of such a key; a plain object's repeat spoils only
      // its own member.
      {R"({"name":"a","other":1,"other":2})", "`other`: duplicate key"},
      {R"({"name":"a","other":{"k":1,"k":2}})", "", Box{"a", 80, std::nullopt, {}}},
      {R"({"name":"a","tools":[{"x":1,"x":2}]})", "", Box{"a", 80, std::nullopt, {Tool{}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.error.empty()) {
      EXPECT_THAT(box_from(c.text), HoldsValue(Eq(c.expected)));
    } else {
      EXPECT_THAT(box_from(c.text), FailsWith(Eq(c.error)));
    }
  }
}

// A record read from an array of exactly its fields says how many it needs.
TEST(JsonFields, ExactArrayFormsNameTheirLength) {
  constexpr std::array<std::string_view, 2> fields = {"a", "b"};
  const RecordShape pair{"pair", fields, 2};
  for (const char* text : {"[1]", "[1,2,3]"}) {
    SCOPED_TRACE(text);
    const json value = json::parse(text);
    auto opened = FieldReader::record(value, pair);
    ASSERT_FALSE(opened.has_value());
    EXPECT_THAT(opened.error().reason, ::testing::HasSubstr("exactly 2 values"));
  }
  // The reader refers to the value; the value must outlive it.
  const json two = json::parse("[1,2]");
  auto opened = FieldReader::record(two, pair);
  ASSERT_TRUE(opened.has_value());
  const auto b = opened->required("b", read_integer<int>);
  ASSERT_TRUE(b.has_value()) << b.error().text();
  EXPECT_EQ(*b, 2);
}

// Paths join member names with dots and indexes with brackets, innermost last.
TEST(JsonFields, PathsJoinOutward) {
  FieldError error{{}, "bad"};
  error = std::move(error).under("PATH");
  error = std::move(error).under("env");
  error = std::move(error).under("[2]");
  error = std::move(error).under("mcpServers");
  EXPECT_EQ(error.path, "mcpServers[2].env.PATH");
  EXPECT_EQ(error.text(), "`mcpServers[2].env.PATH`: bad");
  EXPECT_EQ((FieldError{{}, "bad"}).text(), "bad");
}

// With repeats marked the text still reads, the repeated member holding
// neither value; without, the text is refused as before.
TEST(JsonFields, RepeatedKeysAreMarkedOrRefused) {
  const std::string text = R"({"k":{"x":1,"x":2},"k":[1],"k":3,"z":{"y":1,"y":{"w":1,"w":2}}})";
  // Refused at the first repeat the text reaches.
  EXPECT_THAT(parse_json_strict(text), FailsWith(Eq("duplicate key \"x\"")));
  auto marked = parse_json_strict(text, {}, RepeatedKeys::Mark);
  ASSERT_TRUE(marked.has_value()) << marked.error().message;
  EXPECT_TRUE((*marked)["k"].is_discarded());
  EXPECT_TRUE((*marked)["z"]["y"].is_discarded());
  EXPECT_EQ(marked->size(), 2u);
  // Depth and trailing text are still refused in marking mode.
  EXPECT_FALSE(parse_json_strict(R"({"a":1,"a":2} x)", {}, RepeatedKeys::Mark).has_value());
  EXPECT_FALSE(parse_json_strict("[[[1]]]", {.max_depth = 2}, RepeatedKeys::Mark).has_value());
}

// The lenient looks answer "nothing" (or the fallback) for every shape but
// the one asked for, never throwing on a reply that is no object; a member
// that is there is found also when it is null or an empty string.
TEST(JsonFields, LenientMemberLooks) {
  using json = nlohmann::json;
  struct Case {
    json value;
    bool found;                             // find_member(value, "m") != nullptr
    json member;                            // member_or_null(value, "m")
    bool is_true;                           // member_is_true
    std::optional<std::string> text;        // member_string, member_text
    std::optional<double> number;           // member_number
    std::optional<std::uint64_t> unsigned_; // member_unsigned
  };
  const Case cases[] = {
      {json{{"m", true}}, true, true, true, {}, {}, {}},
      {json{{"m", false}}, true, false, false, {}, {}, {}},
      {json{{"m", "true"}}, true, "true", false, "true", {}, {}},
      {json{{"m", ""}}, true, "", false, "", {}, {}},
      {json{{"m", nullptr}}, true, nullptr, false, {}, {}, {}},
      {json{{"m", 7}}, true, 7, false, {}, 7.0, 7u},
      {json{{"m", -1}}, true, -1, false, {}, -1.0, {}},
      {json{{"m", 1.5}}, true, 1.5, false, {}, 1.5, {}},
      {json{{"m", 18446744073709551615u}},
       true,
       18446744073709551615u,
       false,
       {},
       18446744073709551615.0,
       18446744073709551615u},
      {json{{"m", json::array()}}, true, json::array(), false, {}, {}, {}},
      {json{{"other", true}}, false, nullptr, false, {}, {}, {}},
      {json::array({json{{"m", true}}}), false, nullptr, false, {}, {}, {}},
      {json("m"), false, nullptr, false, {}, {}, {}},
      {json(nullptr), false, nullptr, false, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    const json* found = find_member(c.value, "m");
    EXPECT_EQ(found != nullptr, c.found);
    if (found != nullptr) {
      EXPECT_EQ(*found, c.member);
    }
    EXPECT_EQ(member_or_null(c.value, "m"), c.member);
    EXPECT_EQ(member_or(c.value, "m", "fallback"), c.found ? c.member : json("fallback"));
    EXPECT_EQ(member_is_true(c.value, "m"), c.is_true);
    EXPECT_EQ(member_string(c.value, "m"), c.text);
    EXPECT_EQ(member_string_or(c.value, "m", "fallback"), c.text.value_or("fallback"));
    const std::string* text = member_text(c.value, "m");
    EXPECT_EQ(text != nullptr ? std::optional<std::string>(*text) : std::nullopt, c.text);
    EXPECT_EQ(member_number(c.value, "m"), c.number);
    EXPECT_EQ(member_unsigned(c.value, "m"), c.unsigned_);
  }
}

// The text of an ordered value is found in that value itself, not in a
// converted copy that is gone by the time it is read.
TEST(JsonFields, MemberTextPointsIntoAnOrderedValue) {
  const nlohmann::ordered_json value = {{"z", 1}, {"m", "text"}, {"e", ""}};
  EXPECT_EQ(member_text(value, "m"), &value["m"].get_ref<const std::string&>());
  EXPECT_EQ(member_text(value, "e"), &value["e"].get_ref<const std::string&>());
  EXPECT_EQ(member_text(value, "z"), nullptr);
  EXPECT_EQ(member_text(value, "absent"), nullptr);
  EXPECT_EQ(member_text(nlohmann::ordered_json::array({"m"}), "m"), nullptr);
}

}  // namespace
}  // namespace zelqa::base
