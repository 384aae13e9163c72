#include "command/command_args.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testing/matchers.h"

namespace zelqa::command {
namespace {

using ::testing::Eq;
using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;

template <class T>
base::Result<T> decode(const char* args_text, std::string_view key = "value") {
  nlohmann::json args = nlohmann::json::parse(args_text);
  return decode_argument<T>(args, "some_command", key);
}

std::string arg_error(std::string_view reason) {
  return "invalid args `value` for command `some_command`: " + std::string(reason);
}

// A missing key names the key twice and the command twice, in the bridge's
// standard form; an argument object that is no object counts as missing.
TEST(CommandArgs, MissingKeyText) {
  const std::string expected =
      "invalid args `value` for command `some_command`: command some_command missing required key value";
  for (const char* args : {"{}", R"({"Value":"x"})", R"({"other":1})", "null", "[]", "\"value\""}) {
    SCOPED_TRACE(args);
    EXPECT_THAT(decode<std::string>(args), FailsWith(Eq(expected)));
    EXPECT_THAT(decode<nlohmann::json>(args), FailsWith(Eq(expected)));
  }
}

// A value of the wrong type is described by what it is and what was expected.
TEST(CommandArgs, WrongTypeTexts) {
  struct Case {
    const char* args;
    std::string reason;
  };
  const std::vector<Case> strings = {
      {R"({"value":5})", "invalid type: integer `5`, expected a string"},
      {R"({"value":-5})", "invalid type: integer `-5`, expected a string"},
      {R"({"value":1.5})", "invalid type: floating point `1.5`, expected a string"},
      {R"({"value":2.0})", "invalid type: floating point `2.0`, expected a string"},
      {R"({"value":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"value":null})", "invalid type: null, expected a string"},
      {R"({"value":[1]})", "invalid type: sequence, expected a string"},
      {R"({"value":{"a":1}})", "invalid type: map, expected a string"},
  };
  for (const auto& c : strings) {
    SCOPED_TRACE(c.args);
    EXPECT_THAT(decode<std::string>(c.args), FailsWith(Eq(arg_error(c.reason))));
  }
  EXPECT_THAT(decode<bool>(R"({"value":"true"})"),
              FailsWith(Eq(arg_error("invalid type: string \"true\", expected a boolean"))));
  EXPECT_THAT(decode<double>(R"({"value":"1"})"),
              FailsWith(Eq(arg_error("invalid type: string \"1\", expected f64"))));
  EXPECT_THAT(decode<std::vector<std::string>>(R"({"value":"a"})"),
              FailsWith(Eq(arg_error("invalid type: string \"a\", expected a sequence"))));
  // The first element that does not decode gives the reason.
  EXPECT_THAT(decode<std::vector<std::string>>(R"({"value":["a",7,false]})"),
              FailsWith(Eq(arg_error("invalid type: integer `7`, expected a string"))));
  // Quotes and control characters in a string stay escaped in the text.
  EXPECT_THAT(decode<bool>(R"({"value":"a\"b\n"})"),
              FailsWith(Eq(arg_error(R"(invalid type: string "a\"b\n", expected a boolean)"))));
}

// Whole numbers keep to their width and sign; fractions are the wrong type.
TEST(CommandArgs, IntegerRanges) {
  EXPECT_THAT(decode<std::uint16_t>(R"({"value":65535})"), HoldsValue(65535));
  EXPECT_THAT(decode<std::uint16_t>(R"({"value":65536})"),
              FailsWith(Eq(arg_error("invalid value: integer `65536`, expected u16"))));
  EXPECT_THAT(decode<std::uint32_t>(R"({"value":-1})"),
              FailsWith(Eq(arg_error("invalid value: integer `-1`, expected u32"))));
  EXPECT_THAT(decode<std::int32_t>(R"({"value":-2147483648})"), HoldsValue(INT32_MIN));
  EXPECT_THAT(decode<std::int32_t>(R"({"value":2147483648})"),
              FailsWith(Eq(arg_error("invalid value: integer `2147483648`, expected i32"))));
  EXPECT_THAT(decode<std::int64_t>(R"({"value":18446744073709551615})"),
              FailsWith(Eq(arg_error("invalid value: integer `18446744073709551615`, expected i64"))));
  EXPECT_THAT(decode<std::uint64_t>(R"({"value":18446744073709551615})"), HoldsValue(UINT64_MAX));
  EXPECT_THAT(decode<std::uint32_t>(R"({"value":3.0})"),
              FailsWith(Eq(arg_error("invalid type: floating point `3.0`, expected u32"))));
  EXPECT_THAT(decode<double>(R"({"value":3})"), HoldsValue(3.0));

  // A value built in code as a signed number still fits an unsigned one.
  nlohmann::json args = {{"value", 7}};
  EXPECT_THAT(decode_argument<std::uint8_t>(args, "some_command", "value"), HoldsValue(7));
}

// An argument that may be absent accepts a missing key and null; any other
// value must still have its type.
TEST(CommandArgs, OptionalArguments) {
  EXPECT_THAT(decode<std::optional<std::string>>("{}"), HoldsValue(std::optional<std::string>()));
  EXPECT_THAT(decode<std::optional<std::string>>(R"({"value":null})"), HoldsValue(std::optional<std::string>()));
  EXPECT_THAT(decode<std::optional<std::string>>(R"({"value":"x"})"),
              HoldsValue(std::optional<std::string>("x")));
  EXPECT_THAT(decode<std::optional<std::string>>(R"({"value":1})"),
              FailsWith(Eq(arg_error("invalid type: integer `1`, expected a string"))));
  // A JSON value argument takes null as a value but not a missing key.
  EXPECT_THAT(decode<nlohmann::json>(R"({"value":null})"), HoldsValue(nlohmann::json(nullptr)));
}

}  // namespace
}  // namespace zelqa::command
