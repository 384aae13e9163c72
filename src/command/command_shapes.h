// What each command takes and answers, as the page's types: one type per
// argument key of its catalogue row (in the row's order) and the type of its
// answer, in TypeScript notation over the page types of records/page_types.h
// and the answer types declared here. The front end's typed bridge
// (frontend/src/bridge/generated/commands.ts) is generated from these and
// the catalogue by `zelqa_bridge_types`; a test fails when the committed file
// differs from what the declarations give.
//
// Only the generator and the tests link this; the program itself does not.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command/command_catalog.h"
#include "records/page_types.h"

namespace zelqa::command {

struct ArgShape {
  std::string_view type;
  // The body takes std::optional: the key may be left out or be null.
  bool optional = false;
};

struct CommandShape {
  std::string_view name;
  std::array<ArgShape, CommandSpec::kMaxKeys> arg_slots{};
  std::uint8_t arg_count = 0;
  std::string_view answer;

  constexpr std::span<const ArgShape> args() const noexcept {
    return {arg_slots.data(), arg_count};
  }
};

// The declared commands, each once. A command of the catalogue without a row
// (not built yet, or not called by the page) takes each of its keys as
// `unknown` and answers `unknown`.
std::span<const CommandShape> command_shapes() noexcept;
const CommandShape* find_command_shape(std::string_view name) noexcept;

// The answer types that are no record of records/: what a subsystem writes
// for one command only (the hub status, a server's listing, ...).
std::span<const records::PageType> command_page_types() noexcept;
// Both: the records' page types, then the commands' own.
std::vector<records::PageType> all_page_types();

// The text of frontend/src/bridge/generated/commands.ts: the page types, the
// command names in catalogue order, and a map from each name to its argument
// object and to its answer.
std::string typescript_bridge();

}  // namespace zelqa::command
