// The statistics render request: its checks in their order, the option rules
// and the option rows the R program reads.
#include "figures/stat_request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "testing/matchers.h"

namespace zelqa::figures {
namespace {

using ::testing::Eq;
using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;
using zelqa::testing::Succeeds;
using Json = nlohmann::json;

// Parsed from text, so numbers are kept as the front end's JSON gives them.
Json parse(std::string_view text) { return Json::parse(text); }

// "[\"g1\",\"g2\",…]": `count` distinct group names.
std::string group_names(int count) {
  // The result is JSON text meant to be pasted into a larger raw string, so quotes and commas are
  // written by hand; a count of 0 gives "[]". The running number keeps the names distinct, which
  // matters because a repeated name fails with a different error than a list that is too long.
  std::string list = "[";
  // From the second name on, a comma goes in front of the opening quote: 2 gives ["g1","g2"].
  for (int i = 1; i <= count; ++i) list += (i > 1 ? ",\"g" : "\"g") + std::to_string(i) + "\"";
  return list + "]";
}

// Joins whole pieces, which the fill constructor of std::string cannot do for a character of
// several bytes. "统" takes three bytes in UTF-8, so 201 copies are 603 bytes but 201 characters.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// A valid box request whose `options` (and other members) a case replaces.
Json request_with(std::string_view members) {
  // Inside the raw string \n is a JSON escape, so the parser turns it into a real line feed and
  // the table has a header and one data row. There is no options member until a case adds one.
  Json request = parse(R"({"kind": "box", "format": "csv", "data": "g,v\na,1\n", "x": 1, "y": 2})");
  const Json overrides = parse(members);
  // Replacement works on top-level members only: a case's `options` is taken whole, not merged. A
  // member can be overwritten, even with null, but not removed, so a case that needs one absent
  // has to supply a complete request.
  for (auto it = overrides.begin(); it != overrides.end(); ++it) request[it.key()] = it.value();
  return request;
}

// The Part's example gives exactly these five rows, the quotes in the title
// doubled and the group order at its place in the key order.
TEST(StatOptionsTsv, WritesTheExampleByteForByte) {
  // The keys are deliberately out of order here, so the expected rows also show the sorting. One
  // groupOrder member becomes one row per name, numbered from 0.
  const Json options = parse(
      R"({"width": 8, "title": "A \"B\"", "groupOrder": ["ctrl", "treated"], "points": true})");
  EXPECT_THAT(stat_options_parse(options), HoldsValue(Eq("\"order.0\"\t\"ctrl\"\n"
                                                         "\"order.1\"\t\"treated\"\n"
                                                         "\"points\"\t\"TRUE\"\n"
                                                         "\"title\"\t\"A \"\"B\"\"\"\n"
                                                         "\"width\"\t\"8\"\n")));
}

// Value forms and row order: numbers in their shortest form without an
// exponent, switches in R's words, texts untrimmed with tabs and line feeds
// kept, rows in byte order of the keys.
TEST(StatOptionsTsv, WritesEachValueFormInKeyOrder) {
  struct Case {
    const char* options;
    const char* rows;
  };
  // Byte order puts capitals before small letters, so pValueType ('V') comes before palette ('a').
  // An empty text still gives a row while an empty list gives none, and heatmapColumns keeps the
  // order it was given, 3,5,4. "a" and " a" count as two different groups because names are not
  // trimmed before they are compared.
  const Case cases[] = {
      {"null", ""},
      {"{}", ""},
      {R"({"dpi": 300.0})", "\"dpi\"\t\"300\"\n"},
      {R"({"width": 7.5, "pThreshold": 0.05})", "\"pThreshold\"\t\"0.05\"\n\"width\"\t\"7.5\"\n"},
      {R"({"pThreshold": 1e-7})", "\"pThreshold\"\t\"0.0000001\"\n"},
      {R"({"referenceValue": -1000000})", "\"referenceValue\"\t\"-1000000\"\n"},
      {R"({"referenceValue": 0.1})", "\"referenceValue\"\t\"0.1\"\n"},
      {R"({"palette": "viridis", "pValueType": "raw", "pThreshold": 0.01})",
       "\"pThreshold\"\t\"0.01\"\n\"pValueType\"\t\"raw\"\n\"palette\"\t\"viridis\"\n"},
      {R"({"points": false, "pcaScale": true, "clusterRows": false})",
       "\"clusterRows\"\t\"FALSE\"\n\"pcaScale\"\t\"TRUE\"\n\"points\"\t\"FALSE\"\n"},
      {R"({"title": " a\tb\nc "})", "\"title\"\t\" a\tb\nc \"\n"},
      {R"({"xLabel": ""})", "\"xLabel\"\t\"\"\n"},
      {R"({"heatmapColumns": [3, 5, 4]})", "\"heatmapColumns\"\t\"3,5,4\"\n"},
      {R"({"heatmapColumns": []})", ""},
      {R"({"groupOrder": []})", ""},
      {R"({"groupOrder": ["a", " a"]})", "\"order.0\"\t\"a\"\n\"order.1\"\t\" a\"\n"},
      {R"({"labelColumn": 1024, "colorColumn": 3})",
       "\"colorColumn\"\t\"3\"\n\"labelColumn\"\t\"1024\"\n"},
      // A key given twice counts with its last value.
      {R"({"fontSize": 9, "fontSize": 10})", "\"fontSize\"\t\"10\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    EXPECT_THAT(stat_options_parse(parse(c.options)), HoldsValue(Eq(c.rows)));
  }
}

// Each failing rule's text, and the first failing key in byte order wins.
TEST(StatOptionsParse, RefusesBadOptionsWithTheFirstKeysText) {
  // The options are a std::string, not a literal pointer, because several cases are put together
  // from repeated pieces.
  struct Case {
    std::string options;
    std::string error;
  };
  // Cases with two faults pin the order of the checks. With width 99 and dpi 5, dpi is reported
  // because it sorts first. Fifty times "1," and a final 2 make 51 columns that also repeat, and
  // the count is what gets reported. In [2, "a", 2] the bad entry is met before the second 2. A
  // group name of one space counts as empty, and a null number or choice is refused, not treated
  // as absent.
  const std::vector<Case> cases = {
      {"[]", "绘图参数应为对象"},
      {"\"dpi\"", "绘图参数应为对象"},
      {R"({"dpi": 299})", "绘图参数 dpi 超出范围"},
      {R"({"dpi": "300"})", "绘图数值无效"},
      {R"({"dpi": 300.5})", "绘图参数 dpi 超出范围"},
      {R"({"width": 99, "dpi": 5})", "绘图参数 dpi 超出范围"},
      {R"({"width": 16.0001})", "绘图参数 width 超出范围"},
      {R"({"height": 0.99})", "绘图参数 height 超出范围"},
      {R"({"fontSize": 25})", "绘图参数 fontSize 超出范围"},
      {R"({"pointSize": 0.4})", "绘图参数 pointSize 超出范围"},
      {R"({"fcThreshold": 0})", "绘图参数 fcThreshold 超出范围"},
      {R"({"fcThreshold": 100.5})", "绘图参数 fcThreshold 超出范围"},
      {R"({"pThreshold": 0})", "绘图参数 pThreshold 超出范围"},
      {R"({"pThreshold": 1.01})", "绘图参数 pThreshold 超出范围"},
      {R"({"referenceValue": -1000001})", "绘图参数 referenceValue 超出范围"},
      {R"({"width": null})", "绘图数值无效"},
      {R"({"width": true})", "绘图数值无效"},
      {R"({"palette": "Nature"})", "绘图选项无效"},
      {R"({"legend": null})", "绘图选项无效"},
      {R"({"theme": "dark"})", "绘图选项无效"},
      {R"({"scale": 1})", "绘图选项无效"},
      {R"({"correlationMethod": "kendall"})", "绘图选项无效"},
      {R"({"points": "true"})", "绘图开关无效"},
      {R"({"clusterColumns": 1})", "绘图开关无效"},
      {R"({"title": 5})", "绘图参数文字无效或过长"},
      {R"({"title": ")" + repeat("统", 201) + "\"}", "绘图参数文字无效或过长"},
      {R"({"positiveClass": "a\u0000b"})", "绘图参数文字无效或过长"},
      {R"({"groupOrder": "a"})", "分组顺序最多 60 项"},
      {R"({"groupOrder": )" + group_names(61) + "}", "分组顺序最多 60 项"},
      {R"({"groupOrder": ["a", "a"]})", "分组名称不能为空或重复"},
      {R"({"groupOrder": ["a", " "]})", "分组名称不能为空或重复"},
      {R"({"groupOrder": ["a", 1]})", "绘图参数文字无效或过长"},
      {R"({"heatmapColumns": 3})", "热图最多 50 个数值列"},
      {R"({"heatmapColumns": [)" + repeat("1,", 50) + "2]}", "热图最多 50 个数值列"},
      {R"({"heatmapColumns": [2, 2]})", "热图列不能重复"},
      {R"({"heatmapColumns": [2, "a", 2]})", "请选择有效的数据列"},
      {R"({"heatmapColumns": [2, 0]})", "请选择有效的数据列"},
      {R"({"labelColumn": 2.0})", "请选择有效的数据列"},
      {R"({"pairColumn": 1025})", "请选择有效的数据列"},
      {R"({"exportRaster": true})", "不支持的绘图参数：exportRaster"},
      {R"({"Title": "x"})", "不支持的绘图参数：Title"},
      // "Title" sorts before "dpi": the unknown key is met first.
      {R"({"dpi": 1, "Title": "x"})", "不支持的绘图参数：Title"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    EXPECT_THAT(stat_options_parse(parse(c.options)), FailsWith(Eq(c.error)));
  }
}

// Boundary values that the rules accept.
TEST(StatOptionsParse, AcceptsTheBounds) {
  // Each value here is the last one allowed, and most have a neighbour just outside among the
  // refused cases: 200 characters against 201, 60 groups against 61, 50 columns against 51.
  const std::string cases[] = {
      R"({"dpi": 144})",
      R"({"dpi": 600})",
      R"({"width": 3, "height": 16, "fontSize": 8, "pointSize": 6})",
      R"({"pThreshold": 1, "fcThreshold": 100, "referenceValue": 1000000})",
      R"({"title": ")" + repeat("统", 200) + "\"}",
      R"({"groupOrder": )" + group_names(60) + "}",
      R"({"heatmapColumns": [)" +
          [] {
            // The numbers run from 1 to 50 without repeats, since a list of equal columns would be
            // refused as duplicates whatever its length.
            std::string list;
            for (int i = 1; i <= 50; ++i) list += (i > 1 ? "," : "") + std::to_string(i);
            return list;
          }() +
          "]}",
  };
  for (const std::string& options : cases) {
    SCOPED_TRACE(options);
    EXPECT_THAT(stat_options_parse(parse(options)), Succeeds());
  }
}

// Every option the statistics view sends with a new plot passes, and the rule
// table holds the 31 keys in the byte order the rows follow.
TEST(StatOptionsParse, AcceptsTheViewsNewPlotOptions) {
  // The empty positiveClass passes because this parser does not know the plot kind; the demand for
  // a class that is not blank belongs to the roc check in stat_request_parse. The object also
  // serves below as the reference list of keys for the rule table.
  const Json options = parse(R"({"title": "", "xLabel": "", "yLabel": "", "positiveClass": "",
      "palette": "nature", "fontSize": 11, "width": 8, "height": 5.5, "legend": "right", "points": true,
      "pointSize": 1.8, "groupOrder": [], "heatmapColumns": [], "scale": "none", "clusterRows": false,
      "clusterColumns": false, "pThreshold": 0.05, "fcThreshold": 1, "pValueType": "adjusted",
      "correlationMethod": "pearson", "pcaScale": true, "referenceValue": 0, "dpi": 300, "theme": "classic",
      "labelColumn": 3, "sizeColumn": 4, "colorColumn": 5, "pairColumn": 6, "lowerColumn": 7,
      "upperColumn": 8, "annotationColumn": 9})");
  ASSERT_EQ(options.size(), 31u);
  auto rows = stat_options_parse(options);
  ASSERT_THAT(rows, Succeeds());
  // Counting line feeds counts rows only while no text value contains one. The four empty texts
  // still give rows, so 31 keys less the two empty lists leave 29.
  EXPECT_EQ(std::ranges::count(*rows, '\n'), 29) << "two empty lists give no row";

