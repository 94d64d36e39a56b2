// Access tokens: the cache's deadlines, the stored Grant, both refreshes
// against the stand-ins of a provider and of the maker's service, every
// failure text, the write-back, and one refresh for many callers.
#include "core/oauth/access_token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "core/base/json_reader.h"
#include "core/oauth/exchange.h"
#include "core/oauth/grant.h"
#include "core/oauth/origins.h"
#include "core/oauth/providers.h"
#include "core/oauth/token_cache.h"
#include "core/vault/vault.h"
#include "seal/seal.h"
#include "tests/base/temp_folder.h"
#include "tests/fakes/oauth_fake.h"

namespace vorlen::oauth {
namespace {

using fakes::FakeRequest;
using fakes::FakeResponse;
using fakes::OAuthProviderFake;
using fakes::SignInServiceFake;

constexpr std::int64_t kTokenNow = 1'800'000'000;
constexpr const char* kName = "signin.google";

class AccessTokens : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = vorlen::test_support::temp_folder("access");
    set_unix_clock([] { return kTokenNow; });
    set_token_clock([this] { return mono_.load(); });
    ASSERT_TRUE(repoint_service("google-oauth", google_.base_url()).ok());
    BuildValues build;
    build.client_ids = {{"google", "built-in-google"}};
    build.service_key = service_.public_key();
    set_build_values(build);
  }
  void TearDown() override {
    for (const char* n :
         {"signin.google", "signin.google.write", "signin.slack", "signin.microsoft", "signin.x"}) {
      forget_cached_token(n);
    }
    set_unix_clock({});
    set_token_clock({});
    set_build_values({});
    reset_service_origins();
    std::filesystem::remove_all(root_);
  }

  void store(const std::string& name, const std::string& text) {
    ASSERT_TRUE(vault::vault_write(root_, name, text).ok());
  }
  std::string stored(const std::string& name) {
    return vault::vault_read(root_, name).value_or("<none>");
  }
  std::string token(const std::string& name = kName, const CloudCredentials& cloud = std::nullopt) {
    auto r = connector_access_token(http_, root_, name, cloud);
    return r ? *r : "error: " + r.error().render();
  }
  void later(std::chrono::seconds s) { mono_.store(mono_.load() + s); }
  CloudCredentials cloud() {
    return std::make_pair(service_.base_url() + "/", std::string("cloud-secret"));
  }

  std::filesystem::path root_;
  HttpClient http_;
  std::atomic<std::chrono::steady_clock::time_point> mono_{std::chrono::steady_clock::time_point() +
                                                           std::chrono::hours(10)};
  OAuthProviderFake google_{{.client_id = "user-client", .client_secret = "user-secret"}};
  SignInServiceFake service_;
};

TEST_F(AccessTokens, StoredTokensAreCachedByTheDeadlineRule) {
  struct Case {
    std::optional<std::int64_t> expires_in;  // from now; none: no expiry
    std::int64_t cached_for;                 // seconds
  };
  const Case cases[] = {{121, 60}, {5000, 3600}, {1000, 880}, {std::nullopt, 3600}, {180, 60}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expires_in.value_or(-1));
    forget_cached_token(kName);
    Grant g;
    g.access_token = "stored";
    if (c.expires_in) g.expires_at = kTokenNow + *c.expires_in;
    store(kName, grant_to_text(g));
    EXPECT_EQ(token(), "stored");
    // The cache now answers without the vault...
    store(kName, R"({"access_token":"changed"})");
    later(std::chrono::seconds(c.cached_for - 1));
    EXPECT_EQ(token(), "stored");
    // ...until its deadline.
    later(std::chrono::seconds(1));
    EXPECT_EQ(token(), "changed");
  }
  EXPECT_EQ(cache_seconds(kTokenNow + 120, kTokenNow), 60u);
  EXPECT_EQ(cache_seconds(kTokenNow + 3720, kTokenNow), 3600u);
  EXPECT_EQ(cache_seconds(kTokenNow + 3719, kTokenNow), 3599u);
}

