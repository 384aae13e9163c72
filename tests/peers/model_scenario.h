// A scripted conversation for the test hub's model: the ordered tool calls
// the model makes in one conversation and what it says before each, read from
// a fixture file, so that a test drives a real multi-step analysis through
// the agent and its real tools.
//
// The fixture is one JSON object:
//
//   {"prompt": "<the conversation's first user message>",
//    "steps": [{"name": "servers", "say": "...",
//               "call": {"tool": "list_servers", "arguments": {...}},
//               "expect": ["<text the call's result holds>", ...]},
//              {"name": "finished", "call": {...},
//               "repeat": {"until": ["<text>", ...], "failOn": ["<text>", ...],
//                          "most": 200, "pauseMs": 2000}},
//              {"name": "check", "call": {...},
//               "retry": {"on": ["<text of a failed call>", ...], "say": "..."}},
//              {"name": "wait", "say": "<ends the turn: the user speaks next>"},
//              ...]}
//
// Only "prompt", "steps" and a step's "name" are required; "note" is a
// comment anywhere. A step with a call is the model asking for that tool
// (named as the fixture says, or as the agent offers it with its
// "mcp__<server>__" prefix) under the call id "call_<name>"; a step without
// one is a plain answer, which ends the turn. Texts in "say" and in the
// arguments may hold "{{<step>:<JSON pointer>}}", the value at that pointer
// in the JSON result of an earlier step's call; an argument text that is
// only such a mark takes the value with its JSON type.
//
// The answer depends on the request alone, like the rest of the model
// service: the step to take is the first one the request's history does not
// show done (a call step is done once a tool message answers its call id, a
// plain step once an assistant message says its text). A call cut off before
// its result is asked for again. A result that holds one of the step's
// "retry" texts ends the turn with the step's "retry" words, and once the
// user has spoken since, the call is asked for again (as a model retries a
// call that failed on its way). When a result lacks an expected text, a
// placeholder leads nowhere or the tool is not offered, the model answers
// kScenarioBrokenPrefix followed by what went wrong and ends the turn;
// after the last step it answers kScenarioEndText.
//
// A step with "repeat" polls: it is done once the latest of its calls holds
// every "until" text; before that it calls again, at most "most" calls in
// all (then the fixture is broken), the model answering each call after the
// first only after "pauseMs". A result that holds a "failOn" text breaks
// the fixture at once: what is polled will not come. Its calls after the first have the ids
// "call_<name>_2", "call_<name>_3", ...; marks naming it read its latest
// result, and "expect" is checked on that one.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "peers/test_hub.h"

namespace zelqa::peers {

inline constexpr std::string_view kScenarioBrokenPrefix = "SCENARIO BROKEN: ";
inline constexpr std::string_view kScenarioEndText = "The scenario has no further step.";

struct ScenarioStep {
  std::string name;
  std::string say;
  // The tool named in the fixture; empty for a plain answer.
  std::string tool;
  nlohmann::json arguments = nlohmann::json::object();
  std::vector<std::string> expect;
  // A polling step: the texts its latest result must hold, the most calls
  // it makes and the model's pause before each call after the first.
  std::vector<std::string> until;
  std::vector<std::string> fail_on;
  std::size_t most = 1;
  std::chrono::milliseconds pause{0};
  // Results holding one of these texts failed on their way: the model says
  // `retry_say` and asks again once the user has spoken.
  std::vector<std::string> retry_on;
  std::string retry_say;

  // The id of this step's `attempt`-th call (from 1): "call_<name>", then
  // "call_<name>_<attempt>".
  std::string call_id(std::size_t attempt = 1) const;
};

class ModelScenario {
 public:
  // Reads a fixture text; the first bad field is named in the error.
  static base::Result<ModelScenario> parse(std::string_view text);
  static base::Result<ModelScenario> load(const std::filesystem::path& file);

  const std::string& prompt() const { return prompt_; }
  const std::vector<ScenarioStep>& steps() const { return steps_; }

  // The model's answer to a chat request of this conversation (its first
  // user message is the prompt), or nothing for any other request.
  std::optional<HubReply> reply(const nlohmann::json& request) const;

  // The text of the answer reply() gives, with the tool calls it asks for
  // (as {"id", "name", "arguments"}), for tests of the fixture itself.
  struct Answer {
    std::string text;
    nlohmann::json calls = nlohmann::json::array();
    // How long the model waits before it answers.
    std::chrono::milliseconds delay{0};
  };
  std::optional<Answer> answer(const nlohmann::json& request) const;

 private:
  std::string prompt_;
  std::vector<ScenarioStep> steps_;
};

}  // namespace zelqa::peers
