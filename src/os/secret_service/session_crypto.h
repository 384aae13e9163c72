// The cryptography of the Secret Service's encrypted session
// "dh-ietf1024-sha256-aes128-cbc-pkcs7", through OpenSSL: Diffie-Hellman in
// the 1024-bit MODP group of RFC 2409 with generator 2, HKDF-SHA256 of the
// shared secret (padded to the prime's length; no salt, no info) giving a
// 16-byte key, and AES-128-CBC with PKCS#7 padding and a fresh IV for each
// secret. The same as libsecret and gnome-keyring speak, so secrets never
// cross the bus in the clear.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zelqa::os::secret_service {

inline constexpr std::string_view kSessionAlgorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";

// The AES key of one session; wiped when dropped.
class SessionKey {
 public:
  SessionKey() = default;
  explicit SessionKey(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}
  SessionKey(const SessionKey&) = delete;
  SessionKey& operator=(const SessionKey&) = delete;
  SessionKey(SessionKey&& other) noexcept;
  SessionKey& operator=(SessionKey&& other) noexcept;
  ~SessionKey();

  const std::uint8_t* data() const { return bytes_.data(); }

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

// Our half of the key exchange.
class KeyExchange {
 public:
  static std::expected<KeyExchange, std::string> start();
  KeyExchange(KeyExchange&& other) noexcept;
  KeyExchange& operator=(KeyExchange&&) = delete;
  KeyExchange(const KeyExchange&) = delete;
  ~KeyExchange();

  // Our public value, big-endian, as OpenSession takes it.
  const std::string& public_value() const { return public_value_; }
  // The session key from the service's public value.
  std::expected<SessionKey, std::string> finish(std::string_view peer_public_value) const;

 private:
  KeyExchange() = default;
  void* key_ = nullptr;  // EVP_PKEY
  std::string public_value_;
};

struct EncryptedSecret {
  std::string iv;
  std::string ciphertext;
};

std::expected<EncryptedSecret, std::string> encrypt_secret(const SessionKey& key, std::string_view secret);
// The plain secret; an error when the IV or the padding is wrong.
std::expected<std::string, std::string> decrypt_secret(const SessionKey& key, std::string_view iv,
                                                       std::string_view ciphertext);

// Overwrites `text` before it is dropped.
void wipe(std::string& text);

}  // namespace zelqa::os::secret_service