TEST_F(AccessTokens, FailuresChangeNothing) {
  fakes::FakeServer odd;
  odd.route("POST", "/token", [](const FakeRequest&) {
    FakeResponse a;
    a.status = 502;
    a.content_type = "text/html";
    a.body = "<html>bad gateway</html>";
    return a;
  });
  fakes::FakeServer only_refresh;
  only_refresh.route("POST", "/token", [](const FakeRequest&) {
    FakeResponse a;
    a.body = R"({"refresh_token":"r9"})";
    return a;
  });
  struct Case {
    std::string name, stored;  // stored "" for no entry
    std::string token_origin;  // where google's token address points; "" unchanged
    bool cloud;
    std::string result;
  };
  const std::string user_client =
      R"({"provider":"google","refresh_token":"r1","scopes":[],"client_id":"user-client","client_secret":"user-secret"})";
  const Case cases[] = {
      {"signin.x", "", "", false, "error: signed out; sign in again in Settings → Connectors"},
      {kName, "ghp_pasted", "", false,
       "error: that sign-in needs doing again (Settings → Connectors)"},
      {kName, R"({"access_token":"a","expires_at":1800000119})", "", false,
       "error: that sign-in has run out; sign in again in Settings → Connectors"},
      {kName, R"({"provider":"yahoo","refresh_token":"r"})", "", false, "error: unknown sign-in"},
      {"signin.microsoft", R"({"provider":"microsoft","refresh_token":"r"})", "", false,
       "error: this build can't refresh Microsoft 365"},
      {kName, user_client, fakes::unreachable_url(), false,
       "error: couldn't reach the sign-in service"},
      {kName, user_client, odd.base_url(), false, "error: the sign-in service answered oddly"},
      // The provider refuses the unknown refresh token r1: its words are not shown.
      {kName, user_client, "", false,
       "error: Google refused the sign-in; sign in again in Settings → Connectors"},
      {kName, user_client, only_refresh.base_url(), false, "error: Google gave no access"},
      {"signin.slack", R"({"provider":"slack","refresh_token":"r"})", "", false,
       "error: this computer needs its Dunmir address first (Settings → Phones)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    if (!c.stored.empty()) store(c.name, c.stored);
    if (!c.token_origin.empty()) {
      ASSERT_TRUE(repoint_service("google-oauth", c.token_origin).ok());
    }
    EXPECT_EQ(token(c.name, c.cloud ? cloud() : std::nullopt), c.result);
    EXPECT_EQ(stored(c.name), c.stored.empty() ? "<none>" : c.stored);
    EXPECT_EQ(cached_access_token(c.name), std::nullopt);
    ASSERT_TRUE(repoint_service("google-oauth", google_.base_url()).ok());
  }
  // Without the service's key, after the credentials test.
  set_build_values({});
  store("signin.slack", R"({"provider":"slack","refresh_token":"r"})");
  EXPECT_EQ(token("signin.slack", cloud()),
            "error: this build of Dunmir can't sign in through its service");
}

TEST_F(AccessTokens, ADirectRefreshWritesBackTheNewRefreshToken) {
  google_.add_refresh_token("r1");
  store(kName,
        R"({"provider":"google","access_token":"old","refresh_token":"r1","expires_at":1800000120,)"
        R"("scopes":["s1"],"client_id":"user-client","client_secret":"user-secret"})");
  std::string fresh = token();
  EXPECT_TRUE(fresh.starts_with("access-")) << fresh;
  EXPECT_EQ(google_.refreshes(), 1);
  auto form = google_.server().requests().back().body;
  EXPECT_EQ(
      form,
      "grant_type=refresh_token&client_id=user-client&refresh_token=r1&client_secret=user-secret");
  auto kept = grant_from_text(stored(kName));
  ASSERT_TRUE(kept);
  EXPECT_EQ(grant_to_text(*kept),
            R"({"provider":"google","refresh_token":")" + *kept->refresh_token +
                R"(","scopes":["s1"],"client_id":"user-client","client_secret":"user-secret"})");
  EXPECT_NE(kept->refresh_token, "r1");
  // Cached for the answer's 3599 s less the margin.
  later(std::chrono::seconds(3478));
  EXPECT_EQ(token(), fresh);
  later(std::chrono::seconds(1));
  EXPECT_EQ(google_.refreshes(), 1);
  EXPECT_NE(token(), fresh);  // the next refresh, with the rotated token
  EXPECT_EQ(google_.refreshes(), 2);
}

