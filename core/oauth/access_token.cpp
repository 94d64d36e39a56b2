// Access tokens of stored sign-ins; see access_token.h.
#include "core/oauth/access_token.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "core/oauth/exchange.h"
#include "core/oauth/grant.h"
#include "core/oauth/providers.h"
#include "core/oauth/token_cache.h"
#include "core/vault/vault.h"
#include "seal/seal.h"

namespace vorlen::oauth {

namespace {

// A refresh in flight and the outcome its waiters take.
struct Flight {
  std::mutex m;
  std::condition_variable done_cv;
  bool done = false;
  std::optional<Result<std::string>> outcome;
};

struct Flights {
  std::mutex m;
  std::map<std::string, std::shared_ptr<Flight>, std::less<>> by_name;
};

Flights& flights() {
  static Flights f;
  return f;
}

Result<Json> direct_refresh(const HttpClient& http, const SignInProvider& provider,
                            const Grant& grant) {
  BuildValues build = build_values();
  OAuthClient client;
  if (grant.client_id && grant.client_secret) {
    client = OAuthClient(*grant.client_id, *grant.client_secret);
  } else {
    auto id = build.client_ids.find(provider.name);
    if (id == build.client_ids.end()) return Error("this build can't refresh " + provider.title);
    client.id = id->second;
    if (provider.name == "google" && build.google_client_secret)
      client.secret = *build.google_client_secret;
  }
  FormFields form = {{"grant_type", "refresh_token"},
                     {"client_id", client.id},
                     {"refresh_token", *grant.refresh_token}};
  if (!client.secret.empty()) form.emplace_back("client_secret", client.secret);
  auto reply = token_request(http, provider.token_url, form);
  for (auto& [name, value] : form) seal::wipe(value);
  return reply;
}

// The refresh itself (steps after the stored token turned out stale).
Result<std::string> refresh(const HttpClient& http, const std::filesystem::path& data_root,
                            std::string_view vault_name, const CloudCredentials& cloud,
                            const Grant& grant, std::int64_t now) {
  auto provider = find_sign_in_provider(grant.provider);
  if (!provider) return Error("unknown sign-in");
  Result<Json> reply = provider->loopback_host
                           ? direct_refresh(http, *provider, grant)
                           : relayed_sign_in(http, provider->name, "refresh",
                                             Json{{"refresh_token", *grant.refresh_token}}, cloud);
  if (!reply) return reply.error();
  auto fresh = parse_token_reply(provider->name, *reply, {}, now);
  if (!fresh)
    return Error(provider->title + " refused the sign-in; sign in again in Settings → Connectors");
  if (!fresh->access_token) return Error(provider->title + " gave no access");

  bool current = true;
  if (fresh->refresh_token) {
    // Written back only over the Grant this refresh started from: a sign-in
    // that finished meanwhile holds newer tokens and stays.
    auto stored_text = vault::vault_read(data_root, vault_name);
    auto stored = stored_text ? grant_from_text(*stored_text) : std::nullopt;
    if (stored_text) seal::wipe(*stored_text);
    current = stored && stored->refresh_token == grant.refresh_token;
    if (current) {
      Grant kept = grant;
      kept.access_token.reset();
      kept.expires_at.reset();
      kept.refresh_token = fresh->refresh_token;
      std::string text = grant_to_text(kept);
      Status written = vault::vault_write(data_root, vault_name, text);
      seal::wipe(text);
      if (!written) return written.error();
    }
  }
  // A token of a sign-in that was replaced meanwhile serves this caller
  // only; the cache keeps to the stored sign-in.
  if (current)
    cache_access_token(vault_name, *fresh->access_token, cache_seconds(fresh->expires_at, now));
  return *fresh->access_token;
}

}  // namespace

std::uint64_t cache_seconds(std::optional<std::int64_t> expires_at, std::int64_t now) {
  if (!expires_at) return kMaxCacheSeconds;
  std::int64_t d = *expires_at - kRefreshMargin - now;
  if (d <= static_cast<std::int64_t>(kMinCacheSeconds)) return kMinCacheSeconds;
  if (d >= static_cast<std::int64_t>(kMaxCacheSeconds)) return kMaxCacheSeconds;
  return static_cast<std::uint64_t>(d);
}

Result<std::string> connector_access_token(const HttpClient& http,
                                           const std::filesystem::path& data_root,
                                           std::string_view vault_name,
                                           const CloudCredentials& cloud) {
  if (auto cached = cached_access_token(vault_name)) return std::move(*cached);
  auto text = vault::vault_read(data_root, vault_name);
  if (!text) return Error("signed out; sign in again in Settings → Connectors");
  auto grant = grant_from_text(*text);
  seal::wipe(*text);
  if (!grant) return Error("that sign-in needs doing again (Settings → Connectors)");
  std::int64_t now = unix_now();
  if (grant->access_token && (!grant->expires_at || now < *grant->expires_at - kRefreshMargin)) {
    cache_access_token(vault_name, *grant->access_token, cache_seconds(grant->expires_at, now));
    return *grant->access_token;
  }
  if (!grant->refresh_token) {
    return Error("that sign-in has run out; sign in again in Settings → Connectors");
  }

  // Join the refresh in flight for this name, or start it.
  std::shared_ptr<Flight> flight;
  bool leader = false;
  {
    std::lock_guard lock(flights().m);
    auto& slot = flights().by_name[std::string(vault_name)];
    if (!slot) {
      slot = std::make_shared<Flight>();
      leader = true;
    }
    flight = slot;
  }
  if (!leader) {
    std::unique_lock lock(flight->m);
    flight->done_cv.wait(lock, [&] { return flight->done; });
    return *flight->outcome;
  }
  // A refresh that ended between this caller's first look at the cache and
  // now has left its token there; its refresh token is spent.
  auto cached = cached_access_token(vault_name);
  Result<std::string> outcome = cached ? Result<std::string>(std::move(*cached))
                                       : refresh(http, data_root, vault_name, cloud, *grant, now);
  {
    std::lock_guard lock(flights().m);
    flights().by_name.erase(std::string(vault_name));
  }
  {
    std::lock_guard lock(flight->m);
    flight->outcome = outcome;
    flight->done = true;
  }
  flight->done_cv.notify_all();
  return outcome;
}

}  // namespace vorlen::oauth
