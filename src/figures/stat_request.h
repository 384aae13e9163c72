// The render request of the statistics plots ("stat_render", "stat_raster"):
// its fields and the order of their checks, the plot kinds, every plot option
// with its bounds, and `options.tsv`, the option rows the R program reads.
// The same option check serves a model's plot suggestion and a stored task.
// Everything here is a pure check or conversion: no file, no state.
#pragma once

#include <array>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace zelqa::figures {

inline constexpr std::string_view kStatColumnInvalidText = "请选择有效的数据列";
inline constexpr std::string_view kStatTextInvalidText = "绘图参数文字无效或过长";

// The largest table text a request may carry, in bytes.
inline constexpr std::size_t kStatDataLimit = 4'194'304;
// The highest column number a request may name.
inline constexpr unsigned kStatMaxColumn = 1024;
// Width × height (inches) × dpi² of the exported PNG may not exceed this.
inline constexpr double kStatPixelBudget = 40'000'000;

// The plot kinds, in the order in which they are always listed.
inline constexpr std::array<std::string_view, 23> kStatPlotKinds = {"box",
                                                                    "scatter",
                                                                    "histogram",
                                                                    "bar",
                                                                    "col",
                                                                    "violin",
                                                                    "jitter",
                                                                    "line",
                                                                    "step",
                                                                    "density",
                                                                    "freqpoly",
                                                                    "qq",
                                                                    "heatmap",
                                                                    "volcano",
                                                                    "enrichment",
                                                                    "pca",
                                                                    "correlation",
                                                                    "paired",
                                                                    "roc",
                                                                    "forest",
                                                                    "upset",
                                                                    "ridge",
                                                                    "annotated_heatmap"};

// True when `kind` is one of the plot kinds, compared exactly.
bool is_stat_plot_kind(std::string_view kind);

// What an option's value must be.
enum class StatOptionType {
  text,             // a string of at most 200 characters
  word,             // one of the option's words
  toggle,           // true or false
  number,           // a finite number within the option's bounds
  column,           // a column number
  group_order,      // a list of distinct category names
  heatmap_columns,  // a list of distinct column numbers
};

struct StatOptionRule {
  std::string_view key;
  StatOptionType type;
  // The accepted words of a word option.
  std::span<const std::string_view> words = {};
  // The bounds of a number option, inclusive unless `above_min` says the
  // value must be greater than `min`.
  double min = 0;
  double max = 0;
  bool above_min = false;
};

// The options a request may carry, in ascending byte order of their keys.
std::span<const StatOptionRule> stat_option_rules();

// A render request as checked: the texts are views into the request it was
// read from, which must outlive this value.
struct StatRenderRequest {
  std::string_view kind;
  std::string_view format;  // "csv" or "tsv"
  std::string_view data;
  unsigned x = 0;  // 1-based column numbers
  unsigned y = 0;
  // The request's options as `options.tsv` rows (empty without options).
  std::string options_tsv;
};

// Checks a render request field by field and returns its fields, or the
// first failing rule's text. The language member is not read here.
base::Result<StatRenderRequest> stat_request_parse(const nlohmann::json& request);

// Checks an options object (null stands for no options) and returns its
// `options.tsv` text, or the first failing key's text.
base::Result<std::string> stat_options_parse(const nlohmann::json& options);

// A JSON string of at most `limit` characters (code points) without a NUL,
// returned unchanged; blank strings pass.
base::Result<std::string> stat_text_option(const nlohmann::json& value, std::size_t limit);

// The decoded bytes of the base64 image in the member `key` of `request`,
// which must begin with `leading` and hold at most 16 MiB.
base::Result<std::string> stat_image_check(const nlohmann::json& request, std::string_view key,
                                           std::string_view leading);

// A column number: a JSON integer from 1 to 1024 (never a number written
// with a fraction or an exponent).
base::Result<unsigned> column_index_from_json(const nlohmann::json& value);

// The option rows of `options.tsv`: per pair, key and value each between
// double quotes (a quote inside doubled), a tab between them, a line feed
// after. Nothing else is escaped.
std::string csv_quote_rows(std::span<const std::pair<std::string, std::string>> rows);

}  // namespace zelqa::figures
