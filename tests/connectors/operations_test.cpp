// The connector operations as the interface sends them, and the snapshot's
// connector entries.
#include "core/connectors/operations.h"

#include <gtest/gtest.h>

#include "core/connectors/catalog.h"
#include "core/oauth/token_cache.h"
#include "core/rpc/snapshot.h"
#include "tests/connectors/connector_fixture.h"

namespace vorlen::connectors {
namespace {

using testing_support::ConnectorFixture;

class ConnectorOps : public ConnectorFixture {};

TEST_F(ConnectorOps, SetAnswersAndRefusals) {
  struct Case {
    Json request;
    std::string answer;
    std::string stored;  // the row's address afterwards; "" for none
  };
  const std::string gh = origin("github-api");
  const Case cases[] = {
      {{{"op", "connector_set"}, {"name", "github"}}, R"({"set":"github"})", gh},
      {{{"op", "connector_set"}, {"name", "github"}, {"base_url", " https://ghe.example/api/v3 "}},
       R"({"set":"github"})",
       "https://ghe.example/api/v3"},
      {{{"op", "connector_set"}, {"name", "gitlab"}, {"base_url", "  "}},
       R"({"set":"gitlab"})",
       "https://gitlab.com/api/v4"},
      {{{"op", "connector_set"}, {"name", "jira"}}, "error: give jira's https address", ""},
      {{{"op", "connector_set"}, {"name", "my-api"}}, "error: give my-api's https address", ""},
      {{{"op", "connector_set"}, {"name", "my-api"}, {"base_url", "https://api.example/v2"}},
       R"({"set":"my-api"})",
       "https://api.example/v2"},
      {{{"op", "connector_set"}, {"name", "Bad_Name"}, {"base_url", "https://x.example"}},
       "error: a connector's name is short lowercase letters, digits and dashes",
       ""},
      {{{"op", "connector_set"}, {"name", std::string(41, 'a')}, {"base_url", "https://x.example"}},
       "error: a connector's name is short lowercase letters, digits and dashes",
       ""},
      {{{"op", "connector_set"}, {"name", "plain"}, {"base_url", "http://x.example"}},
       "error: a connector's address must be https",
       ""},
      {{{"op", "connector_set"}, {"name", "login"}, {"base_url", "https://u:p@x.example"}},
       "error: a connector's address can't carry a login; add the token separately",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.dump());
    events();
    EXPECT_EQ(answer_of(c.request), c.answer);
    std::string name = c.request["name"];
    auto stored = [&] {
      auto db = core().lock_db();
      return db->query_opt("SELECT base_url FROM connectors WHERE name=?", {name});
    }();
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(*stored ? (*stored)->get<std::string>(0).value_or("") : "", c.stored);
    EXPECT_EQ(event_types(),
              c.stored.empty() ? std::vector<std::string>{} : std::vector<std::string>{"roads"});
  }
}

TEST_F(ConnectorOps, TokensAndRemoval) {
  connector("github");
  connector("gitlab");
  struct Case {
    Json request;
    std::string answer;
  };
  const Case cases[] = {
      {{{"op", "connector_token"}, {"name", "slack"}, {"token", ""}}, "error: add slack first"},
      {{{"op", "connector_token"}, {"name", "github"}, {"token", "  \n"}},
       "error: paste the token"},
      // Two lines pasted at once would make every call's header fail.
      {{{"op", "connector_token"}, {"name", "github"}, {"token", "ghp_one\nexpires in 30 days"}},
       "error: the token is one line without control characters; paste only the token"},
      {{{"op", "connector_token"}, {"name", "github"}, {"token", "ghp_one\r\nx"}, {"write", true}},
       "error: the token is one line without control characters; paste only the token"},
      {{{"op", "connector_token"}, {"name", "github"}, {"token", "ghp\tone"}},
       "error: the token is one line without control characters; paste only the token"},
      {{{"op", "connector_token"}, {"name", "gitlab"}, {"token", "t"}, {"write", true}},
       "error: gitlab has no write actions"},
      {{{"op", "connector_token"}, {"name", "github"}, {"token", " read-token "}},
       R"({"saved":"github"})"},
      {{{"op", "connector_token"}, {"name", "github"}, {"token", "write-token"}, {"write", true}},
       R"({"saved":"github"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(answer_of(c.request), c.answer) << c.request.dump();
  EXPECT_EQ(vault::vault_read(root(), "github"), "read-token");
  EXPECT_EQ(vault::vault_read(root(), "github.write"), "write-token");
  EXPECT_TRUE(connector_can_write(root(), "github"));

  secret("signin.slack", R"({"access_token":"a"})");
  oauth::cache_access_token("github.write", "cached", 600);
  events();
  EXPECT_EQ(answer_of({{"op", "connector_remove"}, {"name", "github"}}), R"({"removed":"github"})");
  EXPECT_FALSE(vault::vault_has(root(), "github"));
  EXPECT_FALSE(vault::vault_has(root(), "github.write"));
  EXPECT_EQ(oauth::cached_access_token("github.write"), std::nullopt);
  EXPECT_EQ(event_types(), std::vector<std::string>{"roads"});
  EXPECT_EQ(answer_of({{"op", "connector_remove"}, {"name", "slack"}}), R"({"removed":"slack"})");
  EXPECT_TRUE(vault::vault_has(root(), "signin.slack"));  // sign-ins leave only by signing out
  EXPECT_EQ(answer_of({{"op", "connector_remove"}, {"name", "Git_Hub"}}),
            "error: no connector called Git_Hub");
  EXPECT_EQ(number("SELECT COUNT(*) FROM connectors"), 1);
}

TEST_F(ConnectorOps, LogShowsTheNewestTwenty) {
  for (int i = 0; i < 25; ++i) {
    exec(
        "INSERT INTO connector_log(connector, action, agent, status, summary, at) "
        "VALUES(?,?,?,?,?,?)",
        {std::string("slack"), std::string("post"), std::string("scribe"), std::int64_t{200},
         "post " + std::to_string(i), std::string("2026-01-01T00:00:00+00:00")});
  }
  auto r = op({{"op", "connector_log"}, {"name", "slack"}});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ((*r)["writes"].size(), 20u);
  EXPECT_EQ((*r)["writes"][0]["summary"], "post 24");
  EXPECT_EQ(
      compact_json((*r)["writes"][19]),
      R"({"action":"post","agent":"scribe","at":"2026-01-01T00:00:00+00:00","status":200,"summary":"post 5"})");
  EXPECT_EQ(answer_of({{"op", "connector_log"}, {"name", "Anything At All"}}), R"({"writes":[]})");
}

TEST_F(ConnectorOps, Presets) {
  auto r = op({{"op", "connector_presets"}});
  ASSERT_TRUE(r.ok());
  std::vector<std::string> keys;
  for (auto& [k, v] : r->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"presets", "providers", "write_help", "writes"}));
  ASSERT_EQ((*r)["presets"].size(), 17u);
  EXPECT_EQ(
      compact_json((*r)["presets"][0]),
      R"({"auth":{"kind":"bearer"},"base_url":")" + origin("github-api") +
          R"(","example":"/user/repos?sort=updated","name":"github","own_address":false,"title":"GitHub",)"
          R"("token_help":"github.com → Settings → Developer settings → Fine-grained tokens. Give it read-only access to the repositories you choose."})");
  EXPECT_EQ(
      (*r)["presets"][6]["auth"],
      (Json{{"kind", "sign_in"}, {"scope", "https://www.googleapis.com/auth/gmail.readonly"}}));
  EXPECT_EQ((*r)["presets"][12]["own_address"], true);
  EXPECT_FALSE((*r)["presets"][0].contains("headers"));
  EXPECT_EQ((*r)["writes"].size(), 8u);
  EXPECT_EQ((*r)["write_help"].size(), 6u);
  EXPECT_EQ((*r)["providers"].size(), 6u);
  EXPECT_EQ((*r)["providers"][0]["why_not"], "This build of Dunmir has no Google sign-in yet.");
}

