// The figure bridge in one process: the file helpers, the desktop's three
// actions, and the requesting mode run on a manual clock with its input in a
// file, each against a temporary account folder.
#include "figures/figure_bridge.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "figures/figure_command.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::figures {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::Eq;
using ::testing::HasSubstr;
using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;
using zelqa::testing::read_text;
using zelqa::testing::Succeeds;
using zelqa::testing::write_text;

constexpr std::string_view kId = "0123abcd-89ab-4def-8123-456789abcdef";
constexpr std::string_view kOtherId = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kUserId = "7f1c0a52-3b7e-4a59-9d0e-2c4b8f6a1d33";

// A manual clock that also counts the sleeps begun, so that a test can move
// time on only once the waiting mode has looked again and sleeps anew.
class SteppedClock final : public base::Clock {
 public:
  WallTime wall_now() const override { return inner_.wall_now(); }
  MonotonicTime monotonic_now() const override { return inner_.monotonic_now(); }
  bool sleep_for(Duration duration, std::stop_token stop = {}) override {
    ++entered_;
    return inner_.sleep_for(duration, stop);
  }
  // True once the waiting thread sleeps.
  bool wait_sleeping() { return inner_.wait_for_sleepers(1); }
  void advance(Duration duration) { inner_.advance(duration); }
  void set_wall(WallTime time) { inner_.set_wall(time); }
  // Moves time on and waits until the waiting thread has looked and sleeps
  // again, or `ended` holds.
  bool advance_and_settle(
      Duration duration, const std::function<bool()>& ended = [] { return false; }) {
    const int before = entered_;
    inner_.advance(duration);
    return testing::eventually([&] { return ended() || entered_ > before; }, testing::kHangLimit,
                               1ms) &&
           (ended() || inner_.wait_for_sleepers(1));
  }

 private:
  base::ManualClock inner_;
  std::atomic<int> entered_ = 0;
};

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// An account folder, a manual clock and a signed-in user that a test can change.
class FigureBridge : public ::testing::Test {
 protected:
  FigureBridge() {
    services_.signed_in_user = [this]() -> base::Result<records::User> {
      if (!user_id_) return base::fail("UNAUTHORIZED: 未登录");
      return records::User{
          .id = *user_id_, .username = "lin", .role = "user", .authorizations = {}};
    };
    services_.clock = clock_;
  }

  fs::path bridge() const { return account_.path() / "figure-commands"; }
  fs::path file(std::string_view id, std::string_view extension) const {
    return bridge() / (std::string(id) + "." + std::string(extension));
  }
  std::uint64_t now() const { return unix_millis_now(*clock_); }

  // A filed request as the requesting mode writes it.
  json record(std::string_view id, std::string_view owner, std::uint64_t deadline) const {
    return json{{"action", "inspect"}, {"deadline", deadline}, {"owner", owner}, {"requestId", id}};
  }
  void file_pending(std::string_view id, const json& value) {
    fs::create_directories(bridge());
    write_text(file(id, "pending"), value.dump());
  }

  base::Result<json> act(std::string_view action, const json& arguments = json::object()) {
    return figure_bridge_gui(services_, account_.path(), action, arguments);
  }

  // The requesting mode with `input` on its standard input, on the same
  // clock and as the same user.
  std::string command(std::string_view input, std::optional<fs::path> home) {
    const fs::path input_file = inputs_.path() / std::to_string(inputs_made_++);
    write_text(input_file, input);
    const int fd = ::open(input_file.c_str(), O_RDONLY | O_CLOEXEC);
    FigureCommandInput in{
        .account_folder = std::move(home),
        .signed_in_user = [this](const fs::path&) { return services_.signed_in_user(); },
        .input_fd = fd};
    std::string line = figure_command_line(in, FigureCommandSettings{.clock = clock_});
    ::close(fd);
    return line;
  }
  std::string command(std::string_view input) { return command(input, account_.path()); }
  std::future<std::string> command_meanwhile(std::string input) {
    return std::async(std::launch::async,
                      [this, input = std::move(input)] { return command(input); });
  }

  testing::TempDir account_;
  testing::TempDir inputs_;
  int inputs_made_ = 0;
  std::shared_ptr<SteppedClock> clock_ = std::make_shared<SteppedClock>();
  std::optional<std::string> user_id_ = std::string(kUserId);
  FigureBridgeServices services_;
};

