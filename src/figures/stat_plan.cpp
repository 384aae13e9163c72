/*
 * Turns a request's table description and plot settings into the JSON context a model is shown,
 * then holds the model's answer to that same context. The first step copies checked members into a
 * new object, so what is sent has a known shape and a bounded size. The second accepts a
 * suggestion once its members, kind, options and column references pass, and writes it out anew.
 * Both steps share one stored context, so the first has to run before the second.
 */
#include "figures/stat_plan.h"

#include <array>
#include <memory>
#include <set>
#include <utility>

#include "base/json_fields.h"
#include "base/json_strict.h"
#include "base/utf8.h"
#include "figures/stat_request.h"

namespace zelqa::figures {
namespace {

using nlohmann::json;

// Bounds both the text form of an incoming context and the compact form of the rebuilt one,
// counted in bytes.
constexpr std::size_t kContextTextLimit = 160'000;
constexpr std::size_t kMaxColumns = 1024;
constexpr std::uint64_t kMaxMissing = 100'000;
constexpr std::size_t kNameLimit = 512;
constexpr std::size_t kTypeLimit = 40;
constexpr std::size_t kExplanationLimit = 2000;

constexpr std::string_view kUnknownColumnText = "绘图建议使用了不存在的数据列";
constexpr std::string_view kUnsupportedText = "绘图建议包含不支持的操作";
constexpr std::string_view kFence = "```";

// The column-valued options of a suggestion, in the order they are checked.
constexpr std::array<std::string_view, 7> kColumnOptions = {
    "labelColumn", "sizeColumn",  "colorColumn",     "pairColumn",
    "lowerColumn", "upperColumn", "annotationColumn"};

// Outside JSON: a key given twice keeps its last value, as the view's own
// reader does, and nesting is bounded.
base::Result<json> read_json(std::string_view text) {
  return base::parse_json_strict(text, {}, base::RepeatedKeys::Last);
}

// Writing never throws on text the strict reader let through; the replacement
// only guards values that reached us another way.
std::string compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool is_kind(const json& value) {
  return value.is_string() && is_stat_plot_kind(value.get_ref<const std::string&>());
}

// A whole JSON number from 0 to kMaxMissing, written without fraction.
bool is_missing_count(const json& value) {
  // A string or an absent member yields no integer and fails. The sign is tested before the cast,
  // so the unsigned comparison sees no wrapped negative.
  const auto count = base::json_integer<std::int64_t>(value);
  return count && *count >= 0 && static_cast<std::uint64_t>(*count) <= kMaxMissing;
}

// The answer without its code fences, or "绘图建议不完整" when an opening
// fence has no closing one.
base::Result<std::string_view> unfenced(std::string_view answer) {
  std::string_view text = base::trim_unicode(answer);
  std::size_t opening = 0;
  // The longer fence is tested first because it also starts with the plain one, which would leave
  // the word json in front of the object. A fenced {} thus loses 7 bytes here and 3 at its end.
  if (text.size() > 6 && text.starts_with("```json")) {
    opening = 7;
  } else if (text.size() > 2 && text.starts_with(kFence)) {
    opening = 3;
  }
  if (opening == 0) return text;
  text.remove_prefix(opening);
  // An answer that is nothing but an opening fence is empty by now and fails here too.
  if (text.size() < 3 || !text.ends_with(kFence)) return base::fail("绘图建议不完整");
  text.remove_suffix(3);
  return base::trim_unicode(text);
}

}  // namespace

base::Result<json> stat_plan_context(const json& request) {
  const json* given = base::find_member(request, "context");
  json value;
  // An object is taken at any size at this point; the limit on the rebuilt context still applies
  // to it at the end.
  if (given != nullptr && given->is_object()) {
    value = *given;
  } else if (given != nullptr && given->is_string() &&
             given->get_ref<const std::string&>().size() <= kContextTextLimit) {
    auto parsed = read_json(given->get_ref<const std::string&>());
    if (!parsed) return base::fail("绘图字段信息无效");
    value = std::move(*parsed);
  } else {
    return base::fail("绘图字段信息无效");
  }

  const json& columns = base::member_or_null(value, "columns");
  if (!columns.is_array() || columns.empty() || columns.size() > kMaxColumns)
    return base::fail("请先导入数据");
  json rebuilt = json::array();
  // Collects the table's own indexes, first to refuse a repeat and later to check that x and y
  // name a listed column.
  std::set<unsigned> indexes;
  for (const json& entry : columns) {
    TRY_ASSIGN(const unsigned index, column_index_from_json(base::member_or_null(entry, "index")));
    if (!indexes.insert(index).second) return base::fail("数据列索引不能重复");
    TRY_ASSIGN(const std::string name,
               stat_text_option(base::member_or_null(entry, "name"), kNameLimit));
    TRY_ASSIGN(const std::string type,
               stat_text_option(base::member_or_null(entry, "type"), kTypeLimit));
    const json& missing = base::member_or_null(entry, "missing");
    if (!is_missing_count(missing)) return base::fail("缺失值统计无效");
    rebuilt.push_back(json{{"index", index}, {"missing", missing}, {"name", name}, {"type", type}});
  }

  const json& current = base::member_or_null(value, "current");
  const json& kind = base::member_or_null(current, "kind");
  if (!is_kind(kind)) return base::fail("图形类型无效");
  for (const std::string_view axis : {"x", "y"}) {
    // The conversion knows nothing of this table, so membership is a separate test.
    TRY_ASSIGN(const unsigned index, column_index_from_json(base::member_or_null(current, axis)));
    if (!indexes.contains(index)) return base::fail("数据列索引无效");
  }
  const json& options = base::member_or_null(current, "options");
  TRY(stat_options_parse(options));

  json context{{"columns", std::move(rebuilt)},
               {"current",
                {{"kind", kind},
                 {"options", options},
                 {"x", base::member_or_null(current, "x")},
                 {"y", base::member_or_null(current, "y")}}}};
  // Measured with the same writer that stat_plan_steps uses, so the limit holds for the very text
  // handed on.
  if (compact(context).size() > kContextTextLimit)
    return base::fail("字段信息过多，请减少列数或缩短列名");
  return context;
}

base::Result<void> plan_column_known(const json& columns, const json& value) {
  TRY_ASSIGN(const unsigned index, column_index_from_json(value));
  if (columns.is_array()) {
    for (const json& entry : columns) {
      // An entry without a whole-number index is passed over: it matches no reference and does not
      // end the search.
      const auto listed = base::json_integer<std::uint64_t>(base::member_or_null(entry, "index"));
      if (listed && *listed == index) return base::ok();
    }
  }
  return base::fail(std::string(kUnknownColumnText));
}

base::Result<std::string> stat_plan_parse(std::string_view answer, const json& context) {
  TRY_ASSIGN(const std::string_view text, unfenced(answer));
  auto parsed = read_json(text);
  if (!parsed) return base::fail("绘图建议不是有效配置，请重试");
  const json& suggestion = *parsed;
  if (!suggestion.is_object()) return base::fail("绘图建议格式无效");
  // A member outside these five refuses the whole answer instead of being dropped, so nothing is
  // lost silently.
  for (const auto& [key, member] : suggestion.items()) {
    if (key != "kind" && key != "x" && key != "y" && key != "options" && key != "explanation") {
      return base::fail(std::string(kUnsupportedText));
    }
  }
  if (!is_kind(base::member_or_null(suggestion, "kind")))
    return base::fail(std::string(kUnsupportedText));

  const json& columns = base::member_or_null(context, "columns");
  if (!columns.is_array()) return base::fail("数据字段信息无效");
  TRY(plan_column_known(columns, base::member_or_null(suggestion, "x")));
  TRY(plan_column_known(columns, base::member_or_null(suggestion, "y")));

  const json& options = base::member_or_null(suggestion, "options");
  TRY(stat_options_parse(options));
  if (options.is_object()) {
    // These already passed as column references; here they must also name a
    // column of this table.
    for (const std::string_view key : kColumnOptions) {
      // Absent keys are skipped, and whatever plan_column_known reports is replaced by the one
      // unknown-column text.
      if (const json* column = base::find_member(options, key)) {
        if (!plan_column_known(columns, *column))
          return base::fail(std::string(kUnknownColumnText));
      }
    }
    if (const json* heatmap = base::find_member(options, "heatmapColumns");
        heatmap != nullptr && heatmap->is_array()) {
      for (const json& column : *heatmap) TRY(plan_column_known(columns, column));
    }
  }
  if (const json* explanation = base::find_member(suggestion, "explanation")) {
    TRY(stat_text_option(*explanation, kExplanationLimit));
  }
  // Written from the parsed value, so fences, spacing and earlier copies of a repeated key do not
  // reach the view.
  return compact(suggestion);
}

ModelFrameSteps stat_plan_steps() {
  // The answer is checked against the context this very call sent.
  auto sent = std::make_shared<json>();
  // Both steps capture the same pointer, which keeps the context alive after this function
  // returns. Until the first step succeeds it holds null, which stat_plan_parse refuses for want
  // of a columns array. Each call of this function makes a fresh one, so two plans do not mix
  // their contexts.
  return {[sent](const json& body) -> base::Result<std::string> {
            TRY_ASSIGN(*sent, stat_plan_context(body));
            return compact(*sent);
          },
          [sent](std::string content) -> base::Result<std::string> {
            return stat_plan_parse(content, *sent);
          }};
}

}  // namespace zelqa::figures
