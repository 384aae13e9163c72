// What a command needs before it may run: nothing, a signed-in account, or a
// signed-in account holding a named authorization; or it is switched off.
#pragma once

#include <string_view>

namespace zelqa::app {

// The answer to every call of a switched-off command and of a name that is
// no command at all.
inline constexpr std::string_view kCommandRefusedText = "FORBIDDEN: 此功能暂不可用，请联系管理员";

struct AccessClass {
  enum class Kind {
    Open,           // runs with no account check and no access log
    Authorization,  // needs a signed-in account holding `authorization`
    Refused,        // answered with kCommandRefusedText
  };
  Kind kind = Kind::Refused;
  // Only for Kind::Authorization: "" (any signed-in account) or "qa". The
  // access check decides what a name means; this table only names it.
  std::string_view authorization;

  friend bool operator==(const AccessClass&, const AccessClass&) = default;
};

// Matches the name whole, byte for byte and case-sensitive; no trimming, no
// case folding, no prefix rule. Every name without a class is refused.
// Takes no lock and allocates nothing.
AccessClass command_access_class(std::string_view name) noexcept;

}  // namespace zelqa::app
