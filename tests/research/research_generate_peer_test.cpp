// Research generation against the test hub standing behind the bridge's
// address: its chat path answers as each test scripts the model (streamed or
// plain replies, refusals, stalls, broken connections).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/utf8.h"
#include "os/environment.h"
#include "peers/test_hub.h"
#include "research/research_command.h"
#include "research/research_fakes.h"
#include "research/research_prompt.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"
#include "testing/wait_limit.h"

namespace zelqa::research {
namespace {

using nlohmann::json;
using peers::HubReply;
using ::testing::Eq;
using ::testing::HasSubstr;
using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;
using namespace std::chrono_literals;

// The bridge URL in SetUp ends in "/api/llm", so scripting this path also fixes the
// "/chat/completions" suffix that a generation has to add to it.
constexpr std::string_view kChatPath = "/api/llm/chat/completions";
constexpr std::string_view kToken = "bridge-token-5";
// The normalised form of the id. StreamedReplyInOrderWithTheExactRequest sends it in braces and
// upper case and still expects this spelling in each event.
constexpr std::string_view kRequestId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// The id "e1" is what kAnalysis cites; changing it here without changing it there turns the good
// reply into one that cites unknown evidence.
const json kEvidence = json::array(
    {json{{"id", "e1"}, {"kind", "paper"}, {"title", "Paper"}, {"detail", "abstract"}, {"doi", "10.1/x"}}});

// Two properties matter to the tests. Both evidenceIds lists cite "e1" from kEvidence, and the
// title is not ASCII: its 2 characters take 6 bytes, so a count of bytes and a count of characters
// differ. The default json type sorts keys when dumped, which puts that title at the very end of
// the text.
const json kAnalysis{{"title", "图谱"},
                     {"summary", "s"},
                     {"nodes",
                      {json{{"id", "n1"}, {"kind", "paper"}, {"label", "P"}, {"summary", ""}, {"basis", "source"},
                            {"evidenceIds", {"e1"}}}}},
                     {"edges", json::array()},
                     {"suggestions",
                      {json{{"id", "s1"}, {"title", "Next"}, {"reason", "Why"}, {"requirements", json::array()},
                            {"steps", {"Do"}}, {"evidenceIds", {"e1"}}, {"limitations", "Limits"}}}}};

// dump() without an indent escapes line feeds within strings, so the payload stays on one "data:"
// line; the blank line ends the event.
std::string sse(const json& data) { return "data: " + data.dump() + "\n\n"; }

// A null `finish` marks a piece with more to come; the "finish length" case passes "length" to
// play a reply that ran out of room.
json delta(std::string_view text, const json& finish = nullptr) {
  return json{{"choices", {json{{"index", 0}, {"delta", {{"content", text}}}, {"finish_reason", finish}}}}};
}

// The reply text cut into `parts` streamed events, then the end mark.
std::vector<std::string> streamed(const std::string& text, std::size_t parts) {
  // Needs `parts` above 0. The cuts fall on byte offsets, and dump() throws on a string holding
  // half a UTF-8 character, so a text with characters of several bytes must not be cut inside one.
  // Texts built from kAnalysis have theirs only near the end.
  std::vector<std::string> events;
  // Rounds up so that no rest is left over, which may give fewer pieces than asked: 10 bytes in 4
  // parts give 3, 3, 3 and 1, but 5 bytes in 4 parts give 2, 2 and 1.
  const std::size_t size = (text.size() + parts - 1) / parts;
  // An empty text makes `size` 0, but then the loop is not entered, so it cannot spin; only the
  // end mark is sent.
  for (std::size_t at = 0; at < text.size(); at += size) events.push_back(sse(delta(text.substr(at, size))));
  // Kept as an element of its own, last in the list, so that a test can take it off with
  // pop_back().
  events.push_back("data: [DONE]\n\n");
  return events;
}

// `gap` is the pause between events: a value over 200 ms lets progress show, and kHangLimit turns
// the stream into a stall after its first piece.
HubReply stream_reply(std::vector<std::string> events, std::chrono::milliseconds gap = 0ms) {
  HubReply reply;
  reply.content_type = "text/event-stream";
  reply.events = std::move(events);
  reply.event_gap = gap;
  return reply;
}

// The unstreamed shape differs from delta() in carrying the whole text under "message" rather than
// a piece under "delta".
json document(const std::string& content, const json& finish = "stop") {
  return json{{"choices", {json{{"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", finish}}}}};
}

// The arrival time is kept beside the payload because the payload has no clock of its own, and the
// spacing of progress events is part of what is tested.
struct Event {
  json payload;
  std::chrono::steady_clock::time_point at;
};

// Runs the real command over HTTP against a hub on this machine. The command asks the `bridge`
// callback for an address and token, posts to the hub there, and reports through emit_event into
// `events`. Tests steer it by scripting the hub, by `bridge_gate` and by the fake account, then
// compare the answer with the recorded events.
class ResearchGenerateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = peers::TestHub::start();
    // Must stop the test here: the next line takes the value out of the result, which a failed
    // start does not have.
    ASSERT_TRUE(started) << started.error().message;
    hub = std::move(*started);
    project = dir.path().string();
    services.root = dir / "account";
    std::filesystem::create_directories(services.root);
    services.generate.account = account.services();
    // Reads `bridge_gate` and `bridge_url` from the fixture at call time, so a test can change
    // them after SetUp, and the address may be filled in further down.
    services.generate.bridge = [this]() -> base::Result<ModelBridge> {
      // Runs before the address is returned, so a gate that blocks looks like a bridge that is
      // still starting.
      if (bridge_gate) bridge_gate();
      return ModelBridge{bridge_url, std::string(kToken)};
    };
    // Locks because a generation may run on another thread than the test, as it does in the cancel
    // test.
    services.generate.emit_event = [this](const json& payload) {
      std::lock_guard lock(mutex);
      events.push_back({payload, std::chrono::steady_clock::now()});
    };
    // The register of running request ids. "generate" and "cancel" must be given the same one, or
    // a cancel could not find its generation and a duplicate id would go unnoticed.
    services.updates = std::make_shared<ResearchUpdates>();
    bridge_url = hub->address() + "/api/llm";
  }

