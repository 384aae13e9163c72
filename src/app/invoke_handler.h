// The application's invoke handler: every call of an application command
// arrives here from the window shell's invoke bridge, tagged with the label of
// the web view that received it, and goes to the command gate on the blocking
// pool. The window thread never waits for a command, an account check or a
// disk.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "command/command_call.h"
#include "app/command_gate.h"
#include "shell/responder.h"

namespace zelqa::app {

// Wraps the window shell's responder so that the gate and the table can
// answer through it.
command::Responder from_shell(shell::Responder responder);

class InvokeHandler {
 public:
  // Each call is handed to `blocking` as one task and the handler returns at
  // once.
  InvokeHandler(command::TaskRunner blocking, std::shared_ptr<const CommandGate> gate);
  // The gate runs on the delivering thread: for a bridge that already
  // delivers calls on the blocking pool, as the window shell does, so that a
  // call is not handed over twice.
  explicit InvokeHandler(std::shared_ptr<const CommandGate> gate);

  // Takes one call: the label of the web view that received it (from the
  // bridge, never from the message), the command name, the argument object
  // and the responder that settles the page's promise.
  // `open_channel` opens the channel arguments the page passed.
  void invoke(std::string view_label, std::string name, nlohmann::json args, command::Responder respond,
              command::ChannelOpener open_channel = {}) const noexcept;

  // The window shell's handler form: `shell.set_invoke_handler(handler)`.
  // Answers and channels go through the shell's responder.
  void operator()(std::string view_label, std::string name, nlohmann::json args,
                  shell::Responder responder) const noexcept;

 private:
  std::shared_ptr<const CommandGate> gate_;
  command::TaskRunner blocking_;
};

}  // namespace zelqa::app
