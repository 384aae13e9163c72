// The fixed list of the application's commands, one row each: whether its
// entry runs in place on the gate's thread or as a task, what it needs before
// it may run (nothing, a signed-in account, an authorization, or it is
// switched off), the argument keys it decodes (in order), the answer it gives
// to a view other than "ui" when only "ui" may call it, and whether its
// authorized calls are written to the access log. The bodies come from the
// owning subsystems.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace zelqa::command {

// The answer to every call of a switched-off command and of a name that is
// no command at all.
inline constexpr std::string_view kCommandRefusedText = "FORBIDDEN: 此功能暂不可用，请联系管理员";

struct AccessClass {
  enum class Kind : std::uint8_t {
    Open,           // runs with no account check and no access log
    Authorization,  // needs a signed-in account holding `authorization`
    Refused,        // answered with kCommandRefusedText
  };
  Kind kind = Kind::Refused;
  // Only for Kind::Authorization: "" (any signed-in account) or "qa". The
  // access check decides what a name means; this table only names it.
  std::string_view authorization;

  friend constexpr bool operator==(const AccessClass&, const AccessClass&) = default;
};

enum class EntryKind : std::uint8_t {
  Sync,   // decoded and run on the gate's blocking-pool thread
  Async,  // started as a task on the asynchronous runtime
};

struct CommandSpec {
  static constexpr std::size_t kMaxKeys = 4;

  std::string_view name;
  EntryKind kind = EntryKind::Async;
  AccessClass access;
  std::array<std::string_view, kMaxKeys> key_slots{};
  std::uint8_t key_count = 0;
  // Empty: any view may call. Otherwise only "ui" may, and every other view
  // is answered with this text (after the arguments were decoded).
  std::string_view other_view_text;
  bool logged = false;

  constexpr std::span<const std::string_view> keys() const noexcept { return {key_slots.data(), key_count}; }
};

inline constexpr std::size_t kCommandCount = 112;

// Every command, shortest names first, then by their bytes.
std::span<const CommandSpec> command_specs() noexcept;

// The command's entry in command_specs(), or null for a name that is none.
// Exact match, byte for byte; allocates nothing.
const CommandSpec* find_command_spec(std::string_view name) noexcept;

// What the command needs before it may run. Matches the name whole, byte for
// byte and case-sensitive; no trimming, no case folding, no prefix rule. A
// name of no command is refused. Takes no lock and allocates nothing.
AccessClass command_access_class(std::string_view name) noexcept;

// The position of `spec` in command_specs().
std::size_t command_index(const CommandSpec& spec) noexcept;

}  // namespace zelqa::command
