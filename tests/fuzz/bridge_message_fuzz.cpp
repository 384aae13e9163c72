// The reader of what a page posts to the invoke bridge, on any text: a
// message that reads had a header line with a whole-number id and a text
// command; its arguments are the JSON after the line feed (an empty object
// without one) or the refusal naming the command; and the answer, event and
// channel messages written for those values read back unchanged from the
// script that delivers them.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_check.h"
#include "shell/bridge_protocol.h"

namespace {

using namespace zelqa;
using nlohmann::json;

void check_delivery(const nlohmann::ordered_json& message) {
  const auto delivered =
      shell::decode_bridge_delivery_script(shell::bridge_delivery_script(message));
  ZELQA_FUZZ_CHECK(delivered.has_value(), "a delivered message reads back");
  ZELQA_FUZZ_CHECK(*delivered == json(message), "a delivered message reads back unchanged");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = fuzz::as_text(data, size);
  const auto request = shell::parse_bridge_message(body);
  const auto newline = body.find('\n');
  const json header = json::parse(body.substr(0, newline), nullptr, false);
  if (!request) {
    ZELQA_FUZZ_CHECK(
        header.is_discarded() || !header.is_object() || !header.contains("cmd") ||
            !header["cmd"].is_string() || !header.contains("id") ||
            !header["id"].is_number_integer() ||
            (header["id"].is_number_unsigned() && header["id"].get<std::uint64_t>() > INT64_MAX),
        "only a message without a usable header goes unanswered");
    return 0;
  }
  ZELQA_FUZZ_CHECK(header.is_object() && header["cmd"] == request->name,
                   "the command is the header's");
  ZELQA_FUZZ_CHECK(header["id"] == request->id, "the id is the header's");
  if (newline == std::string_view::npos) {
    ZELQA_FUZZ_CHECK(request->args && *request->args == json::object(),
                     "no arguments read as an empty object");
  } else if (request->args) {
    ZELQA_FUZZ_CHECK(*request->args == json::parse(body.substr(newline + 1)),
                     "the arguments are the JSON sent");
  } else {
    ZELQA_FUZZ_CHECK(
        request->args.error().message.find("`" + request->name + "`") != std::string::npos,
        "a refusal names the command");
  }

  const nlohmann::ordered_json value =
      request->args ? nlohmann::ordered_json(*request->args) : nlohmann::ordered_json();
  check_delivery(shell::answer_message(request->id, true, value));
  check_delivery(shell::event_message(request->name, value));
  check_delivery(shell::channel_message(request->id, value));
  return 0;
}
