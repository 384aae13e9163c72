/*
 * Checks the checkpoint files of questions from both sides: how records are written and flushed,
 * and how the unsent answer of a session is rebuilt from them. Some tests go through the real
 * writer, others lay down files by hand in the same line format, and the reader then gets the home
 * folder and a session id. A file belongs to a session through its request record, which must be
 * the first readable line, and the modification time ranks the files. Time-based flushing runs on
 * a manual clock, while the crash test kills a real child process.
 */
#include "knowledge/qa_checkpoints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"
#include "testing/wait_limit.h"

namespace zelqa::knowledge {
namespace {

using nlohmann::json;
using testing::FailsWith;
using ::testing::Eq;

const std::string kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kOtherSession = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";

// Pads the number to twelve digits, so 1 ends in 000000000001 and the whole id keeps the 36
// characters of a UUID, which fit the buffer with their terminator.
std::string request_id(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "7c9e6679-7425-40de-944b-%012d", n);
  return text;
}

// The first record of a file. Its session id decides whose draft the file can supply, and its
// request id is built from the same number as the file name.
std::string request_line(int n, const std::string& session) {
  return qa_checkpoint_line(
      {"request", json{{"action", "chat"}, {"body", {{"question", "q"}, {"requestId", request_id(n)}, {"sessionId", session}}}}});
}

std::string record(std::string_view event, const json& payload) { return qa_checkpoint_line({std::string(event), payload}); }

// A checkpoint file written directly, modified `age` seconds before the newest.
void write_checkpoint(const std::filesystem::path& home, int n, const std::string& text, int age = 0) {
  // The time is set explicitly, so the order of files comes from their age and not from when the
  // test wrote them. Age 10 gives one hour and ten seconds ago, age 0 one hour ago.
  const auto path = qa_checkpoint_path(home, request_id(n));
  std::filesystem::create_directories(path.parent_path());
  testing::write_text(path, text);
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1) -
                                             std::chrono::seconds(age));
}

// Gives null both for a failed call and for a missing draft, so a comparison with null cannot tell
// the two apart. The key "draft" must be present in a successful result, because reading a const
// json does not add it.
json draft_text_of(const base::Result<json>& drafts) {
  if (!drafts || !(*drafts)["draft"].is_object()) return nullptr;
  return (*drafts)["draft"]["text"];
}

// A checkpoint is created new with its request record as the first line, and
// never over an existing file.
TEST(QaCheckpoints, StartsANewFileWithTheRequestRecord) {
  testing::TempDir home;
  const json body{{"question", "q"}, {"requestId", request_id(1)}, {"sessionId", kSession}};
  // Neither "a" nor "b" exists yet, so the save also has to create the missing parent folders.
  auto writer = qa_save_record(home.path() / "a" / "b", request_id(1), "chat", body);
  ASSERT_TRUE(writer) << writer.error().message;
  const auto path = home.path() / "a" / "b" / "knowledge-checkpoints" / (request_id(1) + ".jsonl");
  EXPECT_EQ(writer->path(), path);
  // The keys stand in alphabetical order because nlohmann's json sorts them; the line in the file
  // must match byte for byte.
  const std::string first =
      R"({"event":"request","payload":{"action":"chat","body":{"question":"q","requestId":")" + request_id(1) +
      R"(","sessionId":")" + kSession + "\"}}}\n";
  EXPECT_EQ(testing::read_text(path), first);
  ASSERT_TRUE(qa_append_record(*writer, "answer_delta", json{{"content", "甲"}}));
  // The Chinese character is stored as plain UTF-8, not as an escape, and the first line stays as
  // it was.
  EXPECT_EQ(testing::read_text(path), first + R"({"event":"answer_delta","payload":{"content":"甲"}})" + "\n");
  // Compared with all permission bits, so any right for the group or others fails the test.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  const std::string before = testing::read_text(path);
  // The same request id with another action still names the same file, so it is refused and the
  // text already there survives.
  EXPECT_THAT(qa_save_record(home.path() / "a" / "b", request_id(1), "search", body),
              FailsWith(Eq("无法保存问答记录")));
  EXPECT_EQ(testing::read_text(path), before);
}