  // The blanks around the topic are deliberate: the exact-request test expects them unchanged in
  // the prompt.
  json body(std::string_view request_id = kRequestId) const {
    return json{{"project", project},
                {"requestId", request_id},
                {"topic", "  课题 topic "},
                {"evidence", kEvidence},
                {"lang", "en"}};
  }

  // Blocks until the generation has ended, so a test that has to act meanwhile calls it through
  // std::async.
  base::Result<json> generate(const json& request) {
    return research_command_run(services, "generate", request);
  }

  // Copies under the lock, so the caller can read the result while events are still being added.
  std::vector<json> phases() {
    std::lock_guard lock(mutex);
    std::vector<json> out;
    for (const auto& e : events) out.push_back(e.payload);
    return out;
  }

  // Takes the mutex through phases(); calling it with the mutex held would deadlock, since
  // std::mutex is not recursive.
  std::vector<std::string> phase_names() {
    std::vector<std::string> out;
    for (const auto& e : phases()) out.push_back(e.value("phase", ""));
    return out;
  }

  // Members are destroyed in reverse order: `events` and `mutex` go first, the temporary folder
  // last. The callbacks capture `this`, so a test must not return while a generation or a bridge
  // start can still call them.
  testing::TempDir dir;
  std::unique_ptr<peers::TestHub> hub;
  std::string project;
  std::string bridge_url;
  // Empty by default, which the callback takes as "do not hold the start".
  std::function<void()> bridge_gate;
  FakeAccount account;
  ResearchCommandServices services;
  std::mutex mutex;
  std::vector<Event> events;
};

