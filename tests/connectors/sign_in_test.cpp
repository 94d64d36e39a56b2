// Signing in: the operation's answer and refusals, the loopback listener's
// page and what leaves it waiting, and whole sign-ins against the stand-in
// of a provider, with what follows them (the Grant, the connectors added,
// the notice of a failure).
#include "core/connectors/sign_in.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "core/oauth/access_token.h"
#include "core/oauth/grant.h"
#include "core/oauth/loopback.h"
#include "core/oauth/origins.h"
#include "core/oauth/signin.h"
#include "core/web/url.h"
#include "tests/connectors/connector_fixture.h"
#include "tests/fakes/oauth_fake.h"

namespace vorlen::connectors {
namespace {

using fakes::OAuthProviderFake;
using testing_support::ConnectorFixture;
namespace net = boost::asio;

constexpr const char* kClientFile =
    R"({"installed":{"client_id":"user-client","client_secret":"user-secret"}})";

// Sends raw bytes to the listener and reads its whole answer.
std::string exchange(std::uint16_t port, const std::vector<std::string>& pieces) {
  net::io_context io;
  net::ip::tcp::socket s(io);
  s.connect({net::ip::make_address("127.0.0.1"), port});
  for (const auto& p : pieces) net::write(s, net::buffer(p));
  std::string out;
  boost::system::error_code ec;
  net::read(s, net::dynamic_buffer(out), ec);
  return out;
}

std::string get(std::uint16_t port, const std::string& target) {
  return exchange(port, {"GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"});
}

TEST(Loopback, ThePageIsExactlyThePage) {
  EXPECT_EQ(
      oauth::redirect_page("Dunmir is connected. You can close this tab."),
      "HTTP/1.1 200 OK\r\ncontent-type: text/html; charset=utf-8\r\ncache-control: no-store\r\n"
      "referrer-policy: no-referrer\r\ncontent-length: 193\r\nconnection: close\r\n\r\n"
      "<!doctype html><meta charset=utf-8><meta name=referrer "
      "content=no-referrer><title>Dunmir</title>"
      "<body style=\"font:16px system-ui;padding:3em\">Dunmir is connected. You can close this "
      "tab.</body>");
  struct Case {
    std::string request;
    std::optional<std::string> code;
    bool cancelled;
  };
  const Case cases[] = {
      {"GET /?code=c1&state=S HTTP/1.1\r\n", "c1", false},
      {"GET /?state=S&code=a%2Bb+c HTTP/1.1\n", "a+b c", false},
      {"GET /?code=c1&state=S&code=c2 HTTP/1.1\r\n", "c2", false},
      {"GET /?code=c1&state=T HTTP/1.1\r\n", std::nullopt, false},
      {"GET /?code=c1&state=SS HTTP/1.1\r\n", std::nullopt, false},
      {"GET /favicon.ico HTTP/1.1\r\n", std::nullopt, false},
      {"GET /?error=access_denied&state=S HTTP/1.1\r\n", std::nullopt, true},
      // An error that doesn't carry the sign-in's state is anyone's.
      {"GET /?error=access_denied&state=x HTTP/1.1\r\n", std::nullopt, false},
      {"GET /?error=access_denied HTTP/1.1\r\n", std::nullopt, false},
      {"GET /?error=access_denied&state=SS HTTP/1.1\r\n", std::nullopt, false},
      {"GET\r\n", std::nullopt, false},
      {"", std::nullopt, false},
      {"GET http://[bad/?code=c&state=S HTTP/1.1\r\n", std::nullopt, false},
  };
  for (const Case& c : cases) {
    auto d = oauth::decide_redirect(c.request, "S");
    EXPECT_EQ(d.code, c.code) << c.request;
    EXPECT_EQ(d.cancelled, c.cancelled) << c.request;
  }
}

// Random request bytes decide nothing but what a code with the right state
// or an error decides, and never fault.
TEST(Loopback, FuzzedRequestsAreReadCleanly) {
  std::mt19937 rng(5);
  const std::string seed = "GET /?code=c1&state=S HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string alphabet =
      "GET /?&=%+#:\r\n\t\x00\xff"
      "codestateerror";
  for (int round = 0; round < 5000; ++round) {
    std::string r = seed;
    for (int k = 1 + static_cast<int>(rng() % 8); k > 0; --k) {
      std::size_t at = rng() % (r.size() + 1);
      char c = alphabet[rng() % alphabet.size()];
      if (rng() % 2 && at < r.size()) {
        r[at] = c;
      } else {
        r.insert(at, 1, c);
      }
    }
    auto d = oauth::decide_redirect(r, "S");
    EXPECT_FALSE(d.code && d.cancelled);
    EXPECT_EQ(d.page_text.empty(), !d.code && !d.cancelled);
  }
}

TEST(Loopback, StrayRequestsAndIdleConnectionsLeaveItWaiting) {
  auto listener = oauth::LoopbackListener::bind();
  ASSERT_TRUE(listener.ok());
  std::uint16_t port = (*listener)->port();
  auto waiting = std::async(std::launch::async, [&] {
    // A connection idle for the whole limit must not hold the others up.
    return (*listener)->await_redirect("the-state",
                                       {std::chrono::seconds(60), std::chrono::seconds(60)});
  });
  // A browser's spare connection that never sends anything.
  net::io_context io;
  net::ip::tcp::socket idle(io);
  idle.connect({net::ip::make_address("127.0.0.1"), port});

  std::string empty_page = oauth::redirect_page("");
  EXPECT_EQ(get(port, "/favicon.ico"), empty_page);
  EXPECT_EQ(get(port, "/?code=c&state=the-statf"), empty_page);
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // The request line in two pieces, the code in the second.
  EXPECT_EQ(exchange(port, {"GET /?state=the-state&co", "de=4%2F0Ab HTTP/1.1\r\nHost: x\r\n\r\n"}),
            oauth::redirect_page("Dunmir is connected. You can close this tab."));
  auto got = waiting.get();  // not held up by the idle connection
  ASSERT_TRUE(got.ok()) << got.error().render();
  EXPECT_EQ(*got, "4/0Ab");
}

TEST(Loopback, CancelledAndTimedOut) {
  auto a = oauth::LoopbackListener::bind();
  ASSERT_TRUE(a.ok());
  auto waiting = std::async(std::launch::async, [&] { return (*a)->await_redirect("s", {}); });
  // Someone else's error ends nothing; the service's, with the state, does.
  EXPECT_EQ(get((*a)->port(), "/?error=access_denied"), oauth::redirect_page(""));
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(get((*a)->port(), "/?error=access_denied&state=s"),
            oauth::redirect_page("Sign-in was cancelled. You can close this tab."));
  EXPECT_EQ(waiting.get().error().render(), "the sign-in was cancelled");

  auto b = oauth::LoopbackListener::bind();
  ASSERT_TRUE(b.ok());
  auto r =
      (*b)->await_redirect("s", {std::chrono::milliseconds(50), std::chrono::milliseconds(50)});
  EXPECT_EQ(r.error().render(), "the sign-in timed out");
}

class SignIns : public ConnectorFixture {
 protected:
  void SetUp() override {
    ConnectorFixture::SetUp();
    ASSERT_TRUE(oauth::repoint_service("google-accounts", google_.base_url()).ok());
    ASSERT_TRUE(oauth::repoint_service("google-oauth", google_.base_url()).ok());
    oauth::set_sign_in_limits({std::chrono::seconds(20), std::chrono::seconds(5)});
  }
  void TearDown() override {
    oauth::set_sign_in_limits({});
    ConnectorFixture::TearDown();
  }
  void client_file() {
    std::filesystem::create_directories(root() / "connectors");
    std::ofstream(root() / "connectors" / "google-client.json") << kClientFile;
  }
  // The browser: the authorize address, then where it redirects; the page.
  std::string browse(const std::string& authorize) {
    HttpClient browser;
    auto first = browser.send(HttpRequest{.url = authorize});
    EXPECT_TRUE(first.ok());
    if (!first.ok() || first->status != 302) return "<no redirect>";
    auto back = browser.send(HttpRequest{.url = first->header("location").value_or("")});
    EXPECT_TRUE(back.ok()) << (back.ok() ? "" : back.error().render());
    return back.ok() ? back->body : "<no page>";
  }
  std::string sign_in(const Json& request) {
    auto r = op(request);
    if (!r) return "error: " + r.error().render();
    return (*r)["url"].get<std::string>();
  }
  // Events until one of `type`, waiting for the sign-in's task.
  std::optional<Event> until_event(const std::string& type) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      for (Event& e : events()) {
        if (e.type() == type) return e;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }

