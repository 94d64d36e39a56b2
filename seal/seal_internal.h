// The pieces of the sealed box, open to the tests that check them against
// published vectors, and the sealing step with a chosen ephemeral key and
// nonce (for boxes compared byte for byte with another implementation).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "seal/seal.h"

namespace vorlen::seal::detail {

inline constexpr unsigned char kVersion = 1;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kHeaderBytes = 1 + 32 + kNonceBytes;      // 45
inline constexpr std::size_t kMinBoxBytes = kHeaderBytes + kTagBytes;  // 61
inline constexpr std::size_t kMaxKeyText = 200;
inline constexpr std::string_view kInfo = "dunmir-seal-v1";

// X25519 (RFC 7748) of a scalar and a point; none when the result is all
// zeros (a low-order point) or OpenSSL refuses.
std::optional<Key> x25519(const Key& scalar, const Key& point);
// The public key of a secret: X25519 with the base point 9.
Key x25519_base(const Key& scalar);

// HKDF-SHA256 (RFC 5869); none when the expansion is refused.
std::optional<std::string> hkdf_sha256(std::string_view salt, std::string_view ikm,
                                       std::string_view info, std::size_t length);

// AES-256-GCM: the ciphertext followed by the 16-byte tag. Errors: "bad
// key" (the cipher refuses the key or nonce), "couldn't seal".
Expected<std::string> aes256gcm_seal(std::string_view key, std::string_view nonce,
                                     std::string_view aad, std::string_view plaintext);
// The plaintext. Errors: "bad key", "the box doesn't open with this key"
// (the tag does not verify, or `sealed` is shorter than a tag).
Expected<std::string> aes256gcm_open(std::string_view key, std::string_view nonce,
                                     std::string_view aad, std::string_view sealed);

// URL-safe base64 without padding; the decoder refuses other alphabets,
// padding, white space and non-zero trailing bits.
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

// The AES key for one box: X25519 of `own` and `their`, then HKDF with the
// salt `ephemeral | recipient`. Errors as `seal_box` words them.
Expected<std::string> derive_seal_key(const SecretKey& own, const Key& their, const Key& ephemeral,
                                      const Key& recipient);

// `seal_box` with the ephemeral key and nonce given instead of drawn.
Expected<std::string> seal_box_with(std::string_view recipient_key_text, std::string_view message,
                                    std::string_view label, const SecretKey& ephemeral,
                                    std::string_view nonce);

}  // namespace vorlen::seal::detail
