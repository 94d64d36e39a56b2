// The access-token and scope caches; see token_cache.h.
#include "core/oauth/token_cache.h"

#include <map>
#include <mutex>

#include "core/base/registered.h"
#include "core/oauth/grant.h"
#include "core/vault/vault.h"
#include "seal/seal.h"

namespace vorlen::oauth {

namespace {

struct Entry {
  std::string token;
  std::chrono::steady_clock::time_point deadline;
  ~Entry() { seal::wipe(token); }
};

struct AccessCache {
  std::mutex m;
  std::map<std::string, Entry, std::less<>> entries;
};

struct ScopeCache {
  std::mutex m;
  std::map<std::string, std::vector<std::string>, std::less<>> entries;
};

AccessCache& access_cache() {
  static AccessCache c;
  return c;
}

ScopeCache& scope_cache() {
  static ScopeCache c;
  return c;
}

constinit Registered<MonotonicClock> clock_slot;
constinit Registered<UnixClock> unix_clock_slot;

std::chrono::steady_clock::time_point now() {
  MonotonicClock clock = clock_slot.get();
  return clock ? clock() : std::chrono::steady_clock::now();
}

std::string scope_key(const std::filesystem::path& data_root, std::string_view name) {
  return data_root.string() + "|" + std::string(name);
}

}  // namespace

void set_token_clock(MonotonicClock clock) { clock_slot.set(std::move(clock)); }

void set_unix_clock(UnixClock clock) { unix_clock_slot.set(std::move(clock)); }

std::int64_t unix_now() {
  UnixClock clock = unix_clock_slot.get();
  if (clock) return clock();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void cache_access_token(std::string_view name, std::string_view token, std::uint64_t seconds) {
  auto deadline = now() + std::chrono::seconds(seconds);
  std::lock_guard lock(access_cache().m);
  auto [it, fresh] = access_cache().entries.try_emplace(std::string(name));
  seal::wipe(it->second.token);
  it->second.token = std::string(token);
  it->second.deadline = deadline;
}

std::optional<std::string> cached_access_token(std::string_view name) {
  auto t = now();
  std::lock_guard lock(access_cache().m);
  auto it = access_cache().entries.find(name);
  if (it == access_cache().entries.end() || !(t < it->second.deadline)) return std::nullopt;
  return it->second.token;
}

void forget_cached_token(std::string_view name) {
  {
    std::lock_guard lock(access_cache().m);
    auto it = access_cache().entries.find(name);
    if (it != access_cache().entries.end()) access_cache().entries.erase(it);
  }
  std::string suffix = "|" + std::string(name);
  std::lock_guard lock(scope_cache().m);
  auto& entries = scope_cache().entries;
  for (auto it = entries.begin(); it != entries.end();) {
    if (it->first.ends_with(suffix)) {
      it = entries.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<std::vector<std::string>> granted_scopes(const std::filesystem::path& data_root,
                                                       std::string_view name) {
  std::string key = scope_key(data_root, name);
  {
    std::lock_guard lock(scope_cache().m);
    auto it = scope_cache().entries.find(key);
    if (it != scope_cache().entries.end()) return it->second;
  }
  auto text = vault::vault_read(data_root, name);
  if (!text) return std::nullopt;
  auto grant = grant_from_text(*text);
  seal::wipe(*text);
  if (!grant || !grant->has_token()) return std::nullopt;
  std::lock_guard lock(scope_cache().m);
  scope_cache().entries[key] = grant->scopes;
  return grant->scopes;
}

}  // namespace vorlen::oauth
