#include "base/json_strict.h"

#include <fmt/format.h>

#include <deque>
#include <string>
#include <vector>

#include "base/utf8.h"

namespace zelqa::base {
namespace {

using json = nlohmann::json;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool is_json_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Builds the value like nlohmann's own DOM builder, but stops at the first
// repeated key or at the depth limit, and keeps the first fault in its own words.
class StrictBuilder {
 public:
  StrictBuilder(std::size_t max_depth, RepeatedKeys repeated) : max_depth_(max_depth), repeated_(repeated) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(json::number_integer_t v) { return put(v); }
  bool number_unsigned(json::number_unsigned_t v) { return put(v); }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(v); }
  bool string(json::string_t& v) { return put(std::move(v)); }
  bool binary(json::binary_t&) { return refuse("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& k) {
    json& object = *stack_.back();
    if (const auto it = object.find(k); it != object.end()) {
      if (repeated_ == RepeatedKeys::Last) {
        pending_member_ = &*it;
        return true;
      }
      if (repeated_ == RepeatedKeys::Mark) {
        // The member keeps neither value; the repeat is parsed into a slot
        // of its own that is dropped at the end.
        *it = json(json::value_t::discarded);
        pending_member_ = &repeats_.emplace_back();
        return true;
      }
      // The name helps whoever reads the diagnostic; a long one is cut short.
      return refuse(fmt::format("duplicate key {}", json(std::string(utf8_prefix(k, 64))).dump()));
    }
    pending_member_ = &object[std::move(k)];
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    if (error_.empty()) {
      if (finished_) {
        error_ = "text after the JSON value";
      } else if (e.id == 406) {
        error_ = fmt::format("number out of range at byte {}", position);
      } else {
        error_ = fmt::format("malformed JSON at byte {}", position);
      }
    }
    return false;
  }

  json take_root() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  template <class V>
  bool put(V&& v) {
    place(json(std::forward<V>(v)));
    return true;
  }

  // Puts a value where the parser stands and returns where it now lives.
  json* place(json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      if (!root_.is_structured()) finished_ = true;
      return &root_;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    *pending_member_ = std::move(v);
    return pending_member_;
  }

  bool open(json::value_t type) {
    if (stack_.size() + 1 > max_depth_) {
      return refuse(fmt::format("nesting deeper than {} levels", max_depth_));
    }
    stack_.push_back(place(json(type)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    if (stack_.empty()) finished_ = true;
    return true;
  }

  bool refuse(std::string message) {
    error_ = std::move(message);
    return false;
  }

  std::size_t max_depth_;
  RepeatedKeys repeated_;
  json root_;
  // Stable addresses: a repeated member may itself hold repeats.
  std::deque<json> repeats_;
  std::vector<json*> stack_;
  json* pending_member_ = nullptr;
  bool finished_ = false;
  std::string error_;
};

}  // namespace

std::string_view skip_utf8_bom(std::string_view text) {
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return text;
}

Result<nlohmann::json> parse_json_strict(std::string_view text, const JsonLimits& limits,
                                         RepeatedKeys repeated) {
  if (!is_valid_utf8(text)) return fail("invalid UTF-8");
  // nlohmann skips a byte-order mark on its own; a strict reader does not.
  if (text.starts_with(kBom)) return fail("byte-order mark before the JSON value");
  bool blank = true;
  for (char c : text) blank = blank && is_json_white_space(c);
  if (blank) return fail("empty input");
  // nlohmann's lexer takes a NUL byte for the end of the input and would
  // silently drop whatever follows it. JSON never holds a raw NUL.
  if (text.find('\0') != std::string_view::npos) return fail("NUL byte in JSON text");

  StrictBuilder builder(limits.max_depth, repeated);
  bool parsed = false;
  try {
    parsed = json::sax_parse(text, &builder, json::input_format_t::json, /*strict=*/true,
                             /*ignore_comments=*/false);
  } catch (const std::exception&) {
    // The SAX parser reports through parse_error; this only guards library surprises.
    return fail("malformed JSON");
  }
  if (!parsed) return fail(builder.error().empty() ? "malformed JSON" : builder.error());
  return builder.take_root();
}

}  // namespace zelqa::base
