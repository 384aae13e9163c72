// The fixed list of the application's commands: for each name, whether its
// entry runs in place on the gate's thread or as a task, the argument keys it
// decodes (in order), and the answer it gives to a view other than "ui" when
// only "ui" may call it. The bodies come from the owning subsystems.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace zelqa::app {

enum class EntryKind : std::uint8_t {
  Sync,   // decoded and run on the gate's blocking-pool thread
  Async,  // started as a task on the asynchronous runtime
};

struct CommandSpec {
  static constexpr std::size_t kMaxKeys = 4;

  std::string_view name;
  EntryKind kind = EntryKind::Async;
  std::array<std::string_view, kMaxKeys> key_slots{};
  std::uint8_t key_count = 0;
  // Empty: any view may call. Otherwise only "ui" may, and every other view
  // is answered with this text (after the arguments were decoded).
  std::string_view other_view_text;

  std::span<const std::string_view> keys() const noexcept { return {key_slots.data(), key_count}; }
};

inline constexpr std::size_t kCommandCount = 112;

// Every command, shortest names first, then by their bytes.
std::span<const CommandSpec> command_specs() noexcept;

// The command's entry in command_specs(), or null for a name that is none.
// Exact match, byte for byte; allocates nothing.
const CommandSpec* find_command_spec(std::string_view name) noexcept;

// The position of `spec` in command_specs().
std::size_t command_index(const CommandSpec& spec) noexcept;

}  // namespace zelqa::app