  OAuthProviderFake google_{{.client_id = "user-client", .client_secret = "user-secret"}};
};

TEST_F(SignIns, RefusalsOpenNothing) {
  struct Case {
    Json request;
    std::string error;
  };
  const Case cases[] = {
      {{{"op", "connector_sign_in"}, {"name", "jira"}, {"write", false}},
       "error: Dunmir can't sign in to jira"},
      {{{"op", "connector_sign_in"}, {"name", "gmail"}, {"write", false}},
       "error: This build of Dunmir has no Google sign-in yet."},
      {{{"op", "connector_sign_in"}, {"name", "slack"}, {"write", false}},
       "error: This build of Dunmir has no Slack sign-in yet."},
      // Availability comes before the write scopes.
      {{{"op", "connector_sign_in"}, {"name", "notion"}, {"write", true}},
       "error: This build of Dunmir has no Notion sign-in yet."},
  };
  for (const Case& c : cases) EXPECT_EQ(sign_in(c.request), c.error) << c.request.dump();
}

TEST_F(SignIns, TheAuthorizeAddressForGoogle) {
  client_file();
  std::string url = sign_in({{"op", "connector_sign_in"}, {"name", "gmail"}, {"write", false}});
  ASSERT_TRUE(url.starts_with(
      google_.base_url() +
      "/o/oauth2/v2/auth?client_id=user-client&redirect_uri=http%3A%2F%2F127.0.0.1%3A"))
      << url;
  auto parsed = web::parse_url(url);
  ASSERT_TRUE(parsed && parsed->query);
  auto pairs = web::form_pairs(*parsed->query);
  std::vector<std::string> keys;
  for (auto& [k, v] : pairs) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"client_id", "redirect_uri", "response_type", "state",
                                            "scope", "code_challenge", "code_challenge_method",
                                            "access_type", "prompt"}));
  EXPECT_TRUE(pairs[1].second.starts_with("http://127.0.0.1:"));
  EXPECT_EQ(pairs[2].second, "code");
  EXPECT_EQ(pairs[3].second.size(), 32u);
  EXPECT_EQ(pairs[4].second,
            "https://www.googleapis.com/auth/gmail.readonly "
            "https://www.googleapis.com/auth/calendar.readonly "
            "https://www.googleapis.com/auth/drive.readonly "
            "https://www.googleapis.com/auth/documents.readonly "
            "https://www.googleapis.com/auth/spreadsheets.readonly "
            "https://www.googleapis.com/auth/tasks.readonly");
  EXPECT_NE(url.find("&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fgmail.readonly+https"),
            std::string::npos);
  EXPECT_EQ(pairs[5].second.size(), 43u);
  EXPECT_EQ(pairs[6].second, "S256");
  EXPECT_EQ(pairs[7], (std::pair<std::string, std::string>{"access_type", "offline"}));
  EXPECT_EQ(pairs[8], (std::pair<std::string, std::string>{"prompt", "consent"}));

  std::string write = sign_in({{"op", "connector_sign_in"}, {"name", "google"}, {"write", true}});
  auto w = web::form_pairs(*web::parse_url(write)->query);
  EXPECT_EQ(w[4].second,
            "https://www.googleapis.com/auth/gmail.compose "
            "https://www.googleapis.com/auth/calendar.events");
}

