#include "toolserver/mcp_message.h"

#include <utility>
#include <vector>

#include "base/json_strict.h"
#include "base/utf8.h"

namespace zelqa::toolserver {
namespace {

using nlohmann::json;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Reads a JSON object for its top-level "id" and "method" alone: every other
// member is only walked over, so a member nested as deep as a line allows
// costs no memory. The id is built without recursion whatever its depth (the
// reply's writer is not recursive either). An "id" or "method" given twice,
// or a value that is no object, reads as nothing.
class TopMembers {
 public:
  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(json(v)); }
  bool string(json::string_t& v) { return put(json(std::move(v))); }
  bool binary(json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& k) {
    if (!building_.empty()) {
      // A key given twice inside the id: the last one holds, as for a
      // lenient reader; the request is refused either way.
      pending_ = &(*building_.back())[std::move(k)];
      return true;
    }
    if (depth_ != 1) return true;
    target_ = Target::other;
    if (k == "id") {
      if (seen_id_) return false;
      seen_id_ = true;
      target_ = Target::id;
    } else if (k == "method") {
      if (seen_method_) return false;
      seen_method_ = true;
      target_ = Target::method;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  std::optional<json>& id() { return id_; }
  std::optional<std::string>& method() { return method_; }

 private:
  enum class Target { other, id, method };

  // A value where the parser stands.
  bool put(json&& v) {
    if (depth_ == 0) return false;  // a bare value: no request
    if (!building_.empty()) {
      place(std::move(v));
      return true;
    }
    if (depth_ == 1 && target_ == Target::id) id_ = std::move(v);
    if (depth_ == 1 && target_ == Target::method && v.is_string())
      method_ = std::move(v.get_ref<std::string&>());
    return true;
  }

  json* place(json&& v) {
    json& parent = *building_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    *pending_ = std::move(v);
    return pending_;
  }

  bool open(json::value_t type) {
    if (depth_ == 0 && type != json::value_t::object) return false;
    if (!building_.empty()) {
      building_.push_back(place(json(type)));
    } else if (depth_ == 1 && target_ == Target::id) {
      id_ = json(type);
      building_.push_back(&*id_);
    }
    ++depth_;
    return true;
  }

  bool close() {
    if (!building_.empty()) building_.pop_back();
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  Target target_ = Target::other;
  bool seen_id_ = false;
  bool seen_method_ = false;
  std::optional<json> id_;
  std::optional<std::string> method_;
  // The open containers of the id being built, innermost last.
  std::vector<json*> building_;
  json* pending_ = nullptr;
};

}  // namespace

McpLine read_mcp_line(std::string_view line) {
  auto strict = base::parse_json_strict(line);
  if (strict) return {.message = std::move(*strict), .refused = std::nullopt};
  // What the strict reader refuses for its own reasons (bytes that are no
  // text, a byte-order mark, a NUL) is no request either.
  if (!base::is_valid_utf8(line) || line.starts_with(kBom) ||
      line.find('\0') != std::string_view::npos)
    return {};
  TopMembers top;
  bool parsed = false;
  try {
    parsed = json::sax_parse(line, &top, json::input_format_t::json, /*strict=*/true,
                             /*ignore_comments=*/false);
  } catch (const std::exception&) {
    return {};
  }
  if (!parsed || !top.id()) return {};
  return {.message = std::nullopt,
          .refused = McpLine::Refused{.id = std::move(*top.id()),
                                      .method = std::move(top.method()),
                                      .reason = std::move(strict.error().message)}};
}

json mcp_refusal_reply(McpLine::Refused refused) {
  json error = {{"code", kMcpInvalidRequestCode},
                {"message", kMcpInvalidRequestText + refused.reason}};
  json reply = json::object();
  reply["error"] = std::move(error);
  reply["id"] = std::move(refused.id);
  reply["jsonrpc"] = "2.0";
  return reply;
}

}  // namespace zelqa::toolserver
