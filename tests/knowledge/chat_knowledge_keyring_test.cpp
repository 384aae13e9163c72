// "--chat-knowledge" as the agent's tool runs it: the built program, started
// with KAVREL_HOME naming the signed-in profile (a real Secret Service and
// the test hub), one JSON request on standard input, one line read back and
// exit status 0 for every outcome.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/access_check.h"
#include "account/account_context.h"
#include "knowledge/chat_knowledge.h"
#include "knowledge/qa_client.h"
#include "os/pipe_io.h"
#include "os/process.h"
#include "peers/hub_qa_routes.h"
#include "peers/signed_in_account.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "testing/wait_limit.h"
#include "testing/zelqa_exe.h"

namespace zelqa::knowledge {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::string read_to_end(int fd) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + testing::kHangLimit;
  std::array<char, 4096> buffer{};
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    auto got = os::read_some(fd, buffer);
    if (!got || *got == 0) break;
    text.append(buffer.data(), *got);
  }
  return text;
}

std::string success_line(const json& result) {
  return json{{"ok", true}, {"result", result}}.dump(-1, ' ', false) + "\n";
}
std::string failure_line(std::string_view text) {
  return json{{"error", text}, {"ok", false}}.dump(-1, ' ', false) + "\n";
}

// A request of exactly `bytes` bytes that asks `question`.
std::string padded_request(std::string_view question, std::size_t bytes) {
  std::string text = json{{"pad", ""}, {"question", question}}.dump();
  text.insert(text.find("\"\"") + 1, std::string(bytes - text.size(), 'x'));
  return text;
}

class ChatKnowledgeProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    auto account = peers::SignedInAccount::start();
    ASSERT_TRUE(account) << account.error().message;
    account_ = std::move(*account);
    profile_ = account_->profile();
  }

  // The mode's line and exit status; `home` is KAVREL_HOME (none: unset).
  std::pair<std::string, os::ExitStatus> run(std::string_view input, std::optional<fs::path> home) {
    auto child = os::spawn({.argv = {testing::zelqa_exe(), "--chat-knowledge"},
                            .env = {{"KAVREL_HOME", home ? std::optional(home->string()) : std::nullopt}},
                            .stdin_mode = os::StdioMode::piped,
                            .stdout_mode = os::StdioMode::piped,
                            .stderr_mode = os::StdioMode::null});
    EXPECT_TRUE(child) << child.error().message;
    if (!child) return {};
    os::UniqueFd out = child->take_stdout();
    {
      os::UniqueFd in = child->take_stdin();
      EXPECT_TRUE(os::write_all(in.get(), input));
    }
    std::string line = read_to_end(out.get());
    auto status = child->wait();
    return {std::move(line), status ? *status : os::ExitStatus{}};
  }

  std::vector<fs::path> checkpoints() const {
    std::vector<fs::path> files;
    const fs::path folder = profile_ / "knowledge-checkpoints";
    if (fs::exists(folder)) {
      for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
    }
    return files;
  }
  std::string last_event_of(const fs::path& file) const {
    const auto lines = testing::read_text(file);
    const auto end = lines.rfind('\n', lines.size() - 2);
    return json::parse(lines.substr(end + 1)).at("event");
  }

  std::unique_ptr<peers::SignedInAccount> account_;
  fs::path profile_;
};

const std::string kQuestion = "which genes respond to hypoxia?";

json hub_answer(std::string_view question) {
  return json{{"answer", peers::qa_answer_text(question)}, {"ok", true}, {"sources", peers::qa_sources()}};
}

