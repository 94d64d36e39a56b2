// The OAuth provider and sign-in service stand-ins; see oauth_fake.h.
#include "tests/fakes/oauth_fake.h"

#include "core/base/base64.h"
#include "core/base/digest.h"
#include "core/base/json_reader.h"
#include "core/web/url.h"
#include "seal/seal.h"

namespace vorlen::fakes {

namespace {

std::map<std::string, std::string> pairs_of(std::string_view text) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : web::form_pairs(text)) out[k] = v;
  return out;
}

FakeResponse json_answer(int status, const Json& body) {
  FakeResponse r;
  r.status = status;
  r.body = body.dump();
  return r;
}

FakeResponse refused(const std::string& why) {
  return json_answer(400, {{"error", "invalid_grant"}, {"error_description", why}});
}

}  // namespace

// ---- The OAuth provider ----

OAuthProviderFake::OAuthProviderFake(Options options, FakeServer::Tls tls)
    : options_(std::move(options)), server_(tls) {
  server_.route("GET", options_.authorize_path,
                [this](const FakeRequest& r) { return authorize(r); });
  server_.route("POST", options_.token_path, [this](const FakeRequest& r) {
    FakeResponse a = token(r);
    a.delay = options_.delay;
    return a;
  });
}

void OAuthProviderFake::set_give_refresh(bool give) {
  std::lock_guard l(m_);
  options_.give_refresh = give;
}

void OAuthProviderFake::add_refresh_token(const std::string& token) {
  std::lock_guard l(m_);
  refresh_tokens_[token] = true;
}

int OAuthProviderFake::exchanges() const {
  std::lock_guard l(m_);
  return exchanges_;
}

int OAuthProviderFake::refreshes() const {
  std::lock_guard l(m_);
  return refreshes_;
}

std::map<std::string, std::string> OAuthProviderFake::last_authorize() const {
  std::lock_guard l(m_);
  return last_authorize_;
}

FakeResponse OAuthProviderFake::authorize(const FakeRequest& r) {
  auto q = pairs_of(r.query);
  std::lock_guard l(m_);
  last_authorize_ = q;
  if (q["client_id"] != options_.client_id || q["response_type"] != "code" ||
      q["redirect_uri"].empty()) {
    return json_answer(400, {{"error", "invalid_request"}});
  }
  std::string code = "code-" + std::to_string(++serial_);
  codes_[code] = Code{q["client_id"], q["redirect_uri"], q["code_challenge"], q["scope"]};
  FakeResponse redirect;
  redirect.status = 302;
  redirect.content_type = "text/html";
  redirect.headers.emplace_back("Location", q["redirect_uri"] + "/?code=" + web::form_encode(code) +
                                                "&state=" + web::form_encode(q["state"]) +
                                                "&scope=" + web::form_encode(q["scope"]));
  return redirect;
}

FakeResponse OAuthProviderFake::token(const FakeRequest& r) {
  auto form = pairs_of(r.body);
  std::lock_guard l(m_);
  if (r.header("content-type").value_or("") != "application/x-www-form-urlencoded")
    return refused("not a form");
  if (form["client_id"] != options_.client_id)
    return json_answer(401, {{"error", "invalid_client"}});
  if (!options_.client_secret.empty() && form["client_secret"] != options_.client_secret) {
    return json_answer(401, {{"error", "invalid_client"}});
  }
  Json reply = {{"token_type", "Bearer"}};
  if (form["grant_type"] == "authorization_code") {
    auto it = codes_.find(form["code"]);
    if (it == codes_.end()) return refused("unknown code");
    Code code = it->second;
    codes_.erase(it);  // a code is good once
    if (code.client_id != form["client_id"] || code.redirect_uri != form["redirect_uri"]) {
      return refused("code issued to another client or redirect");
    }
    if (!code.challenge.empty() &&
        base64url_encode(sha256(form["code_verifier"])) != code.challenge) {
      return refused("the verifier does not match the challenge");
    }
    ++exchanges_;
    reply["scope"] = code.scope;
  } else if (form["grant_type"] == "refresh_token") {
    auto it = refresh_tokens_.find(form["refresh_token"]);
    if (it == refresh_tokens_.end() || !it->second)
      return refused("Token has been expired or revoked.");
    it->second = false;  // rotated: the old one is spent
    ++refreshes_;
  } else {
    return json_answer(400, {{"error", "unsupported_grant_type"}});
  }
  ++serial_;
  reply["access_token"] = "access-" + std::to_string(serial_);
  if (options_.expires_in) reply["expires_in"] = *options_.expires_in;
  if (options_.give_refresh) {
    std::string next = "refresh-" + std::to_string(serial_);
    refresh_tokens_[next] = true;
    reply["refresh_token"] = next;
  }
  return json_answer(200, reply);
}

