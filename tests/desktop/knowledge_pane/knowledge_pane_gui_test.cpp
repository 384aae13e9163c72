// The literature question view end to end in the real program under the test
// display, signed in at the test hub with the question-answering right: a
// question streamed slowly and stopped, then asked again and answered from
// the hub's real text/event-stream and stored; and the answer that a killed
// program left in its journal offered again when its session is opened.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "knowledge/qa_checkpoints.h"
#include "peers/hub_qa_routes.h"
#include "testing/temp_dir.h"
#include "../server_walk.h"

namespace zelqa::desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kLinId = "2c7e5a1d-9b3f-4e6a-8d2c-5f1e3a7b9c0d";

// The walk's start: the view opened, and the page's helpers for it. Texts are
// matched in either language, since the program follows the system's.
std::string open_view() {
  return walk_prelude(json::object()) +
         "  const seen = {phase: e2e.phase};"
         "  const text = (id) => { const n = q('[data-testid=' + id + ']'); return n ? n.textContent : undefined; };"
         "  const ask = (question) => {"
         "    const box = q('[data-testid=kb-question]');"
         "    const send = q('[data-testid=kb-send]');"
         "    if (!box || !send) return false;"
         "    box.value = question;"
         "    box.dispatchEvent(new Event('input', {bubbles: true}));"
         "    send.click();"
         "    return true;"
         "  };"
         "  switch (e2e.phase) {"
         "    case 'open': {"
         "      const nav = q('button[data-pane=knowledge]');"
         "      if (nav) { nav.click(); e2e.phase = 'start'; }"
         "      break;"
         "    }";
}

std::vector<json> requests_with_prefix(const peers::TestHub& hub, const std::string& prefix) {
  std::vector<json> found;
  for (const auto& request : hub.requests()) {
    if (request.target.starts_with(prefix)) found.push_back(json{{"method", request.method}, {"target", request.target}, {"body", request.json()}});
  }
  return found;
}

// The first question streams slowly (its first step at once, the rest late):
// the user stops it, the page says it was stopped and the hub is asked to
// cancel it; nothing of it is stored. The second question streams in full
// and its answer is stored in the session with its sources.
TEST(KnowledgePaneGui, AskedStreamedCancelledAndAskedAgain) {
  testing::TempDir dir;
  SignedInDesktop signed_in;
  ASSERT_NO_FATAL_FAILURE(sign_in_lin(dir, kLinId, signed_in, std::nullopt, {"qa"}));
  signed_in.hub->script("POST", peers::kHubQaStreamPath, peers::HubReply::slow_stream(20s));
  const std::string script =
      "(() => {" + open_view() +
      "    case 'start': {"
      "      if (ask('first question')) e2e.phase = 'streaming';"
      "      break;"
      "    }"
      "    case 'streaming': {"
      "      seen.error = text('kb-ask-error') || text('kb-answer-error');"
      "      if (seen.error) { seen.failed = true; break; }"
      "      const steps = q('[data-testid=kb-steps]');"
      "      const cancel = q('[data-testid=kb-cancel]');"
      "      if (!steps || !cancel) break;"
      "      seen.step = steps.textContent;"
      "      cancel.click();"
      "      e2e.phase = 'stopping';"
      "      break;"
      "    }"
      "    case 'stopping': {"
      "      const error = text('kb-answer-error');"
      "      if (!error) break;"
      "      seen.stopped = error;"
      "      e2e.phase = 'shot-stopped';"
      "      break;"
      "    }"
      "    case 'stopped-seen': {"
      "      if (ask('second question')) e2e.phase = 'answering';"
      "      break;"
      "    }"
      "    case 'answering': {"
      "      const error = text('kb-answer-error');"
      "      if (error && error !== seen.stopped) { seen.error = error; seen.failed = true; break; }"
      "      if (q('[data-testid=kb-live]')) break;"
      "      const answers = all('.kb-answer [data-testid=kb-answer-text]').map((n) => n.textContent);"
      "      seen.answers = answers;"
      "      seen.sources = text('kb-sources');"
      "      seen.suggested = text('kb-suggested');"
      "      if (answers.length) e2e.phase = 'shot-answered';"
      "      break;"
      "    }"
      "    case 'answered-seen': e2e.phase = 'done'; break;"
      "  }"
      "  seen.phase = e2e.phase;"
      "  report(seen);"
      "})();";
  Walked walked;
  ASSERT_NO_FATAL_FAILURE(walk_page(signed_in, {.script = script, .shots = "knowledge_"}, walked));
  ASSERT_TRUE(walked.finished) << walked.seen.dump(2);
  EXPECT_EQ(walked.exit_code, 0);

  EXPECT_NE(walked.seen.value("step", "").find("search"), std::string::npos) << walked.seen.dump(2);
  const std::string stopped = walked.seen.value("stopped", "");
  EXPECT_TRUE(stopped == "已取消本次查询" || stopped == "This query was cancelled.") << stopped;
  EXPECT_EQ(walked.seen["answers"], json::array({peers::qa_answer_text("second question")})) << walked.seen.dump(2);
  EXPECT_NE(walked.seen.value("sources", "").find("Second source"), std::string::npos);
  EXPECT_NE(walked.seen.value("suggested", "").find("more on second question"), std::string::npos);

  // The hub was asked to stop the first question, by its id.
  const auto streams = requests_with_prefix(*signed_in.hub, std::string(peers::kHubQaStreamPath));
  ASSERT_EQ(streams.size(), 2u);
  const std::string first_id = streams[0]["body"].value("request_id", "");
  ASSERT_FALSE(first_id.empty());
  const auto cancels = requests_with_prefix(*signed_in.hub, std::string(peers::kHubQaCancelPrefix));
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0]["target"], std::string(peers::kHubQaCancelPrefix) + first_id);

  // Stored: both questions, and the one answer with its sources.
  std::vector<json> stored;
  for (const auto& request : requests_with_prefix(*signed_in.hub, std::string(peers::kHubQaSessionsPath) + "/")) {
    if (request["method"] == "POST") stored.push_back(request["body"]);
  }
  ASSERT_EQ(stored.size(), 3u) << json(stored).dump(2);
  EXPECT_EQ(stored[0]["role"], "user");
  EXPECT_EQ(stored[0]["text"], "first question");
  EXPECT_EQ(stored[1]["text"], "second question");
  EXPECT_EQ(stored[2]["role"], "assistant");
  EXPECT_EQ(stored[2]["text"], peers::qa_answer_text("second question"));
  bool has_sources = false;
  for (const auto& block : stored[2]["blocks"]) has_sources = has_sources || (block.value("type", "") == "sources" && block["items"] == peers::qa_sources());
  EXPECT_TRUE(has_sources) << stored[2].dump(2);
}

