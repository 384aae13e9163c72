/*
 * Cuts the incoming bytes into lines, gathers the lines into events and hands an event on once its
 * blank line arrives. An unfinished line or event stays in the reader, so the next call of feed
 * goes on where the last piece ended. Reading "complete" changes both which names are taken and
 * how a fault is answered.
 */
#include "knowledge/qa_event_reader.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/json_strict.h"
#include "base/utf8.h"

namespace zelqa::knowledge {
namespace {

constexpr std::array kBeforeComplete = {std::string_view("progress"), std::string_view("evidence"),
                                        std::string_view("answer_delta"), std::string_view("complete"),
                                        std::string_view("error"), std::string_view("timeout")};

bool taken_name(std::string_view name, bool complete_seen) {
  if (complete_seen) return name == "suggested_next";
  return std::ranges::find(kBeforeComplete, name) != kBeforeComplete.end();
}

base::Result<std::vector<QaEvent>> invalid() { return base::fail(std::string(kQaStreamInvalidText)); }

}  // namespace

bool QaEventReader::dispatch(std::vector<QaEvent>& out) {
  const bool taken = !data_lines_.empty() && taken_name(event_name_, complete_seen_);
  if (taken) {
    std::string text;
    for (std::size_t i = 0; i < data_lines_.size(); ++i) {
      if (i > 0) text += '\n';
      text += data_lines_[i];
    }
    // A key given twice is no fault of the stream: the last one counts, as a
    // browser reads it.
    auto value = base::parse_json_strict(text, {}, base::RepeatedKeys::Last);
    if (!value || !value->is_object()) {
      // Before "complete" a payload that is no JSON object fails the stream; after it the event is
      // dropped and reading goes on.
      if (!complete_seen_) return false;
    } else {
      if (event_name_ == "complete") complete_seen_ = true;
      out.push_back({std::move(event_name_), std::move(*value)});
    }
  }
  // Events that were not taken come through here too, so their name and data cannot leak into the
  // next event.
  event_name_.clear();
  data_lines_.clear();
  event_bytes_ = 0;
  return true;
}

base::Result<std::vector<QaEvent>> QaEventReader::feed(std::string_view piece) {
  std::vector<QaEvent> out;
  if (stopped_) return out;
  for (const char byte : piece) {
    ++event_bytes_;
    ++total_bytes_;
    // Tested before the byte is stored, which bounds the memory held. An event of exactly
    // 4,194,304 bytes still passes, and comment lines count as well.
    if (event_bytes_ > kQaEventByteLimit || total_bytes_ > kQaStreamByteLimit) {
      if (!complete_seen_) return invalid();
      stopped_ = true;
      return out;
    }
    if (byte != '\n') {
      line_.push_back(byte);
      continue;
    }
    std::string line = std::exchange(line_, std::string());
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Checked on whole lines, since a piece may end in the middle of a character.
    if (!base::is_valid_utf8(line)) {
      if (!complete_seen_) return invalid();
      stopped_ = true;
      return out;
    }
    if (line.empty()) {
      if (!dispatch(out)) return invalid();
      if (!out.empty() && (out.back().name == "error" || out.back().name == "timeout")) return out;
      continue;
    }
    if (line.front() == ':') continue;
    const auto colon = line.find(':');
    // Without a colon the whole line is the field name and the value is empty. Only one space is
    // dropped: "data:  x" gives " x".
    const std::string_view field = std::string_view(line).substr(0, colon);
    std::string_view value;
    if (colon != std::string::npos) {
      value = std::string_view(line).substr(colon + 1);
      if (value.starts_with(' ')) value.remove_prefix(1);
    }
    if (field == "data") {
      data_lines_.emplace_back(value);
    } else if (field == "event") {
      event_name_.assign(value);
    }
  }
  return out;
}

}  // namespace zelqa::knowledge
