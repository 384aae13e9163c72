// One personal-compute action as compute_actions.json declares it. The table
// of all of them (compute_actions.h) is generated from that file, as are the
// runner's and the front end's copies, so the three sides cannot drift.
#pragma once

#include <cstdint>
#include <string_view>

namespace zelqa::remote::actions {

// Who may name the action: the user's page and the agent's tools, the page
// only, or only the desktop itself (which sends it in place of another).
enum class ActionCallers { user_and_agent, user_only, desktop_only };

// Where the action is answered: by the runner on the server, by the
// operation handler on the desktop without a server, or by the command's own
// transfer, dispatch and setup code.
enum class ActionAnswered { runner, desktop, command };

enum class ActionLane { control, work };

struct ComputeAction {
  std::string_view name;
  ActionCallers callers = ActionCallers::user_and_agent;
  ActionAnswered answered = ActionAnswered::runner;
  // The page sends it with an empty server id.
  bool serverless = false;
  ActionLane lane = ActionLane::work;
  std::uint64_t timeout_seconds = 120;
  // The workflow bundle must be on the server first.
  bool needs_bundle = false;
  // An agent's call needs the user's recorded instruction to run.
  bool needs_intent = false;
  // The user's recorded instruction, when the agent has one, goes to the
  // runner with the body; the desktop then sends the call as the user's.
  bool passes_intent = false;
  // The runner action sent in its place; empty: the action itself.
  std::string_view sent_as;
  // The runner refuses it to every actor but the user (with `refusal`), or
  // only when the body's member `user_only_when` is set.
  bool user_only = false;
  std::string_view user_only_when;
  std::string_view refusal;
  // The agent's tool that reaches it; empty: none.
  std::string_view tool;
  // The function of the runner's handlers (action_handlers) answering it.
  std::string_view handler;
};

}  // namespace zelqa::remote::actions