// A streamed reply: one request whose body is the prompt byte for byte, sent
// to the bridge with its token and without any proxy; the events come in the
// order connecting, generating 0, growing counts at least 200 ms apart,
// validating with the whole count; the answer is the analysis.
TEST_F(ResearchGenerateTest, StreamedReplyInOrderWithTheExactRequest) {
  // Restored straight after the call, ahead of the assertions, so that a failing one cannot leave
  // the dead proxy set for later tests.
  const auto saved_proxy = os::get_env("http_proxy");
  // Points at a local port that is not the hub's, so a request that obeyed the variable would miss
  // the hub and the answer below could not be right.
  os::set_env("http_proxy", "http://127.0.0.1:9");
  // Models often wrap JSON in a Markdown fence. The answer must equal the bare analysis, while the
  // character count below includes the fence.
  const std::string text = "```json\n" + kAnalysis.dump() + "\n```";
  // The 260 ms gap lies above the 200 ms spacing of progress events, so one piece is not swallowed
  // by the limit set off by the piece before.
  hub->script("POST", kChatPath, stream_reply(streamed(text, 4), 260ms));
  const auto answer = generate(body("{7C9E6679-7425-40DE-944B-E07FC1F90AE7}"));
  if (saved_proxy) {
    os::set_env("http_proxy", *saved_proxy);
  } else {
    os::unset_env("http_proxy");
  }
  EXPECT_THAT(answer, HoldsValue(Eq(kAnalysis)));

  const auto sent = hub->requests_to(kChatPath);
  // Asserted rather than expected, because the lines below index sent[0].
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + std::string(kToken));
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  const auto evidence = records::evidence_list_from_json(kEvidence).value();
  // Comparing with the dumped prompt catches a changed key, a trimmed topic or different spacing,
  // which a comparison of parsed JSON would partly hide.
  EXPECT_EQ(sent[0].body, research_prompt("  课题 topic ", evidence, true).dump());

  std::vector<Event> seen;
  {
    std::lock_guard lock(mutex);
    seen = events;
  }
  ASSERT_GE(seen.size(), 4u);
  // The keys come out sorted, so comparing text also shows that the event carries these four
  // fields and no other.
  EXPECT_EQ(seen.front().payload.dump(),
            R"({"phase":"connecting","receivedChars":0,"requestId":")" + std::string(kRequestId) +
                R"(","type":"research-progress"})");
  EXPECT_EQ(seen[1].payload["phase"], "generating");
  EXPECT_EQ(seen[1].payload["receivedChars"], 0);
  // Characters are counted, not bytes: the title adds 2 here where the byte length would add 6, so
  // a byte count would come out 4 too high.
  const std::uint64_t total = base::decode_utf8(text).value().size();
  EXPECT_EQ(seen.back().payload["phase"], "validating");
  EXPECT_EQ(seen.back().payload["receivedChars"], total);
  // Skips "connecting" and the first "generating" at the front and "validating" at the back; with
  // 6 events it checks indexes 2 to 4. Index 2 is compared with the count of 0 at index 1, so the
  // first progress must already be above 0.
  for (std::size_t i = 2; i + 1 < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].payload["phase"], "generating");
    EXPECT_GT(seen[i].payload["receivedChars"], seen[i - 1].payload["receivedChars"]);
    EXPECT_GE(seen[i].at - seen[i - 1].at, 200ms);
  }
  // Five means the three fixed events and at least two growing counts between them.
  EXPECT_GE(seen.size(), 5u) << "no progress between the slow events";
  for (const auto& e : seen) EXPECT_EQ(e.payload["requestId"], kRequestId);
  EXPECT_THAT(account.log(), ::testing::Contains(std::string(kUser) + " research_generate"));
}

// A plain chat-completion document is read whole; its progress stays at 0
// until the reply text is counted for validating.
TEST_F(ResearchGenerateTest, PlainDocumentReply) {
  const std::string text = kAnalysis.dump();
  hub->script("POST", kChatPath, HubReply::json(200, document(text)));
  EXPECT_THAT(generate(body()), HoldsValue(Eq(kAnalysis)));
  const auto seen = phases();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(phase_names().front(), "connecting");
  EXPECT_EQ(seen.back()["phase"], "validating");
  EXPECT_EQ(seen.back()["receivedChars"], base::decode_utf8(text).value().size());
  // Starts after "connecting" and stops before "validating", so each event between them must still
  // report 0.
  for (std::size_t i = 1; i + 1 < seen.size(); ++i) EXPECT_EQ(seen[i]["receivedChars"], 0);
}

// One scripted reply and its outcome. An empty `text` means that the reply must succeed with
// kAnalysis; otherwise it is the exact failure text.
struct ReplyCase {
  std::string name;
  HubReply reply;
  std::string text;
  bool generating;  // a "generating" event was sent
};

