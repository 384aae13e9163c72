/*
 * Turns the JSON of a plot request into a checked StatRenderRequest, or into the text of the first
 * rule it breaks. stat_request_parse settles kind, format, data and the two axis columns, then
 * gives the options to stat_options_parse, which looks up each key in the kRules table and lets
 * add_option append the rows that csv_quote_rows finally joins. The needs of the single plot kinds
 * and the pixel budget come last, since they read the raw options again and rely on their values
 * having passed. stat_image_check stands apart from that path and shares only the error style.
 */
#include "figures/stat_request.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/utf8.h"
#include "figures/drawing_actions.h"

namespace zelqa::figures {
namespace {

using Json = nlohmann::json;

// Some of these texts spell out a limit: 4000 万 is kStatPixelBudget, 60 is kGroupOrderLimit and 50
// is kHeatmapColumnLimit. Change the text together with its constant.
constexpr std::string_view kKindOrFormatText = "请选择有效的图形和数据格式";
constexpr std::string_view kDataEmptyText = "绘图数据不能为空";
constexpr std::string_view kTwoFeaturesText = "请至少选择两个分析数值列";
constexpr std::string_view kHeatmapColumnsText = "请选择热图数值列";
constexpr std::string_view kPositiveClassText = "请填写阳性类别";
constexpr std::string_view kPixelBudgetText = "导出图像超过 4000 万像素，请降低尺寸或分辨率";
constexpr std::string_view kOptionsNotObjectText = "绘图参数应为对象";
constexpr std::string_view kWordText = "绘图选项无效";
constexpr std::string_view kToggleText = "绘图开关无效";
constexpr std::string_view kNumberText = "绘图数值无效";
constexpr std::string_view kGroupOrderSizeText = "分组顺序最多 60 项";
constexpr std::string_view kGroupOrderEntryText = "分组名称不能为空或重复";
constexpr std::string_view kHeatmapSizeText = "热图最多 50 个数值列";
constexpr std::string_view kHeatmapRepeatText = "热图列不能重复";
constexpr std::string_view kImageEncodingText = "图片编码无效";
constexpr std::string_view kImageFormatText = "图片格式无效或过大";

constexpr std::size_t kKindLimit = 32;
constexpr std::size_t kOptionTextLimit = 200;
constexpr std::size_t kGroupOrderLimit = 60;
constexpr std::size_t kHeatmapColumnLimit = 50;
// Base64 of 16 MiB, with room for its padding.
constexpr std::size_t kImageTextLimit = 22'369'625;
// Still needed beside the text limit: 22,369,624 base64 characters without padding decode to
// 16,777,218 bytes, two more than this allows.
constexpr std::size_t kImageByteLimit = 16'777'216;

// The word lists must have static storage, because the rules in kRules keep only spans over them.
constexpr std::string_view kPalettes[] = {"nature",      "classic", "viridis",
                                          "publication", "cell",    "science"};
constexpr std::string_view kThemes[] = {"classic", "publication"};
constexpr std::string_view kLegends[] = {"right", "bottom", "none"};
constexpr std::string_view kScales[] = {"none", "row", "column"};
constexpr std::string_view kPValueTypes[] = {"adjusted", "raw"};
constexpr std::string_view kCorrelationMethods[] = {"pearson", "spearman"};

using T = StatOptionType;
// Sorted by bytes, so capitals come before small letters and pThreshold stands before pairColumn.
// find_rule would work in any order, but stat_option_rules hands the table out with that order
// promised. Bounds left out stay 0, so a number rule needs at least its max.
constexpr StatOptionRule kRules[] = {
    {.key = "annotationColumn", .type = T::column},
    {.key = "clusterColumns", .type = T::toggle},
    {.key = "clusterRows", .type = T::toggle},
    {.key = "colorColumn", .type = T::column},
    {.key = "correlationMethod", .type = T::word, .words = kCorrelationMethods},
    // Exactly 144, 300 or 600; the bounds only frame them.
    {.key = "dpi", .type = T::number, .min = 144, .max = 600},
    {.key = "fcThreshold", .type = T::number, .min = 0, .max = 100, .above_min = true},
    {.key = "fontSize", .type = T::number, .min = 8, .max = 24},
    {.key = "groupOrder", .type = T::group_order},
    {.key = "heatmapColumns", .type = T::heatmap_columns},
    {.key = "height", .type = T::number, .min = 1, .max = 16},
    {.key = "labelColumn", .type = T::column},
    {.key = "legend", .type = T::word, .words = kLegends},
    {.key = "lowerColumn", .type = T::column},
    {.key = "pThreshold", .type = T::number, .min = 0, .max = 1, .above_min = true},
    {.key = "pValueType", .type = T::word, .words = kPValueTypes},
    {.key = "pairColumn", .type = T::column},
    {.key = "palette", .type = T::word, .words = kPalettes},
    {.key = "pcaScale", .type = T::toggle},
    {.key = "pointSize", .type = T::number, .min = 0.5, .max = 6},
    {.key = "points", .type = T::toggle},
    {.key = "positiveClass", .type = T::text},
    {.key = "referenceValue", .type = T::number, .min = -1'000'000, .max = 1'000'000},
    {.key = "scale", .type = T::word, .words = kScales},
    {.key = "sizeColumn", .type = T::column},
    {.key = "theme", .type = T::word, .words = kThemes},
    {.key = "title", .type = T::text},
    {.key = "upperColumn", .type = T::column},
    {.key = "width", .type = T::number, .min = 3, .max = 16},
    {.key = "xLabel", .type = T::text},
    {.key = "yLabel", .type = T::text},
};
// Stops the build when an option is added or dropped, so that the count is changed on purpose.
static_assert(std::size(kRules) == 31);

// Compares keys exactly, case included. The pointer refers to the static table and stays valid;
// null means that the option is not supported.
const StatOptionRule* find_rule(std::string_view key) {
  for (const StatOptionRule& rule : kRules) {
    if (rule.key == key) return &rule;
  }
  return nullptr;
}

// A missing key, an explicit null and a container that is no object all give the same null, so
// callers need one type check only. The result is a reference into the object or to the shared
// static null, which is why callers can take views from it as long as the object lives.
const Json& member_or_null(const Json& object, std::string_view key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

// The shortest decimal text that reads back as the same double, never with
// an exponent; whole numbers without a point.
std::string number_text(double value) {
  // Fixed notation can get long for tiny values: a pThreshold of 1e-300 becomes "0.", 299 zeros
  // and a 1, which is 302 characters. 400 leaves room for any finite double.
  char buffer[400];
  auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  ZELQA_ASSERT(error == std::errc(), "a bounded option value fits the buffer");
  return std::string(buffer, end);
}

base::Result<std::string> word_value(const Json& value, std::span<const std::string_view> words) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (std::ranges::find(words, std::string_view(text)) != words.end()) return text;
  }
  return base::fail(std::string(kWordText));
}

base::Result<std::string> number_value(const StatOptionRule& rule, const Json& value) {
  if (!value.is_number()) return base::fail(std::string(kNumberText));
  const double number = value.get<double>();
  // Needed before the range test: every ordered comparison with NaN is false, so NaN would count
  // as neither too low nor too high.
  if (!std::isfinite(number)) return base::fail(std::string(kNumberText));
  // With above_min the lower bound itself is refused: pThreshold 0 fails and 1 passes, while
  // fontSize 8 passes.
  const bool low = rule.above_min ? number <= rule.min : number < rule.min;
  bool out = low || number > rule.max;
  // Replaces the range result instead of adding to it: 200 lies between 144 and 600 and is still
  // refused.
  if (rule.key == "dpi") out = number != 144 && number != 300 && number != 600;
  if (out) return base::fail("绘图参数 " + std::string(rule.key) + " 超出范围");
  return number_text(number);
}

// Each name becomes a row of its own, numbered from 0: ["B","A"] gives order.0 = B and order.1 =
// A. Rows are added only after the whole list has passed, and an empty list is valid and adds
// none.
base::Result<void> add_group_order(const Json& value,
                                   std::vector<std::pair<std::string, std::string>>& rows) {
  if (!value.is_array() || value.size() > kGroupOrderLimit) {
    return base::fail(std::string(kGroupOrderSizeText));
  }
  std::vector<std::string> seen;
  for (const Json& entry : value) {
    TRY_ASSIGN(std::string name, stat_text_option(entry, kOptionTextLimit));
    if (base::is_blank(name) || std::ranges::find(seen, name) != seen.end()) {
      return base::fail(std::string(kGroupOrderEntryText));
    }
    seen.push_back(std::move(name));
  }
  for (std::size_t i = 0; i < seen.size(); ++i) {
    rows.emplace_back("order." + std::to_string(i), std::move(seen[i]));
  }
  return base::ok();
}

// Writes the whole list as one row in the order given: [3,1,2] becomes heatmapColumns = 3,1,2.
// Column numbers are checked in a first pass, so an invalid number is reported before a repeated
// one.
base::Result<void> add_heatmap_columns(const Json& value,
                                       std::vector<std::pair<std::string, std::string>>& rows) {
  if (!value.is_array() || value.size() > kHeatmapColumnLimit) {
    return base::fail(std::string(kHeatmapSizeText));
  }
  std::vector<unsigned> columns;
  for (const Json& entry : value) {
    TRY_ASSIGN(unsigned column, column_index_from_json(entry));
    columns.push_back(column);
  }
  std::string joined;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // Looks for the entry among those before it. With [3,5,3], the step i = 2 finds 3 in the
    // prefix 3,5 and fails.
    if (std::count(columns.begin(), columns.begin() + static_cast<std::ptrdiff_t>(i), columns[i]) >
        0) {
      return base::fail(std::string(kHeatmapRepeatText));
    }
    if (i > 0) joined += ',';
    joined += std::to_string(columns[i]);
  }
  // An empty list passes here and leaves no row; kind_rules refuses it for the kinds that need
  // these columns.
  if (!columns.empty()) rows.emplace_back("heatmapColumns", std::move(joined));
  return base::ok();
}

