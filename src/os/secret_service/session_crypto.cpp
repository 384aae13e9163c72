/*
 * Runs one side of a Diffie-Hellman exchange and encrypts secrets under the key it yields.
 * KeyExchange::start makes a key pair and keeps its public half ready to send; finish joins the
 * private half with the peer's public value and puts the shared secret through HKDF. The resulting
 * SessionKey is what encrypt_secret and decrypt_secret take. OpenSSL objects sit in unique_ptr
 * aliases, so an early return frees them; the pair inside KeyExchange is a raw pointer that its
 * destructor frees. Failures come back as fixed texts without OpenSSL's own detail.
 */
#include "os/secret_service/session_crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/dh.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <memory>
#include <utility>
#include <vector>

namespace zelqa::os::secret_service {
namespace {

// The free function is a template argument, so the deleter holds no state, and unique_ptr does not
// call it for a null pointer.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* pointer) const {
    Free(pointer);
  }
};
using Bignum = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using ParamBuilder = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;
using Kdf = std::unique_ptr<EVP_KDF, Deleter<EVP_KDF_free>>;
using KdfContext = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX_free>>;
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;

// The AES block size, which is also the CBC IV's length and the most that PKCS#7 padding can add.
constexpr std::size_t kBlockSize = 16;
// Far above any password or token, and within the cipher calls' int sizes.
constexpr std::size_t kMaxSecretSize = 1u << 24;

// A Diffie-Hellman key of the session's group: its parameters only, or with
// the public value `public_value` when that is given.
Pkey group_key(const BIGNUM* public_value) {
  // Passing nullptr makes OpenSSL allocate a new number, which the caller then owns.
  Bignum prime(BN_get_rfc2409_prime_1024(nullptr));
  Bignum generator(BN_new());
  ParamBuilder builder(OSSL_PARAM_BLD_new());
  if (!prime || !generator || !builder || BN_set_word(generator.get(), 2) != 1) return nullptr;
  if (OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_FFC_P, prime.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_FFC_G, generator.get()) != 1) {
    return nullptr;
  }
  if (public_value != nullptr && OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, public_value) != 1) {
    return nullptr;
  }
  // The builder may only refer to the pushed numbers until this call copies them, so prime,
  // generator and public_value must all live this long.
  Params params(OSSL_PARAM_BLD_to_param(builder.get()));
  PkeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1) return nullptr;
  EVP_PKEY* key = nullptr;
  // EVP_PKEY_PUBLIC_KEY covers the group parameters as well as the public value; without a public
  // value only the prime and generator are imported.
  const int selection = public_value != nullptr ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEY_PARAMETERS;
  if (EVP_PKEY_fromdata(context.get(), &key, selection, params.get()) != 1) return nullptr;
  return Pkey(key);
}

}  // namespace

// An array cannot be handed over by pointer, so the move copies the bytes and then overwrites the
// source, leaving one holder of the key.
SessionKey::SessionKey(SessionKey&& other) noexcept : bytes_(other.bytes_) {
  OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
}

SessionKey& SessionKey::operator=(SessionKey&& other) noexcept {
  // Without this test a self-move would wipe the only copy of the key.
  if (this != &other) {
    bytes_ = other.bytes_;
    OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
  }
  return *this;
}

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to
// die.
SessionKey::~SessionKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

void wipe(std::string& text) {
  // Overwriting must come before clear(): afterwards size() is 0 and nothing would be covered.
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

std::expected<KeyExchange, std::string> KeyExchange::start() {
  Pkey group = group_key(nullptr);
  PkeyContext context(group ? EVP_PKEY_CTX_new_from_pkey(nullptr, group.get(), nullptr) : nullptr);
  EVP_PKEY* key = nullptr;
  // A group that could not be built leaves the context null, so it ends in this same error.
  if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_generate(context.get(), &key) != 1) {
    return std::unexpected("no key for the encrypted session could be made");
  }
  KeyExchange exchange;
  // Ownership passes to the exchange at once, so that the error return below frees the pair
  // through the destructor.
  exchange.key_ = key;
  BIGNUM* public_number = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PUB_KEY, &public_number) != 1) {
    return std::unexpected("no key for the encrypted session could be made");
  }
  Bignum owned(public_number);
  // BN_num_bytes gives the shortest length without leading zero bytes: a 1016-bit value takes 127
  // bytes, not 128. The bytes are read back as one big-endian number, so the missing zeros do not
  // change it.
  exchange.public_value_.resize(static_cast<std::size_t>(BN_num_bytes(public_number)));
  BN_bn2bin(public_number, reinterpret_cast<unsigned char*>(exchange.public_value_.data()));
  return exchange;
}

// The source's pointer becomes null, so just one destructor frees the pair; EVP_PKEY_free ignores
// null.
KeyExchange::KeyExchange(KeyExchange&& other) noexcept
    : key_(std::exchange(other.key_, nullptr)), public_value_(std::move(other.public_value_)) {}

KeyExchange::~KeyExchange() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

