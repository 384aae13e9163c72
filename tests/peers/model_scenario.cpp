/*
 * Plays a scripted model: a scenario file gives a prompt and a list of steps, and a chat request
 * is answered with the first step that its message history does not show as done. No progress is
 * kept between requests; it is read anew from the tool results, found by call id, and from the
 * plain answers already said. Parsing checks the form of the steps, while marks such as
 * "{{step:pointer}}" are filled in from earlier results when a step is played. A step that cannot
 * go on gives a plain text with the broken prefix, so the fault shows up in the conversation.
 * reply() turns the chosen answer into the chat-completions form.
 */
#include "peers/model_scenario.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "base/json_strict.h"
#include "base/read_file.h"
#include "peers/hub_model_service.h"

namespace zelqa::peers {
namespace {

using json = nlohmann::json;

// Limit on how much of a tool result is quoted in an error text; longer ones are cut and end in
// "…".
constexpr std::size_t kShownResultChars = 2000;
// Bounds of a polling step: enough for a run of an hour at a pause of seconds.
constexpr std::int64_t kMostCalls = 10000;
constexpr std::int64_t kMostPauseMs = 60000;

// Gives "" for a message that is no object or has no text as role, so callers can compare without
// checks. The object test must come first, since value() throws on other types.
std::string role_of(const json& message) {
  return message.is_object() && message.value("role", json()).is_string()
             ? message["role"].get<std::string>()
             : "";
}

// Accepts "note" besides the given keys, so remarks can stand wherever this check is used. On
// failure `unknown` receives the first key that is not allowed. `object` must be an object.
bool has_only(const json& object, std::initializer_list<std::string_view> keys,
              std::string* unknown) {
  for (const auto& [key, value] : object.items()) {
    bool known = key == "note";
    for (const auto allowed : keys) known = known || key == allowed;
    if (!known) {
      *unknown = key;
      return false;
    }
  }
  return true;
}

// Reads one step and names the place in its errors, as in "steps[2].repeat.most". "call" is read
// before "expect", "repeat" and "retry" because these test step.tool to learn whether there is a
// call they can belong to.
base::Result<ScenarioStep> read_step(const json& value, std::size_t index) {
  const std::string where = "steps[" + std::to_string(index) + "]";
  if (!value.is_object()) return base::fail(where + " is not an object");
  std::string unknown;
  if (!has_only(value, {"name", "say", "call", "expect", "repeat", "retry"}, &unknown))
    return base::fail(where + " has the unknown key " + unknown);
  ScenarioStep step;
  const auto name = value.find("name");
  // The name may not be empty: call ids are built from it and marks refer to it.
  if (name == value.end() || !name->is_string() || name->get_ref<const std::string&>().empty())
    return base::fail(where + ".name is not a text");
  step.name = name->get<std::string>();
  if (const auto say = value.find("say"); say != value.end()) {
    if (!say->is_string()) return base::fail(where + ".say is not a text");
    step.say = say->get<std::string>();
  }
  if (const auto call = value.find("call"); call != value.end()) {
    if (!call->is_object() || !has_only(*call, {"tool", "arguments"}, &unknown))
      return base::fail(where + ".call is not {tool, arguments}");
    const auto tool = call->find("tool");
    if (tool == call->end() || !tool->is_string() || tool->get_ref<const std::string&>().empty())
      return base::fail(where + ".call.tool is not a text");
    step.tool = tool->get<std::string>();
    // Arguments may be left out, but when given they must be an object. Their keys belong to the
    // tool and are not checked here.
    if (const auto arguments = call->find("arguments"); arguments != call->end()) {
      if (!arguments->is_object()) return base::fail(where + ".call.arguments is not an object");
      step.arguments = *arguments;
    }
  }
  if (const auto expect = value.find("expect"); expect != value.end()) {
    if (!expect->is_array()) return base::fail(where + ".expect is not a list of texts");
    for (const auto& text : *expect) {
      if (!text.is_string()) return base::fail(where + ".expect is not a list of texts");
      step.expect.push_back(text.get<std::string>());
    }
    // An empty list is accepted without a call, since it asks for nothing.
    if (step.tool.empty() && !step.expect.empty())
      return base::fail(where + ".expect needs a call");
  }
  if (const auto repeat = value.find("repeat"); repeat != value.end()) {
    if (step.tool.empty()) return base::fail(where + ".repeat needs a call");
    if (!repeat->is_object() ||
        !has_only(*repeat, {"until", "failOn", "most", "pauseMs"}, &unknown))
      return base::fail(where + ".repeat is not {until, failOn, most, pauseMs}");
    const auto until = repeat->find("until");
    // A repeat must say what it waits for: with an empty list the first result would already end
    // the polling.
    if (until == repeat->end() || !until->is_array() || until->empty())
      return base::fail(where + ".repeat.until is not a list of texts");
    for (const auto& text : *until) {
      if (!text.is_string()) return base::fail(where + ".repeat.until is not a list of texts");
      step.until.push_back(text.get<std::string>());
    }
    if (const auto fail_on = repeat->find("failOn"); fail_on != repeat->end()) {
      if (!fail_on->is_array()) return base::fail(where + ".repeat.failOn is not a list of texts");
      for (const auto& text : *fail_on) {
        if (!text.is_string()) return base::fail(where + ".repeat.failOn is not a list of texts");
        step.fail_on.push_back(text.get<std::string>());
      }
    }
    const auto most = repeat->find("most");
    // The type is tested before the number is read, and the range before the conversion to
    // std::size_t below, where a negative number would turn into a huge count.
    if (most == repeat->end() || !most->is_number_integer() || most->get<std::int64_t>() < 1 ||
        most->get<std::int64_t>() > kMostCalls)
      return base::fail(where + ".repeat.most is not a count from 1 to " +
                        std::to_string(kMostCalls));
    step.most = most->get<std::size_t>();
    if (const auto pause = repeat->find("pauseMs"); pause != repeat->end()) {
      if (!pause->is_number_integer() || pause->get<std::int64_t>() < 0 ||
          pause->get<std::int64_t>() > kMostPauseMs)
        return base::fail(where + ".repeat.pauseMs is not a pause from 0 to " +
                          std::to_string(kMostPauseMs));
      step.pause = std::chrono::milliseconds(pause->get<std::int64_t>());
    }
  }
  if (const auto retry = value.find("retry"); retry != value.end()) {
    if (step.tool.empty()) return base::fail(where + ".retry needs a call");
    // For a value that is no object both iterators are end(), so the one condition below can
    // refuse all wrong forms with the same text.
    const auto on = retry->is_object() ? retry->find("on") : retry->end();
    const auto say = retry->is_object() ? retry->find("say") : retry->end();
    if (!retry->is_object() || !has_only(*retry, {"on", "say"}, &unknown) || on == retry->end() ||
        !on->is_array() || on->empty() || say == retry->end() || !say->is_string())
      return base::fail(where + ".retry is not {on: [texts], say: text}");
    for (const auto& text : *on) {
      // An empty text is found in any result, so it would make every call count as failed.
      if (!text.is_string() || text.get_ref<const std::string&>().empty())
        return base::fail(where + ".retry is not {on: [texts], say: text}");
      step.retry_on.push_back(text.get<std::string>());
    }
    step.retry_say = say->get<std::string>();
  }
  // A plain answer is known done by its text.
  if (step.tool.empty() && step.say.empty())
    return base::fail(where + " has neither a call nor a text to say");
  return step;
}

// What the request's history shows: the results of the calls by id and the
// plain answers said.
// A call asked for again keeps its id: its latest result counts. Positions
// order the results against the user's messages.
struct History {
  std::map<std::string, std::string> results;
  // Index in the request's messages of the result kept in `results`; both maps are filled together
  // and hold the same ids.
  std::map<std::string, std::size_t> result_at;
  std::size_t last_user_at = 0;
  // Texts of assistant messages without tool calls, as they were sent, that is with the marks
  // already filled in.
  std::set<std::string> said;
};

History history_of(const json& messages) {
  History history;
  for (std::size_t at = 0; at < messages.size(); ++at) {
    const json& message = messages[at];
    const std::string role = role_of(message);
    if (role == "user") history.last_user_at = at;
    // A tool message without a text as id cannot be matched to a step and is passed over.
    if (role == "tool" && message.value("tool_call_id", json()).is_string()) {
      // A later result under the same id replaces the earlier one, and its position moves along
      // with it.
      history.results[message["tool_call_id"].get<std::string>()] = message_text(message);
      history.result_at[message["tool_call_id"].get<std::string>()] = at;
    } else if (role == "assistant") {
      const auto calls = message.find("tool_calls");
      // Text that came along with tool calls is not recorded, so it cannot mark a plain step as
      // said.
      if (calls == message.end() || !calls->is_array() || calls->empty())
        history.said.insert(message_text(message));
    }
  }
  return history;
}

// How many of the step's calls have results, and the latest of them (null
// when none has).
struct Latest {
  std::size_t calls = 0;
  const std::string* result = nullptr;
};

// Counts attempts from 1 and stops at the first id without a result: with results for "call_poll"
// and "call_poll_2" it gives calls = 2 and the second result. The pointer leads into `history`,
// which must outlive what is returned.
Latest latest_of(const ScenarioStep& step, const History& history) {
  Latest latest;
  for (std::size_t attempt = 1; attempt <= step.most; ++attempt) {
    const auto found = history.results.find(step.call_id(attempt));
    if (found == history.results.end()) break;
    latest = {attempt, &found->second};
  }
  return latest;
}

// Fills the marks in a step's texts and arguments with values from the results of call steps. It
// keeps references, so the steps and the history must outlive it.
class Renderer {
 public:
  Renderer(const std::vector<ScenarioStep>& steps, const History& history)
      : steps_(steps), history_(history) {}