// ---- The maker's sign-in service ----

struct SignInServiceFake::Keys {
  seal::SecretKey secret = seal::new_seal_keypair();
};

SignInServiceFake::SignInServiceFake(std::string secret, FakeServer::Tls tls)
    : secret_(std::move(secret)), keys_(std::make_unique<Keys>()), server_(tls) {
  server_.route("POST", "/v1/oauth/exchange",
                [this](const FakeRequest& r) { return answer("exchange", r); });
  server_.route("POST", "/v1/oauth/refresh",
                [this](const FakeRequest& r) { return answer("refresh", r); });
}

SignInServiceFake::~SignInServiceFake() { server_.stop(); }

std::string SignInServiceFake::public_key() const { return seal::public_key_text(keys_->secret); }

void SignInServiceFake::on_code(const std::string& provider, const std::string& code, Json reply) {
  std::lock_guard l(m_);
  codes_[provider + "|" + code] = std::move(reply);
}

void SignInServiceFake::on_refresh(const std::string& provider, const std::string& token,
                                   Json reply) {
  std::lock_guard l(m_);
  refreshes_by_token_[provider + "|" + token] = std::move(reply);
}

void SignInServiceFake::push_raw(FakeResponse a) {
  std::lock_guard l(m_);
  raw_.push_back(std::move(a));
}

std::vector<Json> SignInServiceFake::opened() const {
  std::lock_guard l(m_);
  return opened_;
}

int SignInServiceFake::refreshes() const {
  std::lock_guard l(m_);
  return refreshes_;
}

FakeResponse SignInServiceFake::answer(const std::string& action, const FakeRequest& r) {
  std::lock_guard l(m_);
  if (!raw_.empty()) {
    FakeResponse a = raw_.front();
    raw_.erase(raw_.begin());
    return a;
  }
  if (r.header("authorization").value_or("") != "Bearer " + secret_) {
    return json_answer(401, {{"error", "this computer isn't joined to Dunmir's service"}});
  }
  Json body = try_parse_json(r.body).value_or(Json());
  if (!body.is_object() || body.size() != 2 || !body.contains("provider") ||
      !body.contains("sealed")) {
    return json_answer(400, {{"error", "bad request"}});
  }
  std::string provider = body["provider"];
  auto plain =
      seal::open_box(keys_->secret, body["sealed"].get<std::string>(), provider + ":" + action);
  if (!plain) return json_answer(400, {{"error", plain.error()}});
  Json fields = Json::parse(plain.value());
  opened_.push_back(fields);
  Json reply;
  if (action == "exchange") {
    auto it = codes_.find(provider + "|" + fields.value("code", ""));
    if (it == codes_.end()) return json_answer(400, {{"error", "that code was refused"}});
    reply = it->second;
    codes_.erase(it);
  } else {
    auto it = refreshes_by_token_.find(provider + "|" + fields.value("refresh_token", ""));
    if (it == refreshes_by_token_.end())
      return json_answer(400, {{"error", "that sign-in was refused"}});
    reply = it->second;
    refreshes_by_token_.erase(it);
    ++refreshes_;
  }
  auto sealed = seal::seal_box(fields.value("reply_key", ""), reply.dump(), provider + ":answer");
  if (!sealed) return json_answer(400, {{"error", sealed.error()}});
  return json_answer(200, {{"sealed", sealed.value()}});
}

}  // namespace vorlen::fakes
