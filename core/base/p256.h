// ECDSA and ECDH on the curve P-256 (secp256r1), with the key forms the
// phone bridge speaks: private keys as 32-byte big-endian scalars, public
// keys as SEC 1 points (65 bytes uncompressed: 0x04, X, Y), signatures in
// ASN.1 DER or as the 64 raw bytes r and s.
//
// Everything takes and returns raw bytes in `std::string`s and keeps no
// state; any thread may call it. Inputs from outside (a phone's key or
// signature) are checked before they are used: a point must lie on the
// curve, a scalar must be in [1, n), a DER signature must be exactly DER
// with r and s in [1, n).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace vorlen::p256 {

inline constexpr std::size_t kScalarBytes = 32;
inline constexpr std::size_t kPointBytes = 65;

// True when `scalar` is 32 bytes whose number is in [1, n).
bool valid_scalar(std::string_view scalar);
// True when `point` is a SEC 1 encoding (uncompressed or compressed) of a
// point on the curve other than the point at infinity.
bool valid_point(std::string_view point);

// The uncompressed public point of a valid scalar; none otherwise.
std::optional<std::string> public_point(std::string_view scalar);

// A new private scalar from the operating system's random source.
Result<std::string> generate_scalar();

// ECDSA with SHA-256 over `message`. `der` must be a DER signature; one whose
// s lies in the upper half of the order is accepted as its lower-half twin.
enum class Verify { ok, bad_key, malformed, mismatch };
Verify verify_der(std::string_view point, std::string_view message, std::string_view der);

// ECDSA with SHA-256 over `message` with a random nonce.
Result<std::string> sign_der(std::string_view scalar, std::string_view message);
// The same, written as r then s, 32 bytes each.
Result<std::string> sign_raw(std::string_view scalar, std::string_view message);
// A DER signature's r and s as 64 raw bytes, and back. None when malformed.
std::optional<std::string> der_to_raw(std::string_view der);
std::optional<std::string> raw_to_der(std::string_view raw);
// The same signature with s replaced by n - s (the other valid form).
std::optional<std::string> flip_s(std::string_view der);

// The x coordinate of `scalar` times `point` (32 bytes): the ECDH secret.
Result<std::string> ecdh(std::string_view scalar, std::string_view point);

// HKDF-SHA-256 (RFC 5869): extract with `salt`, then expand with `info`.
Result<std::string> hkdf(std::string_view salt, std::string_view ikm, std::string_view info,
                         std::size_t length);
// The two halves on their own.
Result<std::string> hkdf_extract(std::string_view salt, std::string_view ikm);
Result<std::string> hkdf_expand(std::string_view prk, std::string_view info, std::size_t length);

}  // namespace vorlen::p256