// Refusals, replies that break off or say something else than an analysis,
// and the reading of the content type.
TEST_F(ResearchGenerateTest, RefusalsAndBrokenReplies) {
  // Carries the same error code as the 500 below but must give the login text: for a 401 the
  // status decides, for a 500 the code does.
  HubReply login = HubReply::json(401, json{{"error", {{"code", "context_length_exceeded"}}}});
  HubReply refusal_with_code = HubReply::json(500, json{{"error", {{"code", "context_length_exceeded"}}}});
  // The code sorts before the padding and so lies within the first 8192 bytes, yet the general
  // text is expected: a refusal body over the limit is not searched for a code, not even in its
  // first part.
  HubReply long_refusal =
      HubReply::json(400, json{{"error", {{"code", "context_length_exceeded"}}}, {"pad", std::string(9000, 'p')}});
  HubReply redirect = HubReply::text(302, "");
  // Leads back to the chat path on the same hub, so the target exists and the failure cannot come
  // from an unreachable address.
  redirect.headers = {{"Location", bridge_url + "/chat/completions"}};
  HubReply charset = stream_reply(streamed(kAnalysis.dump(), 2));
  // Mixed case, a blank before the semicolon and a parameter: a plain comparison with
  // "text/event-stream" would miss it and read the stream as a document.
  charset.content_type = "Text/Event-Stream ; charset=utf-8";
  HubReply cut = stream_reply(streamed(kAnalysis.dump(), 6));
  cut.cut_events = true;
  std::vector<std::string> no_end = streamed(kAnalysis.dump(), 2);
  // All of the analysis still arrives; the missing end mark alone makes the reply count as
  // interrupted.
  no_end.pop_back();
  // The last column follows the answer's head: the refused statuses and the redirect fail before
  // any "generating" event, while the other replies fail or succeed after it. In the citation case
  // the first "e1" of the text is swapped for "e7", which has the same length and leaves the JSON
  // valid but names evidence that was not sent.
  const std::vector<ReplyCase> cases = {
      {"401 whatever its code", login, std::string(kLoginText), false},
      {"403", HubReply::json(403, json::object()), std::string(kPermissionText), false},
      {"413", HubReply::json(413, json::object()), std::string(kContextText), false},
      {"429", HubReply::text(429, "busy"), std::string(kModelBusyText), false},
      {"500 with the context code", refusal_with_code, std::string(kContextText), false},
      {"refusal body over 8192 bytes", long_refusal, std::string(kModelUnavailableText), false},
      {"a redirect is not followed", redirect, std::string(kModelUnavailableText), false},
      {"content type in other case with charset", charset, "", true},
      {"stream cut off", cut, std::string(kInterruptedText), true},
      {"stream without its end mark", stream_reply(no_end), std::string(kInterruptedText), true},
      {"error event", stream_reply({sse(json{{"error", {{"code", "context_window_exceeded"}}}})}),
       std::string(kContextText), true},
      {"finish length", stream_reply({sse(delta("{", "length"))}), std::string(kTruncatedText), true},
      {"not an analysis", stream_reply(streamed("Here is your graph.", 1)), std::string(kReplyUnreadableText), true},
      {"analysis citing unknown evidence",
       stream_reply(streamed(std::string(kAnalysis.dump()).replace(kAnalysis.dump().find("\"e1\""), 4, "\"e7\""), 1)),
       std::string(kResearchInvalidText), true},
      {"document over 3,000,000 bytes", HubReply::json(200, document(std::string(3'000'000, ' '))),
       std::string(kModelInvalidText), true},
      {"document without content", HubReply::json(200, json{{"choices", json::array()}}),
       std::string(kModelInvalidText), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The fixture gathers events over the whole test, so without this the "generating" of one
      // case would count for the next.
      std::lock_guard lock(mutex);
      events.clear();
    }
    hub->script("POST", kChatPath, c.reply);
    const auto answer = generate(body());
    if (c.text.empty()) {
      EXPECT_THAT(answer, HoldsValue(Eq(kAnalysis)));
    } else {
      EXPECT_THAT(answer, FailsWith(Eq(c.text)));
    }
    const auto names = phase_names();
    EXPECT_EQ(std::ranges::count(names, "generating") > 0, c.generating);
  }
}