  // The value that one "{{step:pointer}}" mark names.
  base::Result<json> value_of(std::string_view mark) const {
    // The first colon divides the mark, so the pointer may hold more of them: "open:/items/0/id"
    // names the step "open" and the pointer "/items/0/id".
    const auto colon = mark.find(':');
    if (colon == std::string_view::npos)
      return base::fail("the mark {{" + std::string(mark) + "}} names no pointer");
    const std::string name(mark.substr(0, colon));
    const std::string pointer(mark.substr(colon + 1));
    const ScenarioStep* step = nullptr;
    // Plain steps are left out because they have no result. Names are unique within a scenario, so
    // at most one step fits.
    for (const auto& candidate : steps_)
      if (candidate.name == name && !candidate.tool.empty()) step = &candidate;
    if (step == nullptr)
      return base::fail("the mark {{" + std::string(mark) + "}} names no call step");
    // For a step that polls, this is the result of its last attempt.
    const std::string* result = latest_of(*step, history_).result;
    if (result == nullptr) return base::fail("the step " + name + " has no result yet");
    const auto parsed = base::parse_json_strict(*result);
    if (!parsed) return base::fail("the result of " + name + " is not JSON: " + shown(*result));
    // Building the pointer throws when it is neither empty nor begins with "/". An empty pointer,
    // as in "{{open:}}", stands for the whole result.
    try {
      const json::json_pointer at(pointer);
      if (!parsed->contains(at))
        return base::fail("the result of " + name + " has nothing at " + pointer + ": " +
                          shown(*result));
      return parsed->at(at);
    } catch (const json::exception&) {
      return base::fail("the mark {{" + std::string(mark) + "}} holds no JSON pointer");
    }
  }

