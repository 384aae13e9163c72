/*
 * Checks both ends of a plotting suggestion without a model: the context built from a request, and
 * the answer judged against that context. Small builders make a valid table description, and the
 * cases change one thing in it, so that the expected text points to one rule. Refusals and
 * accepted results run through the same loops, with the case name traced on failure. The answer
 * table takes its context from `stat_plan_context` itself, so the form one function writes is the
 * form the other must read. The column test at the end builds its contexts by hand to reach shapes
 * that the context check would refuse.
 */
#include "figures/stat_plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.h"
#include "testing/matchers.h"

namespace zelqa::figures {
namespace {

using nlohmann::json;
using ::testing::Eq;
using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;

// `count` column entries with indexes 1..count, as the view describes a table.
json columns_of(std::size_t count) {
  // Starts as an empty array, not null, so a count of 0 still gives a list. Indexes begin at 1
  // because 0 is refused as a column reference.
  json columns = json::array();
  for (std::size_t i = 1; i <= count; ++i) {
    columns.push_back(
        {{"index", i}, {"name", "c" + std::to_string(i)}, {"type", "numeric"}, {"missing", 0}});
  }
  return columns;
}

// Sends the context as JSON text inside the request. Cases that pass it as an object write their
// request out themselves. A null `current` is kept as a null member.
json request_with(const json& columns, const json& current) {
  return json{{"prompt", "画箱线图"},
              {"context", json{{"columns", columns}, {"current", current}}.dump()}};
}

// Refers to columns 1 and 2, so it suits any table from `columns_of` with at least two columns.
const json kCurrent{{"kind", "box"}, {"x", 1}, {"y", 2}};

// The limits tested with this count characters, not bytes: "名" takes three bytes in UTF-8, so 512
// of them are 1,536 bytes and still pass as a name.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// The prompt is the action's fixed text: 15 lines of 2,892 bytes and 1,747
// characters, each line ended by a line feed.
TEST(StatPlanPrompt, IsTheFixedFifteenLines) {
  EXPECT_EQ(kStatPlanPrompt.size(), 2892u);
  // size() on the prompt counts bytes, so it has to be decoded to count characters. The assertion
  // below keeps a failed decoding from being dereferenced.
  const auto characters = base::decode_utf8(kStatPlanPrompt);
  ASSERT_TRUE(characters.has_value());
  EXPECT_EQ(characters->size(), 1747u);
  EXPECT_EQ(std::count(kStatPlanPrompt.begin(), kStatPlanPrompt.end(), '\n'), 15);
  EXPECT_TRUE(kStatPlanPrompt.ends_with("不得计算差异分析、富集分析、P值或捏造显著性。\n"));
  EXPECT_TRUE(
      kStatPlanPrompt.starts_with("你是 Zelqa 统计绘图配置助手，参考 Academic Figure Skill 的"));
}

// `request` is the whole body of the action, not just its context, so a case can also leave the
// context out or send a body that is no object.
struct ContextCase {
  std::string name;
  json request;
  std::string failure;  // empty: the context is built
};

// The request's description is checked in its order, and the first failing
// rule gives its own text; the model is never shown a context that fails.
TEST(StatPlanContext, RefusalTable) {
  // Position 3 is the fourth column, so the indexes become 1, 2, 3, 3, 5. Columns 1 and 2, which
  // kCurrent uses, stay in place, and the repetition is the one fault.
  json duplicated = columns_of(5);
  duplicated[3]["index"] = 3;
  // Changes one member of the second column, index 2, in a fresh table. kCurrent's y names that
  // column, so index 0 also leaves y without its column; the text expected there is the column's
  // own, which shows that columns are checked before the current settings.
  const auto with_column = [](std::string_view key, const json& value) {
    json columns = columns_of(5);
    columns[1][std::string(key)] = value;
    return request_with(columns, kCurrent);
  };
  // 1,024 names of 200 bytes come to 204,800 bytes before anything else is written. Each name is
  // within the 512 characters allowed, and the context goes in as an object, so the limit on
  // incoming text does not apply and the one on the written context has to answer.
  json long_names = columns_of(1024);
  for (json& column : long_names) column["name"] = std::string(200, 'n');
  // Trailing spaces keep the text valid JSON, so its length of 160,001 bytes is the one reason to
  // refuse it. The subtraction is unsigned and needs the text to be shorter than that beforehand,
  // which five columns ensure.
  std::string padded_text = json{{"columns", columns_of(5)}, {"current", kCurrent}}.dump();
  padded_text.append(160'001 - padded_text.size(), ' ');

  // Limits come in pairs, such as 1,024 and 1,025 columns or 100,000 and 100,001 missing values,
  // so a shifted comparison fails on one side. An x of 7 is a valid reference that the table
  // lacks, while 1.0 is no reference at all because it is not an integer; the two have different
  // texts.
  const std::vector<ContextCase> cases = {
      {"five columns", request_with(columns_of(5), kCurrent), ""},
      {"1024 columns", request_with(columns_of(1024), {{"kind", "box"}, {"x", 1024}, {"y", 1}}),
       ""},
      {"context as an object",
       {{"context", {{"columns", columns_of(5)}, {"current", kCurrent}}}},
       ""},
      {"no context", {{"prompt", "p"}}, "绘图字段信息无效"},
      {"context a number", {{"context", 5}}, "绘图字段信息无效"},
      {"context text not JSON", {{"context", "{\"columns\": ["}}, "绘图字段信息无效"},
      {"context text over 160,000 bytes", {{"context", padded_text}}, "绘图字段信息无效"},
      {"context text an array", {{"context", "[]"}}, "请先导入数据"},
      {"body not an object", json::array(), "绘图字段信息无效"},
      {"no columns", request_with(json::array(), kCurrent), "请先导入数据"},
      {"1025 columns", request_with(columns_of(1025), kCurrent), "请先导入数据"},
      {"index repeated", request_with(duplicated, kCurrent), "数据列索引不能重复"},
      {"index 0", with_column("index", 0), "请选择有效的数据列"},
      {"index as text", with_column("index", "2"), "请选择有效的数据列"},
      {"missing 100,000", with_column("missing", 100'000), ""},
      {"missing 100,001", with_column("missing", 100'001), "缺失值统计无效"},
      {"missing -1", with_column("missing", -1), "缺失值统计无效"},
      {"missing 2.5", with_column("missing", 2.5), "缺失值统计无效"},
      {"missing absent",
       request_with(json::array({{{"index", 1}, {"name", "a"}, {"type", "t"}}}),
                    {{"kind", "box"}, {"x", 1}, {"y", 1}}),
       "缺失值统计无效"},
      {"name of 512 characters", with_column("name", repeated("名", 512)), ""},
      {"name of 513 characters", with_column("name", repeated("名", 513)),
       "绘图参数文字无效或过长"},
      {"type of 41 characters", with_column("type", std::string(41, 't')),
       "绘图参数文字无效或过长"},
      {"name not text", with_column("name", 3), "绘图参数文字无效或过长"},
      {"no current", request_with(columns_of(5), nullptr), "图形类型无效"},
      {"kind in capitals", request_with(columns_of(5), {{"kind", "Box"}, {"x", 1}, {"y", 2}}),
       "图形类型无效"},
      {"x not listed", request_with(columns_of(5), {{"kind", "box"}, {"x", 7}, {"y", 2}}),
       "数据列索引无效"},
      {"y not listed", request_with(columns_of(5), {{"kind", "box"}, {"x", 1}, {"y", 6}}),
       "数据列索引无效"},
      {"x no reference", request_with(columns_of(5), {{"kind", "box"}, {"x", 1.0}, {"y", 2}}),
       "请选择有效的数据列"},
      {"options out of range",
       request_with(columns_of(5),
                    {{"kind", "box"}, {"x", 1}, {"y", 2}, {"options", {{"width", 20}}}}),
       "绘图参数 width 超出范围"},
      {"options unknown key",
       request_with(columns_of(5),
                    {{"kind", "box"}, {"x", 1}, {"y", 2}, {"options", {{"code", "q()"}}}}),
       "不支持的绘图参数：code"},
      {"longer than 160,000 bytes written out",
       {{"context", {{"columns", long_names}, {"current", kCurrent}}}},
       "字段信息过多，请减少列数或缩短列名"},
  };
  for (const ContextCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto context = stat_plan_context(c.request);
    if (c.failure.empty()) {
      // The message after << is evaluated only when the expectation fails, so error() is not
      // called on a context that was built.
      EXPECT_TRUE(context.has_value()) << context.error().message;
    } else {
      EXPECT_THAT(context, FailsWith(Eq(c.failure)));
    }
  }
}

// The model sees exactly the four members of each column and the current
// settings as given; options it was not given are null.
TEST(StatPlanContext, KeepsOnlyWhatTheModelMaySee) {
  // "rows" and "preview" stand for table contents and must be gone from the result. The indexes 2
  // and 5 have a gap, so they must be carried over, not counted anew.
  const json columns = json::array({{{"index", 2},
                                     {"name", "组别"},
                                     {"type", "text"},
                                     {"missing", 1},
                                     {"rows", json::array({"a", "b"})}},
                                    {{"index", 5},
                                     {"name", "value"},
                                     {"type", "numeric"},
                                     {"missing", 0},
                                     {"preview", "1,2,3"}}});
  const json options{{"title", "A \"B\""}, {"width", 8}};
  // Each pair holds the current settings and the options expected in the context. The unknown
  // member "extra" is dropped without a refusal, unlike an unknown key inside the options.
  const std::vector<std::pair<json, json>> cases = {
      {{{"kind", "violin"}, {"x", 2}, {"y", 5}, {"options", options}, {"extra", true}}, options},
      {{{"kind", "violin"}, {"x", 2}, {"y", 5}}, nullptr},
  };
  for (const auto& [current, sent_options] : cases) {
    SCOPED_TRACE(current.dump());
    const json expected{
        {"columns",
         json::array({{{"index", 2}, {"missing", 1}, {"name", "组别"}, {"type", "text"}},
                      {{"index", 5}, {"missing", 0}, {"name", "value"}, {"type", "numeric"}}})},
        {"current", {{"kind", "violin"}, {"options", sent_options}, {"x", 2}, {"y", 5}}}};
    EXPECT_THAT(stat_plan_context(json{{"context", {{"columns", columns}, {"current", current}}}}),
                HoldsValue(Eq(expected)));
  }
}

// `fails` decides how `result` is read; rows that should pass leave it at false.
struct AnswerCase {
  std::string name;
  std::string answer;
  std::string result;  // the checked text, or the failure's text when `fails`
  bool fails = false;
};

// The answer is taken from its fences, read as one object of the five known
// members, and every column it names must be one of the context's; what
// passes is written again with its members in byte order.
TEST(StatPlanParse, AnswerTable) {
  const json context =
      base::must(stat_plan_context(request_with(columns_of(5), kCurrent)), "the fixture context");
  // Its members are already in byte order without spaces, so it serves both as an answer and as
  // the text expected back.
  const std::string plain = R"({"kind":"box","x":1,"y":2})";
  // The opening mark may be followed by "json" in small letters; capitals are not taken off and
  // spoil the JSON. A lone fence cannot both open and close. Null options are written back as
  // null, but a null explanation is refused. In [2,9] the first column exists, so the check has to
  // go past it. The x in R"x( is needed because that answer contains )" itself.
  const std::vector<AnswerCase> cases = {
      {"bare object", plain, plain},
      {"white space around", "\n  " + plain + " \n", plain},
      {"fenced with json", "```json\n" + plain + "\n```", plain},
      {"plain fences", "```\n" + plain + "\n```", plain},
      {"fences on one line", "```json" + plain + "```", plain},
      {"no closing fence", "```json\n" + plain, "绘图建议不完整", true},
      {"fence alone", "```", "绘图建议不完整", true},
      {"fence with JSON in capitals", "```JSON\n" + plain + "\n```", "绘图建议不是有效配置，请重试",
       true},
      {"object then a sentence", plain + " 这样更清楚。", "绘图建议不是有效配置，请重试", true},
      {"not JSON", "建议使用箱线图", "绘图建议不是有效配置，请重试", true},
      {"an array", "[" + plain + "]", "绘图建议格式无效", true},
      {"further key", R"x({"kind":"box","x":1,"y":2,"code":"system('rm')"})x",
       "绘图建议包含不支持的操作", true},
      {"no kind", R"({"x":1,"y":2})", "绘图建议包含不支持的操作", true},
      {"kind in capitals", R"({"kind":"Box","x":1,"y":2})", "绘图建议包含不支持的操作", true},
      {"no x", R"({"kind":"box","y":2})", "请选择有效的数据列", true},
      {"x as text", R"({"kind":"box","x":"1","y":2})", "请选择有效的数据列", true},
      {"x beyond the table", R"({"kind":"box","x":9,"y":2})", "绘图建议使用了不存在的数据列", true},
      {"y beyond the table", R"({"kind":"box","x":1,"y":6})", "绘图建议使用了不存在的数据列", true},
      {"width out of range", R"({"kind":"box","x":1,"y":2,"options":{"width":20}})",
       "绘图参数 width 超出范围", true},
      {"options null", R"({"kind":"box","x":1,"y":2,"options":null})",
       R"({"kind":"box","options":null,"x":1,"y":2})"},
      {"color column beyond the table",
       R"({"kind":"scatter","x":1,"y":2,"options":{"colorColumn":9}})",
       "绘图建议使用了不存在的数据列", true},
      {"annotation column within",
       R"({"kind":"annotated_heatmap","x":1,"y":2,"options":{"annotationColumn":5}})",
       R"({"kind":"annotated_heatmap","options":{"annotationColumn":5},"x":1,"y":2})"},
      {"heatmap column beyond the table",
       R"({"kind":"heatmap","x":1,"y":2,"options":{"heatmapColumns":[2,9]}})",
       "绘图建议使用了不存在的数据列", true},
      {"explanation of 2,000 characters",
       R"({"kind":"box","x":1,"y":2,"explanation":")" + repeated("释", 2000) + "\"}",
       R"({"explanation":")" + repeated("释", 2000) + R"(","kind":"box","x":1,"y":2})"},
      {"explanation of 2,001 characters",
       R"({"kind":"box","x":1,"y":2,"explanation":")" + repeated("释", 2001) + "\"}",
       "绘图参数文字无效或过长", true},
      {"explanation null", R"({"kind":"box","x":1,"y":2,"explanation":null})",
       "绘图参数文字无效或过长", true},
      {"members in byte order",
       R"({"y":2,"x":1,"options":{"title":"T"},"kind":"box","explanation":"e"})",
       R"({"explanation":"e","kind":"box","options":{"title":"T"},"x":1,"y":2})"},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The same context serves every row, with columns 1 to 5, so 6 and 9 are the references beyond
    // the table.
    const auto checked = stat_plan_parse(c.answer, context);
    if (c.fails) {
      EXPECT_THAT(checked, FailsWith(Eq(c.result)));
    } else {
      EXPECT_THAT(checked, HoldsValue(Eq(c.result)));
    }
  }
}

// A column is known by the context's indexes, not by its position: a table
// described with gaps refuses the numbers in between; a context without a
// column list refuses every answer.
TEST(StatPlanParse, ColumnsAreKnownByTheirIndexes) {
  // The entries carry an index and nothing else, which is enough for the lookup. With 1 and 3
  // listed, 2 is refused although the table has two columns, and 3 is accepted although it exceeds
  // their number.
  const json gaps = json::array({{{"index", 1}}, {{"index", 3}}});
  EXPECT_THAT(plan_column_known(gaps, json(3)), HoldsValue(::testing::_));
  EXPECT_THAT(plan_column_known(gaps, json(2)), FailsWith(Eq("绘图建议使用了不存在的数据列")));
  EXPECT_THAT(plan_column_known(gaps, json(0)), FailsWith(Eq("请选择有效的数据列")));
  // The inner braces make "columns" an object with the member "index", not a list, so the answer
  // is refused for the context's form even though its own x and y are well formed.
  EXPECT_THAT(stat_plan_parse(R"({"kind":"box","x":1,"y":2})", json{{"columns", {{"index", 1}}}}),
              FailsWith(Eq("数据字段信息无效")));
  EXPECT_THAT(stat_plan_parse(R"({"kind":"box","x":1,"y":3})", json{{"columns", gaps}}),
              HoldsValue(Eq(R"({"kind":"box","x":1,"y":3})")));
}

}  // namespace
}  // namespace zelqa::figures
