// A server's credentials as the credential store holds them: `Secret`, the
// password, private key and pass phrase, and `SecretParts`, the main entry's
// record naming the pieces that the secret text is split into, because one
// entry holds only a limited amount of text. Forms and the split are fixed
// here; which entries hold them belongs to the remote module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zelqa::records {

// The longest piece of a secret text in one entry, in bytes.
inline constexpr std::size_t kSecretPieceBytes = 900;
// The longest secret text that is stored, in bytes.
inline constexpr std::size_t kSecretTextLimit = 262144;
// The most parts a reader takes from a main entry.
inline constexpr std::uint64_t kSecretPartsLimit = 512;

struct Secret {
  std::string password;
  std::string private_key;
  std::string passphrase;

  friend bool operator==(const Secret&, const Secret&) = default;
};

struct SecretParts {
  std::string revision;
  std::uint64_t count = 0;

  friend bool operator==(const SecretParts&, const SecretParts&) = default;
};

// Compact JSON, keys "password", "privateKey", "passphrase" in this order.
// Fails only for text that is not UTF-8.
base::Result<std::string> secret_to_text(const Secret& secret);
// All three keys required (others skipped), or an array of exactly the three
// values; a key given twice or trailing text is refused.
base::Result<Secret> secret_from_text(std::string_view text);

// Compact JSON, "revision" then "count".
base::Result<std::string> secret_parts_to_text(const SecretParts& parts);
// Both keys required (others skipped), or an array of exactly the two values.
// Any revision text is read; `count` is a non-negative whole number.
base::Result<SecretParts> secret_parts_from_text(std::string_view text);

// A fresh revision: a random version-4 UUID as 32 lower-case hex digits.
std::string new_secret_revision();

// Cuts the text from its start into pieces: each the longest rest that is at
// most `kSecretPieceBytes` long and does not end inside a UTF-8 character.
// Joined in order they give the text back byte for byte; an empty text gives
// no piece.
std::vector<std::string_view> split_secret_text(std::string_view text);
// The pieces joined in order.
std::string join_secret_pieces(std::span<const std::string> pieces);

}  // namespace zelqa::records
