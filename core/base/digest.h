// Digests and MACs on OpenSSL, as raw bytes.
#pragma once

#include <string>
#include <string_view>

namespace vorlen {

// SHA-256 of `data`: 32 raw bytes.
std::string sha256(std::string_view data);
// SHA-256 of `data` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view data);
// HMAC-SHA256 of `data` under `key`: 32 raw bytes.
std::string hmac_sha256(std::string_view key, std::string_view data);

}  // namespace vorlen
