// The reader of the hub's streamed answer (text/event-stream, arriving in
// pieces of any size): named events with JSON object payloads. It reads the
// fields "event" and "data", comment lines and the blank line that ends an
// event, takes only the names of the answer, and bounds one event and the
// whole stream. Until "complete" has been read every fault is an error; after
// it only "suggested_next" passes and a fault ends the stream quietly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace zelqa::knowledge {

inline constexpr std::string_view kQaStreamInvalidText = "QA_STREAM_INVALID: 知识库返回异常，请稍后重试";

// The bytes one event may take, from the byte after the line feed that ended
// the previous event up to its own blank line's line feed, and the whole stream.
inline constexpr std::uint64_t kQaEventByteLimit = 4u << 20;
inline constexpr std::uint64_t kQaStreamByteLimit = 32u << 20;

struct QaEvent {
  std::string name;
  nlohmann::json payload;  // always an object
  friend bool operator==(const QaEvent&, const QaEvent&) = default;
};

// One per streamed answer. After an error the caller drops it; after "error"
// or "timeout" the caller ends the stream, so the rest of that piece is never
// read.
class QaEventReader {
 public:
  // The events completed within `piece`, in arrival order, or
  // "QA_STREAM_INVALID: 知识库返回异常，请稍后重试".
  base::Result<std::vector<QaEvent>> feed(std::string_view piece);

  // A fault came after "complete": nothing more is read.
  bool stopped() const { return stopped_; }
  bool complete_seen() const { return complete_seen_; }

 private:
  // Ends the event on a blank line; false when its data is a fault before "complete".
  bool dispatch(std::vector<QaEvent>& out);

  std::string line_;
  std::string event_name_;
  std::vector<std::string> data_lines_;
  std::uint64_t event_bytes_ = 0;
  std::uint64_t total_bytes_ = 0;
  bool complete_seen_ = false;
  bool stopped_ = false;
};

// `reader.feed(piece)`, under the name the stream calls it by.
inline base::Result<std::vector<QaEvent>> qa_parse_event(QaEventReader& reader, std::string_view piece) {
  return reader.feed(piece);
}

}  // namespace zelqa::knowledge
