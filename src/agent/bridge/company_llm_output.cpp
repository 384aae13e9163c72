/*
 * Turns the bridge's output stream into one reply and a run of events. The worker cuts the stream
 * into lines: the first goes unparsed through the channel, in the form company_llm_port reads, and
 * later ones go to handle_event_line, which picks a callback. Callbacks run on the worker's own
 * thread, so a slow one holds up reading.
 */
#include "agent/bridge/company_llm_output.h"

#include <array>

#include "base/json_strict.h"
#include "os/pipe_io.h"

namespace zelqa::agent::bridge {
namespace {

using nlohmann::json;

void handle_event_line(std::string_view line, const CompanyLlmEvents& events) {
  auto parsed = base::parse_json_strict(line);
  if (!parsed || !parsed->is_object()) return;
  const auto event = parsed->find("event");
  if (event == parsed->end() || *event != "balance_required") return;
  const auto source = parsed->find("source");
  // A "chat" refusal with no wake_recovery set is dropped, not passed to emit_event; a missing or
  // different source goes to emit_event.
  if (source != parsed->end() && *source == "chat") {
    if (events.wake_recovery) events.wake_recovery();
  } else if (events.emit_event) {
    events.emit_event(json{{"type", "billing-insufficient"}});
  }
}

}  // namespace

std::optional<std::uint16_t> company_llm_port(std::string_view line) {
  auto parsed = base::parse_json_strict(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto port = parsed->find("port");
  if (port == parsed->end()) return std::nullopt;
  const auto number = base::json_integer<std::uint16_t>(*port);
  if (!number || *number == 0) return std::nullopt;
  return *number;
}

void company_llm_worker(os::UniqueFd output, os::Sender<std::string> first_line,
                        CompanyLlmEvents events) {
  std::array<char, 8192> buffer{};
  std::string pending;
  bool first = true;
  bool skipping = false;  // inside an over-long line
  for (;;) {
    auto read = os::read_some(output.get(), buffer);
    if (!read || *read == 0) break;
    pending.append(buffer.data(), *read);
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string_view line(pending.data() + start, end - start + 1);
      if (first) {
        first = false;
        first_line.send(std::string(line));
        first_line.close();
      } else if (skipping) {
        skipping = false;
      } else {
        handle_event_line(line, events);
      }
    }
    pending.erase(0, start);
    // Only the unfinished rest is measured, so pending never exceeds 65,536 bytes plus one read of
    // 8,192. Clearing loses the line's beginning; skipping then discards its remainder up to the
    // next newline.
    if (pending.size() > kMaxEventLineBytes) {
      pending.clear();
      if (first) {
        first = false;
        first_line.send(std::string());
        first_line.close();
      }
      skipping = true;
    }
  }
  // Output that ends without a newline still answers the receiver; an unfinished event line is
  // dropped.
  if (first) first_line.send(skipping ? std::string() : pending);
}

}  // namespace zelqa::agent::bridge
