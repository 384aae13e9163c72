// The one call of a question to the hub's question-answering service, and
// how its reply becomes the question's result. A chat whose caller gave an
// event channel is streamed: it posts to "/api/qa/chat/stream", reads the
// server-sent events, records each accepted event in the checkpoint and then
// forwards it to the page the moment it is read, and ends with the payload
// of "complete" (with up to three suggested next prompts). A search, or a
// chat without a channel, is one plain call whose whole reply is recorded as
// one "complete" record.
//
// Before sending, the hub address and token go into the question's registry
// entry so that a cancel can reach the hub; the account must stay the one the
// question started with, or the answer is dropped.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "account/access_check.h"
#include "base/result.h"
#include "knowledge/qa_checkpoints.h"
#include "knowledge/qa_client.h"
#include "knowledge/qa_registry.h"

namespace zelqa::knowledge {

inline constexpr std::string_view kQaSignInUnavailableText = "登录状态不可用";
inline constexpr std::string_view kQaSendFailedText = "知识库连接中断，请重试";
inline constexpr std::string_view kQaReadFailedText = "QA_CONNECTION_CLOSED: 知识库连接中断，请重试";
inline constexpr std::string_view kQaClosedEarlyText = "QA_CONNECTION_CLOSED: 知识库连接意外关闭，请重试";
inline constexpr std::string_view kQaStreamClosedText = "QA_STREAM_CLOSED: 问答窗口已关闭";

// At most this many suggested prompts, each at most kQaQuestionCharacters.
inline constexpr std::size_t kQaSuggestedPrompts = 3;

// Sends one forwarded event ({"event", "payload"}) to the page; false when
// the page's channel is gone.
using QaEventSink = std::function<bool(nlohmann::ordered_json message)>;

struct QaStreamSettings {
  std::chrono::milliseconds connect_timeout{12000};
  // The whole exchange, from sending to the reply's last byte.
  std::chrono::milliseconds chat_total_timeout{310000};
  std::chrono::milliseconds total_timeout{60000};
  // How long the stream is read on after "complete", for "suggested_next".
  std::chrono::milliseconds hold{5000};
  // How often a waiting call looks at the question's cancel flag.
  std::chrono::milliseconds cancel_poll{50};
};

// One call, with everything it borrows from its job.
struct QaStreamCall {
  const QaAccount& account;
  std::string_view action;  // "chat" or "search"
  const nlohmann::json& body;
  // A chat with a channel: the streamed form.
  bool streamed = false;
  RunningQuery& entry;
  // Required when streamed.
  const QaEventSink* channel = nullptr;
  CheckpointWriter& checkpoint;
  // The references the job took at its start.
  const account::HubAccountRefs& expected;
  const QaStreamSettings& settings;
};

// The call: the final answer record or one error text. Runs on the calling
// (blocking-pool) thread; the question's cancel flag gives the exchange up
// within `cancel_poll`, with "QUERY_CANCELLED".
base::Result<nlohmann::json> qa_chat_stream(const QaStreamCall& call);

// Success when the account's references are still `expected`; else the
// account check's text or "UNAUTHORIZED: 登录已变化，请重新登录".
base::Result<void> qa_login_state(const QaAccount& account, const account::HubAccountRefs& expected);

// The prompts of a "suggested_next" payload that may be shown: its texts
// that are not blank and hold at most 8,000 characters, the first three, as
// sent.
std::vector<std::string> qa_suggested_prompts(const nlohmann::json& payload);

// Whether a Content-Type names a server-sent event stream.
bool qa_is_event_stream(std::string_view content_type);

}  // namespace zelqa::knowledge
