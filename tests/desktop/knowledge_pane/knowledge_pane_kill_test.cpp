// The literature question view when the program is really killed in the
// middle of a streamed answer: a program of its own (this test binary once
// more) signs in, asks through the page and is SIGKILLed once the first
// pieces of the answer are on screen; the program started again on the same
// account home offers what had arrived, and saving it stores it at the hub.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "os/process.h"
#include "peers/hub_qa_routes.h"
#include "testing/temp_dir.h"
#include "../server_walk.h"

namespace zelqa::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kLinId = "7d3e9f1a-2b4c-4d5e-8f6a-1b2c3d4e5f60";
constexpr const char* kQuestion = "why do the cells divide slowly";
constexpr const char* kHubVariable = "ZELQA_TEST_KILL_HUB";
constexpr const char* kReadyVariable = "ZELQA_TEST_KILL_READY";

// Signs "lin" in at `hub_address` in the data home the environment names
// (ZELQA_HOME); the hub and the keyring belong to the caller (in the killed
// program, to its parent).
void sign_in_at(const std::string& hub_address, SignedInDesktop& out) {
  const fs::path home = os::get_env("ZELQA_HOME").value_or("");
  ASSERT_FALSE(home.empty());
  ASSERT_NO_FATAL_FAILURE(desktop::sign_in_at(home, hub_address, kLinId, out));
}

// The start of the walk: the view opened, and the page's helpers. Texts are
// matched in either language, since the program follows the system's.
std::string open_view() {
  return walk_prelude(json::object()) +
         "  const seen = {phase: e2e.phase};"
         "  const text = (id) => { const n = q('[data-testid=' + id + ']'); return n ? n.textContent : undefined; };"
         "  switch (e2e.phase) {"
         "    case 'open': {"
         "      const nav = q('button[data-pane=knowledge]');"
         "      if (nav) { nav.click(); e2e.phase = 'start'; }"
         "      break;"
         "    }";
}

// The bodies posted under `prefix`, each with its target as "target".
std::vector<json> posted_under(const peers::TestHub& hub, const std::string& prefix) {
  std::vector<json> found;
  for (const auto& request : hub.requests()) {
    if (request.method != "POST" || !request.target.starts_with(prefix)) continue;
    json body = request.json();
    if (!body.is_object()) body = json::object();
    body["target"] = request.target;
    found.push_back(std::move(body));
  }
  return found;
}