TEST_F(AccessTokens, ARefreshWithoutANewRefreshTokenLeavesTheEntryAsItWas) {
  OAuthProviderFake plain(
      {.client_id = "built-in-google", .give_refresh = false, .expires_in = std::nullopt});
  ASSERT_TRUE(repoint_service("google-oauth", plain.base_url()).ok());
  plain.add_refresh_token("r1");
  // A client id without its secret: the build's own client refreshes.
  const std::string entry =
      R"({"provider":"google","access_token":"old","refresh_token":"r1","expires_at":5,"scopes":[],"client_id":"mine"})";
  store(kName, entry);
  std::string fresh = token();
  EXPECT_TRUE(fresh.starts_with("access-")) << fresh;
  EXPECT_EQ(plain.server().requests().back().body,
            "grant_type=refresh_token&client_id=built-in-google&refresh_token=r1");
  EXPECT_EQ(stored(kName), entry);
  later(std::chrono::seconds(3599));
  EXPECT_EQ(token(), fresh);  // no expiry given: an hour
  set_build_values({});
  forget_cached_token(kName);
  EXPECT_EQ(token(), "error: this build can't refresh Google");
}

TEST_F(AccessTokens, ARelayedRefreshTravelsSealed) {
  service_.on_refresh(
      "slack", "slack-refresh-token-one",
      {{"access_token", "xoxp-new"}, {"refresh_token", "r2"}, {"expires_in", 60}, {"scope", "x"}});
  store(
      "signin.slack",
      R"({"provider":"slack","refresh_token":"slack-refresh-token-one","scopes":["chat:write"]})");
  EXPECT_EQ(token("signin.slack", cloud()), "xoxp-new");
  auto opened = service_.opened();
  ASSERT_EQ(opened.size(), 1u);
  std::vector<std::string> keys;
  for (auto& [k, v] : opened[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"at", "refresh_token", "reply_key"}));
  EXPECT_EQ(opened[0]["at"], kTokenNow);
  auto sent = service_.server().requests().back();
  EXPECT_EQ(sent.path, "/v1/oauth/refresh");
  EXPECT_EQ(sent.header("authorization"), "Bearer cloud-secret");
  // A token long enough that sealed bytes never spell it by chance.
  EXPECT_EQ(sent.body.find("slack-refresh-token-one"), std::string::npos);  // only sealed
  EXPECT_EQ(stored("signin.slack"),
            R"({"provider":"slack","refresh_token":"r2","scopes":["chat:write"]})");
  later(std::chrono::seconds(59));
  EXPECT_EQ(token("signin.slack", cloud()), "xoxp-new");
  later(std::chrono::seconds(1));
  EXPECT_EQ(token("signin.slack", cloud()),
            "error: that sign-in was refused");  // r2 is unknown to the fake
}

TEST_F(AccessTokens, TenCallersOfAnExpiredGrantSendOneRefresh) {
  // The provider answers slowly, so that the callers meet the refresh in
  // flight (the outcome does not depend on it).
  OAuthProviderFake slow({.client_id = "user-client",
                          .client_secret = "user-secret",
                          .delay = std::chrono::milliseconds(200)});
  ASSERT_TRUE(repoint_service("google-oauth", slow.base_url()).ok());
  slow.add_refresh_token("r1");
  store(
      kName,
      R"({"provider":"google","refresh_token":"r1","scopes":[],"client_id":"user-client","client_secret":"user-secret"})");
  std::vector<std::future<std::string>> callers;
  for (int i = 0; i < 10; ++i)
    callers.push_back(std::async(std::launch::async, [this] { return token(); }));
  std::set<std::string> got;
  for (auto& c : callers) got.insert(c.get());
  EXPECT_EQ(got.size(), 1u);
  EXPECT_TRUE(got.begin()->starts_with("access-")) << *got.begin();
  EXPECT_EQ(slow.refreshes(), 1);
  EXPECT_EQ(slow.server().request_count(), 1u);
}

TEST_F(AccessTokens, ASignInFinishedDuringARefreshIsKept) {
  fakes::FakeServer racing;
  racing.route("POST", "/token", [this](const FakeRequest&) {
    // The human signs in again while the refresh is on its way.
    EXPECT_TRUE(
        vault::vault_write(root_, kName, R"({"access_token":"new-sign-in","scopes":["s"]})").ok());
    forget_cached_token(kName);
    FakeResponse a;
    a.body = R"({"access_token":"from-old-grant","refresh_token":"r2","expires_in":3599})";
    return a;
  });
  ASSERT_TRUE(repoint_service("google-oauth", racing.base_url()).ok());
  store(
      kName,
      R"({"provider":"google","refresh_token":"r1","scopes":[],"client_id":"c","client_secret":"s"})");
  EXPECT_EQ(token(), "from-old-grant");
  EXPECT_EQ(stored(kName), R"({"access_token":"new-sign-in","scopes":["s"]})");
  EXPECT_EQ(token(), "new-sign-in");
}