// Under short injected limits: no answer head in time, or a pause between
// two pieces, gives the idle time-out; a bridge that refuses connections
// gives the connection text.
TEST_F(ResearchGenerateTest, StallsAndConnectionFailures) {
  // Both limits stay at 300 ms for the rest of this test, so each stall below has to last clearly
  // longer.
  services.generate.settings.head_timeout = 300ms;
  services.generate.settings.piece_timeout = 300ms;
  HubReply late = stream_reply(streamed(kAnalysis.dump(), 2));
  // The peer's own waits are ones only a hang reaches: only the limits can
  // end these calls in time.
  late.delay = testing::kHangLimit;
  hub->script("POST", kChatPath, late);
  EXPECT_THAT(generate(body()), FailsWith(Eq(kIdleTimeoutText)));
  // Without a head in time there is no "generating" event. This has to be checked before the next
  // call, which adds its own events to the same list.
  EXPECT_EQ(phase_names(), (std::vector<std::string>{"connecting"}));

  // Here the head and the first piece arrive at once, and the pause before the second piece runs
  // into piece_timeout.
  hub->script("POST", kChatPath, stream_reply(streamed(kAnalysis.dump(), 2), testing::kHangLimit));
  EXPECT_THAT(generate(body()), FailsWith(Eq(kIdleTimeoutText)));

  HubReply stalled_document = HubReply::json(200, document(kAnalysis.dump()));
  // The same limit has to guard a plain document, whose body arrives without any events.
  stalled_document.stall_body = testing::kHangLimit;
  hub->script("POST", kChatPath, stalled_document);
  EXPECT_THAT(generate(body()), FailsWith(Eq(kIdleTimeoutText)));

  // A refusal whose body stalls is answered with what had arrived of it.
  HubReply stalled_refusal = HubReply::json(429, json{{"error", {{"code", "x"}}}});
  // Ten times the piece limit, so the wait for the body does time out, and still the status 429
  // must choose the text rather than the time-out.
  stalled_refusal.stall_body = 3s;
  hub->script("POST", kChatPath, stalled_refusal);
  EXPECT_THAT(generate(body()), FailsWith(Eq(kModelBusyText)));

  ASSERT_THAT(hub->set_running(false), zelqa::testing::Succeeds());
  EXPECT_THAT(generate(body()), FailsWith(Eq(kConnectionText)));
  ASSERT_THAT(hub->set_running(true), zelqa::testing::Succeeds());
}

// A cancel ends a generation at its next wake-up, without waiting for the
// model or for a bridge start that is still under way; the register then
// frees the request id. A second "generate" of a running id is refused and
// leaves the first running.
TEST_F(ResearchGenerateTest, CancelEndsTheGenerationWithoutWaiting) {
  // A promise can be set only once, so this script expects a single arrival; the refused duplicate
  // below must not get as far as the hub.
  std::promise<void> arrived;
  HubReply silent = stream_reply(streamed(kAnalysis.dump(), 2));
  silent.delay = testing::kHangLimit;
  silent.on_arrival = [&arrived] { arrived.set_value(); };
  hub->script("POST", kChatPath, silent);
  auto running = std::async(std::launch::async, [this] { return generate(body()); });
  // Waiting for the arrival makes sure that the id is registered and the model is being waited
  // for; otherwise the duplicate or the cancel could come too early.
  ASSERT_EQ(arrived.get_future().wait_for(testing::kHangLimit), std::future_status::ready);
  EXPECT_THAT(generate(body()), FailsWith(Eq(kUpdateRunningText)));
  const auto cancelled_at = std::chrono::steady_clock::now();
  EXPECT_THAT(research_command_run(services, "cancel", json{{"requestId", kRequestId}}),
              HoldsValue(Eq(json{{"ok", true}})));
  // Waits with a limit before get(), so a cancel without effect shows as a failed assertion at
  // this line.
  ASSERT_EQ(running.wait_for(testing::kHangLimit), std::future_status::ready);
  EXPECT_THAT(running.get(), FailsWith(Eq(kCancelledText)));
  // Long before the model would have answered.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, testing::kHangLimit / 2);
  EXPECT_THAT(account.log(), ::testing::Contains(std::string(kUser) + " research_cancel"));

  // While the bridge is still starting.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
    bool left = false;
  };
  // Shared between the test and the callback, because the bridge start goes on running after its
  // generation has been given up.
  auto gate = std::make_shared<Gate>();
  bridge_gate = [gate] {
    std::unique_lock lock(gate->mutex);
    // Only the first start is held. The last generation of this test passes through the same gate
    // without waiting, as `entered` is already set.
    if (!gate->entered) {
      gate->entered = true;
      gate->changed.notify_all();
      // Gives up the lock while waiting, which is what lets the test read `left` and set `open`.
      gate->changed.wait_for(lock, testing::kHangLimit, [&] { return gate->open; });
    }
    gate->left = true;
    gate->changed.notify_all();
  };
  hub->script("POST", kChatPath, stream_reply(streamed(kAnalysis.dump(), 2)));
  auto starting = std::async(std::launch::async, [this] { return generate(body()); });
  {
    std::unique_lock lock(gate->mutex);
    // Cancelling earlier could hit a generation that has not yet asked for the bridge, and the
    // case of a start under way would not be tested.
    ASSERT_TRUE(gate->changed.wait_for(lock, testing::kHangLimit, [&] { return gate->entered; }));
  }
  EXPECT_THAT(research_command_run(services, "cancel", json{{"requestId", kRequestId}}),
              HoldsValue(Eq(json{{"ok", true}})));
  ASSERT_EQ(starting.wait_for(testing::kHangLimit), std::future_status::ready);
  EXPECT_THAT(starting.get(), FailsWith(Eq(kCancelledText)));
  {
    std::unique_lock lock(gate->mutex);
    // Checked before the gate is opened: `left` still being false shows that the generation
    // returned while the bridge callback was blocked.
    EXPECT_FALSE(gate->left) << "the bridge start was waited for";
    gate->open = true;
    gate->changed.notify_all();
    // The abandoned start ends on its own; the test waits for it before its
    // fixture goes.
    ASSERT_TRUE(gate->changed.wait_for(lock, testing::kHangLimit, [&] { return gate->left; }));
  }
  // The id is free again once its generation ended.
  hub->clear_script();
  hub->script("POST", kChatPath, stream_reply(streamed(kAnalysis.dump(), 1)));
  EXPECT_THAT(generate(body()), HoldsValue(Eq(kAnalysis)));
}

