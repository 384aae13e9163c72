#include "command/command_call.h"

#include <exception>

namespace zelqa::command {

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    drop();
    answer_ = std::exchange(other.answer_, nullptr);
  }
  return *this;
}

void Responder::operator()(CommandAnswer answer) noexcept {
  ZELQA_ASSERT(answer_, "a command call was answered twice");
  Function answer_function = std::exchange(answer_, nullptr);
  try {
    answer_function(std::move(answer));
  } catch (...) {
  }
}

void Responder::drop() noexcept {
  if (pending()) (*this)(base::fail(std::string(kCallDroppedText)));
}

void answer_escaped_exception(Responder& respond) noexcept {
  if (!respond.pending()) return;
  std::string text(kInternalErrorPrefix);
  try {
    throw;
  } catch (const std::exception& error) {
    text += error.what();
  } catch (...) {
    text += "unknown exception";
  }
  respond(base::fail(std::move(text)));
}

}  // namespace zelqa::command
