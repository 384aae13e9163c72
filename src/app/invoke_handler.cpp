/*
 * Packs the parts of one invocation into a command call and moves it to the shared gate.
 */
#include "app/invoke_handler.h"

namespace zelqa::app {

InvokeHandler::InvokeHandler(std::shared_ptr<const CommandGate> gate) : gate_(std::move(gate)) {
  // operator() uses the pointer without a test, so a null gate has to stop here.
  ZELQA_ASSERT(gate_ != nullptr, "the invoke handler needs the command gate");
}

void InvokeHandler::operator()(std::string view_label, std::string name, nlohmann::json args,
                               shell::Responder responder) const noexcept {
  gate_->run(command::CommandCall{std::move(view_label), std::move(name), std::move(args), std::move(responder)});
}

}  // namespace zelqa::app