  // The table is compared with the options above in both size and keys, so a new option has to be
  // added to the rule table, at its sorted place, and to the JSON, and the counts of 31 and 29
  // adjusted.
  const auto rules = stat_option_rules();
  ASSERT_EQ(rules.size(), 31u);
  EXPECT_TRUE(std::ranges::is_sorted(rules, {}, &StatOptionRule::key));
  for (const auto& rule : rules) EXPECT_TRUE(options.contains(rule.key)) << rule.key;
}

// The request's checks in their order: the first failing rule is reported.
TEST(StatRequestParse, RefusesBadRequestsWithTheFirstFailingRule) {
  struct Case {
    std::string request;  // members over the valid box request; "!" replaces it whole
    std::string error;
  };
  // The size limit is 40 million pixels, from inches times dpi: 16 by 16 at 600 dpi is 9600 x 9600
  // = 92,160,000, and 11.2 by 10 is 6720 x 6000 = 40,320,000. The oversized data is 4 MiB plus one
  // byte. For roc, a missing class and a blank one have different texts. Enrichment needs both its
  // size and colour columns, so each is tried alone, and an annotated heatmap lacking its numeric
  // columns is told of those first.
  const std::vector<Case> cases = {
      {"!null", "绘图内容无效"},
      {"![]", "绘图内容无效"},
      {R"(!{"format": "csv", "data": "a", "x": 1, "y": 1})", "绘图内容无效"},
      {R"({"kind": 3})", "绘图内容无效"},
      {R"({"kind": ")" + std::string(33, 'b') + "\"}", "绘图内容过大"},
      {R"({"kind": "Box"})", "请选择有效的图形和数据格式"},
      {R"({"kind": "pie"})", "请选择有效的图形和数据格式"},
      {R"({"format": "CSV"})", "请选择有效的图形和数据格式"},
      {R"({"format": null})", "请选择有效的图形和数据格式"},
      {R"(!{"kind": "box", "data": "a", "x": 1, "y": 1})", "请选择有效的图形和数据格式"},
      {R"({"data": 5})", "绘图内容无效"},
      {R"({"data": "  \n\t\r\n "})", "绘图数据不能为空"},
      {R"({"data": ")" + std::string(4'194'305, 'a') + "\"}", "绘图内容过大"},
      {R"({"x": 0})", "请选择有效的数据列"},
      {R"({"y": 1.0})", "请选择有效的数据列"},
      {R"({"x": -1})", "请选择有效的数据列"},
      {R"({"x": "1"})", "请选择有效的数据列"},
      {R"({"x": 1025})", "请选择有效的数据列"},
      {R"({"y": null})", "请选择有效的数据列"},
      {R"({"options": []})", "绘图参数应为对象"},
      {R"({"options": {"exportRaster": true}})", "不支持的绘图参数：exportRaster"},
      {R"({"kind": "pca", "options": {"heatmapColumns": [2]}})", "请至少选择两个分析数值列"},
      {R"({"kind": "upset"})", "请至少选择两个分析数值列"},
      {R"({"kind": "correlation", "options": {}})", "请至少选择两个分析数值列"},
      {R"({"kind": "heatmap", "options": {"heatmapColumns": []}})", "请选择热图数值列"},
      {R"({"kind": "annotated_heatmap", "options": {"annotationColumn": 2}})", "请选择热图数值列"},
      {R"({"kind": "annotated_heatmap", "options": {"heatmapColumns": [2]}})",
       "请选择有效的数据列"},
      {R"({"kind": "enrichment", "options": {"colorColumn": 3}})", "请选择有效的数据列"},
      {R"({"kind": "enrichment", "options": {"sizeColumn": 3}})", "请选择有效的数据列"},
      {R"({"kind": "paired"})", "请选择有效的数据列"},
      {R"({"kind": "forest", "options": {"lowerColumn": 3}})", "请选择有效的数据列"},
      {R"({"kind": "roc"})", "绘图参数文字无效或过长"},
      {R"({"kind": "roc", "options": {"positiveClass": "  "}})", "请填写阳性类别"},
      {R"({"options": {"width": 16, "height": 16, "dpi": 600}})",
       "导出图像超过 4000 万像素，请降低尺寸或分辨率"},
      {R"({"options": {"width": 11.2, "height": 10, "dpi": 600}})",
       "导出图像超过 4000 万像素，请降低尺寸或分辨率"},
  };
  for (const Case& c : cases) {
    // The trace is cut short because one case carries over 4 MiB of data, which would flood a
    // failure message.
    SCOPED_TRACE(c.request.substr(0, 120));
    // No JSON text begins with "!", so the mark cannot be confused with a case's own content; it
    // is dropped before parsing.
    const Json request =
        c.request.starts_with('!') ? parse(c.request.substr(1)) : request_with(c.request);
    EXPECT_THAT(stat_request_parse(request), FailsWith(Eq(c.error)));
  }
}