// ---- The relayed request itself ----

class Relayed : public AccessTokens {
 protected:
  std::string relay(const std::string& provider, Json fields, const CloudCredentials& cloud) {
    auto r = relayed_sign_in(http_, provider, "exchange", std::move(fields), cloud);
    return r ? compact_json(*r) : "error: " + r.error().render();
  }
};

TEST_F(Relayed, AnswersAndRefusals) {
  // A service of the test's own, which seals its answer as told.
  seal::SecretKey own = seal::new_seal_keypair();
  BuildValues build;
  build.service_key = seal::public_key_text(own);
  set_build_values(build);
  std::string seal_label = "notion:answer";
  std::string answer_json = R"({"access_token":"n1"})";
  fakes::FakeServer svc;
  std::optional<FakeResponse> plain_answer;
  svc.route("POST", "/v1/oauth/exchange", [&](const FakeRequest& r) {
    if (plain_answer) return *plain_answer;
    Json body = Json::parse(r.body);
    auto opened = seal::open_box(own, body["sealed"].get<std::string>(), "notion:exchange");
    Json fields = Json::parse(opened.value());
    FakeResponse a;
    a.body = Json{{"sealed",
                   seal::seal_box(fields["reply_key"].get<std::string>(), answer_json, seal_label)
                       .value()}}
                 .dump();
    return a;
  });
  CloudCredentials creds = std::make_pair(svc.base_url() + "//", std::string("s3cret"));
  Json fields = {{"code", "c1"}, {"redirect_uri", "https://cloud.example/oauth/back"}};

  EXPECT_EQ(relay("notion", fields, creds), R"({"access_token":"n1"})");
  EXPECT_EQ(svc.requests().back().path, "/v1/oauth/exchange");  // slashes at the base's end dropped
  seal_label = "slack:answer";
  EXPECT_EQ(relay("notion", fields, creds), "error: the box doesn't open with this key");
  seal_label = "notion:exchange";
  EXPECT_EQ(relay("notion", fields, creds), "error: the box doesn't open with this key");
  seal_label = "notion:answer";
  answer_json = "not json";
  EXPECT_TRUE(relay("notion", fields, creds).starts_with("error: "))
      << relay("notion", fields, creds);

  struct Case {
    int status;
    std::string body;
    std::string result;
  };
  const Case cases[] = {
      {403, R"({"error":"your plan has no sign-ins"})", "error: your plan has no sign-ins"},
      {500, "<html>oops</html>", "error: Dunmir's service refused the sign-in"},
      {401, R"({"error":5})", "error: Dunmir's service refused the sign-in"},
      {200, R"({"other":1})", "error: not a sealed box"},
      {200, "[]", "error: not a sealed box"},
  };
  for (const Case& c : cases) {
    FakeResponse a;
    a.status = c.status;
    a.body = c.body;
    plain_answer = a;
    EXPECT_EQ(relay("notion", fields, creds), c.result) << c.body;
  }
  EXPECT_EQ(relay("notion", fields, std::nullopt),
            "error: this computer needs its Dunmir address first (Settings → Phones)");
  EXPECT_EQ(relay("notion", fields, std::make_pair(svc.base_url(), std::string())),
            "error: this computer needs its Dunmir address first (Settings → Phones)");
  EXPECT_EQ(relay("notion", fields, std::make_pair(fakes::unreachable_url(), std::string("s"))),
            "error: couldn't reach Dunmir's service");
  build.service_key = "not a key";
  set_build_values(build);
  EXPECT_EQ(relay("notion", fields, creds), "error: not a public key");
}

TEST_F(Relayed, AnExchangeWithoutPkceHoldsExactlyItsKeys) {
  service_.on_code("slack", "c1", {{"access_token", "xoxp"}});
  auto r = relayed_sign_in(http_, "slack", "exchange",
                           {{"code", "c1"}, {"redirect_uri", "https://x/oauth/back"}}, cloud());
  ASSERT_TRUE(r.ok()) << r.error().render();
  Json opened = service_.opened().back();
  std::vector<std::string> keys;
  for (auto& [k, v] : opened.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"at", "code", "redirect_uri", "reply_key"}));
}

}  // namespace
}  // namespace vorlen::oauth