  // Replaces marks from left to right. With the result {"id": 7} of step "a", "Open {{a:/id}} now"
  // becomes "Open 7 now". Values put in are not searched for marks again, and a "{{" without a
  // closing "}}" stays as it is.
  base::Result<std::string> text(std::string_view text) const {
    std::string out;
    while (true) {
      const auto open = text.find("{{");
      if (open == std::string_view::npos) break;
      const auto close = text.find("}}", open + 2);
      if (close == std::string_view::npos) break;
      out += text.substr(0, open);
      TRY_ASSIGN(const json value, value_of(text.substr(open + 2, close - open - 2)));
      // Texts go in without quotes; numbers, lists and objects go in as JSON.
      out += value.is_string() ? value.get<std::string>() : value.dump();
      text.remove_prefix(close + 2);
    }
    out += text;
    return out;
  }

  // Walks objects and lists to any depth and fills the marks in their texts; keys and other values
  // stay unchanged. With {"id": 7} from step "a", "{{a:/id}}" becomes the number 7, but
  // "id-{{a:/id}}" becomes the text "id-7".
  base::Result<json> value(const json& value) const {
    if (value.is_string()) {
      const std::string& text = value.get_ref<const std::string&>();
      // A text that is one mark keeps the value's own type.
      if (text.starts_with("{{") && text.ends_with("}}") && text.find("{{", 2) == std::string::npos)
        return value_of(std::string_view(text).substr(2, text.size() - 4));
      TRY_ASSIGN(std::string rendered, this->text(text));
      return json(std::move(rendered));
    }
    if (value.is_object() || value.is_array()) {
      // The copy gives the result its shape, and the members are then overwritten in place.
      json out = value;
      for (auto& [key, member] : value.items()) {
        TRY_ASSIGN(json rendered, this->value(member));
        if (value.is_object()) {
          out[key] = std::move(rendered);
        } else {
          // items() gives the index of a list member as text, so it is turned back into a number;
          // using it as a key on a list would throw.
          out[std::stoul(key)] = std::move(rendered);
        }
      }
      return out;
    }
    return value;
  }

