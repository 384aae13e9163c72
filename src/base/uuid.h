#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelqa::base {

class Uuid {
 public:
  // A fresh random version-4 UUID from the system's entropy source.
  static Uuid make_v4();
  // Reads the four usual text forms: 32 hex digits; 8-4-4-4-12 hyphenated; the
  // hyphenated form in braces; the hyphenated form as "urn:uuid:". Hex digits
  // in either case.
  static std::optional<Uuid> parse(std::string_view text);

  // The hyphenated lower-case form.
  std::string to_string() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  friend bool operator==(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

// A fresh random version-4 UUID in hyphenated lower-case form.
inline std::string new_uuid_text() { return Uuid::make_v4().to_string(); }

}  // namespace zelqa::base
