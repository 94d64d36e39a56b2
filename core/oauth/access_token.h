// Access tokens of stored sign-ins: from the cache while fresh, from the
// stored Grant while it has more than two minutes left, else by refreshing
// the sign-in with its refresh token, directly at the provider's token
// address (google, microsoft) or through the maker's service (the others).
//
// One refresh runs per vault name at a time: callers that need the same
// refresh meanwhile wait for it and take its outcome, since providers that
// rotate refresh tokens refuse an old one used twice (some end the sign-in).
// A refresh that brings a new refresh token writes the Grant back, without
// its access token, and only while the entry still holds the refresh token
// it used, so a sign-in finished meanwhile is never overwritten. Nothing is
// retried here; every failure is one text the caller passes on unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/error.h"
#include "core/http/http.h"

namespace vorlen::oauth {

// The cloud service's base address and this computer's secret.
using CloudCredentials = std::optional<std::pair<std::string, std::string>>;

inline constexpr std::int64_t kRefreshMargin = 120;
inline constexpr std::uint64_t kMinCacheSeconds = 60;
inline constexpr std::uint64_t kMaxCacheSeconds = 3600;

// A usable access token of the Grant stored under `vault_name`, or one text
// the caller passes on unchanged.
Result<std::string> connector_access_token(const HttpClient& http,
                                           const std::filesystem::path& data_root,
                                           std::string_view vault_name,
                                           const CloudCredentials& cloud);

// How long a token stays cached: 3600 s without an expiry, else the time
// left before the refresh margin, kept between 60 and 3600 s.
std::uint64_t cache_seconds(std::optional<std::int64_t> expires_at, std::int64_t now);

}  // namespace vorlen::oauth
