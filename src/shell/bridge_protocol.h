// The wire form of the invoke bridge between a page and the native side.
//
// Page to native: one text posted to the message handler "zelqa": a header
// object {"id": n, "cmd": name}, a line feed, and the arguments as JSON. The
// header and the arguments travel apart so that arguments the native JSON
// reader refuses still leave an id to answer.
// Native to page: one JSON object handed to window.__zelqaBridge.receive by an
// evaluated script; the data is always JSON-encoded, never script text:
//   {"kind":"answer","id":n,"ok":true|false,"value":v}
//   {"kind":"event","event":name,"payload":v}
//   {"kind":"channel","id":n,"message":v}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace zelqa::shell {

inline constexpr const char* kBridgeHandlerName = "zelqa";

// The script that every web view runs first on every load: window.zelqa with
// invoke, listen and Channel.
const std::string& bridge_init_script();

struct BridgeRequest {
  std::int64_t id = 0;
  std::string name;
  // The arguments, or the text that the call is refused with.
  base::Result<nlohmann::json> args;
};

// Nothing when the message carries no usable header (then no one can be answered).
std::optional<BridgeRequest> parse_bridge_message(std::string_view body);

// The messages keep the order of the value they carry; their own keys come
// in ascending order.
nlohmann::ordered_json answer_message(std::int64_t id, bool ok, nlohmann::ordered_json value);
nlohmann::ordered_json event_message(std::string_view event, nlohmann::ordered_json payload);
nlohmann::ordered_json channel_message(std::int64_t channel_id, nlohmann::ordered_json message);

// The script that hands `message` to the page's bridge, written as it stands.
// The same for a message already written as JSON text.
std::string bridge_delivery_script_for(std::string_view message_text);
std::string bridge_delivery_script(const nlohmann::ordered_json& message);
// The message inside a script made by bridge_delivery_script, or nothing.
std::optional<nlohmann::json> decode_bridge_delivery_script(std::string_view script);

// Compact JSON that never throws: invalid UTF-8 is replaced. The value is
// written as it stands (an nlohmann::json converts with its keys sorted).
std::string dump_json(const nlohmann::ordered_json& value);

}  // namespace zelqa::shell
