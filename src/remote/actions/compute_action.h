// One personal-compute action as compute_actions.json declares it. The table
// of all of them (compute_actions.h) is generated from that file, as are the
// runner's and the front end's copies, so the three sides cannot drift.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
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

  friend constexpr bool operator==(const ComputeAction&, const ComputeAction&) = default;
};

// The bytes of all the texts of `actions`, one after another.
template <std::size_t Count>
consteval std::size_t compute_action_text_bytes(const std::array<ComputeAction, Count>& actions) {
  std::size_t bytes = 0;
  for (const ComputeAction& a : actions)
    bytes += a.name.size() + a.sent_as.size() + a.user_only_when.size() + a.refusal.size() + a.tool.size() +
             a.handler.size();
  return bytes;
}

// The table of the actions as the program holds it: the rows keep offsets into
// one pool of their texts instead of pointers, so that the table lies in
// read-only data that needs no relocation when a process starts, and costs no
// page at the start of a mode that never looks at it. Rows come back as
// ComputeAction values whose texts point into the pool.
template <std::size_t Count, std::size_t TextBytes>
class ComputeActionTable {
 public:
  consteval explicit ComputeActionTable(const std::array<ComputeAction, Count>& actions) {
    std::size_t used = 0;
    const auto pack = [&](std::string_view text) {
      const Text packed{.offset = static_cast<std::uint16_t>(used), .size = static_cast<std::uint16_t>(text.size())};
      for (const char c : text) texts_[used++] = c;
      return packed;
    };
    for (std::size_t i = 0; i < Count; ++i) {
      const ComputeAction& a = actions[i];
      rows_[i] = Row{.name = pack(a.name),
                     .callers = a.callers,
                     .answered = a.answered,
                     .serverless = a.serverless,
                     .lane = a.lane,
                     .timeout_seconds = a.timeout_seconds,
                     .needs_bundle = a.needs_bundle,
                     .needs_intent = a.needs_intent,
                     .passes_intent = a.passes_intent,
                     .sent_as = pack(a.sent_as),
                     .user_only = a.user_only,
                     .user_only_when = pack(a.user_only_when),
                     .refusal = pack(a.refusal),
                     .tool = pack(a.tool),
                     .handler = pack(a.handler)};
    }
    // Offsets are 16 bits: a pool that outgrows them does not compile.
    if (used != TextBytes || used > UINT16_MAX) throw "the texts do not fit the pool";
  }

  static constexpr std::size_t size() { return Count; }

  constexpr ComputeAction operator[](std::size_t i) const {
    const Row& r = rows_[i];
    return ComputeAction{.name = text(r.name),
                         .callers = r.callers,
                         .answered = r.answered,
                         .serverless = r.serverless,
                         .lane = r.lane,
                         .timeout_seconds = r.timeout_seconds,
                         .needs_bundle = r.needs_bundle,
                         .needs_intent = r.needs_intent,
                         .passes_intent = r.passes_intent,
                         .sent_as = text(r.sent_as),
                         .user_only = r.user_only,
                         .user_only_when = text(r.user_only_when),
                         .refusal = text(r.refusal),
                         .tool = text(r.tool),
                         .handler = text(r.handler)};
  }

  // The action named exactly `name`, or nothing.
  constexpr std::optional<ComputeAction> find(std::string_view name) const {
    for (std::size_t i = 0; i < Count; ++i)
      if (text(rows_[i].name) == name) return (*this)[i];
    return std::nullopt;
  }

  // The action the agent's tool `tool` reaches, or nothing; an empty `tool`
  // reaches none.
  constexpr std::optional<ComputeAction> find_tool(std::string_view tool) const {
    if (tool.empty()) return std::nullopt;
    for (std::size_t i = 0; i < Count; ++i)
      if (text(rows_[i].tool) == tool) return (*this)[i];
    return std::nullopt;
  }

 private:
  struct Text {
    std::uint16_t offset = 0;
    std::uint16_t size = 0;
  };
  struct Row {
    Text name;
    ActionCallers callers = ActionCallers::user_and_agent;
    ActionAnswered answered = ActionAnswered::runner;
    bool serverless = false;
    ActionLane lane = ActionLane::work;
    std::uint64_t timeout_seconds = 0;
    bool needs_bundle = false;
    bool needs_intent = false;
    bool passes_intent = false;
    Text sent_as;
    bool user_only = false;
    Text user_only_when;
    Text refusal;
    Text tool;
    Text handler;
  };

  constexpr std::string_view text(Text t) const { return std::string_view(texts_.data() + t.offset, t.size); }

  std::array<char, TextBytes> texts_{};
  std::array<Row, Count> rows_{};
};

}  // namespace zelqa::remote::actions