TEST_F(SignIns, AGoogleSignInStoresTheGrantAndAddsTheConnectors) {
  client_file();
  connector("gmail", "https://mail.example/gmail/v1");  // the human's own address stays
  oauth::cache_access_token("signin.google", "a-token-of-an-earlier-sign-in", 600);
  std::string url = sign_in({{"op", "connector_sign_in"}, {"name", "google"}, {"write", false}});
  events();
  EXPECT_EQ(
      browse(url),
      "<!doctype html><meta charset=utf-8><meta name=referrer content=no-referrer><title>Dunmir"
      "</title><body style=\"font:16px system-ui;padding:3em\">Dunmir is connected. You can close "
      "this tab.</body>");
  ASSERT_TRUE(until_event("roads"));
  auto grant = oauth::grant_from_text(vault::vault_read(root(), "signin.google").value_or(""));
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->client_id, "user-client");
  EXPECT_EQ(grant->client_secret, "user-secret");
  EXPECT_TRUE(grant->refresh_token.has_value());
  EXPECT_EQ(grant->scopes.size(), 6u);
  EXPECT_EQ(google_.exchanges(), 1);
  std::string form = google_.server().requests().back().body;
  EXPECT_TRUE(
      form.starts_with("grant_type=authorization_code&code=code-1&client_id=user-client&redirect_"
                       "uri=http%3A%2F%2F127.0.0.1%3A"))
      << form;
  EXPECT_NE(form.find("&code_verifier="), std::string::npos);
  EXPECT_TRUE(form.ends_with("&client_secret=user-secret"));
  // The earlier sign-in's cached token is gone.
  auto token =
      oauth::connector_access_token(*core().http_client, root(), "signin.google", std::nullopt);
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(*token, *grant->access_token);

  std::vector<std::string> rows;
  for (const char* name : {"gmail", "google-calendar", "google-drive", "google-docs",
                           "google-sheets", "google-tasks"}) {
    rows.push_back(
        text("SELECT name || ' ' || base_url FROM connectors WHERE name=?", {std::string(name)}));
  }
  EXPECT_EQ(rows[0], "gmail https://mail.example/gmail/v1");
  EXPECT_EQ(rows[2], "google-drive " + origin("google-api") + "/drive/v3");
  EXPECT_EQ(number("SELECT COUNT(*) FROM connectors"), 6);
  auto snap = op({{"op", "snapshot"}});
  ASSERT_TRUE(snap.ok());
  int signed_in = 0;
  for (const auto& c : (*snap)["connectors"])
    signed_in += c["token"] == true && c["via_sign_in"] == true;
  EXPECT_EQ(signed_in, 6);

  // A second sign-in replaces the whole entry.
  std::string again = sign_in({{"op", "connector_sign_in"}, {"name", "gmail"}, {"write", false}});
  browse(again);
  ASSERT_TRUE(until_event("roads"));
  auto second = oauth::grant_from_text(vault::vault_read(root(), "signin.google").value_or(""));
  ASSERT_TRUE(second);
  EXPECT_NE(second->access_token, grant->access_token);
}