// Each request gives its exact line and exit status 0; a search that ran
// leaves its checkpoint ending "finished" or "paused", one that did not run
// leaves none.
TEST_F(ChatKnowledgeProcess, LinesForEveryRequest) {
  struct Row {
    std::string name;
    std::string input;
    std::string line;
    // The search reached the hub: its checkpoint's closing record.
    std::optional<std::string> closed_with;
    std::optional<peers::HubReply> hub_reply;
  };
  const std::string q = json(kQuestion).dump();
  const std::vector<Row> rows = {
      {"a search", json{{"question", kQuestion}}.dump(), success_line(hub_answer(kQuestion)), "finished", {}},
      {"a request id of its own is replaced",
       json{{"question", kQuestion}, {"requestId", "x"}, {"action", "chat"}}.dump(),
       success_line(hub_answer(kQuestion)), "finished", {}},
      {"exactly 40,000 bytes", padded_request(kQuestion, kChatKnowledgeMaxBytes),
       success_line(hub_answer(kQuestion)), "finished", {}},
      {"40,001 bytes", padded_request(kQuestion, kChatKnowledgeMaxBytes + 1),
       failure_line(kChatKnowledgeTooLongText), {}, {}},
      {"empty input", "", failure_line(kChatKnowledgeInvalidText), {}, {}},
      {"two values", "{} {}", failure_line(kChatKnowledgeInvalidText), {}, {}},
      {"an array has no place for the id", "[1]", failure_line(kChatKnowledgeInvalidText), {}, {}},
      {"null has no question", "null", failure_line(kQaQuestionLengthText), {}, {}},
      {"no question", R"({"sessionId":null})", failure_line(kQaQuestionLengthText), {}, {}},
      {"a blank question", R"({"question":"   "})", failure_line(kQaQuestionLengthText), {}, {}},
      {"a session id that is no UUID", json{{"question", kQuestion}, {"sessionId", "s1"}}.dump(),
       failure_line(kQaSessionIdInvalidText), {}, {}},
      {"the hub wants payment", json{{"question", kQuestion}}.dump(), failure_line(kQaBalanceText), "paused",
       peers::HubReply::json(402, json::object())},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto& file : checkpoints()) fs::remove(file);
    account_->hub().clear_requests();
    if (row.hub_reply) account_->hub().script("POST", "/api/qa/search", *row.hub_reply);
    const auto [line, status] = run(row.input, profile_);
    EXPECT_EQ(line, row.line);
    EXPECT_EQ(status, (os::ExitStatus{.code = 0}));
    const auto files = checkpoints();
    if (!row.closed_with) {
      EXPECT_TRUE(files.empty());
      EXPECT_EQ(account_->hub().count("/api/qa/search"), 0u);
      continue;
    }
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(last_event_of(files[0]), *row.closed_with);
    const auto sent = account_->hub().requests_to("/api/qa/search");
    ASSERT_EQ(sent.size(), 1u);
    // The id the hub got is the program's own fresh one, and names the file.
    const std::string id = sent[0].json().at("request_id");
    EXPECT_EQ(files[0].filename(), id + ".jsonl");
    EXPECT_NE(id, "x");
    EXPECT_EQ(sent[0].json().at("use_llm"), false);
  }
}

// Without KAVREL_HOME, or with a folder that is not the signed-in account's,
// the line carries the sign-in text and nothing is asked.
TEST_F(ChatKnowledgeProcess, AccountFolderIsChecked) {
  const std::string request = json{{"question", kQuestion}}.dump();
  auto [unset, unset_status] = run(request, std::nullopt);
  EXPECT_EQ(unset, failure_line(kChatKnowledgeSignInText));
  EXPECT_EQ(unset_status, (os::ExitStatus{.code = 0}));

  testing::TempDir elsewhere;
  account::AccountContext context;
  const auto refused = account::ensure_hub_access(context, elsewhere.path(), "qa");
  ASSERT_FALSE(refused);
  auto [other, other_status] = run(request, elsewhere.path());
  EXPECT_EQ(other, failure_line(refused.error().message));
  EXPECT_EQ(other_status, (os::ExitStatus{.code = 0}));
  EXPECT_EQ(account_->hub().count("/api/qa/search"), 0u);
}

// The account must hold "qa": without it even a request that would fail on
// its own is refused by the access check first.
TEST_F(ChatKnowledgeProcess, AccountWithoutQaIsRefusedFirst) {
  const records::User& lin = account_->session().user;
  account_->hub().add_account({"lin", "secret", lin.id, "user", {}});
  for (const std::string& request : {json{{"question", kQuestion}}.dump(), std::string(R"({"sessionId":null})")}) {
    SCOPED_TRACE(request);
    auto [line, status] = run(request, profile_);
    EXPECT_EQ(line, failure_line(account::kNotAuthorizedText));
    EXPECT_EQ(status, (os::ExitStatus{.code = 0}));
  }
  EXPECT_TRUE(checkpoints().empty());
  EXPECT_EQ(account_->hub().count("/api/qa/search"), 0u);
}

}  // namespace
}  // namespace zelqa::knowledge