// Requests at the edges of the rules pass, and the checked request carries
// the fields and option rows the render uses.
TEST(StatRequestParse, AcceptsRequestsAtTheEdges) {
  // Column 1024 passes although the table has two columns: the request is checked for range only,
  // and a column beyond the table is found later, when R reads the data. At 600 dpi, 10 by 10
  // inches is 36,000,000 pixels and 11.1 by 10 is 6660 x 6000 = 39,960,000, just under the limit.
  // Null options count as none, and a lang that is not text is no reason to refuse.
  const std::string cases[] = {
      R"({"x": 1024, "y": 1})",
      R"({"options": null})",
      R"({"options": {"width": 10, "height": 10, "dpi": 600}})",
      R"({"options": {"dpi": 600}})",
      R"({"options": {"width": 11.1, "height": 10, "dpi": 600}})",
      R"({"kind": "scatter", "format": "tsv", "lang": 5})",
      R"({"kind": "pca", "options": {"heatmapColumns": [2, 3]}})",
      R"({"kind": "heatmap", "options": {"heatmapColumns": [2]}})",
      R"({"kind": "annotated_heatmap", "options": {"heatmapColumns": [2], "annotationColumn": 3}})",
      R"({"kind": "enrichment", "options": {"sizeColumn": 3, "colorColumn": 4}})",
      R"({"kind": "paired", "options": {"pairColumn": 3}})",
      R"({"kind": "forest", "options": {"lowerColumn": 3, "upperColumn": 4}})",
      R"({"kind": "roc", "options": {"positiveClass": " yes "}})",
      R"({"data": ")" + std::string(4'194'304, 'a') + "\"}",
  };
  for (const std::string& members : cases) {
    SCOPED_TRACE(members.substr(0, 120));
    EXPECT_THAT(stat_request_parse(request_with(members)), Succeeds());
  }

  // x and y differ from each other and from the base request's 1 and 2, so swapped or ignored
  // fields would show.
  const Json request = request_with(R"({"kind": "violin", "format": "tsv", "x": 3, "y": 7,
      "options": {"points": true}})");
  auto parsed = stat_request_parse(request);
  // Stops the test on failure, because the lines below read through `parsed` and need a value
  // there.
  ASSERT_THAT(parsed, Succeeds());
  EXPECT_EQ(parsed->kind, "violin");
  EXPECT_EQ(parsed->format, "tsv");
  EXPECT_EQ(parsed->data, "g,v\na,1\n");
  EXPECT_EQ(parsed->x, 3u);
  EXPECT_EQ(parsed->y, 7u);
  EXPECT_EQ(parsed->options_tsv, "\"points\"\t\"TRUE\"\n");
}

