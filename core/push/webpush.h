// Web Push's two pieces of cryptography: the "aes128gcm" body of one
// notification for one browser subscription (RFC 8291 over RFC 8188), and
// the VAPID Authorization header (RFC 8292): a JWT signed ES256 with the
// push key, and the key's public half.
//
// The body is one record of size 4096 with no padding and the ephemeral
// public key as key id: 103 bytes longer than the payload. A payload that
// does not fit in one record (more than 4,079 bytes) is refused rather than
// sent as a body the browser cannot read. Both are pure computations; the
// token takes the clock as an argument.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace vorlen::push {

inline constexpr std::uint32_t kRecordSize = 4096;
// The record holds the payload, the delimiter 0x02 and the 16-byte tag.
inline constexpr std::size_t kMaxPayload = kRecordSize - 17;
inline constexpr std::int64_t kVapidSeconds = 43200;

// The encrypted body for a subscription's p256dh key and auth secret, with
// the caller's ephemeral private scalar and 16-byte salt.
Result<std::string> encrypt_push_payload(std::string_view payload, std::string_view p256dh,
                                         std::string_view auth, std::string_view ephemeral,
                                         std::string_view salt);

// "vapid t=<jwt>, k=<public key>" for a request to `endpoint`, with the
// claims {"aud": the endpoint's origin, "exp": now + 12 h, "sub": subject}.
Result<std::string> vapid_jwt(std::string_view push_key, std::string_view endpoint,
                              std::string_view subject, std::int64_t now);

}  // namespace vorlen::push
