// Failed expectations show results and JSON values readably.
#include "testing/printers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/result.h"

namespace zelqa::base {
namespace {

using nlohmann::json;

// Each kind of value prints as the text a reader of a failure needs: the error
// text, the held value, the JSON text with its members in order.
TEST(TestPrinters, ShowResultsAndJsonAsText) {
  struct Case {
    const char* name;
    std::string printed;
    std::string expected;
  };
  const Case cases[] = {
      {"error", ::testing::PrintToString(Result<int>(fail("无法读取消耗记录"))),
       "fails with \"无法读取消耗记录\""},
      {"value", ::testing::PrintToString(Result<int>(42)), "holds 42"},
      {"void success", ::testing::PrintToString(ok()), "succeeds"},
      {"void error", ::testing::PrintToString(Result<void>(fail("no"))), "fails with \"no\""},
      {"text value", ::testing::PrintToString(Result<std::string>(std::string("a b"))),
       "holds \"a b\""},
      {"json object", ::testing::PrintToString(json{{"b", 1}, {"a", {true, nullptr}}}),
       R"({"a":[true,null],"b":1})"},
      {"json scalar", ::testing::PrintToString(json("x")), R"("x")"},
      {"json not UTF-8", ::testing::PrintToString(json("\xff")), "\"\xEF\xBF\xBD\""},
      {"ordered json", ::testing::PrintToString(nlohmann::ordered_json{{"b", 1}, {"a", 2}}),
       R"({"b":1,"a":2})"},
      {"result of json", ::testing::PrintToString(Result<json>(json::array({1, "two"}))),
       R"(holds [1,"two"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.printed, c.expected);
  }
}

}  // namespace
}  // namespace zelqa::base
