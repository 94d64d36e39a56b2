// Minisign public keys and signatures, read by our own code and checked
// with Ed25519 through OpenSSL.
//
// A public key file is two lines: "untrusted comment: …" and the base64 of
// the algorithm "Ed", the 8-byte key id and the 32-byte key. A signature file
// is four: "untrusted comment: …"; the base64 of the algorithm ("Ed": the
// signature covers the bytes themselves; "ED": it covers their BLAKE2b-512
// digest), the key id and the 64-byte signature; "trusted comment: …"; and
// the base64 of the global signature, which covers the signature followed by
// the trusted comment's text, so that the comment cannot be changed.
//
// Both readers take at most `kMaxMinisignFile` bytes and refuse anything
// else with `kInvalidEncoding`; they never allocate by what the text claims.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace vorlen::desktop::minisign {

inline constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
inline constexpr std::string_view kOtherKey =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view kVerificationFailed = "The signature verification failed";

// Comments are one line each; a file longer than this is not one of ours.
inline constexpr std::size_t kMaxMinisignFile = 16 * 1024;

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED": over the BLAKE2b-512 digest of the bytes
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

Result<PublicKey> read_public_key(std::string_view file_text);
Result<Signature> read_signature(std::string_view file_text);

// Checks `bytes` against the signature: the key ids must match
// (`kOtherKey`), and both the signature and the global signature must hold
// (`kVerificationFailed`).
Status verify(const PublicKey& key, const Signature& sig, std::string_view bytes);

// The BLAKE2b-512 digest of `bytes`: 64 raw bytes.
std::string blake2b512(std::string_view bytes);

}  // namespace vorlen::desktop::minisign
