// Signing in to a provider with the authorization-code flow: preparing the
// attempt (provider, client, scopes, the loopback listener, the state and
// the PKCE verifier, the authorize address the browser is sent to) and the
// task that waits for the browser, exchanges the code (at the provider's
// token address, or relayed through the maker's service) and stores the
// Grant.
//
// The attempt owns its listener, whose port stays open from the preparing
// until the task ends. The stored Grant is replaced only at the end of a
// successful exchange; the cached token of its name is forgotten after the
// write, so a call in between cannot cache the old sign-in's token again.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/http/http.h"
#include "core/oauth/access_token.h"
#include "core/oauth/loopback.h"
#include "core/oauth/providers.h"

namespace vorlen::oauth {

struct SignInAttempt {
  SignInProvider provider;
  bool write = false;
  std::vector<std::string> scopes;
  std::string client_id;
  std::optional<OAuthClient> user_client;
  std::string redirect;
  std::string state;     // as sent (and expected back)
  std::string verifier;  // wiped when the attempt goes
  std::unique_ptr<LoopbackListener> listener;
  std::filesystem::path data_root;
  CloudCredentials cloud;
  std::string authorize_url;

  ~SignInAttempt();
};

// Prepares a sign-in for a provider, or a connector of one. Errors, in this
// order: "Dunmir can't sign in to <name>", the provider's unavailability,
// "<title> has no writing to allow", "no <title> sign-in in this build", the
// socket layer's, "this computer needs its Dunmir address first (Settings →
// Phones)".
Result<std::unique_ptr<SignInAttempt>> prepare_sign_in(const std::filesystem::path& data_root,
                                                       std::string_view name, bool write,
                                                       const CloudCredentials& cloud);

// The sign-in task: waits for the browser, exchanges the code, stores the
// Grant. Its error is the text the human is told.
Status run_sign_in(SignInAttempt& attempt, const HttpClient& http, const LoopbackLimits& limits);

// The limits the program's sign-ins run with; tests shorten them.
LoopbackLimits sign_in_limits();
void set_sign_in_limits(LoopbackLimits limits);

}  // namespace vorlen::oauth
