/*
 * Feeds hand-written event streams to the reader, in pieces cut at chosen places, and checks the
 * events, the error text and whether it stopped. The "complete" event divides two phases: before
 * it a fault makes feed() fail, after it only suggested_next events come out and faults give no
 * error. The reader keeps its state between calls, so lines, events and byte counts run on across
 * pieces, and each case starts with a new reader.
 */
#include "knowledge/qa_event_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/matchers.h"

namespace zelqa::knowledge {
namespace {

using nlohmann::json;
using testing::FailsWith;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What feeding the pieces in order gives: every event handed out, and the
// error text of the call that failed ("" when none did).
struct Outcome {
  std::vector<QaEvent> events;
  std::string error;
  bool stopped = false;
};

// Ends at the first failing call: events from earlier pieces are kept, while the failing piece
// yields none. The reader is asked at the end whether it stopped, because a stop after "complete"
// gives no error.
Outcome feed_all(const std::vector<std::string>& pieces) {
  QaEventReader reader;
  Outcome out;
  for (const auto& piece : pieces) {
    auto events = reader.feed(piece);
    if (!events) {
      out.error = events.error().message;
      break;
    }
    out.events.insert(out.events.end(), events->begin(), events->end());
  }
  out.stopped = reader.stopped();
  return out;
}

const std::string kComplete = "event: complete\ndata: {\"answer\":\"A\"}\n\n";

// Each row is a stream in pieces and the events it must give, or the error.
TEST(QaEventReader, ReadsTheEdgeCasesOfTheFormat) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<QaEvent> events;
    bool fails = false;
  };
  // A lone "\r" leaves one long event line whose name is unknown; "\r\r\n" loses one "\r" and
  // leaves the name "progress\r", unknown too. Data lines are joined with line feeds: three parts
  // of one object parse, two whole objects do not, and a bare "data" adds only an empty line,
  // which JSON skips. An error or timeout event ends the piece, so the "data: 42" after it,
  // otherwise a fault, is not read.
  const std::vector<Case> cases = {
      {"no space and one space after the colon give the same value",
       {"event:progress\ndata:{\"a\":1}\n\nevent: progress\ndata: {\"a\":1}\n\n"},
       {{"progress", {{"a", 1}}}, {"progress", {{"a", 1}}}}},
      {"two spaces keep one, which JSON reads as white space",
       {"event: progress\ndata:  {\"a\":1}\n\n"},
       {{"progress", {{"a", 1}}}}},
      {"a line split between pieces is one line",
       {"event: answer_de", "lta\ndata: {\"content\":", "\"x\"}\n", "\n"},
       {{"answer_delta", {{"content", "x"}}}}},
      {"CR LF ends a line like LF",
       {"event: progress\r\ndata: {\"a\":1}\r\n\r\n"},
       {{"progress", {{"a", 1}}}}},
      {"a carriage return alone ends no line", {"event: progress\rdata: {\"a\":1}\n\n"}, {}},
      {"two carriage returns keep one in the value",
       {"event: progress\r\r\ndata: {\"a\":1}\n\n"},
       {}},
      {"an event without data is dropped", {"event: progress\n\n"}, {}},
      {"data without an event name is dropped", {"data: {\"a\":1}\n\n"}, {}},
      {"names are case-sensitive", {"event: Progress\ndata: {\"a\":1}\n\n"}, {}},
      {"an unknown name is dropped", {"event: ping\ndata: {\"a\":1}\n\n"}, {}},
      {"an object over three data lines is joined with line feeds",
       {"event: evidence\ndata: {\"items\":\ndata: [1,\ndata: 2]}\n\n"},
       {{"evidence", {{"items", {1, 2}}}}}},
      {"two objects on two data lines are an error",
       {"event: progress\ndata: {\"a\":1}\ndata: {\"b\":2}\n\n"},
       {},
       true},
      {"data that is no object is an error", {"event: progress\ndata: 42\n\n"}, {}, true},
      {"data that is no JSON is an error", {"event: progress\ndata: {nope\n\n"}, {}, true},
      {"a line that is not UTF-8 is an error", {"event: progress\ndata: {\"a\":\"\xff\"}\n\n"}, {}, true},
      {"comments and other fields are ignored",
       {": keep-alive\nid: 7\nretry: 10\nevent: progress\ndata: {\"a\":1}\n\n"},
       {{"progress", {{"a", 1}}}}},
      {"a line without a colon is a field with no value",
       {"event: progress\ndata\ndata: {\"a\":1}\n\n"},
       {{"progress", {{"a", 1}}}}},
      {"the last event name wins",
       {"event: ping\nevent: timeout\ndata: {}\n\n"},
       {{"timeout", json::object()}}},
      {"suggested_next before complete is dropped", {"event: suggested_next\ndata: {}\n\n"}, {}},
      {"after complete only suggested_next passes",
       {kComplete + "event: progress\ndata: {\"a\":1}\n\nevent: error\ndata: {\"code\":\"X\"}\n\n"
                    "event: suggested_next\ndata: {\"prompts\":[]}\n\n"},
       {{"complete", {{"answer", "A"}}}, {"suggested_next", {{"prompts", json::array()}}}}},
      {"after complete bad data is dropped quietly",
       {kComplete + "event: suggested_next\ndata: [1]\n\nevent: suggested_next\ndata: {\"a\":1}\ndata: {}\n\n"
                    "event: suggested_next\ndata: {\"b\":2}\n\n"},
       {{"complete", {{"answer", "A"}}}, {"suggested_next", {{"b", 2}}}}},
      {"an error event ends the piece",
       {"event: error\ndata: {\"code\":\"TIMEOUT\"}\n\nevent: progress\ndata: {\"a\":1}\n\n"},
       {{"error", {{"code", "TIMEOUT"}}}}},
      {"a timeout event ends the piece",
       {"event: timeout\ndata: {}\n\nevent: progress\ndata: 42\n\n"},
       {{"timeout", json::object()}}},
      {"a repeated key keeps its last value",
       {"event: progress\ndata: {\"a\":1,\"a\":2}\n\n"},
       {{"progress", {{"a", 2}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = feed_all(c.pieces);
    EXPECT_EQ(out.events, c.events);
    EXPECT_EQ(out.error, c.fails ? std::string(kQaStreamInvalidText) : std::string());
  }
}

// A fault after "complete" stops the reader with the events it had; nothing
// fed later is read.
TEST(QaEventReader, StopsQuietlyOnAFaultAfterComplete) {
  QaEventReader reader;
  // The byte 0xFF is not valid UTF-8, yet the call must succeed and hand out the two events before
  // it. Bad JSON after "complete" is milder: it drops that one event and later ones still pass.
  auto first = reader.feed(kComplete + "event: suggested_next\ndata: {\"a\":1}\n\nbad \xff\n"
                                       "event: suggested_next\ndata: {\"b\":2}\n\n");
  ASSERT_TRUE(first);
  EXPECT_THAT(*first, ElementsAre(QaEvent{"complete", {{"answer", "A"}}}, QaEvent{"suggested_next", {{"a", 1}}}));
  EXPECT_TRUE(reader.stopped());
  auto later = reader.feed("event: suggested_next\ndata: {\"c\":3}\n\n");
  ASSERT_TRUE(later);
  EXPECT_THAT(*later, IsEmpty());
}

// The fixed parts take 32 bytes, 28 in front and 4 behind, so event_of_size(40) has eight letters
// of padding. A total below 32 would wrap around in the unsigned subtraction.
std::string event_of_size(std::size_t total) {
  // "event: progress\n" + "data: {\"p\":\"" + pad + "\"}\n" + "\n"
  const std::string head = "event: progress\ndata: {\"p\":\"";
  const std::string tail = "\"}\n\n";
  return head + std::string(total - head.size() - tail.size(), 'x') + tail;
}

// The event limit counts every byte from the previous dispatching line feed
// through the event's own blank line, comments included.
TEST(QaEventReader, BoundsOneEvent) {
  {
    SCOPED_TRACE("exactly the limit");
    const Outcome out = feed_all({event_of_size(kQaEventByteLimit)});
    EXPECT_EQ(out.error, "");
    ASSERT_EQ(out.events.size(), 1u);
  }
  {
    SCOPED_TRACE("one byte more, a comment's");
    // The comment line is 2 bytes and no blank line follows it, so it counts towards the next
    // event: 2 + (limit - 2) is just the limit, 2 + (limit - 1) is one too many.
    const Outcome out = feed_all({":\n", event_of_size(kQaEventByteLimit - 2)});
    EXPECT_EQ(out.error, "");
    const Outcome over = feed_all({":\n", event_of_size(kQaEventByteLimit - 1)});
    EXPECT_EQ(over.error, kQaStreamInvalidText);
  }
  {
    SCOPED_TRACE("after complete the reader stops instead");
    // The count starts again after the blank line of "complete", so this event is over the limit
    // by itself.
    const Outcome out = feed_all({kComplete, event_of_size(kQaEventByteLimit + 1)});
    EXPECT_EQ(out.error, "");
    EXPECT_TRUE(out.stopped);
    EXPECT_THAT(out.events, ElementsAre(QaEvent{"complete", {{"answer", "A"}}}));
  }
}

// The stream as a whole is bounded, however small its events.
TEST(QaEventReader, BoundsTheWholeStream) {
  QaEventReader reader;
  const std::string small = "event: progress\ndata: {}\n\n";
  // 1 KiB, ending with the blank line that ends an (empty) event.
  const std::string comment = ":" + std::string(1021, 'c') + "\n\n";
  std::string mib;
  for (int i = 0; i < 1024; ++i) mib += comment;
  std::uint64_t fed = 0;
  // Each 1 KiB block ends with a blank line, which restarts the event count, so only the total
  // grows: 31 rounds of 1,048,576 bytes make 32,505,856.
  for (int i = 0; i < 31; ++i) {
    auto events = reader.feed(mib);
    ASSERT_TRUE(events) << "at MiB " << i;
    fed += mib.size();
  }
  auto events = reader.feed(small);
  ASSERT_TRUE(events);
  EXPECT_EQ(events->size(), 1u);
  fed += small.size();
  // Fills the stream to exactly its limit: the colon and the line feed are the 2 bytes subtracted,
  // so the piece has limit - fed bytes. The limit must be at least fed + 2, or the subtraction
  // wraps around. The full stream still passes, and one more line feed fails.
  const std::string rest = ":" + std::string(kQaStreamByteLimit - fed - 2, 'c') + "\n";
  ASSERT_TRUE(reader.feed(rest));
  EXPECT_THAT(reader.feed("\n"), FailsWith(::testing::Eq(std::string(kQaStreamInvalidText))));
}

}  // namespace
}  // namespace zelqa::knowledge
