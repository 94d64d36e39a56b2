// Two process-wide caches that spare a vault read and a JSON parse on every
// connector call: access tokens by vault name, with a deadline on the
// monotonic clock, and the granted scopes of a stored Grant by data folder
// and vault name, without a deadline.
//
// Entries leave only through `forget_cached_token`, which every writer of a
// sign-in or token entry calls after the vault changes. Each cache has its
// own mutex, held for one lookup, insertion or removal, never both at once
// and never across a file read or a request. Tokens dropped from the cache
// are wiped.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlen::oauth {

// Caches `token` for `name`, fresh for `seconds` from now (0: never fresh).
void cache_access_token(std::string_view name, std::string_view token, std::uint64_t seconds);

// A copy of the cached token while it is fresh; a stale entry stays.
std::optional<std::string> cached_access_token(std::string_view name);

// Drops the name's access token, and its scopes under every data folder.
void forget_cached_token(std::string_view name);

// The scopes of the Grant stored under `name`, from the cache or the vault;
// none (and nothing cached) when the entry is missing, not a Grant, or a
// Grant without tokens.
std::optional<std::vector<std::string>> granted_scopes(const std::filesystem::path& data_root,
                                                       std::string_view name);

// The monotonic clock of the deadlines; tests install their own. None
// installed: std::chrono::steady_clock.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
void set_token_clock(MonotonicClock clock);

// The wall clock of token expiries: whole seconds since the epoch, UTC.
// Tests install their own; none installed: the system clock.
using UnixClock = std::function<std::int64_t()>;
void set_unix_clock(UnixClock clock);
std::int64_t unix_now();

}  // namespace vorlen::oauth
