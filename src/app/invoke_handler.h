// The application's invoke handler: every call of an application command
// arrives here from the window shell's invoke bridge, on the blocking-pool
// thread the shell handed it to, tagged with the label of the web view that
// received it. It runs the command gate in place: the shell's hand-off is the
// only one between the window thread and the command.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/command_gate.h"
#include "shell/responder.h"

namespace zelqa::app {

class InvokeHandler {
 public:
  explicit InvokeHandler(std::shared_ptr<const CommandGate> gate);

  // The window shell's handler form: `shell.set_invoke_handler(handler)`.
  // Takes one call: the label of the web view that received it (from the
  // bridge, never from the message), the command name, the argument object
  // and the responder that settles the page's promise and opens its channels.
  void operator()(std::string view_label, std::string name, nlohmann::json args,
                  shell::Responder responder) const noexcept;

 private:
  std::shared_ptr<const CommandGate> gate_;
};

}  // namespace zelqa::app