// Every plot kind is known by its exact name, and only those.
TEST(StatRequestParse, KnowsTheTwentyThreeKinds) {
  for (std::string_view kind : kStatPlotKinds) {
    EXPECT_TRUE(is_stat_plot_kind(kind)) << kind;
  }
  // The loop above takes its names from the table itself, so it would not notice a kind added or
  // dropped; the fixed count does.
  EXPECT_EQ(kStatPlotKinds.size(), 23u);
  for (std::string_view other : {"", "Box", "boxplot", "heatmap ", "molecule"}) {
    EXPECT_FALSE(is_stat_plot_kind(other)) << other;
  }
}

// A column number is a JSON integer from 1 to 1024, nothing else.
TEST(ColumnIndexFromJson, TakesOnlyWholeNumbersInRange) {
  EXPECT_THAT(column_index_from_json(parse("1")), HoldsValue(1u));
  EXPECT_THAT(column_index_from_json(parse("1024")), HoldsValue(1024u));
  // The JSON library stores a C++ int as a signed integer but a parsed non-negative number as an
  // unsigned one, so both stored forms have to be accepted.
  EXPECT_THAT(column_index_from_json(Json(7)), HoldsValue(7u));
  // 2.0 and 1e1 are whole in value but parse as floating point, so the stored type decides. The
  // last number is the largest unsigned 64-bit value; it must be compared with 1024 before any
  // narrowing, since a signed reading would make it -1.
  for (const char* bad :
       {"0", "1025", "-3", "2.0", "1e1", "\"2\"", "null", "true", "[1]", "18446744073709551615"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(column_index_from_json(parse(bad)), FailsWith(Eq("请选择有效的数据列")));
  }
}

// Texts are counted in characters, not bytes; a NUL or a non-string fails.
TEST(StatTextOption, CountsCharactersAndRefusesNul) {
  EXPECT_THAT(stat_text_option(Json(repeat("统", 200)), 200), HoldsValue(Eq(repeat("统", 200))));
  // One such emoji is four bytes in UTF-8 and two units in UTF-16, so a limit of 3 holds only when
  // code points are counted.
  EXPECT_THAT(stat_text_option(Json(repeat("😀", 3)), 3), Succeeds());
  EXPECT_THAT(stat_text_option(Json("  "), 200), HoldsValue(Eq("  ")));
  EXPECT_THAT(stat_text_option(Json(""), 0), Succeeds());
  // The explicit length of 3 keeps the NUL in the text; built from the literal alone, the string
  // would end after "a".
  const Json bad[] = {Json(repeat("统", 201)), Json(std::string("a\0b", 3)), Json(nullptr), Json(5),
                      Json::array({"a"})};
  for (const Json& value : bad) {
    SCOPED_TRACE(value.dump());
    EXPECT_THAT(stat_text_option(value, 200), FailsWith(Eq("绘图参数文字无效或过长")));
  }
}

// An embedded image decodes to bytes that begin as the file type demands.
TEST(StatImageCheck, DecodesAndChecksTheLeadingBytes) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
  // "text" is sound base64 of the wrong file type, while "spaced" is a good image with a line feed
  // after its encoding. They separate the format error from the encoding error, and show that
  // trailing white space is not skipped.
  const Json request = {
      {"png", base::base64_encode(png)},           {"pdf", base::base64_encode("%PDF-1.7\n")},
      {"text", base::base64_encode("GIF89a")},     {"bad", "not base64!"},
      {"spaced", base::base64_encode(png) + "\n"}, {"number", 5}};
  const std::string png_signature("\x89PNG\r\n\x1a\n", 8);
  EXPECT_THAT(stat_image_check(request, "png", png_signature), HoldsValue(Eq(png)));
  EXPECT_THAT(stat_image_check(request, "pdf", "%PDF-"), HoldsValue(Eq("%PDF-1.7\n")));
  EXPECT_THAT(stat_image_check(request, "text", png_signature),
              FailsWith(Eq("图片格式无效或过大")));
  // The expected signature comes from the caller, not from the member's name, so a real PDF is
  // refused where a PNG is demanded.
  EXPECT_THAT(stat_image_check(request, "pdf", png_signature), FailsWith(Eq("图片格式无效或过大")));
  EXPECT_THAT(stat_image_check(request, "bad", png_signature), FailsWith(Eq("图片编码无效")));
  EXPECT_THAT(stat_image_check(request, "spaced", png_signature), FailsWith(Eq("图片编码无效")));
  EXPECT_THAT(stat_image_check(request, "missing", png_signature), FailsWith(Eq("绘图内容无效")));
  EXPECT_THAT(stat_image_check(request, "number", png_signature), FailsWith(Eq("绘图内容无效")));

  // 16 MiB decode; one byte more is too large.
  std::string largest = png_signature + std::string(16'777'216 - 8, 'x');
  // The 16 MiB include the eight signature bytes. With padding, this image and the one a byte
  // longer both encode to 22,369,624 characters, so the limit can only be kept exactly by
  // measuring the decoded bytes.
  EXPECT_THAT(stat_image_check(Json{{"png", base::base64_encode(largest)}}, "png", png_signature),
              Succeeds());
  largest += 'x';
  EXPECT_THAT(stat_image_check(Json{{"png", base::base64_encode(largest)}}, "png", png_signature),
              FailsWith(Eq("图片格式无效或过大")));
}

// Quoted rows: quotes doubled inside key and value, nothing else escaped, one
// line feed per pair, no header.
TEST(CsvQuoteRows, QuotesEachPairOnItsOwnLine) {
  using Rows = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    Rows rows;
    std::string text;
  };
  // Rows stay in the order given, b before a; sorting is not this function's work. A value of two
  // quotes becomes four, and with the enclosing pair six. Tabs and line breaks inside a field stay
  // as they are, so one row may span several lines of text.
  const Case cases[] = {
      {{}, ""},
      {{{"k", "v"}}, "\"k\"\t\"v\"\n"},
      {{{"b", "2"}, {"a", "1"}}, "\"b\"\t\"2\"\n\"a\"\t\"1\"\n"},
      {{{"k\"ey", "\"\""}}, "\"k\"\"ey\"\t\"\"\"\"\"\"\n"},
      {{{"t\tab", "line\nbreak\r\n"}}, "\"t\tab\"\t\"line\nbreak\r\n\"\n"},
      {{{"", ""}}, "\"\"\t\"\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(csv_quote_rows(c.rows), c.text);
  }
}

}  // namespace
}  // namespace zelqa::figures
