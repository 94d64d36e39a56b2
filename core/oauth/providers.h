// The six sign-in providers: the fixed table, the lookups by provider and by
// connector, the vault names of their Grants, the values a build may carry
// for them, the user's own Google client file, readiness, the list shown to
// the interface, and signing out.
//
// Addresses come from the origins table (origins.h), so tests point them at
// loopback fakes; scopes are identifiers and never change.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json.h"

namespace vorlen::oauth {

struct SignInProvider {
  std::string name;
  std::string title;
  std::vector<std::string> services;  // connector names, in order
  std::string opens;
  std::string authorize_url;
  std::string token_url;  // empty: the code is exchanged through the maker's service
  std::vector<std::string> read_scopes;
  std::vector<std::string> write_scopes;
  std::string scope_param;
  std::string scope_separator;
  std::vector<std::pair<std::string, std::string>> extra_params;
  std::optional<std::string> loopback_host;  // none: the sign-in comes back through the service
  bool pkce = false;
};

// Google's scope address followed by `path` ("/auth/gmail.readonly").
std::string google_scope(std::string_view path);

// The six, in table order.
std::vector<SignInProvider> sign_in_providers();
// By provider name, exactly; none for anything else (a connector's name too).
std::optional<SignInProvider> find_sign_in_provider(std::string_view name);
// The provider whose services hold the connector's name exactly.
std::optional<SignInProvider> sign_in_provider_for(std::string_view connector);
// "signin.<provider>", with ".write" for a write sign-in.
std::string grant_vault_name(std::string_view provider, bool write);
// The base address without trailing slashes, then "/oauth/back".
std::string oauth_back_url(std::string_view base);

// The values a build may carry, all absent in the standard build: OAuth
// client ids by provider name, Google's client secret, and the key text of
// the maker's sign-in service. Set when the program is built (CMake options
// VORLEN_OAUTH_CLIENT_IDS, VORLEN_GOOGLE_CLIENT_SECRET, VORLEN_SIGNIN_SERVICE_KEY);
// tests install their own.
struct BuildValues {
  std::map<std::string, std::string, std::less<>> client_ids;
  std::optional<std::string> google_client_secret;
  std::optional<std::string> service_key;
};
BuildValues build_values();
void set_build_values(BuildValues values);

// An OAuth client; the secret is wiped when it goes.
struct OAuthClient {
  std::string id;
  std::string secret;
  OAuthClient() = default;
  OAuthClient(std::string i, std::string s) : id(std::move(i)), secret(std::move(s)) {}
  OAuthClient(const OAuthClient&) = default;
  OAuthClient& operator=(const OAuthClient&) = default;
  ~OAuthClient();
};

// The client of "connectors/google-client.json" (under "installed", else
// "web", else the top level); none, silently, when the file is missing,
// too large, not JSON or without both strings.
std::optional<OAuthClient> read_google_client(const std::filesystem::path& data_root);

// None when a sign-in can start; else the text to show.
std::optional<std::string> sign_in_unavailable_reason(const std::filesystem::path& data_root,
                                                      const SignInProvider& provider);

struct ProviderView {
  std::string name;
  std::string title;
  std::vector<std::string> services;
  std::string opens;
  bool writes = false;
  bool ready = false;
  std::optional<std::string> why_not;
  bool signed_in = false;
  bool write_signed_in = false;

  Json to_json() const;
};
std::vector<ProviderView> provider_views(const std::filesystem::path& data_root);

// Removes both Grants of the provider and forgets their cached tokens;
// nothing stored is no error.
void sign_out_provider(const std::filesystem::path& data_root, std::string_view provider);

}  // namespace vorlen::oauth
