// The API key check against loopback fakes of the two providers.
#include "core/settings/keycheck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/state/state.h"
#include "tests/fakes/fake_server.h"
#include "tests/fakes/test_ca.h"
#include "tests/settings/settings_test_util.h"

namespace vorlen {
namespace {

using fakes::FakeRequest;
using fakes::FakeResponse;
using fakes::FakeServer;
using ::testing::HasSubstr;
using testing::must;
using ::testing::Not;
using ::testing::StartsWith;

Settings pointing_at(const std::string& base) {
  Settings s;
  s.anthropic.base_url = base + "//";
  s.openai.base_url = base + "/v1/";
  return s;
}

TEST(KeyCheck, StatusDecides) {
  struct Case {
    const char* provider;
    int status;
    const char* error;  // "" when accepted
  };
  const Case cases[] = {
      {"anthropic", 200, ""},
      {"openai", 204, ""},
      {"openai", 299, ""},
      {"openai", 401, "openai didn't accept that key"},
      {"anthropic", 403, "anthropic didn't accept that key"},
      {"anthropic", 404, "anthropic answered 404 while checking the key"},
      {"openai", 429, "openai answered 429 while checking the key"},
      {"anthropic", 500, "anthropic answered 500 while checking the key"},
      {"anthropic", 302, "anthropic answered 302 while checking the key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " " + std::to_string(c.status));
    FakeServer server;
    server.fallback([&](const FakeRequest&) {
      return FakeResponse{
          .status = c.status, .headers = {{"Location", "/elsewhere"}}, .body = "{}"};
    });
    HttpClient client;
    Status r = check_api_key_with(client, pointing_at(server.base_url()), c.provider, "sk-test");
    if (*c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().render(), c.error);
    } else {
      EXPECT_TRUE(r.ok()) << r.error().render();
    }
    EXPECT_EQ(server.request_count(), 1u);
  }
}

TEST(KeyCheck, RequestsCarryTheKeyWhereEachProviderWantsIt) {
  FakeServer server;
  server.fallback([](const FakeRequest&) { return FakeResponse{.status = 200}; });
  HttpClient client;
  Settings s = pointing_at(server.base_url());
  ASSERT_TRUE(check_api_key_with(client, s, "anthropic", "sk-ant-1").ok());
  ASSERT_TRUE(check_api_key_with(client, s, "openai", "sk-2").ok());
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/v1/models");  // trailing slashes of the base dropped
  EXPECT_EQ(seen[0].header("x-api-key"), "sk-ant-1");
  EXPECT_EQ(seen[0].header("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(seen[0].header("Authorization").has_value());
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].path, "/v1/models");
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer sk-2");
  EXPECT_FALSE(seen[1].header("x-api-key").has_value());

  // The headers in their order, as built.
  HttpRequest a = must(key_check_request(s, "anthropic", "k"));
  EXPECT_EQ(a.headers, (HttpHeaders{{"x-api-key", "k"}, {"anthropic-version", "2023-06-01"}}));
  EXPECT_EQ(a.timeout, std::chrono::milliseconds(15000));
}

TEST(KeyCheck, UnknownProviderMakesNoRequest) {
  FakeServer server;
  HttpClient client;
  for (const char* provider : {"Anthropic", "OPENAI", "gemini", ""}) {
    Status r = check_api_key_with(client, pointing_at(server.base_url()), provider, "k");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().render(), "keys are for anthropic or openai");
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(KeyCheck, UnreachableProviderSaysSoWithoutTheKey) {
  HttpClient client;
  Status r = check_api_key_with(client, pointing_at(fakes::unreachable_url()), "anthropic",
                                "sk-ant-HIDDEN");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().render(), StartsWith("couldn't reach anthropic to check the key: "));
  EXPECT_GT(r.error().render().size(),
            std::string("couldn't reach anthropic to check the key: ").size());
  EXPECT_THAT(r.error().render(), Not(HasSubstr("HIDDEN")));
}

// Through the core state: its settings' addresses and its client's trust.
TEST(KeyCheck, ThroughTheCoreStateOverTls) {
  testing::ScopedEnv a("ANTHROPIC_API_KEY", std::nullopt);
  FakeServer server(FakeServer::Tls::On);
  server.route("GET", "/v1/models", [](const FakeRequest& r) {
    return FakeResponse{.status = r.header("x-api-key") == "sk-ant-good" ? 200 : 401};
  });
  Paths paths = Paths::under(testing::temp_folder("keycheck"));
  testing::write_file(paths.settings_path,
                      "[anthropic]\nbase_url = \"" + server.base_url() + "/\"\n");
  HttpOptions options;
  options.ca_file = fakes::test_ca().ca_file;
  auto db = db::Connection::open_memory();
  ASSERT_TRUE(db.ok());
  auto state = CoreState::create(
      std::move(db).value(),
      CoreStateInit{.paths = paths, .http_client = std::make_shared<HttpClient>(options)});
  EXPECT_TRUE(check_api_key(*state, "anthropic", "sk-ant-good").ok());
  Status bad = check_api_key(*state, "anthropic", "sk-ant-bad");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().render(), "anthropic didn't accept that key");
}

}  // namespace
}  // namespace vorlen