// The hub streams its answer one event a second; the first program is killed
// with SIGKILL (it and all it started) once the page shows the first piece of
// the answer. Started again on the same home, the program offers the answer
// as far as it had come, in the session it was asked in; saved, it is stored
// there as the assistant's message.
TEST(KnowledgePaneKill, StreamedAnswerOfAKilledProgramIsOfferedAndSaved) {
  testing::TempDir dir;
  SignedInDesktop signed_in;
  signed_in.keyring = must(testing::KeyringSession::start(), "a keyring");
  signed_in.hub = must(peers::TestHub::start(), "a test hub");
  signed_in.hub->add_account({"lin", "pass-word-1", kLinId, "user", {"qa"}});
  signed_in.hub->script("POST", peers::kHubQaStreamPath, peers::HubReply::slow_stream(1s));
  use_restart_test_environment(dir);

  const fs::path ready = dir / "streamed.json";
  auto child = os::spawn({.argv = {fs::read_symlink("/proc/self/exe").string(),
                                   "--gtest_filter=KnowledgePaneKill.DISABLED_AskInThisProcess",
                                   "--gtest_also_run_disabled_tests"},
                          .env = {{kHubVariable, signed_in.hub->address()}, {kReadyVariable, ready.string()}},
                          .stdout_mode = os::StdioMode::inherit,
                          .stderr_mode = os::StdioMode::inherit,
                          .end_descendants_with_it = true});
  ASSERT_TRUE(child) << child.error().message;
  // Bounded by the hang limit alone; an early end of the child is its failure.
  const auto deadline = std::chrono::steady_clock::now() + testing::kHangLimit;
  bool shown = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(ready)) {
      shown = true;
      break;
    }
    auto ended = child->try_wait();
    ASSERT_TRUE(ended) << ended.error().message;
    ASSERT_FALSE(ended->has_value()) << "the asking program ended by itself, code " << (*ended)->code;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(child->kill());
  auto status = child->wait();
  ASSERT_TRUE(status) << status.error().message;
  ASSERT_TRUE(shown) << "the page never showed the streamed answer";
  // Killed, not ended: the holder passes the program's SIGKILL on as 128 + 9.
  EXPECT_TRUE(status->signal == SIGKILL || status->code == 128 + SIGKILL) << status->code << " " << status->signal;

  // What the killed program's page had shown of the answer when it was killed.
  std::string streamed;
  {
    std::ifstream in(ready);
    const json written = json::parse(in, nullptr, false);
    if (written.is_object()) streamed = written.value("streamed", "");
  }
  const std::string full = peers::qa_answer_text(kQuestion);
  ASSERT_FALSE(streamed.empty());
  ASSERT_TRUE(full.starts_with(streamed)) << streamed;
  // The hub had not finished: the answer was never stored.
  const std::string sessions = std::string(peers::kHubQaSessionsPath) + "/";
  for (const auto& body : posted_under(*signed_in.hub, sessions)) EXPECT_NE(body.value("role", ""), "assistant") << body.dump();

  ASSERT_NO_FATAL_FAILURE(sign_in_at(signed_in.hub->address(), signed_in));
  const std::string script =
      "(() => {" + open_view() +
      "    case 'start': {"
      "      if (text('kb-draft')) { e2e.phase = 'draft'; break; }"
      "      const open = q('.kb-session .kb-session-open');"
      "      if (!open) break;"
      "      open.click();"
      "      e2e.phase = 'draft';"
      "      break;"
      "    }"
      "    case 'draft': {"
      "      const answer = q('[data-testid=kb-draft] [data-testid=kb-answer-text]');"
      "      if (!answer) break;"
      "      seen.draft = text('kb-draft');"
      "      seen.answer = answer.textContent;"
      "      seen.questions = all('.kb-question').map((n) => n.textContent);"
      "      e2e.phase = 'shot-draft';"
      "      break;"
      "    }"
      "    case 'draft-seen': {"
      "      q('[data-testid=kb-draft] button').click();"
      "      e2e.phase = 'saving';"
      "      break;"
      "    }"
      "    case 'saving': {"
      "      if (q('[data-testid=kb-draft]')) break;"
      "      seen.answers = all('.kb-answer [data-testid=kb-answer-text]').map((n) => n.textContent);"
      "      e2e.phase = 'done';"
      "      break;"
      "    }"
      "  }"
      "  seen.phase = e2e.phase;"
      "  report(seen);"
      "})();";
  Walked walked;
  ASSERT_NO_FATAL_FAILURE(walk_page(signed_in, {.script = script, .shots = "knowledge_kill_"}, walked));
  ASSERT_TRUE(walked.finished) << walked.seen.dump(2);
  EXPECT_EQ(walked.exit_code, 0);

  const std::string draft = walked.seen.value("draft", "");
  EXPECT_TRUE(draft.contains("已恢复本地保存的回答，请确认后保存到云端。") ||
              draft.contains("An answer saved on this computer was restored. Please check it, then save it to the cloud."))
      << draft;
  // At least what was on screen, at most the whole answer, never its end.
  const std::string offered = walked.seen.value("answer", "");
  EXPECT_TRUE(offered.starts_with(streamed) && full.starts_with(offered)) << offered << " / " << streamed;
  EXPECT_EQ(walked.seen["answers"], json::array({offered})) << walked.seen.dump(2);

  // Saving stored that answer in the session it was asked in, once.
  std::vector<json> answers;
  std::vector<json> questions;
  for (const auto& body : posted_under(*signed_in.hub, sessions)) {
    (body.value("role", "") == "assistant" ? answers : questions).push_back(body);
  }
  ASSERT_EQ(questions.size(), 1u) << json(questions).dump(2);
  EXPECT_EQ(questions[0]["text"], kQuestion);
  ASSERT_EQ(answers.size(), 1u) << json(answers).dump(2);
  // Stored as it was recorded; the page shows it without its trailing blanks.
  const std::string stored = answers[0].value("text", "");
  EXPECT_TRUE(full.starts_with(stored) && stored.starts_with(offered) &&
              stored.find_first_not_of(' ', offered.size()) == std::string::npos)
      << stored << " / " << offered;
  EXPECT_EQ(answers[0]["target"], questions[0]["target"]);
}

// The helper of the test above, run by it as a program of its own: signs in
// at the parent's hub, asks through the page and, once the first piece of
// the answer is shown, writes it to the ready file and waits to be killed.
TEST(KnowledgePaneKill, DISABLED_AskInThisProcess) {
  const auto hub = os::get_env(kHubVariable);
  const auto ready = os::get_env(kReadyVariable);
  ASSERT_TRUE(hub && ready);
  SignedInDesktop signed_in;
  ASSERT_NO_FATAL_FAILURE(sign_in_at(*hub, signed_in));
  const std::string script =
      "(() => {" + open_view() +
      "    case 'start': {"
      "      const box = q('[data-testid=kb-question]');"
      "      const send = q('[data-testid=kb-send]');"
      "      if (!box || !send) break;"
      "      box.value = " + json(kQuestion).dump() + ";"
      "      box.dispatchEvent(new Event('input', {bubbles: true}));"
      "      send.click();"
      "      e2e.phase = 'streaming';"
      "      break;"
      "    }"
      "    case 'streaming': {"
      "      seen.error = text('kb-ask-error') || text('kb-answer-error');"
      "      if (seen.error) { seen.failed = true; break; }"
      "      const shown = q('[data-testid=kb-live] [data-testid=kb-answer-text]');"
      "      if (!shown || !shown.textContent) break;"
      "      e2e.phase = 'streamed ' + shown.textContent;"
      "      break;"
      "    }"
      "  }"
      "  seen.phase = e2e.phase;"
      "  report(seen);"
      "})();";
  // The hook sees only the phase, so the phase carries what was shown.
  bool written = false;
  PhaseHook hook = [&](const std::string& phase) -> std::optional<std::string> {
    const std::string mark = "streamed ";
    if (!phase.starts_with(mark) || written) return std::nullopt;
    written = true;
    // Written whole under another name, then renamed, so the parent never
    // reads half of it.
    const fs::path target = *ready;
    const fs::path partial = target.string() + ".part";
    {
      std::ofstream out(partial);
      out << json{{"streamed", phase.substr(mark.size())}}.dump();
    }
    fs::rename(partial, target);
    return std::nullopt;
  };
  Walked walked;
  walk_page(signed_in, {.script = script, .hook = hook}, walked);
}

}  // namespace
}  // namespace zelqa::desktop
