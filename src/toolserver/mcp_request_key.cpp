#include "toolserver/mcp_request_key.h"

#include <variant>
#include <vector>

namespace zelqa::toolserver {
namespace {

using Json = nlohmann::json;

void append_scalar(std::string& out, const Json& value) {
  // Input that parsed is valid UTF-8; replacing keeps a malformed text made in
  // code from throwing.
  out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

struct Frame {
  const Json* container;
  std::variant<Json::object_t::const_iterator, Json::array_t::const_iterator> at;
};

}  // namespace

std::string mcp_request_key(const Json& id) {
  std::string out;
  std::vector<Frame> stack;
  // Emits a value, or opens it and pushes a frame for its members.
  auto visit = [&](const Json& value) {
    if (value.is_object()) {
      out += '{';
      stack.push_back({&value, value.get_ref<const Json::object_t&>().begin()});
    } else if (value.is_array()) {
      out += '[';
      stack.push_back({&value, value.get_ref<const Json::array_t&>().begin()});
    } else {
      append_scalar(out, value);
    }
  };
  visit(id);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.container->is_object()) {
      auto& it = std::get<Json::object_t::const_iterator>(frame.at);
      const auto& members = frame.container->get_ref<const Json::object_t&>();
      if (it == members.end()) {
        out += '}';
        stack.pop_back();
        continue;
      }
      if (it != members.begin()) out += ',';
      append_scalar(out, Json(it->first));
      out += ':';
      const Json& member = it->second;
      ++it;
      visit(member);  // may grow the stack: `frame` is not used after this
    } else {
      auto& it = std::get<Json::array_t::const_iterator>(frame.at);
      const auto& items = frame.container->get_ref<const Json::array_t&>();
      if (it == items.end()) {
        out += ']';
        stack.pop_back();
        continue;
      }
      if (it != items.begin()) out += ',';
      const Json& item = *it;
      ++it;
      visit(item);
    }
  }
  return out;
}

}  // namespace zelqa::toolserver