// A session is made; then the journal that a program killed in the middle of
// an answer leaves behind (the request and the events that had arrived, no
// closing record) is written by the program's own writer. Opened again, the
// session offers that answer with its sources, and saving stores it.
TEST(KnowledgePaneGui, DraftLeftByAKillIsOffered) {
  testing::TempDir dir;
  SignedInDesktop signed_in;
  ASSERT_NO_FATAL_FAILURE(sign_in_lin(dir, kLinId, signed_in, std::nullopt, {"qa"}));
  const std::filesystem::path home = signed_in.profile;
  const std::string request_id = "6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  const std::string draft = "interrupted answer text";
  const std::string script =
      "(() => {" + open_view() +
      "    case 'start': {"
      "      const add = q('[data-testid=kb-new]');"
      "      if (!add) break;"
      "      add.click();"
      "      e2e.phase = 'made';"
      "      break;"
      "    }"
      "    case 'made': {"
      "      if (q('.kb-session.is-open') && !text('kb-draft')) e2e.phase = 'journal';"
      "      break;"
      "    }"
      "    case 'reopen': {"
      "      const open = q('.kb-session.is-open .kb-session-open');"
      "      if (!open) break;"
      "      open.click();"
      "      e2e.phase = 'draft';"
      "      break;"
      "    }"
      "    case 'draft': {"
      "      const shown = text('kb-draft');"
      "      if (!shown) break;"
      "      seen.draft = shown;"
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
  // Once the session is open, its id is the one the page read it by.
  std::string session;
  bool written = false;
  PhaseHook hook = [&](const std::string& phase) -> std::optional<std::string> {
    if (phase != "journal") return std::nullopt;
    if (!written) {
      const std::string prefix = std::string(peers::kHubQaSessionsPath) + "/";
      for (const auto& request : requests_with_prefix(*signed_in.hub, prefix)) {
        if (request["method"] == "GET") session = request["target"].get<std::string>().substr(prefix.size());
      }
      if (session.empty()) return std::nullopt;
      written = true;
      const json body{{"question", "interrupted question"}, {"requestId", request_id}, {"sessionId", session}};
      auto writer = knowledge::qa_save_record(home, request_id, "chat", body);
      if (!writer) return resume_script("journal", "journal", "window.__e2e.failed = true;");
      for (const auto& [event, payload] :
           std::vector<std::pair<std::string, json>>{{"progress", {{"stage", "search"}}},
                                                     {"answer_delta", {{"content", "interrupted "}}},
                                                     {"answer_delta", {{"content", "answer text"}}},
                                                     {"complete", {{"answer", draft}, {"sources", peers::qa_sources()}}}}) {
        if (!knowledge::qa_append_record(*writer, event, payload)) return resume_script("journal", "journal", "window.__e2e.failed = true;");
      }
    }
    return resume_script("journal", "reopen");
  };
  Walked walked;
  ASSERT_NO_FATAL_FAILURE(walk_page(signed_in, {.script = script, .shots = "knowledge_", .hook = hook}, walked));
  ASSERT_TRUE(walked.finished) << walked.seen.dump(2);
  EXPECT_EQ(walked.exit_code, 0);
  const std::string shown = walked.seen.value("draft", "");
  EXPECT_NE(shown.find(draft), std::string::npos) << shown;
  EXPECT_NE(shown.find("First source"), std::string::npos) << shown;
  EXPECT_EQ(walked.seen["answers"], json::array({draft})) << walked.seen.dump(2);

  // Saving stored the restored answer in that session.
  std::vector<json> stored;
  for (const auto& request : requests_with_prefix(*signed_in.hub, std::string(peers::kHubQaSessionsPath) + "/" + session)) {
    if (request["method"] == "POST") stored.push_back(request["body"]);
  }
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["role"], "assistant");
  EXPECT_EQ(stored[0]["text"], draft);
}

