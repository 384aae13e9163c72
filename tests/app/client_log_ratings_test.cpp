#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "app/client_log.h"
#include "app/ratings.h"
#include "local_commands_harness.h"
#include "testing/files.h"
#include "testing/matchers.h"

namespace zelqa::app {
namespace {

using zelqa::testing::read_text;
using zelqa::testing::write_text;

using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;
using Json = nlohmann::json;

// Each line reaches "ui.log" as received plus one line feed: nothing escaped,
// an empty line is a lone line feed, and earlier content stays.
TEST(ClientLogCommand, AppendsLinesAsReceived) {
  testing::LocalCommandsHarness harness;
  const auto log = harness.paths().logs / "ui.log";
  write_text(log, "earlier\n");
  for (const char* line : {"2024-05-01T08:00:00.000Z bridge installed", "", "error: a\nb @app.js:3", "注释\r"}) {
    EXPECT_THAT(harness.call("client_log", {{"line", line}}), HoldsValue(Json(nullptr)));
  }
  EXPECT_EQ(read_text(log), "earlier\n2024-05-01T08:00:00.000Z bridge installed\n\nerror: a\nb @app.js:3\n注释\r\n");
}

// A log that cannot be written is ignored: the answer is still null.
TEST(ClientLogCommand, UnwritableLogIsIgnored) {
  testing::LocalCommandsHarness harness;
  std::filesystem::remove_all(harness.paths().logs);
  EXPECT_THAT(harness.call("client_log", {{"line", "x"}}), HoldsValue(Json(nullptr)));
  EXPECT_THAT(harness.call("client_log", Json::object()),
              FailsWith("invalid args `line` for command `client_log`: command client_log missing required key line"));
}

// Votes are set with the time and comment, replaced, and cleared by 0; the
// file holds the document in its pretty form, keys in byte order, text
// beyond ASCII as it is, and no line feed at the end.
TEST(RatingsCommands, SetReplaceClearAndPersist) {
  testing::LocalCommandsHarness harness;
  const auto file = harness.paths().root / "ratings.json";
  EXPECT_THAT(harness.call("ratings_get"), HoldsValue(Json::object()));

  EXPECT_THAT(harness.call("ratings_set", {{"id", "skill-b"}, {"vote", 1}, {"comment", ""}}),
              HoldsValue(Json::parse(R"({"skill-b":{"at":1704067200,"comment":"","vote":1}})")));
  harness.clock().advance(std::chrono::seconds(5));
  EXPECT_THAT(harness.call("ratings_set", {{"id", "技能-a"}, {"vote", -1}, {"comment", "没用"}}),
              zelqa::testing::Succeeds());
  harness.clock().advance(std::chrono::seconds(5));
  EXPECT_THAT(harness.call("ratings_set", {{"id", "skill-b"}, {"vote", -1}, {"comment", "x"}}),
              zelqa::testing::Succeeds());
  EXPECT_EQ(read_text(file),
            "{\n"
            "  \"skill-b\": {\n"
            "    \"at\": 1704067210,\n"
            "    \"comment\": \"x\",\n"
            "    \"vote\": -1\n"
            "  },\n"
            "  \"技能-a\": {\n"
            "    \"at\": 1704067205,\n"
            "    \"comment\": \"没用\",\n"
            "    \"vote\": -1\n"
            "  }\n"
            "}");

  EXPECT_THAT(harness.call("ratings_set", {{"id", "skill-b"}, {"vote", 0}, {"comment", ""}}),
              HoldsValue(Json::parse(R"({"技能-a":{"at":1704067205,"comment":"没用","vote":-1}})")));
  EXPECT_THAT(harness.call("ratings_set", {{"id", "技能-a"}, {"vote", 0}, {"comment", ""}}),
              HoldsValue(Json::object()));
  EXPECT_EQ(read_text(file), "{}");
  EXPECT_THAT(harness.call("ratings_get"), HoldsValue(Json::object()));
}

// Clearing an id without a rating answers the document unchanged and
// rewrites the file in the program's own form (keys sorted, pretty).
TEST(RatingsCommands, ClearingAnUnratedIdRewritesInOrder) {
  testing::LocalCommandsHarness harness;
  const auto file = harness.paths().root / "ratings.json";
  write_text(file, R"({"z":{"vote":1,"comment":"","at":3},"a":{"vote":-1,"at":2,"comment":"c"}})");
  const auto answer = harness.call("ratings_set", {{"id", "missing"}, {"vote", 0}, {"comment", ""}});
  EXPECT_THAT(answer, HoldsValue(Json::parse(R"({"a":{"at":2,"comment":"c","vote":-1},"z":{"at":3,"comment":"","vote":1}})")));
  EXPECT_EQ(read_text(file),
            "{\n  \"a\": {\n    \"at\": 2,\n    \"comment\": \"c\",\n    \"vote\": -1\n  },\n"
            "  \"z\": {\n    \"at\": 3,\n    \"comment\": \"\",\n    \"vote\": 1\n  }\n}");
}

// A broken or foreign file reads as an empty object and is replaced by the
// next vote; valid JSON of another kind is answered by `ratings_get` as it is.
TEST(RatingsCommands, BrokenOrForeignFiles) {
  struct Case {
    std::string content;
    Json got;  // what ratings_get answers before the vote
  };
  const std::vector<Case> cases = {{"{\"a\":", Json::object()},
                                   {"", Json::object()},
                                   {"\xff\xfe{}", Json::object()},
                                   {"null", nullptr},
                                   {"[1,2]", Json::array({1, 2})},
                                   {"7", 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    testing::LocalCommandsHarness harness;
    const auto file = harness.paths().root / "ratings.json";
    write_text(file, c.content);
    EXPECT_THAT(harness.call("ratings_get"), HoldsValue(c.got));
    EXPECT_THAT(harness.call("ratings_set", {{"id", "s"}, {"vote", 1}, {"comment", ""}}),
                HoldsValue(Json::parse(R"({"s":{"at":1704067200,"comment":"","vote":1}})")));
    EXPECT_EQ(read_text(file), "{\n  \"s\": {\n    \"at\": 1704067200,\n    \"comment\": \"\",\n    \"vote\": 1\n  }\n}");
  }
}

// When the file cannot be replaced (here a folder stands in its place) the
// answer still shows the change, and the place is left as it was.
TEST(RatingsCommands, FailedWriteStillAnswersTheChange) {
  testing::LocalCommandsHarness harness;
  const auto blocked = harness.paths().root / "ratings.json";
  std::filesystem::create_directories(blocked / "inside");
  EXPECT_THAT(harness.call("ratings_set", {{"id", "new"}, {"vote", 1}, {"comment", ""}}),
              HoldsValue(Json::parse(R"({"new":{"at":1704067200,"comment":"","vote":1}})")));
  EXPECT_TRUE(std::filesystem::is_directory(blocked / "inside"));
  EXPECT_THAT(harness.call("ratings_get"), HoldsValue(Json::object()));
}

// The vote is a signed 32-bit whole number; anything else is the argument
// error, reported for the first bad key in order (id, vote, comment).
TEST(RatingsCommands, ArgumentErrors) {
  testing::LocalCommandsHarness harness;
  struct Case {
    Json args;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Json::object(), "invalid args `id` for command `ratings_set`: command ratings_set missing required key id"},
      {{{"id", "a"}, {"vote", 2147483648LL}, {"comment", ""}}, "invalid args `vote` for command `ratings_set`: "},
      {{{"id", "a"}, {"vote", 1.5}, {"comment", ""}}, "invalid args `vote` for command `ratings_set`: "},
      {{{"id", "a"}, {"vote", 1}}, "invalid args `comment` for command `ratings_set`: command ratings_set missing required key comment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_THAT(harness.call("ratings_set", c.args), FailsWith(::testing::StartsWith(c.text)));
  }
  EXPECT_THAT(harness.call("ratings_set", {{"id", "a"}, {"vote", -2147483648LL}, {"comment", ""}}),
              zelqa::testing::Succeeds());
}

}  // namespace
}  // namespace zelqa::app
