/*
 * Turns an exception that escaped a call's handling into that call's error answer.
 */
#include "command/command_call.h"

#include <exception>

namespace zelqa::command {

void answer_escaped_exception(Responder& respond) noexcept {
  if (!respond.pending()) return;
  std::string text(kInternalErrorPrefix);
  try {
    // Rethrown to reach its type; with no exception in flight this terminates the program.
    throw;
  } catch (const std::exception& error) {
    text += error.what();
  } catch (...) {
    text += "unknown exception";
  }
  respond(base::fail(std::move(text)));
}

}  // namespace zelqa::command