// Checks one value by its rule's type and appends the result as text. Most types add exactly one
// row; the two list types may add none, and groupOrder up to 60.
base::Result<void> add_option(const StatOptionRule& rule, const Json& value,
                              std::vector<std::pair<std::string, std::string>>& rows) {
  std::string key(rule.key);
  switch (rule.type) {
    case T::text: {
      TRY_ASSIGN(std::string text, stat_text_option(value, kOptionTextLimit));
      rows.emplace_back(std::move(key), std::move(text));
      return base::ok();
    }
    case T::word: {
      TRY_ASSIGN(std::string word, word_value(value, rule.words));
      rows.emplace_back(std::move(key), std::move(word));
      return base::ok();
    }
    case T::toggle:
      if (!value.is_boolean()) return base::fail(std::string(kToggleText));
      rows.emplace_back(std::move(key), value.get<bool>() ? "TRUE" : "FALSE");
      return base::ok();
    case T::number: {
      TRY_ASSIGN(std::string number, number_value(rule, value));
      rows.emplace_back(std::move(key), std::move(number));
      return base::ok();
    }
    case T::column: {
      TRY_ASSIGN(unsigned column, column_index_from_json(value));
      rows.emplace_back(std::move(key), std::to_string(column));
      return base::ok();
    }
    case T::group_order:
      return add_group_order(value, rows);
    case T::heatmap_columns:
      return add_heatmap_columns(value, rows);
  }
  return base::ok();
}

