// Preparing and running a sign-in; see signin.h.
#include "core/oauth/signin.h"

#include <cstdio>
#include <cstdlib>

#include "core/base/base64.h"
#include "core/base/digest.h"
#include "core/base/random.h"
#include "core/base/registered.h"
#include "core/base/text.h"
#include "core/oauth/exchange.h"
#include "core/oauth/grant.h"
#include "core/oauth/token_cache.h"
#include "core/vault/vault.h"
#include "core/web/url.h"
#include "seal/seal.h"

namespace vorlen::oauth {

namespace {

// The random source is taken never to fail; a sign-in without unguessable
// values must not start.
std::string random_text(std::size_t bytes) {
  auto r = random_bytes(bytes);
  if (!r) {
    std::fputs("internal fault: the OS random source\n", stderr);
    std::abort();
  }
  std::string text = base64url_encode(*r);
  seal::wipe(*r);
  return text;
}

constinit Registered<LoopbackLimits> limits_slot;

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

}  // namespace

SignInAttempt::~SignInAttempt() {
  seal::wipe(verifier);
  seal::wipe(state);
}

LoopbackLimits sign_in_limits() { return limits_slot.get(); }

void set_sign_in_limits(LoopbackLimits limits) { limits_slot.set(limits); }

Result<std::unique_ptr<SignInAttempt>> prepare_sign_in(const std::filesystem::path& data_root,
                                                       std::string_view name, bool write,
                                                       const CloudCredentials& cloud) {
  auto provider = find_sign_in_provider(name);
  if (!provider) provider = sign_in_provider_for(name);
  if (!provider) return Error("Dunmir can't sign in to " + echo_text(name));
  if (auto why = sign_in_unavailable_reason(data_root, *provider)) return Error(*why);

  auto a = std::make_unique<SignInAttempt>();
  a->provider = *provider;
  a->write = write;
  a->data_root = data_root;
  a->cloud = cloud;
  if (write) {
    if (provider->write_scopes.empty()) return Error(provider->title + " has no writing to allow");
    a->scopes = provider->write_scopes;
  } else {
    a->scopes = provider->read_scopes;
  }
  BuildValues build = build_values();
  auto built_in = build.client_ids.find(provider->name);
  if (provider->name == "google" && built_in == build.client_ids.end()) {
    if (auto client = read_google_client(data_root)) {
      a->client_id = client->id;
      a->user_client = std::move(*client);
    }
  }
  if (!a->user_client) {
    if (built_in == build.client_ids.end())
      return Error("no " + provider->title + " sign-in in this build");
    a->client_id = built_in->second;
  }
  a->listener = VORLEN_TRY(LoopbackListener::bind());
  std::uint16_t port = a->listener->port();
  a->state = random_text(24);
  a->verifier = random_text(48);
  if (provider->loopback_host) {
    a->redirect = "http://" + *provider->loopback_host + ":" + std::to_string(port);
  } else {
    if (!cloud || cloud->second.empty()) {
      return Error("this computer needs its Dunmir address first (Settings → Phones)");
    }
    a->redirect = oauth_back_url(cloud->first);
    // The maker's service reads the port off the state to send the browser
    // on to this computer.
    a->state = std::to_string(port) + "." + a->state;
  }

  std::vector<std::pair<std::string, std::string>> query = {
      {"client_id", a->client_id},
      {"redirect_uri", a->redirect},
      {"response_type", "code"},
      {"state", a->state},
  };
  if (!a->scopes.empty())
    query.emplace_back(provider->scope_param, join(a->scopes, provider->scope_separator));
  if (provider->pkce) {
    query.emplace_back("code_challenge", base64url_encode(sha256(a->verifier)));
    query.emplace_back("code_challenge_method", "S256");
  }
  for (const auto& p : provider->extra_params) query.push_back(p);
  std::string url = provider->authorize_url;
  for (std::size_t i = 0; i < query.size(); ++i) {
    url += (i == 0 && url.find('?') == std::string::npos) ? '?' : '&';
    url += web::form_encode(query[i].first) + "=" + web::form_encode(query[i].second);
  }
  a->authorize_url = std::move(url);
  return a;
}

Status run_sign_in(SignInAttempt& a, const HttpClient& http, const LoopbackLimits& limits) {
  std::string code = VORLEN_TRY(a.listener->await_redirect(a.state, limits));
  a.listener.reset();  // the port closes as soon as the browser came back

  Result<Json> reply = Error("");
  if (a.provider.loopback_host) {
    FormFields form = {{"grant_type", "authorization_code"},
                       {"code", code},
                       {"client_id", a.client_id},
                       {"redirect_uri", a.redirect}};
    if (a.provider.pkce) form.emplace_back("code_verifier", a.verifier);
    if (a.user_client) {
      form.emplace_back("client_secret", a.user_client->secret);
    } else if (a.provider.name == "google") {
      form.emplace_back("client_secret", build_values().google_client_secret.value_or(""));
    }
    reply = token_request(http, a.provider.token_url, form);
    for (auto& [name, value] : form) seal::wipe(value);
  } else {
    Json fields = {{"code", code}, {"redirect_uri", a.redirect}};
    if (a.provider.pkce) fields["verifier"] = a.verifier;
    reply = relayed_sign_in(http, a.provider.name, "exchange", std::move(fields), a.cloud);
  }
  seal::wipe(code);
  if (!reply) return reply.error();

  Grant grant = VORLEN_TRY(parse_token_reply(a.provider.name, *reply, a.scopes, unix_now()));
  if (grant.expires_at && !grant.refresh_token) {
    return Error(a.provider.title + " didn't give a lasting sign-in");
  }
  if (a.user_client) {
    grant.client_id = a.user_client->id;
    grant.client_secret = a.user_client->secret;
  }
  std::string name = grant_vault_name(a.provider.name, a.write);
  std::string text = grant_to_text(grant);
  Status written = vault::vault_write(a.data_root, name, text);
  seal::wipe(text);
  // After the write: a call between a forget and the write would cache the
  // old sign-in's token (and its scopes) for the rest of the run.
  forget_cached_token(name);
  return written;
}

}  // namespace vorlen::oauth
