/*
 * Turns the text a page posts into a request, and native values into scripts that hand them back
 * to the page. The call's id ties the two directions together: the page keeps a promise under it,
 * parse_bridge_message returns it in the request, and answer_message must carry the same number
 * for receive to settle that promise. Outgoing values pass from an envelope builder through
 * dump_json into a delivery script. Pending calls, channels and listeners live in the page, not
 * here.
 */
#include "shell/bridge_protocol.h"

#include "base/json_fields.h"

namespace zelqa::shell {
namespace {

// The && makes a delivery do nothing in a document where the bridge was never installed, instead
// of raising an error. Building and decoding both use this pair, so a change here reaches both.
constexpr std::string_view kDeliveryPrefix = "window.__zelqaBridge&&window.__zelqaBridge.receive(";
constexpr std::string_view kDeliverySuffix = ");";

// Kept as one raw literal so the page sees exactly this text. The object is
// frozen and defined non-writable so that page code cannot swap the bridge
// after it is installed; a second run in the same document keeps the first.
constexpr std::string_view kBridgeScript = R"JS((function () {
  if (window.__zelqaBridge) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zelqa;
  var nextId = 1;
  var pending = new Map();
  var channels = new Map();
  var listeners = new Map();
  function post(id, name, args) {
    var argsText = JSON.stringify(args === undefined ? {} : args);
    if (argsText === undefined) argsText = 'null';
    handler.postMessage(JSON.stringify({ id: id, cmd: String(name) }) + '\n' + argsText);
  }
  function Channel(onmessage) {
    if (!(this instanceof Channel)) throw new TypeError('Channel needs new');
    this.id = nextId++;
    this.onmessage = typeof onmessage === 'function' ? onmessage : function () {};
    channels.set(this.id, this);
  }
  Channel.prototype.toJSON = function () { return { __zelqaChannel: this.id }; };
  function invoke(name, args) {
    return new Promise(function (resolve, reject) {
      if (!handler) { reject('the invoke bridge is not available in this page'); return; }
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      try { post(id, name, args); } catch (e) { pending.delete(id); reject(String(e)); }
    });
  }
  function listen(event, callback) {
    var key = String(event);
    if (!listeners.has(key)) listeners.set(key, new Set());
    var entry = { callback: callback };
    listeners.get(key).add(entry);
    return Promise.resolve(function () {
      var set = listeners.get(key);
      if (set) set.delete(entry);
    });
  }
  function receive(m) {
    if (!m || typeof m !== 'object') return;
    if (m.kind === 'answer') {
      var p = pending.get(m.id);
      if (!p) return;
      pending.delete(m.id);
      if (m.ok) p.resolve(m.value); else p.reject(m.value);
    } else if (m.kind === 'event') {
      var set = listeners.get(m.event);
      if (!set) return;
      Array.from(set).forEach(function (entry) {
        try { entry.callback({ event: m.event, payload: m.payload }); } catch (e) { console.error(e); }
      });
    } else if (m.kind === 'channel') {
      var c = channels.get(m.id);
      if (c) { try { c.onmessage(m.message); } catch (e) { console.error(e); } }
    }
  }
  var api = Object.freeze({ invoke: invoke, listen: listen, Channel: Channel });
  Object.defineProperty(window, 'zelqa', { value: api, writable: false, configurable: false });
  Object.defineProperty(window, '__zelqaBridge', { value: Object.freeze({ receive: receive }), writable: false, configurable: false });
})();
)JS";

}  // namespace

const std::string& bridge_init_script() {
  static const std::string script(kBridgeScript);
  return script;
}

std::string dump_json(const nlohmann::ordered_json& value) {
  // Indent -1 gives one line, and the false leaves non-ASCII characters as UTF-8 instead of
  // escapes.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<BridgeRequest> parse_bridge_message(std::string_view body) {
  const auto newline = body.find('\n');
  // JSON.stringify writes a line feed inside a string as an escape, so the first raw one is the
  // separator. Without any, newline is npos and substr takes the whole body as the header.
  const std::string_view header_text = body.substr(0, newline);
  const auto header = nlohmann::json::parse(header_text, nullptr, false);
  if (header.is_discarded() || !header.is_object()) return std::nullopt;
  const auto id = header.find("id");
  const auto cmd = header.find("cmd");
  if (id == header.end() || cmd == header.end() || !cmd->is_string()) return std::nullopt;
  // A whole number above the signed 64-bit range is out of range, not a
  // negative id: it could never be answered under the id the page sent.
  const auto id_value = base::read_integer<std::int64_t>(*id);
  if (!id_value) return std::nullopt;
  BridgeRequest request;
  request.id = *id_value;
  request.name = cmd->get<std::string>();
  // A message without a line feed counts as a call without arguments and gets {}, the same as
  // invoke sends for undefined args.
  if (newline == std::string_view::npos) {
    request.args = nlohmann::json::object();
    return request;
  }
  // With id 7 in the header and [1 after the line feed, the arguments do not parse, but the
  // request is still returned so that call 7 can be refused. A line feed at the very end leaves an
  // empty text, which fails likewise.
  auto args = nlohmann::json::parse(body.substr(newline + 1), nullptr, false);
  if (args.is_discarded()) {
    request.args = base::fail("invalid args for command `" + request.name +
                              "`: the arguments are not valid JSON");
  } else {
    request.args = std::move(args);
  }
  return request;
}

// The envelope's keys are listed in ascending order, as they always reached
// the page; only the carried value keeps an order of its own.
nlohmann::ordered_json answer_message(std::int64_t id, bool ok, nlohmann::ordered_json value) {
  return {{"id", id}, {"kind", "answer"}, {"ok", ok}, {"value", std::move(value)}};
}

nlohmann::ordered_json event_message(std::string_view event, nlohmann::ordered_json payload) {
  return {{"event", event}, {"kind", "event"}, {"payload", std::move(payload)}};
}

// channel_id is the number a page's Channel put into the arguments as __zelqaChannel. Calls and
// channels draw from one counter in the page, and kind decides which map receive searches.
nlohmann::ordered_json channel_message(std::int64_t channel_id, nlohmann::ordered_json message) {
  return {{"id", channel_id}, {"kind", "channel"}, {"message", std::move(message)}};
}

std::string bridge_delivery_script(const nlohmann::ordered_json& message) {
  return bridge_delivery_script_for(dump_json(message));
}

// The text goes in without escaping or checks, so it must be one complete JSON value. {"id":7}
// becomes window.__zelqaBridge&&window.__zelqaBridge.receive({"id":7});
std::string bridge_delivery_script_for(std::string_view message_text) {
  std::string script(kDeliveryPrefix);
  script += message_text;
  script += kDeliverySuffix;
  return script;
}

std::optional<nlohmann::json> decode_bridge_delivery_script(std::string_view script) {
  // Prefix and suffix cannot overlap, as one ends in ( and the other starts with ), so both cuts
  // stay in range. With nothing between them, the empty text fails to parse and gives nullopt.
  if (!script.starts_with(kDeliveryPrefix) || !script.ends_with(kDeliverySuffix)) return std::nullopt;
  script.remove_prefix(kDeliveryPrefix.size());
  script.remove_suffix(kDeliverySuffix.size());
  auto value = nlohmann::json::parse(script, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace zelqa::shell
