// What the company-model bridge prints on its standard output: first the
// port line, then one JSON object per line for each billing event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "os/child_channel.h"
#include "os/unique_fd.h"

namespace zelqa::agent::bridge {

// An event line longer than this is no event; it is skipped.
inline constexpr std::size_t kMaxEventLineBytes = 64 * 1024;

// Where the bridge's billing events go. Each member may be empty.
struct CompanyLlmEvents {
  // A refusal for want of funds during one of the agent's turns.
  std::function<void()> wake_recovery;
  // Any other such refusal: the front-end event "event" with this payload.
  std::function<void(const nlohmann::json&)> emit_event;
};

// The port of a port line: a JSON object whose `port` is a whole number from
// 1 to 65535; white space and the line end may follow.
std::optional<std::uint16_t> company_llm_port(std::string_view line);

// Thread body, one per bridge process: sends the first output line (with its
// line end; empty when the output ended first) on `first_line`, then handles
// the event lines until the output ends.
void company_llm_worker(os::UniqueFd output, os::Sender<std::string> first_line,
                        CompanyLlmEvents events);

}  // namespace zelqa::agent::bridge
