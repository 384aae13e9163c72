#include "base/json_strict.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "testing/matchers.h"

namespace zelqa::base {
namespace {

using testing::FailsWith;
using ::testing::HasSubstr;
using testing::HoldsValue;
using ::testing::StartsWith;
using json = nlohmann::json;

// The result is a success; on failure the error text is shown.
MATCHER(IsOk, "succeeds") {
  if (!arg) *result_listener << "fails with \"" << arg.error().message << "\"";
  return arg.has_value();
}

std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

// Each text is refused with a diagnostic naming its fault, or read to the given value.
TEST(JsonStrict, ReadsOrRefusesTable) {
  struct Case {
    std::string text;
    std::string error;  // empty: must read
    json expected = nullptr;
  };
  const std::vector<Case> cases = {
      // Plain values, white space around them allowed.
      {"{\"a\":1,\"b\":[true,null,\"x\"]}", "", json{{"a", 1}, {"b", {true, nullptr, "x"}}}},
      {" \t\r\n 42 \n", "", json(42)},
      {"\"\\u00e9\\ud83d\\ude00\"", "", json("\xC3\xA9\xF0\x9F\x98\x80")},
      {"{}", "", json::object()},
      // Repeated keys, at the top and deep down, also with other keys between.
      {"{\"hub\":1,\"hub\":2}", "duplicate key \"hub\""},
      {"{\"a\":{\"b\":[{\"c\":1,\"d\":2,\"c\":3}]}}", "duplicate key \"c\""},
      {"{\"k\":null,\"x\":1,\"k\":null}", "duplicate key \"k\""},
      // The same key in sibling objects is no repetition; escapes name the same key.
      {"[{\"a\":1},{\"a\":2}]", "", json::array({{{"a", 1}}, {{"a", 2}}})},
      {"{\"a\":1,\"\\u0061\":2}", "duplicate key \"a\""},
      // Text after the value.
      {"{} {}", "text after the JSON value"},
      {"[1]]", "text after the JSON value"},
      {"1 2", "text after the JSON value"},
      {"true x", "text after the JSON value"},
      // nlohmann alone would stop at a NUL byte and ignore the rest.
      {std::string("{}\0{}", 5), "NUL byte"},
      {std::string("[\"a\0\"]", 6), "NUL byte"},
      // Empty and blank input.
      {"", "empty input"},
      {" \n\t", "empty input"},
      // A byte-order mark is refused here; callers that allow one strip it.
      {"\xEF\xBB\xBF{}", "byte-order mark before the JSON value"},
      // Invalid UTF-8 inside and outside strings, and broken surrogate escapes.
      {"\"\xC0\xAF\"", "invalid UTF-8"},
      {"\"\xED\xA0\x80\"", "invalid UTF-8"},
      {"{\"a\":\"\xFF\"}", "invalid UTF-8"},
      {"\"\\ud800\"", "malformed JSON"},
      {"\"\\udc00\"", "malformed JSON"},
      {"\"\\ud800\\u0041\"", "malformed JSON"},
      // Syntax faults and numbers beyond a double.
      {"{\"a\":1,}", "malformed JSON"},
      {"[1,2", "malformed JSON"},
      {"{'a':1}", "malformed JSON"},
      {"// c\n{}", "malformed JSON"},
      {"NaN", "malformed JSON"},
      {"1e400", "number out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    const auto result = parse_json_strict(c.text);
    if (c.error.empty()) {
      EXPECT_THAT(result, HoldsValue(c.expected));
    } else {
      EXPECT_THAT(result, FailsWith(StartsWith(c.error)));
    }
  }
}

// With RepeatedKeys::Last a key given twice keeps its last value, at the top,
// deep down, after other keys and when the values differ in kind; every other
// check stays as strict.
TEST(JsonStrict, LastRepeatedKeyCounts) {
  struct Case {
    std::string text;
    json expected;  // null: refused
  };
  const std::vector<Case> cases = {
      {R"({"a":1,"a":2})", json{{"a", 2}}},
      {R"({"a":{"b":1},"x":0,"a":[3]})", json{{"a", {3}}, {"x", 0}}},
      {R"({"a":1,"a":{"c":1,"c":{"d":2}}})", json{{"a", {{"c", {{"d", 2}}}}}}},
      {R"([{"k":"x","k":"y","k":"z"}])", json::array({{{"k", "z"}}})},
      {R"({"a":1,"a":2} x)", nullptr},
      {"ï»¿{}", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = parse_json_strict(c.text, {}, RepeatedKeys::Last);
    if (c.expected.is_null()) {
      EXPECT_FALSE(result.has_value());
    } else {
      EXPECT_THAT(result, HoldsValue(c.expected));
    }
  }
}

// Nesting is allowed up to the limit exactly and refused one level beyond, for
// arrays and objects, with the default and a caller's limit.
TEST(JsonStrict, DepthLimitIsExact) {
  for (std::size_t limit : {std::size_t{1}, std::size_t{5}, std::size_t{128}}) {
    SCOPED_TRACE(limit);
    const JsonLimits limits{.max_depth = limit};
    EXPECT_THAT(parse_json_strict(nested_arrays(limit), limits), IsOk());
    EXPECT_THAT(parse_json_strict(nested_objects(limit), limits), IsOk());
    EXPECT_THAT(parse_json_strict(nested_arrays(limit + 1), limits),
                FailsWith(HasSubstr("nesting deeper than")));
    EXPECT_THAT(parse_json_strict(nested_objects(limit + 1), limits),
                FailsWith(HasSubstr("nesting deeper than")));
  }
  EXPECT_THAT(parse_json_strict(nested_arrays(128)), IsOk());
  EXPECT_THAT(parse_json_strict(nested_arrays(129)), FailsWith(HasSubstr("128")));
  // A hostile depth is refused without exhausting the stack.
  EXPECT_THAT(parse_json_strict(nested_arrays(1'000'000)), FailsWith(HasSubstr("nesting")));
}

// The diagnostic of a syntax fault says where, never what the text held, since
// stored records hold tokens.
TEST(JsonStrict, SyntaxDiagnosticDoesNotQuoteInput) {
  const auto result = parse_json_strict("{\"token\":\"s3cr3t\" oops}");
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message, HasSubstr("at byte"));
  EXPECT_THAT(result.error().message, ::testing::Not(HasSubstr("s3cr3t")));
  EXPECT_THAT(result.error().message, ::testing::Not(HasSubstr("oops")));
}

// Integers at the edges of the 64-bit ranges read as exact integers; one beyond
// becomes a double, which json_integer refuses like any fraction or exponent.
TEST(JsonStrict, IntegerRanges) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> as_u64;
    std::optional<std::int64_t> as_i64;
    std::optional<std::uint32_t> as_u32;
  };
  constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();
  constexpr auto kI64Max = std::numeric_limits<std::int64_t>::max();
  constexpr auto kI64Min = std::numeric_limits<std::int64_t>::min();
  const std::vector<Case> cases = {
      {"0", 0, 0, 0},
      {"-0", 0, 0, 0},
      {"4294967295", 4294967295u, 4294967295, 4294967295u},
      {"4294967296", 4294967296u, 4294967296, std::nullopt},
      {"18446744073709551615", kU64Max, std::nullopt, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt, std::nullopt},
      {"9223372036854775807", 9223372036854775807u, kI64Max, std::nullopt},
      {"-9223372036854775808", std::nullopt, kI64Min, std::nullopt},
      {"-9223372036854775809", std::nullopt, std::nullopt, std::nullopt},
      {"-1", std::nullopt, -1, std::nullopt},
      {"1.0", std::nullopt, std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt, std::nullopt},
      {"\"120\"", std::nullopt, std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto value = parse_json_strict(c.text);
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_EQ(json_integer<std::uint64_t>(*value), c.as_u64);
    EXPECT_EQ(json_integer<std::int64_t>(*value), c.as_i64);
    EXPECT_EQ(json_integer<std::uint32_t>(*value), c.as_u32);
  }
  // Values built in code (signed storage) follow the same ranges.
  EXPECT_EQ(json_integer<std::uint8_t>(json(255)), std::uint8_t{255});
  EXPECT_EQ(json_integer<std::uint8_t>(json(256)), std::nullopt);
  EXPECT_EQ(json_integer<std::uint64_t>(json(-1)), std::nullopt);
  EXPECT_EQ(json_integer<std::int8_t>(json(-128)), std::int8_t{-128});
}

// One byte-order mark is taken off; nothing else is.
TEST(JsonStrict, SkipUtf8Bom) {
  EXPECT_EQ(skip_utf8_bom("\xEF\xBB\xBF{}"), "{}");
  EXPECT_EQ(skip_utf8_bom("\xEF\xBB\xBF\xEF\xBB\xBF{}"), "\xEF\xBB\xBF{}");
  EXPECT_EQ(skip_utf8_bom("{}"), "{}");
  EXPECT_EQ(skip_utf8_bom("\xEF\xBB"), "\xEF\xBB");
  EXPECT_THAT(parse_json_strict(skip_utf8_bom("\xEF\xBB\xBF[1]")), HoldsValue(json{1}));
}

}  // namespace
}  // namespace zelqa::base