// The pair is only read, not used up. The peer's bytes become a number, then a public key in the
// same group, then a shared secret, then the 16 key bytes; a failure at any of these steps gives
// the same text.
std::expected<SessionKey, std::string> KeyExchange::finish(std::string_view peer_public_value) const {
  constexpr const char* kRefused = "the Secret Service's session key is not usable";
  Bignum peer_number(BN_bin2bn(reinterpret_cast<const unsigned char*>(peer_public_value.data()),
                               static_cast<int>(peer_public_value.size()), nullptr));
  // Empty input would convert to the number zero, so it is refused before a key is built from it.
  Pkey peer = peer_number && !peer_public_value.empty() ? group_key(peer_number.get()) : nullptr;
  if (!peer) return std::unexpected(kRefused);
  PkeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, static_cast<EVP_PKEY*>(key_), nullptr));
  // The shared secret keeps the prime's length, leading zero bytes included,
  // as the other side derives its key from. Setting the peer checks that its
  // value lies inside the group.
  if (!context || EVP_PKEY_derive_init(context.get()) != 1 || EVP_PKEY_CTX_set_dh_pad(context.get(), 1) != 1 ||
      EVP_PKEY_derive_set_peer(context.get(), peer.get()) != 1) {
    return std::unexpected(kRefused);
  }
  std::size_t size = 0;
  // With a null buffer the call only reports the size needed; the second call writes the secret.
  if (EVP_PKEY_derive(context.get(), nullptr, &size) != 1) return std::unexpected(kRefused);
  std::vector<unsigned char> shared(size);
  // The outcome is stored instead of returned at once, so that a failure still reaches the cleanse
  // of `shared` below.
  const bool derived = EVP_PKEY_derive(context.get(), shared.data(), &size) == 1;

  std::array<std::uint8_t, 16> key_bytes{};
  Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  KdfContext kdf_context(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  // The parameter constructor takes a non-const char pointer, hence a writable array; the length 0
  // given below tells it to measure the text itself.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, shared.data(), size),
      OSSL_PARAM_construct_end(),
  };
  const bool expanded = derived && kdf_context &&
                        EVP_KDF_derive(kdf_context.get(), key_bytes.data(), key_bytes.size(), params) == 1;
  // This comes before the check so that the shared secret is overwritten on success and failure
  // alike.
  OPENSSL_cleanse(shared.data(), shared.size());
  if (!expanded) return std::unexpected(kRefused);
  // SessionKey copies the array, so the local bytes are a second copy that has to be overwritten
  // too.
  SessionKey key(key_bytes);
  OPENSSL_cleanse(key_bytes.data(), key_bytes.size());
  return key;
}

std::expected<EncryptedSecret, std::string> encrypt_secret(const SessionKey& key, std::string_view secret) {
  constexpr const char* kFailed = "the secret could not be encrypted";
  // Checked first so that the cast to int below cannot overflow: 2^24 is 16777216, far under the
  // int limit.
  if (secret.size() > kMaxSecretSize) return std::unexpected(kFailed);
  EncryptedSecret out;
  out.iv.resize(kBlockSize);
  // A new random IV for each call makes equal secrets encrypt differently; it is returned because
  // decryption needs the same one.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.iv.data()), kBlockSize) != 1) return std::unexpected(kFailed);
  CipherContext context(EVP_CIPHER_CTX_new());
  // Padding adds 1 to 16 bytes, so one extra block is enough: 5 bytes become 16, and 16 bytes
  // become 32.
  out.ciphertext.resize(secret.size() + kBlockSize);
  int written = 0;
  int last = 0;
  if (!context ||
      EVP_EncryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key.data(),
                         reinterpret_cast<const unsigned char*>(out.iv.data())) != 1 ||
      EVP_EncryptUpdate(context.get(), reinterpret_cast<unsigned char*>(out.ciphertext.data()), &written,
                        reinterpret_cast<const unsigned char*>(secret.data()), static_cast<int>(secret.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(out.ciphertext.data()) + written, &last) !=
          1) {
    return std::unexpected(kFailed);
  }
  // For a 20-byte secret the buffer has 36 bytes, the update writes 16 and the final step 16, so
  // it is cut to 32.
  out.ciphertext.resize(static_cast<std::size_t>(written + last));
  return out;
}

std::expected<std::string, std::string> decrypt_secret(const SessionKey& key, std::string_view iv,
                                                       std::string_view ciphertext) {
  constexpr const char* kFailed = "the secret from the Secret Service could not be decrypted";
  // Padding is present even for an empty secret, so valid ciphertext is at least one block and a
  // whole number of blocks. The upper limit is what the largest secret accepted by encrypt_secret
  // grows to.
  if (iv.size() != kBlockSize || ciphertext.empty() || ciphertext.size() % kBlockSize != 0 ||
      ciphertext.size() > kMaxSecretSize + kBlockSize) {
    return std::unexpected(kFailed);
  }
  CipherContext context(EVP_CIPHER_CTX_new());
  std::string plain(ciphertext.size(), '\0');
  int written = 0;
  int last = 0;
  const bool ok =
      context &&
      EVP_DecryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key.data(),
                         reinterpret_cast<const unsigned char*>(iv.data())) == 1 &&
      EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(plain.data()), &written,
                        reinterpret_cast<const unsigned char*>(ciphertext.data()),
                        static_cast<int>(ciphertext.size())) == 1 &&
      EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(plain.data()) + written, &last) == 1;
  // The update may already have written plaintext when the final step rejects the padding, so the
  // buffer is wiped before the error returns.
  if (!ok) {
    wipe(plain);
    return std::unexpected(kFailed);
  }
  // Drops the room the padding took: 32 bytes of ciphertext holding a 20-byte secret give 16 + 4.
  plain.resize(static_cast<std::size_t>(written + last));
  return plain;
}

}  // namespace zelqa::os::secret_service
