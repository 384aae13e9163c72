#include "app/invoke_handler.h"

namespace zelqa::app {

command::Responder from_shell(shell::Responder responder) {
  return command::Responder([responder = std::move(responder)](command::CommandAnswer answer) mutable {
    std::move(responder).answer(std::move(answer));
  });
}

InvokeHandler::InvokeHandler(command::TaskRunner blocking, std::shared_ptr<const CommandGate> gate)
    : gate_(std::move(gate)), blocking_(std::move(blocking)) {
  ZELQA_ASSERT(gate_ != nullptr, "the invoke handler needs the command gate");
  ZELQA_ASSERT(static_cast<bool>(blocking_), "the invoke handler needs the blocking pool");
}

InvokeHandler::InvokeHandler(std::shared_ptr<const CommandGate> gate) : gate_(std::move(gate)) {
  ZELQA_ASSERT(gate_ != nullptr, "the invoke handler needs the command gate");
}

void InvokeHandler::operator()(std::string view_label, std::string name, nlohmann::json args,
                               shell::Responder responder) const noexcept {
  try {
    // The answer consumes the shell's responder; channels are opened through
    // it before that, while the arguments are decoded.
    auto shared = std::make_shared<shell::Responder>(std::move(responder));
    command::Responder respond([shared](command::CommandAnswer answer) { std::move(*shared).answer(std::move(answer)); });
    command::ChannelOpener open_channel = [shared](const nlohmann::json& value) { return shared->channel(value); };
    invoke(std::move(view_label), std::move(name), std::move(args), std::move(respond),
           std::move(open_channel));
  } catch (...) {
    // Out of memory before the call was taken: the shell's responder, gone
    // unanswered, settles the call itself.
  }
}

void InvokeHandler::invoke(std::string view_label, std::string name, nlohmann::json args,
                           command::Responder respond, command::ChannelOpener open_channel) const noexcept {
  command::CommandCall call{std::move(view_label), std::move(name), std::move(args), std::move(respond),
                   std::move(open_channel)};
  if (!blocking_) {
    gate_->run(std::move(call));
    return;
  }
  try {
    blocking_([gate = gate_, call = std::move(call)]() mutable { gate->run(std::move(call)); });
  } catch (...) {
    // The pool could not take the task; the task and its responder are gone,
    // and a responder that goes unanswered settles the call itself.
  }
}

}  // namespace zelqa::app