// A request id is a UUID in one of its four usual forms, kept exactly as
// written; anything else is refused with one of two texts.
TEST(FigureRequestIdCheck, Table) {
  struct Row {
    json value;
    std::optional<std::string> id;  // nullopt: refused with `text`
    std::string_view text;
  };
  const std::vector<Row> rows = {
      {{{"requestId", "0123ABCD-89AB-4DEF-8123-456789ABCDEF"}},
       "0123ABCD-89AB-4DEF-8123-456789ABCDEF",
       ""},
      {{{"requestId", "0123abcd89ab4def8123456789abcdef"}}, "0123abcd89ab4def8123456789abcdef", ""},
      {{{"requestId", "{0123abcd-89ab-4def-8123-456789abcdef}"}},
       "{0123abcd-89ab-4def-8123-456789abcdef}",
       ""},
      {{{"requestId", "urn:uuid:0123abcd-89ab-4def-8123-456789abcdef"}},
       "urn:uuid:0123abcd-89ab-4def-8123-456789abcdef",
       ""},
      {{{"requestId", 12}}, std::nullopt, kMissingRequestIdText},
      {json::object(), std::nullopt, kMissingRequestIdText},
      {json::array({{{"requestId", std::string(kId)}}}), std::nullopt, kMissingRequestIdText},
      {{{"requestId", "../../0123abcd-89ab-4def-8123-456789abcdef"}},
       std::nullopt,
       kInvalidRequestIdText},
      {{{"requestId", "0123abcd-89ab-4def-8123-456789abcde"}}, std::nullopt, kInvalidRequestIdText},
      {{{"requestId", ""}}, std::nullopt, kInvalidRequestIdText},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value.dump());
    if (row.id) {
      EXPECT_THAT(check_figure_request_id(row.value), HoldsValue(Eq(*row.id)));
    } else {
      EXPECT_THAT(check_figure_request_id(row.value), FailsWith(Eq(std::string(row.text))));
    }
  }
}