// An option that is a number in the request, or the R program's default.
double number_or(const Json& options, std::string_view key, double fallback) {
  const Json& value = member_or_null(options, key);
  return value.is_number() ? value.get<double>() : fallback;
}

// Checks only what a kind requires. It must run after stat_options_parse: the list entries are
// then known to be valid and distinct, so two entries really are two different columns. Options
// may be null here, in which case pca fails for want of columns and box passes.
base::Result<void> kind_rules(std::string_view kind, const Json& options) {
  const Json& features = member_or_null(options, "heatmapColumns");
  if (kind == "pca" || kind == "upset" || kind == "correlation") {
    if (!features.is_array() || features.size() < 2)
      return base::fail(std::string(kTwoFeaturesText));
  } else if (kind == "heatmap" || kind == "annotated_heatmap") {
    if (!features.is_array() || features.empty())
      return base::fail(std::string(kHeatmapColumnsText));
  } else if (kind == "enrichment") {
    TRY(column_index_from_json(member_or_null(options, "sizeColumn")));
    TRY(column_index_from_json(member_or_null(options, "colorColumn")));
  }

  // A separate chain, not a continuation of the one above, because annotated_heatmap has a rule in
  // both: heatmap columns first, then the annotation column.
  if (kind == "paired") {
    TRY(column_index_from_json(member_or_null(options, "pairColumn")));
  } else if (kind == "forest") {
    TRY(column_index_from_json(member_or_null(options, "lowerColumn")));
    TRY(column_index_from_json(member_or_null(options, "upperColumn")));
  } else if (kind == "annotated_heatmap") {
    TRY(column_index_from_json(member_or_null(options, "annotationColumn")));
  }

  if (kind == "roc") {
    TRY_ASSIGN(std::string positive,
               stat_text_option(member_or_null(options, "positiveClass"), 200));
    // stat_text_option lets blank strings through, so blankness needs its own test.
    if (base::is_blank(positive)) return base::fail(std::string(kPositiveClassText));
  }
  return base::ok();
}

}  // namespace

bool is_stat_plot_kind(std::string_view kind) {
  return std::ranges::find(kStatPlotKinds, kind) != kStatPlotKinds.end();
}

std::span<const StatOptionRule> stat_option_rules() { return kRules; }