TEST_F(SignIns, AnExpiringTokenWithoutARefreshTokenIsNotKept) {
  OAuthProviderFake brief(
      {.client_id = "user-client", .client_secret = "user-secret", .give_refresh = false});
  ASSERT_TRUE(oauth::repoint_service("google-accounts", brief.base_url()).ok());
  ASSERT_TRUE(oauth::repoint_service("google-oauth", brief.base_url()).ok());
  client_file();
  std::string url = sign_in({{"op", "connector_sign_in"}, {"name", "gmail"}, {"write", false}});
  events();
  browse(url);
  auto notice = until_event("notice");
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->json["text"], "Google sign-in: Google didn't give a lasting sign-in");
  EXPECT_FALSE(vault::vault_has(root(), "signin.google"));
  EXPECT_EQ(number("SELECT COUNT(*) FROM connectors"), 0);
}

TEST_F(SignIns, ACancelledSignInIsToldAsANotice) {
  client_file();
  std::string url = sign_in({{"op", "connector_sign_in"}, {"name", "gmail"}, {"write", false}});
  std::string redirect, state;
  for (auto& [k, v] : web::form_pairs(*web::parse_url(url)->query)) {
    if (k == "redirect_uri") redirect = v;
    if (k == "state") state = v;
  }
  ASSERT_FALSE(state.empty());
  events();
  HttpClient browser;
  ASSERT_TRUE(
      browser.send(HttpRequest{.url = redirect + "/?error=access_denied&state=" + state}).ok());
  auto notice = until_event("notice");
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->json["text"], "Google sign-in: the sign-in was cancelled");
}

}  // namespace
}  // namespace vorlen::connectors