// The memory pane in the real program, signed in at a hub that is not the
// company's cloud and with the agent not started: the cloud part asks for a
// company account and the local part says it cannot read the memory, each in
// the pane's own words; nothing but the two reads is sent, and nothing can be
// changed.
TEST(KnowledgePaneGui, MemoryPaneWithoutTheCompanyCloudOrTheAgent) {
  testing::TempDir dir;
  SignedInDesktop signed_in;
  ASSERT_NO_FATAL_FAILURE(sign_in_lin(dir, kLinId, signed_in, std::nullopt, {"qa"}));
  const std::string script =
      "(() => {" + walk_prelude(json::object()) +
      "  const seen = {phase: e2e.phase};"
      "  const text = (id) => { const n = document.querySelector('[data-testid=' + id + ']'); return n ? n.textContent : undefined; };"
      "  switch (e2e.phase) {"
      "    case 'open': {"
      "      const nav = q('button[data-pane=memory]');"
      "      if (nav) { nav.click(); e2e.phase = 'read'; }"
      "      break;"
      "    }"
      "    case 'read': {"
      "      seen.cloud = text('cloud-memory-error');"
      "      seen.local = text('local-memory-error');"
      "      seen.switches = all('[data-testid=memory-pane] [role=switch]').length;"
      "      if (seen.cloud && seen.local) e2e.phase = 'shot-memory';"
      "      break;"
      "    }"
      "    case 'memory-seen': e2e.phase = 'done'; break;"
      "  }"
      "  seen.phase = e2e.phase;"
      "  report(seen);"
      "})();";
  Walked walked;
  ASSERT_NO_FATAL_FAILURE(walk_page(signed_in, {.script = script, .shots = "knowledge_"}, walked));
  ASSERT_TRUE(walked.finished) << walked.seen.dump(2);
  const std::string cloud = walked.seen.value("cloud", "");
  const std::string local = walked.seen.value("local", "");
  EXPECT_TRUE(cloud == "请登录公司账号后查看用户记忆。" || cloud == "Please sign in with a company account to see the memory.") << cloud;
  EXPECT_TRUE(local == "暂时无法读取本地记忆，请刷新后重试。" ||
              local == "The local memory cannot be read right now. Please refresh and try again.")
      << local;
  EXPECT_EQ(walked.seen.value("switches", -1), 0);
  // The test hub's memory route was never asked: the refusal comes before.
  for (const auto& request : signed_in.hub->requests()) EXPECT_FALSE(request.target.starts_with("/api/memory")) << request.target;
}

}  // namespace
}  // namespace zelqa::desktop