TEST_F(ConnectorOps, SignOut) {
  secret("signin.todoist", R"({"access_token":"a"})");
  events();
  EXPECT_EQ(answer_of({{"op", "connector_sign_out"}, {"provider", "todoist"}}),
            R"({"signed_out":"todoist"})");
  EXPECT_FALSE(vault::vault_has(root(), "signin.todoist"));
  EXPECT_EQ(event_types(), std::vector<std::string>{"roads"});
  EXPECT_EQ(answer_of({{"op", "connector_sign_out"}, {"provider", "todoist"}}),
            R"({"signed_out":"todoist"})");
  EXPECT_EQ(answer_of({{"op", "connector_sign_out"}, {"provider", "gmail"}}),
            "error: no sign-in called gmail");
}

TEST_F(ConnectorOps, SnapshotEntries) {
  connector("github");
  connector("gmail");
  connector("google-drive");
  connector("microsoft-365");
  connector("my-api", "https://api.example");
  secret("github", "t");
  secret("gmail", "pasted");
  secret("signin.google",
         R"({"access_token":"a","scopes":["https://www.googleapis.com/auth/gmail.readonly"]})");
  secret("signin.google.write",
         R"({"access_token":"w","scopes":["https://www.googleapis.com/auth/calendar.events"]})");
  secret("signin.microsoft", R"({"access_token":"m"})");
  auto snap = op({{"op", "snapshot"}});
  ASSERT_TRUE(snap.ok()) << snap.error().render();
  std::vector<std::string> entries;
  for (const auto& e : (*snap)["connectors"]) entries.push_back(compact_json(e));
  EXPECT_EQ(
      entries,
      (std::vector<std::string>{
          R"({"base_url":")" + origin("github-api") +
              R"(","name":"github","sign_in":null,"title":"GitHub","token":true,"via_sign_in":false,"write":false})",
          // A pasted token wins over the sign-in; the write sign-in lacks Gmail's compose scope.
          R"({"base_url":")" + origin("gmail-api") +
              R"(/gmail/v1","name":"gmail","sign_in":"google","title":"Gmail","token":true,"via_sign_in":false,"write":false})",
          R"({"base_url":")" + origin("google-api") +
              R"(/drive/v3","name":"google-drive","sign_in":"google","title":"Google Drive","token":false,"via_sign_in":false,"write":false})",
          R"({"base_url":"https://graph.microsoft.com/v1.0","name":"microsoft-365","sign_in":"microsoft","title":"Microsoft 365","token":true,"via_sign_in":true,"write":false})",
          R"({"base_url":"https://api.example","name":"my-api","sign_in":null,"title":null,"token":false,"via_sign_in":false,"write":false})",
      }));
}

}  // namespace
}  // namespace vorlen::connectors