  static std::string shown(const std::string& result) {
    return result.size() <= kShownResultChars ? result : result.substr(0, kShownResultChars) + "…";
  }

 private:
  const std::vector<ScenarioStep>& steps_;
  const History& history_;
};

// The name the agent offers the tool under: the fixture's own, or the one
// that ends with "__" and it.
std::optional<std::string> offered_name(const json& request, const std::string& tool) {
  const auto tools = request.find("tools");
  if (tools == request.end() || !tools->is_array()) return std::nullopt;
  std::optional<std::string> found;
  for (const auto& offered : *tools) {
    if (!offered.is_object() || !offered.value("function", json()).is_object()) continue;
    const json& name = offered["function"].value("name", json());
    if (!name.is_string()) continue;
    const std::string& text = name.get_ref<const std::string&>();
    // An exact name wins at once, even after a longer one has been found. Otherwise the last
    // fitting name is taken, such as "files__read" for the tool "read".
    if (text == tool) return text;
    if (text.ends_with("__" + tool)) found = text;
  }
  return found;
}

// The answer carries no calls, so reply() sends it as a finished text with "stop".
ModelScenario::Answer broken(std::string what) {
  return {std::string(kScenarioBrokenPrefix) + std::move(what), json::array()};
}

}  // namespace

// The first attempt has no number: step "poll" gives "call_poll", then "call_poll_2". latest_of
// looks results up by these ids, so a change here affects how progress is recognised.
std::string ScenarioStep::call_id(std::size_t attempt) const {
  return attempt <= 1 ? "call_" + name : "call_" + name + "_" + std::to_string(attempt);
}

// Stops at the first fault. Marks are not checked here: one that names an unknown step is noticed
// when the text or argument holding it is rendered.
base::Result<ModelScenario> ModelScenario::parse(std::string_view text) {
  const auto parsed = base::parse_json_strict(text);
  if (!parsed) return base::fail("the scenario is not JSON: " + parsed.error().message);
  if (!parsed->is_object()) return base::fail("the scenario is not an object");
  std::string unknown;
  if (!has_only(*parsed, {"prompt", "steps"}, &unknown))
    return base::fail("the scenario has the unknown key " + unknown);
  ModelScenario scenario;
  const auto prompt = parsed->find("prompt");
  if (prompt == parsed->end() || !prompt->is_string() ||
      prompt->get_ref<const std::string&>().empty())
    return base::fail("prompt is not a text");
  scenario.prompt_ = prompt->get<std::string>();
  const auto steps = parsed->find("steps");
  if (steps == parsed->end() || !steps->is_array() || steps->empty())
    return base::fail("steps is not a list of steps");
  std::set<std::string> names;
  for (std::size_t i = 0; i < steps->size(); ++i) {
    TRY_ASSIGN(ScenarioStep step, read_step((*steps)[i], i));
    // Two steps of one name would share call ids, and the result of one would pass for that of the
    // other.
    if (!names.insert(step.name).second)
      return base::fail("the step name " + step.name + " is given twice");
    scenario.steps_.push_back(std::move(step));
  }
  return scenario;
}

// Puts the file's path before read and parse errors alike.
base::Result<ModelScenario> ModelScenario::load(const std::filesystem::path& file) {
  const auto text = base::read_whole_file(file);
  if (!text) return base::fail(file.string() + ": " + base::os_error_text(text.error()));
  auto scenario = parse(*text);
  if (!scenario) return base::fail(file.string() + ": " + scenario.error().message);
  return scenario;
}

// Gives nothing when the request is not this scenario's, so the caller can answer it another way.
// Otherwise it walks the steps from the start on each request, passes over those the history shows
// as done and answers for the first that is not.
std::optional<ModelScenario::Answer> ModelScenario::answer(const json& request) const {
  if (!request.is_object() || !request.value("messages", json()).is_array()) return std::nullopt;
  const json& messages = request["messages"];
  const json* first_user = nullptr;
  for (const auto& message : messages) {
    if (role_of(message) == "user") {
      first_user = &message;
      break;
    }
  }
  // The first user message must equal the prompt exactly; later user messages do not matter for
  // this choice.
  if (first_user == nullptr || message_text(*first_user) != prompt_) return std::nullopt;

  const History history = history_of(messages);
  const Renderer render(steps_, history);
  for (const auto& step : steps_) {
    if (!step.tool.empty()) {
      const Latest latest = latest_of(step, history);
      // Returns the first text the latest result lacks, or null when it holds them all. It reads
      // latest.result, so it may be called only once a result exists.
      const auto holds_all = [&](const std::vector<std::string>& texts) -> const std::string* {
        for (const auto& text : texts)
          if (latest.result->find(text) == std::string::npos) return &text;
        return nullptr;
      };
      // Comes before retry and repeat, so a text from "failOn" ends the step even if attempts are
      // left.
      if (latest.result != nullptr) {
        for (const auto& text : step.fail_on)
          if (latest.result->find(text) != std::string::npos)
            return broken("the result of " + step.name + " holds " + json(text).dump() + ": " +
                          Renderer::shown(*latest.result));
      }
      // A call that failed on its way is told once, then asked again under
      // its own id once the user has spoken.
      const bool failed =
          latest.result != nullptr && std::ranges::any_of(step.retry_on, [&](const auto& text) {
            return latest.result->find(text) != std::string::npos;
          });
      // With the user at 0, the call at 1 and its failed result at 2, the last user message is
      // older, so retry_say is sent. Once the user has written at 4, the condition no longer holds
      // and the call is made again. The lookup by at() succeeds because latest_of found a result
      // under this id.
      if (failed && history.last_user_at < history.result_at.at(step.call_id(latest.calls))) {
        const auto say = render.text(step.retry_say);
        if (!say) return broken("the step " + step.name + ": " + say.error().message);
        return Answer{*say, json::array()};
      }
      // A call is due when there is no result yet, when the last one failed, or when texts of
      // "until" are lacking and attempts remain. The order matters: holds_all is reached only with
      // a result. Without "until" nothing is lacking, and one good result is enough.
      const bool call_again = latest.result == nullptr || failed ||
                              (holds_all(step.until) != nullptr && latest.calls < step.most);
      if (call_again) {
        const auto name = offered_name(request, step.tool);
        if (!name)
          return broken("the step " + step.name + " calls " + step.tool +
                        ", which the agent does not offer");
        const auto say = render.text(step.say);
        if (!say) return broken("the step " + step.name + ": " + say.error().message);
        const auto arguments = render.value(step.arguments);
        if (!arguments) return broken("the step " + step.name + ": " + arguments.error().message);
        // A failed call keeps its number, so its new result replaces the failed one and uses up no
        // attempt. After two results that merely lack the "until" texts, the next attempt is 3.
        const std::size_t attempt = failed ? latest.calls : latest.calls + 1;
        return Answer{
            *say,
            json::array(
                {json{{"id", step.call_id(attempt)}, {"name", *name}, {"arguments", *arguments}}}),
            attempt > 1 && !failed ? step.pause : std::chrono::milliseconds(0)};
      }
      // Reached with a text still lacking only when the attempts are used up: with "most" 3, after
      // the third result.
      if (const std::string* missing = holds_all(step.until)) {
        return broken("the result of " + step.name + " still lacks " + json(*missing).dump() +
                      " after " + std::to_string(latest.calls) +
                      " calls: " + Renderer::shown(*latest.result));
      }
      // Checked on the last result, after polling has ended, so earlier results need not hold
      // these texts.
      if (const std::string* missing = holds_all(step.expect)) {
        return broken("the result of " + step.name + " lacks " + json(*missing).dump() + ": " +
                      Renderer::shown(*latest.result));
      }
      // This call step is done, and the next one is looked at within the same request.
      continue;
    }
    const auto say = render.text(step.say);
    if (!say) return broken("the step " + step.name + ": " + say.error().message);
    // The rendered text is compared, so a plain step counts as done when any earlier plain answer
    // in the history equals it.
    if (!history.said.contains(*say)) return Answer{*say, json::array()};
  }
  // Every step is done; further requests with this history get the same end text.
  return Answer{std::string(kScenarioEndText), json::array()};
}

// Wraps the chosen answer as an assistant message and passes on whether a stream was asked for. A
// request that is not the scenario's stays without a reply.
std::optional<HubReply> ModelScenario::reply(const json& request) const {
  auto answer = this->answer(request);
  if (!answer) return std::nullopt;
  json message = {{"role", "assistant"}};
  // A message that consists of calls alone has null as content rather than an empty text.
  message["content"] =
      answer->text.empty() && !answer->calls.empty() ? json(nullptr) : json(answer->text);
  if (!answer->calls.empty()) {
    json calls = json::array();
    for (const auto& call : answer->calls) {
      // The chat-completions form carries arguments as a JSON text, so the object is dumped here.
      calls.push_back(
          {{"id", call["id"]},
           {"type", "function"},
           {"function", {{"name", call["name"]}, {"arguments", call["arguments"].dump()}}}});
    }
    message["tool_calls"] = std::move(calls);
  }
  const std::string model =
      request.value("model", json()).is_string() ? request["model"].get<std::string>() : "";
  // A "stream" that is missing or no boolean counts as false.
  const bool stream = request.value("stream", json()).is_boolean() && request["stream"].get<bool>();
  HubReply reply =
      assistant_reply(model, message, answer->calls.empty() ? "stop" : "tool_calls", stream);
  // Carries the pause between polling calls over to the reply; for other answers with calls it is
  // zero.
  reply.delay = answer->delay;
  return reply;
}

}  // namespace zelqa::peers