// Another user signed in while the model answered: the analysis is dropped.
TEST_F(ResearchGenerateTest, AnotherSignInDropsTheAnalysis) {
  HubReply reply = stream_reply(streamed(kAnalysis.dump(), 1));
  // Counts from the request's arrival, so the checks made before sending saw the first user and
  // the very next one sees the other.
  reply.on_arrival = [this] { account.switch_user_at(1); };
  hub->script("POST", kChatPath, reply);
  EXPECT_THAT(generate(body()), FailsWith(Eq(kAccountChangedText)));
}

// The command's own checks come before any event or request.
TEST_F(ResearchGenerateTest, CommandChecks) {
  // Exactly 8192 bytes passes the length rule and fails only as an incomplete path, hence its
  // different text; one byte more gives the general refusal.
  const std::string long_project(8192, 'p');
  // Each request is a good body with one thing wrong, so a refusal can be put down to that one
  // rule.
  const std::vector<std::tuple<std::string, json, std::string>> cases = {
      {"Generate", body(), std::string(kUnknownActionText)},
      {"", body(), std::string(kUnknownActionText)},
      {"generate", json::array(), std::string(kResearchInvalidText)},
      {"generate", json{{"requestId", kRequestId}, {"topic", "t"}, {"evidence", json::array()}}, std::string(kResearchInvalidText)},
      {"generate", [&] { json b = body(); b["project"] = long_project; return b; }(), "请选择完整的本机文件或文件夹路径"},
      {"generate", [&] { json b = body(); b["project"] = long_project + "p"; return b; }(), std::string(kResearchInvalidText)},
      {"generate", [&] { json b = body(); b["project"] = " \t"; return b; }(), std::string(kResearchInvalidText)},
      {"generate", [&] { json b = body(); b["project"] = project + std::string("\0", 1); return b; }(), std::string(kResearchInvalidText)},
      {"generate", [&] { json b = body(); b["requestId"] = "not-a-uuid"; return b; }(), std::string(kResearchInvalidText)},
      {"generate", [&] { json b = body(); b["topic"] = std::string(2001, 't'); return b; }(), std::string(kResearchInvalidText)},
      {"generate", [&] { json b = body(); b["topic"] = " "; return b; }(), std::string(kResearchInvalidText)},
      {"generate", [&] { json b = body(); b.erase("evidence"); return b; }(), std::string(kResearchInvalidText)},
      {"generate", [&] { json b = body(); b["evidence"][0]["kind"] = "method"; return b; }(), std::string(kResearchInvalidText)},
      {"cancel", json{{"requestId", "x"}}, std::string(kResearchInvalidText)},
  };
  for (const auto& [action, request, text] : cases) {
    SCOPED_TRACE(action + " " + request.dump().substr(0, 80));
    EXPECT_THAT(research_command_run(services, action, request), FailsWith(Eq(text)));
  }
  // Checked once after all the cases: a single event or request from any of them would show here.
  EXPECT_TRUE(phases().empty());
  EXPECT_EQ(hub->count(kChatPath), 0u);
  // "cancel" needs no project.
  EXPECT_THAT(research_command_run(services, "cancel", json{{"requestId", kRequestId}}),
              HoldsValue(Eq(json{{"ok", true}})));

  // The body fits the catalogue's entry for the command.
  command::CommandTable table;
  register_research_command(table, services);
  EXPECT_TRUE(table.has_entry("research"));
}

}  // namespace
}  // namespace zelqa::research
