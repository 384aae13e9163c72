// One call of an application command as it travels from the window shell's
// invoke bridge through the gate and the table to a command body, and the
// answer that settles it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "shell/responder.h"

namespace zelqa::command {

// A command's answer: its JSON result, or the one error text the page's
// promise rejects with. The value is written to the page as it stands: a
// record keeps its declared member order, while a value built at run time as
// nlohmann::json and converted into this keeps its ascending key order.
using CommandAnswer = base::Result<nlohmann::ordered_json>;

// Where a task runs: the blocking pool or the asynchronous runtime. A runner
// never blocks its caller; tests use one that runs the task in place.
using TaskRunner = std::function<void(std::move_only_function<void()>)>;

// The answer of a call that was dropped without one: its task was thrown
// away at shutdown, or a body let its responder go unanswered.
inline constexpr std::string_view kCallDroppedText = "操作已取消";

// The answer of a call whose handling threw: this prefix, then the
// exception's own description.
inline constexpr std::string_view kInternalErrorPrefix = "内部错误：";

// Settles one call exactly once. Move-only; answering twice is a bug. A
// responder destroyed while still owing its answer answers kCallDroppedText,
// so the page's promise settles on every path, shutdown included.
class Responder {
 public:
  using Function = std::move_only_function<void(CommandAnswer)>;

  Responder() = default;
  // Implicit on purpose: the window shell hands its own answer function.
  Responder(Function answer) : answer_(std::move(answer)) {}
  Responder(Responder&& other) noexcept : answer_(std::exchange(other.answer_, nullptr)) {}
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder() { drop(); }

  // Answers the call. The answer function's own failure has nobody left to
  // tell and is swallowed.
  void operator()(CommandAnswer answer) noexcept;

  // True while the call still waits for its answer.
  bool pending() const noexcept { return static_cast<bool>(answer_); }

 private:
  void drop() noexcept;

  Function answer_;
};

// Opens a channel object that the page passed as an argument value, bound to
// the calling view; empty for a caller without channels.
using ChannelOpener = std::function<base::Result<shell::Channel>(const nlohmann::json& value)>;

// A call as the invoke bridge delivers it. `view` is the label of the web
// view that received the call ("main", "ui", "dsh"), set by the bridge and
// never taken from the page's message.
struct CommandCall {
  std::string view;
  std::string name;
  nlohmann::json args;  // one object, camelCase keys
  Responder respond;
  ChannelOpener open_channel;
};

// What a command body learns of its call besides its arguments. Valid only
// while the body runs; a body that answers later copies what it keeps.
// The application state and the other subsystems are not here: each
// subsystem captures what its bodies need when it registers them.
struct CommandContext {
  std::string_view view;
  // For a body that answers later and still has blocking work to do.
  const TaskRunner& blocking;
};

// Answers `respond` (when it still waits) with the escaped exception that is
// being handled; call only from inside a catch block.
void answer_escaped_exception(Responder& respond) noexcept;

}  // namespace zelqa::command
