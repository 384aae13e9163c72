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
using CommandAnswer = shell::Responder::Answer;

// Where a task runs: the blocking pool or the asynchronous runtime. A runner
// never blocks its caller; tests use one that runs the task in place.
using TaskRunner = std::function<void(std::move_only_function<void()>)>;

// The answer of a call whose handling threw: this prefix, then the
// exception's own description.
inline constexpr std::string_view kInternalErrorPrefix = "内部错误：";

// Settles one call exactly once; the window shell's own responder, so a call
// is answered through the same object from the bridge to the body.
using Responder = shell::Responder;

// A call as the invoke bridge delivers it. `view` is the label of the web
// view that received the call ("main", "ui", "dsh"), set by the bridge and
// never taken from the page's message.
struct CommandCall {
  std::string view;
  std::string name;
  nlohmann::json args;  // one object, camelCase keys
  Responder respond;  // also opens the channel arguments the page passed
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
