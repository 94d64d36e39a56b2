// Loopback stand-ins for the sign-in side of the outside world:
//
// `OAuthProviderFake` is an OAuth provider with a loopback redirect (the
// shape of Google's and Microsoft's endpoints): its authorize address
// answers 302 to the redirect address with a code and the state, its token
// address checks the form (grant type, the code and its client, the
// redirect address, the PKCE verifier against the challenge, the client
// secret) and rotates refresh tokens (the old one is refused once used).
//
// `SignInServiceFake` is the maker's sign-in service: it opens requests
// sealed to its own test key, checks the bearer secret, exchanges codes and
// refresh tokens from tables the test fills, and seals its answers to the
// request's `reply_key`.
//
// Both record what they were asked; the tests point the origins table (or
// the cloud settings) at them.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "tests/fakes/fake_server.h"

namespace vorlen::fakes {

class OAuthProviderFake {
 public:
  struct Options {
    std::string client_id = "client-1";
    std::string client_secret;  // required in every token request when set
    bool give_refresh = true;   // a refresh token with the exchange
    std::optional<int> expires_in = 3599;
    std::string authorize_path = "/o/oauth2/v2/auth";
    std::string token_path = "/token";
    std::chrono::milliseconds delay{0};  // before each token answer
  };
  explicit OAuthProviderFake(Options options, FakeServer::Tls tls = FakeServer::Tls::Off);

  std::string base_url() const { return server_.base_url(); }
  FakeServer& server() { return server_; }

  // Whether exchanges and refreshes hand out a refresh token from now on.
  void set_give_refresh(bool give);
  // A refresh token the provider honours (with the client it belongs to).
  void add_refresh_token(const std::string& token);
  // Token requests answered so far, by grant type.
  int exchanges() const;
  int refreshes() const;
  // The last authorize request's query pairs.
  std::map<std::string, std::string> last_authorize() const;

 private:
  FakeResponse authorize(const FakeRequest& r);
  FakeResponse token(const FakeRequest& r);

  Options options_;
  FakeServer server_;
  mutable std::mutex m_;
  struct Code {
    std::string client_id, redirect_uri, challenge, scope;
  };
  std::map<std::string, Code> codes_;
  std::map<std::string, bool> refresh_tokens_;  // token → still valid
  std::map<std::string, std::string> last_authorize_;
  int serial_ = 0;
  int exchanges_ = 0;
  int refreshes_ = 0;
};

class SignInServiceFake {
 public:
  explicit SignInServiceFake(std::string secret = "cloud-secret",
                             FakeServer::Tls tls = FakeServer::Tls::Off);
  ~SignInServiceFake();

  std::string base_url() const { return server_.base_url(); }
  FakeServer& server() { return server_; }
  // The key text the build carries for the service.
  std::string public_key() const;

  // What a code or a refresh token of a provider is exchanged for (a token
  // reply the service passes on); a refresh token is spent when used.
  void on_code(const std::string& provider, const std::string& code, Json reply);
  void on_refresh(const std::string& provider, const std::string& token, Json reply);
  // The next answer, instead of a sealed one.
  void push_raw(FakeResponse answer);
  // The opened plaintexts of the requests, in order.
  std::vector<Json> opened() const;
  int refreshes() const;

 private:
  FakeResponse answer(const std::string& action, const FakeRequest& r);

  struct Keys;
  std::string secret_;
  std::unique_ptr<Keys> keys_;
  FakeServer server_;
  mutable std::mutex m_;
  std::map<std::string, Json> codes_, refreshes_by_token_;
  std::vector<FakeResponse> raw_;
  std::vector<Json> opened_;
  int refreshes_ = 0;
};

}  // namespace vorlen::fakes