// The folder must be a real folder: a link in its place, or a file, fails.
TEST(QaCheckpoints, RefusesAFolderThatIsALinkOrAFile) {
  testing::TempDir home, elsewhere;
  std::filesystem::create_directory_symlink(elsewhere.path(), home.path() / "knowledge-checkpoints");
  EXPECT_THAT(qa_save_record(home.path(), request_id(1), "chat", json::object()), FailsWith(Eq("无法保存问答记录")));
  // Refusing is not enough: nothing may have been written through the link before the error.
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
  testing::TempDir other;
  testing::write_text(other.path() / "knowledge-checkpoints", "x");
  EXPECT_THAT(qa_save_record(other.path(), request_id(1), "chat", json::object()), FailsWith(Eq("无法保存问答记录")));
}

// Deltas within 0.5 s of the last flush are not flushed; the first one later
// is, and the records that matter on a crash always are.
TEST(QaCheckpoints, FlushesByTheRule) {
  testing::TempDir home;
  auto clock = std::make_shared<base::ManualClock>();
  auto writer = qa_save_record(home.path(), request_id(1), "chat", json::object(), {clock});
  ASSERT_TRUE(writer);
  const auto start = clock->monotonic_now();
  EXPECT_EQ(writer->last_flush(), start);
  // At 499 ms the record is written without a flush. One more millisecond makes exactly 500, which
  // does flush, so the limit itself is included.
  clock->advance(std::chrono::milliseconds(499));
  ASSERT_TRUE(qa_append_record(*writer, "answer_delta", json{{"content", "a"}}));
  EXPECT_EQ(writer->last_flush(), start);
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(qa_append_record(*writer, "progress", json::object()));
  EXPECT_EQ(writer->last_flush(), clock->monotonic_now());
  // Each of these comes 1 ms after the previous flush, so the time rule cannot explain the new
  // flush; the event name does.
  for (const char* event : {"complete", "paused", "finished", "request"}) {
    SCOPED_TRACE(event);
    clock->advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(qa_append_record(*writer, event, json::object()));
    EXPECT_EQ(writer->last_flush(), clock->monotonic_now());
  }
  // These come 1, 2 and 3 ms after the last flush, well inside the limit. "Complete" with a
  // capital shows that event names are compared exactly.
  for (const char* event : {"Complete", "evidence", "suggested_next"}) {
    SCOPED_TRACE(event);
    const auto last = writer->last_flush();
    clock->advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(qa_append_record(*writer, event, json::object()));
    EXPECT_EQ(writer->last_flush(), last);
  }
}