base::Result<StatRenderRequest> stat_request_parse(const nlohmann::json& request) {
  StatRenderRequest parsed;
  TRY_ASSIGN(parsed.kind, body_text_field(request, "kind", kKindLimit));
  const Json& format = member_or_null(request, "format");
  // Takes a view of the string inside the request; a copy made here would be gone once the
  // function returns. A format that is no string leaves the view empty and fails the next test.
  if (format.is_string()) parsed.format = format.get_ref<const std::string&>();
  if (!is_stat_plot_kind(parsed.kind) || (parsed.format != "csv" && parsed.format != "tsv")) {
    return base::fail(std::string(kKindOrFormatText));
  }
  TRY_ASSIGN(parsed.data, body_text_field(request, "data", kStatDataLimit));
  if (base::is_blank(parsed.data)) return base::fail(std::string(kDataEmptyText));
  TRY_ASSIGN(parsed.x, column_index_from_json(member_or_null(request, "x")));
  TRY_ASSIGN(parsed.y, column_index_from_json(member_or_null(request, "y")));

  const Json& options = member_or_null(request, "options");
  // Has to come before kind_rules and the pixel budget, which both read these values without
  // checking their ranges.
  TRY_ASSIGN(parsed.options_tsv, stat_options_parse(options));
  TRY(kind_rules(parsed.kind, options));

  const double width = number_or(options, "width", 7.5);
  const double height = number_or(options, "height", 5);
  const double dpi = number_or(options, "dpi", 300);
  // Without options this is 7.5 × 5 × 300² = 3,375,000 pixels. 16 × 16 inches pass at 300 dpi with
  // 23,040,000 but not at 600 with 92,160,000, although each value is within its own bounds.
  // Exactly 40,000,000 passes.
  if (width * height * dpi * dpi > kStatPixelBudget)
    return base::fail(std::string(kPixelBudgetText));
  return parsed;
}

base::Result<std::string> stat_options_parse(const nlohmann::json& options) {
  if (options.is_null()) return std::string();
  if (!options.is_object()) return base::fail(std::string(kOptionsNotObjectText));
  std::vector<std::pair<std::string, std::string>> rows;
  // The object keeps its keys in ascending byte order, the order of the rows.
  for (const auto& [key, value] : options.items()) {
    const StatOptionRule* rule = find_rule(key);
    if (rule == nullptr) return base::fail("不支持的绘图参数：" + key);
    // The first failure ends the loop, so with a bad dpi and a bad width the message is about dpi,
    // the lower key.
    TRY(add_option(*rule, value, rows));
  }
  return csv_quote_rows(rows);
}

base::Result<std::string> stat_text_option(const nlohmann::json& value, std::size_t limit) {
  if (!value.is_string()) return base::fail(std::string(kStatTextInvalidText));
  const auto& text = value.get_ref<const std::string&>();
  if (text.find('\0') != std::string::npos) return base::fail(std::string(kStatTextInvalidText));
  // Characters are counted by their lead bytes; the JSON reader passes only
  // well-formed UTF-8.
  const auto characters = static_cast<std::size_t>(std::ranges::count_if(
      text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  // The limit is in characters, not bytes: 组A is four bytes but counts as two.
  if (characters > limit) return base::fail(std::string(kStatTextInvalidText));
  return text;
}

base::Result<std::string> stat_image_check(const nlohmann::json& request, std::string_view key,
                                           std::string_view leading) {
  TRY_ASSIGN(std::string_view text, body_text_field(request, key, kImageTextLimit));
  auto bytes = base::base64_decode(text);
  if (!bytes) return base::fail(std::string(kImageEncodingText));
  // The bytes are compared with the expected beginning only; nothing after it is looked at.
  if (bytes->size() > kImageByteLimit || !bytes->starts_with(leading)) {
    return base::fail(std::string(kImageFormatText));
  }
  return std::move(*bytes);
}

base::Result<unsigned> column_index_from_json(const nlohmann::json& value) {
  // A number written with a fraction or an exponent is a float to the reader.
  if (value.is_number_unsigned()) {
    // The range is tested on the 64-bit value before narrowing; cast first, 4294967297 would turn
    // into column 1 in a 32-bit unsigned.
    const auto n = value.get<std::uint64_t>();
    if (n >= 1 && n <= kStatMaxColumn) return static_cast<unsigned>(n);
  } else if (value.is_number_integer()) {
    // The reader stores non-negative integers as unsigned, so this branch meets negative numbers,
    // which fail, and values that C++ code built from a signed integer.
    const auto n = value.get<std::int64_t>();
    if (n >= 1 && n <= kStatMaxColumn) return static_cast<unsigned>(n);
  }
  return base::fail(std::string(kStatColumnInvalidText));
}

// The pair title and a"b becomes "title", a tab, "a""b" and a line feed. Tabs and line feeds
// inside a value are copied as they are, so the rows can only be split by a reader that honours
// the quotes. No pairs give an empty text.
std::string csv_quote_rows(std::span<const std::pair<std::string, std::string>> rows) {
  std::string text;
  auto quoted = [&text](std::string_view field) {
    text += '"';
    for (char c : field) {
      if (c == '"') text += '"';
      text += c;
    }
    text += '"';
  };
  for (const auto& [key, value] : rows) {
    quoted(key);
    text += '\t';
    quoted(value);
    text += '\n';
  }
  return text;
}

}  // namespace zelqa::figures
