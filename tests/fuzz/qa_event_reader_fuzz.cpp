// The reader of a streamed answer: any bytes, in any pieces, read without
// failing, and what it hands out is the same however the body is cut: only
// the answer's event names with object payloads, "suggested_next" only after
// "complete", nothing after an error, a timeout or a quiet stop.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "knowledge/qa_event_reader.h"

namespace {

using zelqa::knowledge::QaEvent;
using zelqa::knowledge::QaEventReader;

struct Outcome {
  std::vector<QaEvent> events;
  bool failed = false;
  bool stopped = false;
};

// Feeds the body in pieces of `step` bytes (all at once for 0), as the
// stream does: it ends on an error, an "error" or "timeout" event, or a stop.
Outcome read_in_pieces(std::string_view body, std::size_t step) {
  QaEventReader reader;
  Outcome out;
  std::size_t at = 0;
  do {
    const std::size_t size = step == 0 ? body.size() : std::min(step, body.size() - at);
    auto events = reader.feed(body.substr(at, size));
    at += size;
    if (!events) {
      ZELQA_FUZZ_CHECK(events.error().message == zelqa::knowledge::kQaStreamInvalidText, "one error text");
      out.failed = true;
      return out;
    }
    for (auto& event : *events) {
      out.events.push_back(std::move(event));
      const std::string& name = out.events.back().name;
      if (name == "error" || name == "timeout") return out;
    }
    if (reader.stopped()) {
      out.stopped = true;
      return out;
    }
  } while (at < body.size());
  return out;
}

// What any outcome promises: the answer's names with object payloads in
// their order, and no error once "complete" has been read.
void check(const Outcome& out) {
  bool complete = false;
  for (std::size_t i = 0; i < out.events.size(); ++i) {
    const QaEvent& event = out.events[i];
    ZELQA_FUZZ_CHECK(event.payload.is_object(), "every payload is an object");
    if (complete) {
      ZELQA_FUZZ_CHECK(event.name == "suggested_next", "after complete only suggested_next");
    } else {
      ZELQA_FUZZ_CHECK(event.name == "progress" || event.name == "evidence" || event.name == "answer_delta" ||
                           event.name == "complete" || event.name == "error" || event.name == "timeout",
                       "before complete only the answer's events");
      ZELQA_FUZZ_CHECK(!((event.name == "error" || event.name == "timeout") && i + 1 != out.events.size()),
                       "nothing after an error or a timeout");
    }
    complete = complete || event.name == "complete";
  }
  ZELQA_FUZZ_CHECK(!(out.failed && complete), "no error after complete");
  ZELQA_FUZZ_CHECK(!(out.stopped && !complete), "a quiet stop only after complete");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses how the rest is cut.
  const std::size_t step = 1 + data[0] % 7;
  const auto body = zelqa::fuzz::as_text(data + 1, size - 1);
  const Outcome whole = read_in_pieces(body, 0);
  const Outcome cut = read_in_pieces(body, step);
  check(whole);
  check(cut);
  ZELQA_FUZZ_CHECK(whole.failed == cut.failed && whole.stopped == cut.stopped, "the cuts do not change the end");
  // A failing piece gives nothing, so only a stream read to its end has the
  // same events however it is cut.
  if (!whole.failed) ZELQA_FUZZ_CHECK(whole.events == cut.events, "the cuts do not change the events");
  return 0;
}