// A bridge file reads up to exactly 2,000,000 bytes of UTF-8 JSON; links,
// FIFOs and missing files are "not there", never followed or waited on.
TEST(FigureRequestRead, Table) {
  testing::TempDir dir;
  const std::string biggest = "\"" + std::string(kFigureRequestMaxBytes - 2, 'a') + "\"";
  write_text(dir / "biggest", biggest);
  write_text(dir / "too-big", biggest + " ");
  write_text(dir / "latin1", "{\"a\":\"\xe9\"}");
  write_text(dir / "not-json", "{\"a\":");
  write_text(dir / "twice", R"({"a":1,"a":2})");
  write_text(dir / "target", "{}");
  fs::create_symlink(dir / "target", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  EXPECT_THAT(read_figure_request(dir / "biggest"),
              HoldsValue(Eq(json(std::string(kFigureRequestMaxBytes - 2, 'a')))));
  EXPECT_THAT(read_figure_request(dir / "twice"), HoldsValue(Eq(json{{"a", 2}})));
  const std::vector<std::pair<std::string, std::string_view>> refused = {
      {"too-big", kRequestTooLargeText}, {"latin1", kRequestUnreadableText},
      {"not-json", kRequestInvalidText}, {"missing", kRequestNotFoundText},
      {"link", kRequestNotFoundText},    {"fifo", kRequestNotFoundText},
  };
  for (const auto& [name, text] : refused) {
    SCOPED_TRACE(name);
    EXPECT_THAT(read_figure_request(dir / name), FailsWith(Eq(std::string(text))));
  }
}

// A receipt is compact JSON without a line break, owner-only, and made only
// where nothing stands, not even a link; no temporary is left beside it.
TEST(FigureReceiptWrite, CreatesOnlyNewFilesWhole) {
  testing::TempDir dir;
  ASSERT_THAT(write_figure_receipt(dir / "a.cancel", json{{"b", 1}, {"a", "中"}}), Succeeds());
  EXPECT_EQ(read_text(dir / "a.cancel"), R"({"a":"中","b":1})");
  struct stat info {};
  ASSERT_EQ(::stat((dir / "a.cancel").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  EXPECT_THAT(write_figure_receipt(dir / "a.cancel", json::object()),
              FailsWith(Eq(std::string(kReceiptExistsText))));
  EXPECT_EQ(read_text(dir / "a.cancel"), R"({"a":"中","b":1})");

  // A dangling link in the target's place is not written through.
  fs::create_symlink(dir / "elsewhere", dir / "b.result");
  EXPECT_THAT(write_figure_receipt(dir / "b.result", json(nullptr)),
              FailsWith(Eq(std::string(kReceiptExistsText))));
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  EXPECT_THAT(names_in(dir.path()), ::testing::ElementsAre("a.cancel", "b.result"));
}

// Of many writers racing for one receipt, exactly one succeeds and the file
// holds its value whole.
TEST(FigureReceiptWrite, OneOfRacingWritersWins) {
  testing::TempDir dir;
  std::vector<std::future<bool>> writers;
  for (int i = 0; i < 8; ++i) {
    writers.push_back(std::async(std::launch::async, [&dir, i] {
      return write_figure_receipt(dir / "x.result", json{{"writer", i}}).has_value();
    }));
  }
  int won = 0;
  for (auto& writer : writers) won += writer.get() ? 1 : 0;
  EXPECT_EQ(won, 1);
  const json stored = json::parse(read_text(dir / "x.result"));
  EXPECT_TRUE(stored.contains("writer"));
  EXPECT_THAT(names_in(dir.path()), ::testing::ElementsAre("x.result"));
}

// The poll claims the first waiting request of the signed-in account, by file
// name; it answers null without a folder or when only other accounts'
// requests wait, leaves those in place, and deletes expired and cancelled ones.
TEST_F(FigureBridge, PollClaimsOnlyLiveRequestsOfTheAccount) {
  EXPECT_THAT(act("figure_bridge_poll"), HoldsValue(Eq(json(nullptr))));
  EXPECT_FALSE(fs::exists(bridge()));

  const std::string a = "0aaaaaaa-0000-4000-8000-000000000000";
  const std::string b = "0bbbbbbb-0000-4000-8000-000000000000";
  const std::string c = "0ccccccc-0000-4000-8000-000000000000";
  const std::string d = "0ddddddd-0000-4000-8000-000000000000";
  const std::string e = "0eeeeeee-0000-4000-8000-000000000000";
  file_pending(a, record(a, "someone-else", now() + 1000));
  file_pending(b, record(b, kUserId, now() - 1));     // expired
  file_pending(c, record(c, kUserId, now() + 1000));  // cancelled
  write_text(file(c, "cancel"), "{}");
  file_pending(e, record(e, kUserId, now()));  // due this very millisecond: still live
  file_pending(d, record(d, kUserId, now() + 1000));

  EXPECT_THAT(act("figure_bridge_poll"), HoldsValue(Eq(record(d, kUserId, now() + 1000))));
  EXPECT_THAT(act("figure_bridge_poll"), HoldsValue(Eq(record(e, kUserId, now()))));
  EXPECT_THAT(act("figure_bridge_poll"), HoldsValue(Eq(json(nullptr))));
  EXPECT_THAT(names_in(bridge()),
              ::testing::ElementsAre(a + ".pending", c + ".cancel", d + ".active", e + ".active"));

  user_id_.reset();
  EXPECT_THAT(act("figure_bridge_poll"), FailsWith(Eq(std::string("UNAUTHORIZED: 未登录"))));
}

// A pending file that is no request of its own name (unreadable, not JSON,
// without a valid id, naming another request, a link) is set aside and noted
// in the trace log; the request filed after it is still claimed.
TEST_F(FigureBridge, PollSetsMalformedPendingFilesAside) {
  fs::create_directories(bridge());
  fs::create_directories(account_.path() / "logs");
  const std::string good = "0fffffff-0000-4000-8000-000000000000";
  write_text(bridge() / "00000001-0000-4000-8000-000000000000.pending", "{\"requestId\":");
  write_text(bridge() / "00000002-0000-4000-8000-000000000000.pending", "\xff\xfe");
  write_text(bridge() / "00000003-0000-4000-8000-000000000000.pending", R"({"requestId":7})");
  write_text(bridge() / "00000004-0000-4000-8000-000000000000.pending",
             record(good, kUserId, now() + 1000).dump());
  write_text(bridge() / "0-not-a-uuid.pending",
             record("0-not-a-uuid", kUserId, now() + 1000).dump());
  fs::create_symlink(bridge() / "elsewhere",
                     bridge() / "00000005-0000-4000-8000-000000000000.pending");
  file_pending(good, record(good, kUserId, now() + 1000));

  EXPECT_THAT(act("figure_bridge_poll"), HoldsValue(Eq(record(good, kUserId, now() + 1000))));
  EXPECT_TRUE(fs::exists(file(good, "active")));
  for (const auto* id :
       {"00000001-0000-4000-8000-000000000000", "00000002-0000-4000-8000-000000000000",
        "00000003-0000-4000-8000-000000000000", "00000004-0000-4000-8000-000000000000",
        "00000005-0000-4000-8000-000000000000", "0-not-a-uuid"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(fs::is_symlink(file(id, "pending")) || fs::exists(file(id, "pending")));
    EXPECT_TRUE(fs::is_symlink(file(id, "pending.rejected")) ||
                fs::exists(file(id, "pending.rejected")));
  }
  const std::string log = read_text(account_.path() / "logs" / "trace.log");
  EXPECT_THAT(
      log, HasSubstr("\"00000001-0000-4000-8000-000000000000.pending\" set aside: 绘图请求无效"));
  EXPECT_THAT(
      log,
      HasSubstr("\"00000003-0000-4000-8000-000000000000.pending\" set aside: 缺少绘图请求编号"));
  EXPECT_THAT(
      log,
      HasSubstr(
          "\"00000004-0000-4000-8000-000000000000.pending\" set aside: the record names another"));
  EXPECT_THAT(act("figure_bridge_poll"), HoldsValue(Eq(json(nullptr))));
}

// A file of another system account in the bridge folder is neither read,
// set aside nor claimed, even when it looks like a request of this one.
TEST_F(FigureBridge, PollLeavesOtherSystemAccountsFilesAlone) {
  fs::create_directories(bridge());
  write_text(file(kId, "pending"), record(kId, kUserId, now() + 1000).dump());
  write_text(file(kOtherId, "pending"), "not json");
  for (const auto id : {kId, kOtherId}) {
    if (::chown(file(id, "pending").c_str(), 65534, 65534) != 0)
      GTEST_SKIP() << "cannot give a file away here";
  }
  EXPECT_THAT(act("figure_bridge_poll"), HoldsValue(Eq(json(nullptr))));
  EXPECT_THAT(names_in(bridge()), ::testing::ElementsAre(std::string(kId) + ".pending",
                                                         std::string(kOtherId) + ".pending"));
  EXPECT_THAT(read_figure_request(file(kId, "pending")),
              FailsWith(Eq(std::string(kRequestNotFoundText))));
}

// The validation refuses a cancelled, unclaimed, foreign or expired request,
// and accepts one whose deadline is this very millisecond.
TEST_F(FigureBridge, ValidateTable) {
  fs::create_directories(bridge());
  const std::string cancelled = "01000000-0000-4000-8000-000000000000";
  const std::string foreign = "02000000-0000-4000-8000-000000000000";
  const std::string expired = "03000000-0000-4000-8000-000000000000";
  const std::string due_now = "04000000-0000-4000-8000-000000000000";
  write_text(file(cancelled, "active"), record(cancelled, kUserId, now() + 1000).dump());
  write_text(file(cancelled, "cancel"), "{}");
  write_text(file(foreign, "active"), record(foreign, "someone-else", now() + 1000).dump());
  write_text(file(expired, "active"), record(expired, kUserId, now() - 1).dump());
  write_text(file(due_now, "active"), record(due_now, kUserId, now()).dump());
  write_text(file(kOtherId, "pending"), record(kOtherId, kUserId, now() + 1000).dump());

  struct Row {
    json arguments;
    std::optional<std::string_view> text;  // nullopt: {"ok":true}
  };
  const std::vector<Row> rows = {
      {{{"requestId", cancelled}}, kRequestCancelledText},
      {{{"requestId", foreign}}, kRequestNotOwnedText},
      {{{"requestId", expired}}, kRequestExpiredText},
      {{{"requestId", due_now}}, std::nullopt},
      {{{"requestId", kOtherId}}, kRequestNotFoundText},
      {{{"requestId", "nope"}}, kInvalidRequestIdText},
      {json::object(), kMissingRequestIdText},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.arguments.dump());
    if (row.text) {
      EXPECT_THAT(act("figure_bridge_validate", row.arguments),
                  FailsWith(Eq(std::string(*row.text))));
    } else {
      EXPECT_THAT(act("figure_bridge_validate", row.arguments), HoldsValue(Eq(json{{"ok", true}})));
    }
  }
  EXPECT_THAT(act("figure_bridge_cancel", {{"requestId", due_now}}),
              FailsWith(Eq(std::string(kBridgeActionInvalidText))));
}

// A reply stores the response (null when absent) and retires the claimed
// request; a second reply finds nothing claimed; a reply for a foreign
// request writes nothing; a reply whose result exists keeps the first.
TEST_F(FigureBridge, ReplyStoresTheAnswerOnce) {
  fs::create_directories(bridge());
  write_text(file(kId, "active"), record(kId, kUserId, now() - 5).dump());
  EXPECT_THAT(act("figure_bridge_reply", {{"requestId", kId}}), HoldsValue(Eq(json{{"ok", true}})));
  EXPECT_EQ(read_text(file(kId, "result")), "null");
  EXPECT_THAT(names_in(bridge()),
              ::testing::ElementsAre(std::string(kId) + ".request", std::string(kId) + ".result"));
  EXPECT_THAT(act("figure_bridge_reply", {{"requestId", kId}, {"response", 1}}),
              FailsWith(Eq(std::string(kRequestNotFoundText))));

  // Filed again under the answered id, claimed, and answered again.
  write_text(file(kId, "active"), record(kId, kUserId, now() + 1000).dump());
  EXPECT_THAT(act("figure_bridge_reply", {{"requestId", kId}, {"response", {{"ok", false}}}}),
              FailsWith(Eq(std::string(kReceiptExistsText))));
  EXPECT_EQ(read_text(file(kId, "result")), "null");

  write_text(file(kOtherId, "active"), record(kOtherId, "someone-else", now() + 1000).dump());
  EXPECT_THAT(act("figure_bridge_reply", {{"requestId", kOtherId}, {"response", 1}}),
              FailsWith(Eq(std::string(kRequestNotOwnedText))));
  EXPECT_FALSE(fs::exists(file(kOtherId, "result")));
  EXPECT_TRUE(fs::exists(file(kOtherId, "active")));
}

// A file being filed whose writer is gone (killed between writing ".tmp" and
// publishing it) is swept by the poll, while one whose writer still holds it
// stays.
TEST_F(FigureBridge, PollSweepsOnlyAbandonedFilings) {
  fs::create_directories(bridge());
  write_text(file(kId, "tmp"), "{}");
  write_text(bridge() / (std::string(kId) + ".writing-3b2f0c1e-4a5d-4e6f-8a7b-9c0d1e2f3a4b"),
             "{\"x\"");
  const int held =
      ::open(file(kOtherId, "tmp").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  EXPECT_THAT(act("figure_bridge_poll"), HoldsValue(Eq(json(nullptr))));
  EXPECT_THAT(names_in(bridge()), ::testing::ElementsAre(std::string(kOtherId) + ".tmp"));
  ::close(held);
}

// The printed line of every failure before the wait, and of a cancel, each
// with its members in byte order.
TEST_F(FigureBridge, CommandLinesBeforeFiling) {
  const std::string id(kId);
  const auto request = [&](const json& extra) {
    json value = extra;
    value["requestId"] = id;
    return value.dump();
  };
  // Exactly 2,000,000 bytes: accepted (and a cancel, so that nothing waits).
  std::string biggest = R"({"action":"cancel","pad":")";
  const std::string tail = "\",\"requestId\":\"" + id + "\"}";
  biggest += std::string(kFigureRequestMaxBytes - biggest.size() - tail.size(), 'p') + tail;
  ASSERT_EQ(biggest.size(), kFigureRequestMaxBytes);

  struct Row {
    const char* name;
    std::string input;
    std::string line;
    bool signed_in = true;
    bool home = true;
  };
  const std::vector<Row> rows = {
      {"no KAVREL_HOME", request({{"action", "inspect"}}),
       R"({"error":"登录状态不可用","ok":false})", true, false},
      {"signed out", request({{"action", "inspect"}}),
       R"({"error":"UNAUTHORIZED: 未登录","ok":false})", false},
      {"one byte too many", biggest + " ", R"({"error":"绘图请求过大","ok":false})"},
      {"not UTF-8", "{\"a\":\"\xc3\"}",
       R"({"error":"stream did not contain valid UTF-8","ok":false})"},
      {"not JSON", "{", R"({"error":"绘图请求无效","ok":false})"},
      {"numeric id", R"({"action":"inspect","requestId":5})",
       R"({"error":"缺少绘图请求编号","ok":false})"},
      {"id not a UUID", R"({"action":"inspect","requestId":"x"})",
       R"({"error":"绘图请求编号无效","ok":false})"},
      {"unknown action", request({{"action", "Inspect"}}),
       R"({"error":"绘图操作不支持","ok":false})"},
      {"action not a string", request({{"action", 1}}), R"({"error":"绘图操作不支持","ok":false})"},
      {"exactly the limit", biggest, R"({"cancelRequested":true})"},
      {"cancel again", request({{"action", "cancel"}}),
       R"({"error":"绘图请求已记录，请查询现有回执","ok":false})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.signed_in) {
      user_id_ = std::string(kUserId);
    } else {
      user_id_.reset();
    }
    EXPECT_EQ(command(row.input, row.home ? std::optional(account_.path()) : std::nullopt),
              row.line);
  }
  // Nothing was filed; the cancel mark is an empty object.
  EXPECT_THAT(names_in(bridge()), ::testing::ElementsAre(id + ".cancel"));
  EXPECT_EQ(read_text(file(id, "cancel")), "{}");
}

// The filed record is the agent's request with `owner` and `deadline` set by
// the mode (the agent's own replaced); at the deadline the mode gives up with
// its text, leaving the request to the next poll, which finds it expired.
TEST_F(FigureBridge, CommandGivesUpAtTheDeadline) {
  auto line = command_meanwhile(json{
      {"action", "update"},
      {"deadline", 1},
      {"items", json::array()},
      {"owner", "me"},
      {"requestId", kId}}.dump());
  ASSERT_TRUE(clock_->wait_sleeping());
  const std::uint64_t deadline = now() + 90000;
  EXPECT_EQ(read_text(file(kId, "pending")), json({{"action", "update"},
                                                   {"deadline", deadline},
                                                   {"items", json::array()},
                                                   {"owner", kUserId},
                                                   {"requestId", kId}})
                                                 .dump());
  EXPECT_THAT(names_in(bridge()), ::testing::ElementsAre(std::string(kId) + ".pending"));

  // The mode looks every 100 ms from its start: one look falls on the deadline.
  ASSERT_TRUE(clock_->advance_and_settle(89900ms));
  EXPECT_EQ(line.wait_for(0s), std::future_status::timeout);
  const auto ended = [&] { return line.wait_for(0s) == std::future_status::ready; };
  ASSERT_TRUE(clock_->advance_and_settle(100ms, ended));
  const bool gave_up_on_time = ended();
  // A mode that waited on would otherwise sleep for ever on this clock.
  if (!gave_up_on_time) clock_->advance(1h);
  EXPECT_TRUE(gave_up_on_time);
  EXPECT_EQ(line.get(), std::string(R"({"error":")") + std::string(kEditorDidNotFinishText) +
                            R"(","ok":false})");
  // At the deadline itself the request still counts as live for the desktop.
  EXPECT_THAT(act("figure_bridge_poll"), HoldsValue(::testing::Ne(json(nullptr))));
  write_text(file(kOtherId, "pending"), record(kOtherId, kUserId, now() - 1).dump());
  EXPECT_THAT(act("figure_bridge_poll"), HoldsValue(Eq(json(nullptr))));
  EXPECT_FALSE(fs::exists(file(kOtherId, "pending")));
}

// The wait ends at the wall-clock deadline, which the desktop also reads,
// even when the system's time is set forward; set back, it still ends after
// 90 s of waiting.
TEST_F(FigureBridge, CommandWaitFollowsTheWallDeadlineAndItsOwnLength) {
  const auto start = clock_->wall_now();
  auto forward = command_meanwhile(json{{"action", "inspect"}, {"requestId", kId}}.dump());
  ASSERT_TRUE(clock_->wait_sleeping());
  clock_->set_wall(start + 89900ms);
  const auto forward_ended = [&] { return forward.wait_for(0s) == std::future_status::ready; };
  ASSERT_TRUE(clock_->advance_and_settle(100ms, forward_ended));
  const bool forward_gave_up = forward_ended();
  if (!forward_gave_up) clock_->advance(1h);
  EXPECT_TRUE(forward_gave_up);
  EXPECT_THAT(forward.get(), HasSubstr(kEditorDidNotFinishText));

  auto back = command_meanwhile(json{{"action", "inspect"}, {"requestId", kOtherId}}.dump());
  ASSERT_TRUE(clock_->wait_sleeping());
  clock_->set_wall(start - 1h);
  ASSERT_TRUE(clock_->advance_and_settle(89900ms));
  const auto back_ended = [&] { return back.wait_for(0s) == std::future_status::ready; };
  ASSERT_TRUE(clock_->advance_and_settle(100ms, back_ended));
  const bool back_gave_up = back_ended();
  if (!back_gave_up) clock_->set_wall(start + 1h), clock_->advance(1s);
  EXPECT_TRUE(back_gave_up);
  EXPECT_THAT(back.get(), HasSubstr(kEditorDidNotFinishText));
}

// A cancel mark ends a waiting request; a result ends it with the stored
// answer, re-serialised compactly; filing again under an answered id prints
// that answer at once and files nothing the editor would do again.
TEST_F(FigureBridge, CommandEndsOnCancelOrResult) {
  auto cancelled = command_meanwhile(json{{"action", "save"}, {"requestId", kId}}.dump());
  ASSERT_TRUE(clock_->wait_sleeping());
  EXPECT_EQ(command(json{{"action", "cancel"}, {"requestId", kId}}.dump()),
            R"({"cancelRequested":true})");
  clock_->advance(100ms);
  EXPECT_EQ(cancelled.get(), R"({"error":"绘图操作已取消，请检查画布或保存记录","ok":false})");
  // The poll drops the cancelled request.
  EXPECT_THAT(act("figure_bridge_poll"), HoldsValue(Eq(json(nullptr))));
  EXPECT_FALSE(fs::exists(file(kId, "pending")));

  auto answered = command_meanwhile(json{{"action", "inspect"}, {"requestId", kOtherId}}.dump());
  ASSERT_TRUE(clock_->wait_sleeping());
  ASSERT_THAT(act("figure_bridge_poll"), HoldsValue(::testing::Ne(json(nullptr))));
  EXPECT_THAT(act("figure_bridge_validate", {{"requestId", kOtherId}}), Succeeds());
  ASSERT_THAT(act("figure_bridge_reply",
                  {{"requestId", kOtherId},
                   {"response", {{"result", {{"b", 1}, {"a", "中"}}}, {"ok", true}}}}),
              Succeeds());
  clock_->advance(100ms);
  const std::string answer = R"({"ok":true,"result":{"a":"中","b":1}})";
  EXPECT_EQ(answered.get(), answer);

  EXPECT_EQ(command(json{{"action", "update"}, {"requestId", kOtherId}}.dump()), answer);
  EXPECT_THAT(names_in(bridge()), ::testing::ElementsAre(std::string(kId) + ".cancel",
                                                         std::string(kOtherId) + ".request",
                                                         std::string(kOtherId) + ".result"));
}

// A filing whose process was killed after writing ".tmp" (its lock gone with
// it) does not refuse the same request filed again.
TEST_F(FigureBridge, CommandFilesOverAnAbandonedTmp) {
  fs::create_directories(bridge());
  // A child writes the ".tmp" as the mode does and dies before publishing it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool written =
        write_figure_receipt(file(kId, "tmp"), record(kId, kUserId, now() + 1000)).has_value();
    ::_exit(written ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(fs::exists(file(kId, "tmp")));

  auto line = command_meanwhile(json{{"action", "inspect"}, {"requestId", kId}}.dump());
  ASSERT_TRUE(clock_->wait_sleeping());
  EXPECT_THAT(names_in(bridge()), ::testing::ElementsAre(std::string(kId) + ".pending"));
  EXPECT_THAT(act("figure_bridge_poll"), HoldsValue(::testing::Ne(json(nullptr))));
  ASSERT_THAT(act("figure_bridge_reply", {{"requestId", kId}, {"response", 3}}), Succeeds());
  clock_->advance(100ms);
  EXPECT_EQ(line.get(), "3");
}

}  // namespace
}  // namespace zelqa::figures
