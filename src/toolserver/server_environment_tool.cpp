/*
 * Runs one command on a server through the same `execute_call` and `durable_execute` steps as the
 * `execute` tool. The server id, the server's selection and the command are checked in that order,
 * and the first failure ends the call before any execution is started. The command is the agent's
 * own text or a script prefixed with its settings. A command that ran and failed comes back as an
 * error, while other outcomes are returned as a value.
 */
#include "toolserver/server_environment_tool.h"

#include <string>
#include <string_view>

#include "base/json_fields.h"
#include "base/utf8.h"
#include "remote/compute/user_runtime.h"
#include "remote/connection/server_registry.h"
#include "remote/connection/server_request.h"
#include "remote/connection/servers.h"
#include "remote/connection/ssh_runtime.h"
#include "remote/execution/durable_execution.h"

namespace zelqa::toolserver {
namespace {

using nlohmann::json;

base::Result<void> check_selected(remote::connection::Servers& servers,
                                  const std::string& server_id) {
  TRY_ASSIGN(const remote::connection::HostList hosts,
             remote::connection::load_ssh_hosts(servers.home()));
  // Points into `hosts`, so the list has to stay alive until the check is done.
  const records::Host* host = remote::connection::find_record_by_key(hosts, server_id);
  // The first record with the id decides, as for every other request.
  if (host == nullptr || !host->selected)
    return base::fail(remote::connection::kServerNotSelectedText);
  return base::ok();
}

// The agent's own command, checked, or the bundled script for the action.
base::Result<std::string> environment_command(const json& arguments) {
  // Presence alone picks this branch: {"command": null} is refused as not being text and does not
  // fall back to the bundled script.
  if (arguments.is_object() && arguments.contains("command")) {
    const std::string* command = base::member_text(arguments, "command");
    if (command == nullptr) return base::fail(kEnvironmentCommandNotTextText);
    if (base::is_blank(*command)) return base::fail(kEnvironmentCommandBlankText);
    TRY(remote::connection::check_command_content(*command));
    return *command;
  }
  const std::string python = base::member_string_or(arguments, "pythonVersion", "3.12");
  const std::string channel = base::member_string_or(arguments, "channel", "conda-forge");
  for (const std::string& value : {python, channel}) {
    // Quoting cannot carry a NUL, which ends a C string, so it is refused here.
    if (value.empty() || value.find('\0') != std::string::npos)
      return base::fail(kEnvironmentSourceInvalidText);
  }
  const std::string action = base::member_string_or(arguments, "action", "inspect");
  if (action != "inspect" && action != "repair" && action != "status")
    return base::fail(kEnvironmentActionInvalidText);
  // The exports come first so that the script sees them. With no arguments, the text starts with
  // ZELQA_BOOTSTRAP_PYTHON set to 3.12 and ZELQA_BOOTSTRAP_CHANNEL to conda-forge, followed by the
  // `inspect` script on the next line.
  return "export ZELQA_BOOTSTRAP_PYTHON=" + remote::connection::shell_single_quote(python) +
         " ZELQA_BOOTSTRAP_CHANNEL=" + remote::connection::shell_single_quote(channel) + "\n" +
         remote::compute::environment_script(action);
}

}  // namespace

base::Result<json> server_environment_tool(remote::connection::Servers& servers,
                                           const json& arguments, const base::CallStops& stops) {
  const std::string* server_id = base::member_text(arguments, "serverId");
  if (server_id == nullptr) return base::fail(kServerIdMissingText);
  TRY(check_selected(servers, *server_id));
  TRY_ASSIGN(std::string command, environment_command(arguments));

  // Works on a copy, so the other members still reach `execute_call`. `arguments` must be an
  // object by now, since "serverId" was found in it.
  json execution = arguments;
  execution["command"] = std::move(command);
  TRY_ASSIGN(const auto call, remote::execution::execute_call(execution));
  TRY_ASSIGN(json value, remote::execution::durable_execute(servers, call, stops));
  // Exit code 2 in state "finished" becomes an error with the logs; a state other than "finished"
  // is returned as it is, without looking at the exit code.
  if (base::member_or_null(value, "state") == "finished" &&
      base::member_unsigned(value, "exitCode") != 0u) {
    return base::fail(kEnvironmentUnfinishedText + base::member_string_or(value, "stdout", "") +
                      " " + base::member_string_or(value, "stderr", ""));
  }
  return value;
}

}  // namespace zelqa::toolserver
