// The readers of what the agent and the company-model bridge print, on any
// output: the agent's lines come through its stdout reader as the output's
// lines, and an announcement gives a loopback address of the prefix, digits
// and a path without white space; the bridge's first line is handed over
// whole, its port is a JSON object's port of 1 to 65535, and each later line
// that is a refusal for want of funds makes exactly one wake-up or one event.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "agent/bridge/company_llm_output.h"
#include "agent/launch/dsh_output_line.h"
#include "base/json_strict.h"
#include "fuzz_check.h"
#include "fuzz_pipe.h"
#include "os/child_output.h"

namespace {

using namespace zelqa;
using nlohmann::json;

void check_announcement(std::string_view line) {
  const auto url = agent::launch::dsh_announced_url(line);
  if (!url) {
    ZELQA_FUZZ_CHECK(line.find(agent::launch::kDshAddressPrefix) == std::string_view::npos,
                     "no announcement is missed");
    return;
  }
  const auto prefix = agent::launch::kDshAddressPrefix;
  ZELQA_FUZZ_CHECK(url->starts_with(prefix), "the address is a loopback one");
  ZELQA_FUZZ_CHECK(line.find(*url) != std::string_view::npos, "the address is taken from the line");
  const std::string_view rest = std::string_view(*url).substr(prefix.size());
  const std::size_t digits = rest.find_first_not_of("0123456789");
  ZELQA_FUZZ_CHECK(digits != 0 || rest.empty(), "a port comes first");
  if (digits != std::string_view::npos) {
    ZELQA_FUZZ_CHECK(rest[digits] == '/', "a path follows the port");
    ZELQA_FUZZ_CHECK(rest.find_first_of(" \t\r\n") == std::string_view::npos,
                     "the address holds no white space");
  }
  (void)agent::launch::is_damaged_runtime_line(line);
}

void check_agent_output(std::string_view input) {
  auto channel = os::make_channel<std::string>();
  fuzz::read_through_pipe(input, [&channel](os::UniqueFd pipe) {
    os::forward_lines(std::move(pipe), std::move(channel.first));
  });
  std::vector<std::string> lines;
  while (auto line = channel.second.recv()) lines.push_back(std::move(*line));
  ZELQA_FUZZ_CHECK(lines == fuzz::expected_forwarded_lines(input),
                   "the agent's lines are its output's lines");
  for (const std::string& line : lines) check_announcement(line);
}

void check_port(std::string_view line) {
  const auto port = agent::bridge::company_llm_port(line);
  if (!port) return;
  ZELQA_FUZZ_CHECK(*port >= 1, "a port is 1 to 65535");
  const auto value = base::parse_json_strict(line);
  ZELQA_FUZZ_CHECK(value && value->is_object() && (*value)["port"] == *port,
                   "the port is the line's own");
}

// The events a well-read output makes: one per later whole line that is an
// object with "event": "balance_required", a wake-up when its source is "chat".
std::pair<int, int> expected_events(std::string_view input) {
  int wakes = 0;
  int emits = 0;
  bool first = true;
  for (std::size_t feed; (feed = input.find('\n')) != std::string_view::npos;
       input.remove_prefix(feed + 1)) {
    const std::string_view line = input.substr(0, feed + 1);
    if (std::exchange(first, false)) continue;
    const auto value = base::parse_json_strict(line);
    if (!value || !value->is_object() || !value->contains("event") ||
        (*value)["event"] != "balance_required")
      continue;
    const bool chat = value->contains("source") && (*value)["source"] == "chat";
    (chat ? wakes : emits) += 1;
  }
  return {wakes, emits};
}

void check_bridge_output(std::string_view input) {
  int wakes = 0;
  int emits = 0;
  agent::bridge::CompanyLlmEvents events;
  events.wake_recovery = [&wakes] { ++wakes; };
  events.emit_event = [&emits](const json& payload) {
    const json billing = {{"type", "billing-insufficient"}};
    ZELQA_FUZZ_CHECK(payload == billing, "the event is the billing one");
    ++emits;
  };
  auto channel = os::make_channel<std::string>();
  fuzz::read_through_pipe(input, [&](os::UniqueFd pipe) {
    agent::bridge::company_llm_worker(std::move(pipe), std::move(channel.first), events);
  });
  const auto first = channel.second.recv();
  ZELQA_FUZZ_CHECK(first.has_value(), "the first line is always handed over");
  const std::size_t feed = input.find('\n');
  const std::string_view expected =
      feed == std::string_view::npos ? input : input.substr(0, feed + 1);
  // An over-long line is skipped whole; below that every line counts.
  if (input.size() <= agent::bridge::kMaxEventLineBytes) {
    ZELQA_FUZZ_CHECK(*first == expected, "the first line is handed over whole");
    ZELQA_FUZZ_CHECK(std::pair(wakes, emits) == expected_events(input),
                     "each refusal line makes one event");
  }
  check_port(*first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::as_text(data, size);
  check_agent_output(input);
  check_bridge_output(input);
  return 0;
}
