// The suggested next prompt as the page may show it: the file's size limit and
// the member rules, each breaking rule giving null.
#include "agent/rpc/next_prompt_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/temp_dir.h"

namespace zelqa::agent::rpc {
namespace {

using nlohmann::json;

class NextPromptStoreTest : public ::testing::Test {
 protected:
  void write(const std::string& id, std::string_view text) {
    zelqa::testing::write_text(home_ / "next-prompts" / (id + ".json"), text);
  }
  zelqa::testing::TempDir home_;
};

// Only `sessionId`, `revision` and `prompt` of a good file are answered, in
// that order whatever the file's order.
TEST_F(NextPromptStoreTest, AnswersTheThreeMembers) {
  write("s-1", R"({"prompt": "再画一张图", "extra": true, "revision": "42", "sessionId": "s-1"})");
  EXPECT_EQ(next_prompt_store(home_.path(), "s-1").dump(),
            R"({"sessionId":"s-1","revision":"42","prompt":"再画一张图"})");
}

// Each row breaks one rule and gets null; the rows that keep to the rules at
// their limits are answered.
TEST_F(NextPromptStoreTest, MemberRules) {
  struct Case {
    const char* what;
    json revision;
    json prompt;
    json session;
    bool answered;
  };
  const std::string limit_prompt = std::string(119, 'a') + "图";
  const std::vector<Case> cases{
      {"empty prompt", "1", "", "s-1", true},
      {"120 characters, not bytes", "1", limit_prompt, "s-1", true},
      {"24 digits", std::string(24, '9'), "p", "s-1", true},
      {"121 characters", "1", limit_prompt + "a", "s-1", false},
      {"a letter in the revision", "1a", "p", "s-1", false},
      {"empty revision", "", "p", "s-1", false},
      {"25 digits", std::string(25, '1'), "p", "s-1", false},
      {"numeric revision", 1, "p", "s-1", false},
      {"markup", "1", "<b>hi</b>", "s-1", false},
      {"closing bracket", "1", "a > b", "s-1", false},
      {"line feed", "1", "a\nb", "s-1", false},
      {"DEL", "1", "a\x7f", "s-1", false},
      {"C1 control", "1", "a\u0085", "s-1", false},
      {"another conversation", "1", "p", "s-2", false},
      {"no prompt", "1", nullptr, "s-1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json file{{"sessionId", c.session}, {"revision", c.revision}};
    if (!c.prompt.is_null()) file["prompt"] = c.prompt;
    write("s-1", file.dump());
    const json answer = next_prompt_store(home_.path(), "s-1");
    EXPECT_EQ(!answer.is_null(), c.answered) << answer.dump();
  }
}

// A file of 4096 bytes is read, one of 4097 is not; a malformed id or a
// missing, non-JSON or non-object file gives null.
TEST_F(NextPromptStoreTest, SizeLimitAndUnreadableFiles) {
  const auto padded = [](std::size_t size) {
    std::string text = R"({"sessionId": "s-1", "revision": "7", "prompt": "go"})";
    return text + std::string(size - text.size(), ' ');
  };
  write("s-1", padded(4096));
  EXPECT_EQ(next_prompt_store(home_.path(), "s-1")["revision"], "7");
  write("s-1", padded(4097));
  EXPECT_EQ(next_prompt_store(home_.path(), "s-1"), nullptr);

  write("s-3", "[1]");
  write("s-4", "{");
  for (const std::string id : {"s-2", "s-3", "s-4", "../next-prompts/s-1", ""}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(next_prompt_store(home_.path(), id), nullptr);
  }
}

}  // namespace
}  // namespace zelqa::agent::rpc