// The drafts rebuilt from the checkpoints of a session.
TEST(QaCheckpoints, RebuildsTheNewestUnsentAnswer) {
  const json two_sources = json::array({json{{"id", "s1"}}, json{{"id", "s2"}}});
  // Gives "AB": the progress record has a content field but is not part of the answer, and the
  // delta whose content is a number is left out.
  const std::string deltas =
      record("answer_delta", json{{"content", "A"}}) + record("progress", json{{"content", "no"}}) +
      record("answer_delta", json{{"content", "B"}}) + record("answer_delta", json{{"content", 7}});
  struct File {
    int n;
    std::string text;
    int age = 0;
  };
  struct Case {
    std::string name;
    std::vector<File> files;
    json text;  // null for no draft
    std::string status = "cancelled";
    json blocks = json::array();
    int from = 0;  // the file the draft comes from
  };
  // In the second case the deltas first make "AB", then the complete record replaces it with "C",
  // sets the status and turns its two sources into one block. In the third the answer is a number
  // and the sources are a string, so the status changes but the text stays "AB" and there are no
  // blocks.
  const std::vector<Case> cases = {
      {"deltas alone", {{1, request_line(1, kSession) + deltas}}, "AB", "cancelled", json::array(), 1},
      {"complete replaces the text and brings the sources",
       {{1, request_line(1, kSession) + deltas + record("complete", json{{"answer", "C"}, {"sources", two_sources}})}},
       "C", "complete", json::array({json{{"type", "sources"}, {"items", two_sources}}}), 1},
      {"a complete without a text answer keeps the deltas",
       {{1, request_line(1, kSession) + deltas + record("complete", json{{"answer", 5}, {"sources", "x"}})}},
       "AB", "complete", json::array(), 1},
      {"the newest wins", {{1, request_line(1, kSession) + deltas, 10}, {2, request_line(2, kSession) + record("answer_delta", json{{"content", "new"}}), 0}},
       "new", "cancelled", json::array(), 2},
      {"an empty newest answer is passed over",
       {{1, request_line(1, kSession) + deltas, 10}, {2, request_line(2, kSession) + record("progress", json::object()), 0}},
       "AB", "cancelled", json::array(), 1},
      {"another session's file does not match",
       {{1, request_line(1, kOtherSession) + deltas}}, nullptr},
      {"the session id must be in canonical form",
       {{1, request_line(1, "0F8FAD5B-D9CB-469F-A165-70867728950E") + deltas}}, nullptr},
      {"a line cut short by a crash is skipped",
       {{1, request_line(1, kSession) + deltas + R"({"event":"answer_delta","payload":{"content":"tr)"}}, "AB",
       "cancelled", json::array(), 1},
      {"broken lines before the request record leave it first",
       {{1, "not json\n" + request_line(1, kSession) + "{\n" + deltas}}, "AB", "cancelled", json::array(), 1},
      {"a file that is not UTF-8 is skipped",
       {{1, request_line(1, kSession) + deltas + "\xff\n"}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case, so files of an earlier one cannot supply the draft.
    testing::TempDir home;
    for (const auto& f : c.files) write_checkpoint(home.path(), f.n, f.text, f.age);
    auto drafts = qa_local_drafts(home.path(), json{{"id", kSession}});
    ASSERT_TRUE(drafts) << drafts.error().message;
    if (c.text.is_null()) {
      // Having nothing to restore is a success with a null draft, not an error.
      EXPECT_EQ(*drafts, json({{"draft", nullptr}}));
      continue;
    }
    // The draft's id leads back to the file it came from, which shows which of two files won. The
    // steps stay empty even though the deltas include a progress record.
    EXPECT_EQ(*drafts, json({{"draft",
                              {{"id", "qa-" + request_id(c.from)},
                               {"role", "assistant"},
                               {"text", c.text},
                               {"blocks", c.blocks},
                               {"process", {{"status", c.status}, {"mode", "chat"}, {"steps", json::array()}}}}}}));
  }
}

// Only regular ".jsonl" files of at most 32,000,000 bytes are read, at most
// the 100 newest; a bad session id is the only error.
TEST(QaCheckpoints, BoundsWhatTheDraftsRead) {
  const std::string answer = request_line(1, kSession) + record("answer_delta", json{{"content", "old"}});
  {
    SCOPED_TRACE("150 newer files of other sessions hide the 151st");
    testing::TempDir home;
    for (int n = 2; n <= 151; ++n) write_checkpoint(home.path(), n, request_line(n, kOtherSession), 0);
    // This file is written last, so its age of 100 seconds must outweigh the time spent writing
    // the others, or it would rank as the newest.
    write_checkpoint(home.path(), 1, answer, 100);
    EXPECT_EQ(draft_text_of(qa_local_drafts(home.path(), json{{"id", kSession}})), json(nullptr));
  }
  {
    SCOPED_TRACE("99 newer files leave it in reach");
    testing::TempDir home;
    // Numbers 2 to 100 make 99 files, which puts the wanted one at place 100, the last that is
    // still read.
    for (int n = 2; n <= 100; ++n) write_checkpoint(home.path(), n, request_line(n, kOtherSession), 0);
    write_checkpoint(home.path(), 1, answer, 100);
    EXPECT_EQ(draft_text_of(qa_local_drafts(home.path(), json{{"id", kSession}})), json("old"));
  }
  {
    SCOPED_TRACE("names, kinds and sizes");
    testing::TempDir home;
    const auto folder = home.path() / "knowledge-checkpoints";
    std::filesystem::create_directories(folder);
    // Four entries hold or lead to trouble at once: an extension in capitals, a link to a good
    // file, a folder with a fitting name and a file one byte too large. The three that carry the
    // answer would yield "old" if they were read.
    testing::write_text(folder / "a.JSONL", answer);
    testing::write_text(home.path() / "outside.jsonl", answer);
    std::filesystem::create_symlink(home.path() / "outside.jsonl", folder / "b.jsonl");
    std::filesystem::create_directory(folder / "c.jsonl");
    // Spaces fill the file to the wanted size and a newline closes it. The padding forms a line
    // that is not a record, so the size is what keeps the answer from being read.
    std::string big = answer + std::string(32'000'001 - answer.size() - 1, ' ') + "\n";
    ASSERT_EQ(big.size(), 32'000'001u);
    testing::write_text(folder / "d.jsonl", big);
    EXPECT_EQ(draft_text_of(qa_local_drafts(home.path(), json{{"id", kSession}})), json(nullptr));
    // Cuts one byte and puts the closing newline back. The records are unchanged, so the size
    // alone accounts for the draft appearing now.
    big.resize(32'000'000);
    big.back() = '\n';
    testing::write_text(folder / "d.jsonl", big);
    EXPECT_EQ(draft_text_of(qa_local_drafts(home.path(), json{{"id", kSession}})), json("old"));
  }
  // No checkpoint folder exists here, which counts as no draft, while a malformed session id fails
  // even so.
  testing::TempDir empty;
  EXPECT_THAT(qa_local_drafts(empty.path(), json{{"id", kSession}}), testing::HoldsValue(json{{"draft", nullptr}}));
  EXPECT_THAT(qa_local_drafts(empty.path(), json{{"id", "x"}}), FailsWith(Eq("会话标识无效")));
}

// A process killed while it writes a checkpoint leaves a file whose answer
// the drafts still read: every whole record before the kill.
TEST(QaCheckpoints, AFileOfAKilledWriterStillReads) {
  testing::TempDir home;
  const auto path = qa_checkpoint_path(home.path(), request_id(1));
  // The child leaves through _exit on each of its paths, so it runs neither the destructors nor
  // the exit handlers it shares with the test. Codes 2 and 3 tell a failed start from a failed
  // append.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Ends with the test, and within the hang limit whatever happens.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const auto stop_at = std::chrono::steady_clock::now() + testing::kHangLimit;
    auto writer = qa_save_record(home.path(), request_id(1), "chat",
                                 json{{"question", "q"}, {"requestId", request_id(1)}, {"sessionId", kSession}});
    if (!writer) ::_exit(2);
    // Every delta carries the same 4096 bytes, so a piece that was read in part would show in the
    // length of the answer.
    const std::string piece(4096, 'x');
    for (int n = 0; std::chrono::steady_clock::now() < stop_at; ++n) {
      if (!qa_append_record(*writer, "answer_delta", json{{"content", piece}})) ::_exit(3);
      // Past 4 MiB it goes on slowly, so that the kill meets it writing.
      if (n > 1024) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::_exit(0);
  }
  const auto limit = std::chrono::steady_clock::now() + testing::kHangLimit;
  // Counts as 0 while the file does not exist, since the parent may look before the child has
  // created it.
  const auto written = [&] {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
  };
  while (written() < (4u << 20) && std::chrono::steady_clock::now() < limit) {
    int status = 0;
    // With WNOHANG the call returns 0 while the child runs. Getting its id back means it ended
    // before the kill, so there is no interrupted write to test.
    if (::waitpid(child, &status, WNOHANG) == child) FAIL() << "the writer ended on its own: " << status;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  // Waits for the killed child to be gone, so the file no longer changes while it is read.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Confirms that a signal ended the child, not its own time limit or a failed write.
  ASSERT_TRUE(WIFSIGNALED(status));
  const json text = draft_text_of(qa_local_drafts(home.path(), json{{"id", kSession}}));
  ASSERT_TRUE(text.is_string());
  const std::string answer = text.get<std::string>();
  EXPECT_GE(answer.size(), 4096u);
  // A whole number of pieces means that a last line cut off by the kill was dropped entirely, not
  // added in part.
  EXPECT_EQ(answer.size() % 4096, 0u);
  EXPECT_EQ(answer.find_first_not_of('x'), std::string::npos);
}

}  // namespace
}  // namespace zelqa::knowledge
