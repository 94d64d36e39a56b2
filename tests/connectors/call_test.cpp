// Connector reads against the services' stand-ins: the credentials and
// headers of each authorization kind, the reply's shape, hidden logins, the
// byte bound, the sign-in token kept to its service, and the refusals that
// send nothing.
#include "core/connectors/call.h"

#include <gtest/gtest.h>

#include "core/base/base64.h"
#include "core/connectors/catalog.h"
#include "core/oauth/token_cache.h"
#include "tests/connectors/connector_fixture.h"

namespace vorlen::connectors {
namespace {

using fakes::FakeHeaders;
using fakes::FakeRequest;
using fakes::FakeResponse;
using testing_support::ConnectorFixture;
using tools::tool_error;
using tools::tool_text;
using tools::ToolOutput;

class ConnectorReads : public ConnectorFixture {
 protected:
  FakeRequest last(std::string_view key) {
    auto all = fake(key).requests();
    EXPECT_FALSE(all.empty()) << key;
    return all.empty() ? FakeRequest{} : all.back();
  }
  // The headers a read sent, lower-case names in the order sent, without
  // those the HTTP library adds on its own.
  FakeHeaders sent_headers(const FakeRequest& r) {
    FakeHeaders out;
    for (auto [name, value] : r.headers) {
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == "host" || name == "accept-encoding" || name == "content-length" ||
          name == "remote_addr" || name == "remote_port" || name == "local_addr" ||
          name == "local_port") {
        continue;
      }
      out.emplace_back(name, value);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::optional<std::string> turn_mark() { return kv("turn_read:" + std::to_string(scribe_)); }
};

TEST_F(ConnectorReads, EachAuthorizationKindSendsItsHeaders) {
  const std::string ua(kUserAgent);
  ASSERT_EQ(ua.size(), 128u);
  connector("github");
  connector("linear");
  connector("jira", origin("jira") + "/rest/api/3");
  connector("gmail");
  secret("github", "ghp_0123456789abcdef");
  secret("linear", "lin_api_key_0123456789");
  secret("jira", "ann@example.com:atl-token-123");
  // A Google sign-in whose access token is fresh in the cache.
  secret(
      "signin.google",
      R"({"access_token":"ya29.cached","scopes":["https://www.googleapis.com/auth/gmail.readonly"]})");
  oauth::cache_access_token("signin.google", "ya29.cached", 600);

  struct Case {
    std::string connector, path, fake;
    FakeHeaders headers;
  };
  const Case cases[] = {
      {"github",
       "/user",
       "github-api",
       {{"accept", "application/vnd.github+json"},
        {"authorization", "Bearer ghp_0123456789abcdef"},
        {"user-agent", ua},
        {"x-github-api-version", "2022-11-28"}}},
      {"linear",
       "/graphql",
       "linear-api",
       {{"accept", std::string(kReadAccept)},
        {"authorization", "lin_api_key_0123456789"},
        {"content-type", "application/json"},
        {"user-agent", ua}}},
      {"jira",
       "/myself",
       "jira",
       {{"accept", std::string(kReadAccept)},
        {"authorization", "Basic " + base64_encode("ann@example.com:atl-token-123")},
        {"user-agent", ua}}},
      {"gmail",
       "/users/me/messages",
       "gmail-api",
       {{"accept", std::string(kReadAccept)},
        {"authorization", "Bearer ya29.cached"},
        {"user-agent", ua}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connector);
    Json body = c.connector == "linear" ? Json{{"query", "{ viewer { id } }"}} : Json(nullptr);
    ToolOutput out = read(c.connector, c.path, body);
    EXPECT_FALSE(out.is_error) << out.content;
    EXPECT_TRUE(out.content.starts_with("200 " + c.connector + "\n\n")) << out.content;
    EXPECT_EQ(sent_headers(last(c.fake)), c.headers);
  }
  EXPECT_EQ(last("linear-api").body, R"({"query":"{ viewer { id } }"})");
  EXPECT_EQ(last("linear-api").method, "POST");
  EXPECT_EQ(turn_mark(), "github");  // the first source read is the one kept
}

TEST_F(ConnectorReads, ANotFoundIsShownFlaggedAndMarksTheTurn) {
  connector("github");
  secret("github", "ghp_0123456789abcdef");
  ToolOutput out = read("github", "/repos/octo/missing");
  EXPECT_EQ(out, tool_error("404 github\n\n{\"message\":\"Not Found\"}"));
  EXPECT_EQ(turn_mark(), "github");
}

TEST_F(ConnectorReads, EchoedLoginsAreHidden) {
  connector("github");
  connector("jira", origin("jira") + "/rest/api/3");
  secret("github", "ghp_0123456789abcdef");
  secret("jira", "ann@example.com:short");
  for (const char* key : {"github-api", "jira"}) {
    fake(key).route("GET", std::string(key) == "jira" ? "/rest/api/3/echo" : "/echo",
                    [](const FakeRequest& r) {
                      FakeResponse a;
                      a.content_type = "text/plain";
                      a.body = "you sent " + r.header("authorization").value_or("");
                      return a;
                    });
  }
  EXPECT_EQ(read("github", "/echo"), tool_text("200 github\n\nyou sent Bearer [login hidden]"));
  // The e-mail part is long enough to hide; "short" is left.
  std::string basic = base64_encode("ann@example.com:short");
  fake("jira").route("GET", "/rest/api/3/who", [](const FakeRequest&) {
    FakeResponse a;
    a.content_type = "text/plain";
    a.body = "ann@example.com:short, ann@example.com and short";
    return a;
  });
  EXPECT_EQ(read("jira", "/who"),
            tool_text("200 jira\n\n[login hidden], [login hidden] and short"));
}

TEST_F(ConnectorReads, LongRepliesAreCutAndHugeOnesNeverHeld) {
  connector("github");
  secret("github", "ghp_0123456789abcdef");
  fake("github-api").route("GET", "/long", [](const FakeRequest&) {
    FakeResponse a;
    a.content_type = "text/plain";
    a.body = std::string(7000, 'x');
    return a;
  });
  ToolOutput long_one = read("github", "/long");
  EXPECT_EQ(long_one.content, "200 github\n\n" + std::string(6000, 'x') + " \u2026");
  EXPECT_FALSE(long_one.is_error);

  // Fifty megabytes, streamed: the read stops at its bound.
  fake("github-api").route("GET", "/huge", [](const FakeRequest&) {
    FakeResponse a;
    a.content_type = "application/octet-stream";
    for (int i = 0; i < 50; ++i) a.chunks.push_back(std::string(1 << 20, 'y'));
    return a;
  });
  auto reply =
      connector_call(core(), "github", HttpRequest{.url = origin("github-api") + "/huge"}, false);
  ASSERT_TRUE(reply.ok()) << reply.error().render();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body.size(), kMaxReplyBytes);
  ToolOutput huge = read("github", "/huge");
  EXPECT_EQ(huge.content, "200 github\n\n" + std::string(6000, 'y') + " \u2026");
}

TEST_F(ConnectorReads, ASignInTokenGoesOnlyToItsService) {
  // gmail stored with an address on another host than its catalogue one.
  connector("gmail", origin("google-api") + "/gmail/v1");
  secret(
      "signin.google",
      R"({"access_token":"ya29.cached","scopes":["https://www.googleapis.com/auth/gmail.readonly"]})");
  oauth::cache_access_token("signin.google", "ya29.cached", 600);
  ToolOutput out = read("gmail", "/users/me/messages");
  EXPECT_TRUE(out.is_error);
  EXPECT_NE(out.content.find("gmail points elsewhere"), std::string::npos) << out.content;
  EXPECT_EQ(fake("google-api").request_count(), 0u);
  EXPECT_EQ(fake("gmail-api").request_count(), 0u);
  EXPECT_EQ(turn_mark(), std::nullopt);
  // The row is kept; a pasted token follows the stored address.
  EXPECT_EQ(text("SELECT base_url FROM connectors WHERE name='gmail'"),
            origin("google-api") + "/gmail/v1");
  secret("gmail", "pasted-gmail-token");
  EXPECT_TRUE(read("gmail", "/x").content.starts_with("404 gmail"));
  EXPECT_EQ(fake("google-api").request_count(), 1u);
}

TEST_F(ConnectorReads, RefusalsSendNothing) {
  connector("github");
  connector("jira", origin("jira") + "/rest/api/3");
  connector("gmail");
  connector("my-api", origin("github-api") + "/custom");
  secret("jira", "no-colon-token");
  struct Case {
    std::string connector, path;
    Json body;
    ToolOutput out;
  };
  const Case cases[] = {
      {"github", " / ", nullptr,
       tool_text("GitHub at " + origin("github-api") + ". Try: /user/repos?sort=updated")},
      {"nope", "/x", nullptr,
       tool_error("no connector called nope; connectors: github, gmail, jira, my-api")},
      {"github", "/a/../b", nullptr,
       tool_error("give a path that starts with / on the connector, such as /repos/owner/name")},
      {"github", "/user", Json::object(),
       tool_error("github only takes plain reads; leave out the body")},
      {"github", "/user", nullptr,
       tool_error("github has no token yet; the human adds it in Settings → Connectors")},
      {"jira", "/myself", nullptr, tool_error("jira's token should be saved as email:token")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(read(c.connector, c.path, c.body), c.out) << c.connector << c.path;
  // A Google sign-in without Gmail's scope.
  secret("signin.google",
         R"({"access_token":"a","scopes":["https://www.googleapis.com/auth/drive.readonly"]})");
  EXPECT_EQ(
      read("gmail", "/users/me/messages"),
      tool_error(
          "the sign-in doesn't include gmail; the human signs in again and leaves it ticked"));
  EXPECT_EQ(fake("github-api").request_count() + fake("jira").request_count() +
                fake("gmail-api").request_count(),
            0u);
  EXPECT_EQ(turn_mark(), std::nullopt);
  // A custom connector's "/" is an ordinary read of its address.
  secret("my-api", "custom-token-123");
  EXPECT_TRUE(read("my-api", "/").content.starts_with("404 my-api"));
  EXPECT_EQ(fake("github-api").requests().back().path, "/custom/");
}

TEST_F(ConnectorReads, NoConnectorsAtAll) {
  EXPECT_EQ(read("github", "/user"),
            tool_error("no connector called github; connectors: none are set up yet"));
}

TEST_F(ConnectorReads, AWriteSignInServesReadsItsScopesCover) {
  connector("google-drive");
  secret("signin.google.write",
         R"({"access_token":"w","scopes":["https://www.googleapis.com/auth/drive.readonly"]})");
  oauth::cache_access_token("signin.google.write", "ya29.write", 600);
  EXPECT_FALSE(connector_signed_in(root(), "google-drive", false));
  EXPECT_TRUE(write_grant_covers_read(root(), "google-drive"));
  EXPECT_TRUE(read("google-drive", "/files").content.starts_with("200 google-drive"));
  EXPECT_EQ(fake("google-api").requests().back().header("authorization"), "Bearer ya29.write");
}

TEST_F(ConnectorReads, ASavedTokenReplacesWhatWasCachedForItsName) {
  connector("github");
  secret("github",
         R"({"access_token":"old","scopes":[]})");  // a Grant stored in the connector's own entry
  oauth::cache_access_token("github", "old-cached", 600);
  read("github", "/user");
  EXPECT_EQ(fake("github-api").requests().back().header("authorization"), "Bearer old-cached");
  EXPECT_EQ(
      answer_of({{"op", "connector_token"}, {"name", "github"}, {"token", " fresh-token-1 "}}),
      R"({"saved":"github"})");
  read("github", "/user");
  EXPECT_EQ(fake("github-api").requests().back().header("authorization"), "Bearer fresh-token-1");
}

}  // namespace
}  // namespace vorlen::connectors
