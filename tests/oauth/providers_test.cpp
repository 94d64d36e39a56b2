// The sign-in providers: lookups, vault names, the user's Google client
// file, readiness, the interface's list and signing out.
#include "core/oauth/providers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "core/oauth/origins.h"
#include "core/oauth/token_cache.h"
#include "core/vault/vault.h"
#include "tests/base/temp_folder.h"

namespace vorlen::oauth {
namespace {

class Providers : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = vorlen::test_support::temp_folder("providers");
    std::filesystem::create_directories(root_ / "connectors");
  }
  void TearDown() override {
    reset_service_origins();
    std::filesystem::remove_all(root_);
  }
  void client_file(const std::string& text) {
    std::ofstream(root_ / "connectors" / "google-client.json") << text;
  }
  std::filesystem::path root_;
};

TEST_F(Providers, Lookups) {
  struct Case {
    const char* connector;
    const char* provider;  // "" for none
  };
  const Case by_connector[] = {
      {"gmail", "google"},
      {"google-sheets", "google"},
      {"google-tasks", "google"},
      {"microsoft-365", "microsoft"},
      {"slack", "slack"},
      {"notion", "notion"},
      {"linear", "linear"},
      {"todoist", "todoist"},
      {"github", ""},
      {"Gmail", ""},
      {"google", ""},
  };
  for (const Case& c : by_connector) {
    auto p = sign_in_provider_for(c.connector);
    EXPECT_EQ(p ? p->name : "", c.provider) << c.connector;
  }
  EXPECT_FALSE(find_sign_in_provider("gmail"));
  EXPECT_EQ(find_sign_in_provider("microsoft")->title, "Microsoft 365");
  EXPECT_EQ(grant_vault_name("slack", true), "signin.slack.write");
  EXPECT_EQ(grant_vault_name("google", false), "signin.google");

  std::vector<std::string> names;
  for (const auto& p : sign_in_providers()) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"google", "microsoft", "slack", "notion", "linear",
                                             "todoist"}));
  auto google = *find_sign_in_provider("google");
  EXPECT_EQ(google.authorize_url, "https://accounts.google.com/o/oauth2/v2/auth");
  EXPECT_EQ(google.token_url, "https://oauth2.googleapis.com/token");
  EXPECT_EQ(google.read_scopes.front(), "https://www.googleapis.com/auth/gmail.readonly");
  EXPECT_EQ(google.write_scopes,
            (std::vector<std::string>{"https://www.googleapis.com/auth/gmail.compose",
                                      "https://www.googleapis.com/auth/calendar.events"}));
  ASSERT_TRUE(repoint_service("google-accounts", "https://127.0.0.1:4443").ok());
  EXPECT_EQ(find_sign_in_provider("google")->authorize_url,
            "https://127.0.0.1:4443/o/oauth2/v2/auth");
}

TEST_F(Providers, OriginsTableRefusesWhatIsNotAnOrigin) {
  const char* bad[] = {"nokey=https://a",       "github-api=https://a/path",
                       "github-api=ftp://a",    "github-api=https://u:p@a",
                       "github-api=https://a/", "github-api"};
  for (const char* entry : bad) EXPECT_FALSE(repoint_services(entry).ok()) << entry;
  EXPECT_EQ(service_origin("github-api"), "https://api.github.com");
  ASSERT_TRUE(repoint_services("github-api=http://127.0.0.1:5,slack=https://localhost:6").ok());
  EXPECT_EQ(service_origin("github-api"), "http://127.0.0.1:5");
  EXPECT_EQ(service_origin("slack"), "https://localhost:6");
}

TEST_F(Providers, OauthBackUrl) {
  EXPECT_EQ(oauth_back_url("https://cloud.example//"), "https://cloud.example/oauth/back");
  EXPECT_EQ(oauth_back_url("https://cloud.example"), "https://cloud.example/oauth/back");
}

TEST_F(Providers, GoogleClientFile) {
  struct Case {
    std::string text;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {R"({"installed":{"client_id":"i1","client_secret":"s1"}})", "i1"},
      {R"({"web":{"client_id":"i2","client_secret":"s2"}})", "i2"},
      {R"({"client_id":"i3","client_secret":"s3"})", "i3"},
      {R"({"installed":{"client_id":"i4"},"web":{"client_id":"w","client_secret":"s"}})",
       std::nullopt},
      {R"({"installed":{"client_id":"i5","client_secret":5}})", std::nullopt},
      {R"({"installed":"x"})", std::nullopt},
      {"not json", std::nullopt},
      {"[1,2]", std::nullopt},
      {std::string(70000, ' ') + R"({"client_id":"i","client_secret":"s"})", std::nullopt},
  };
  EXPECT_FALSE(read_google_client(root_));
  for (const Case& c : cases) {
    client_file(c.text);
    auto client = read_google_client(root_);
    EXPECT_EQ(client ? std::optional<std::string>(client->id) : std::nullopt, c.id)
        << c.text.substr(0, 80);
  }
  client_file(R"({"installed":{"client_id":"i1","client_secret":"s1"}})");
  EXPECT_EQ(read_google_client(root_)->secret, "s1");
  // A pipe in the file's place is no client, and is never waited on.
  const auto file = root_ / "connectors" / "google-client.json";
  std::filesystem::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_FALSE(read_google_client(root_));
}

TEST_F(Providers, ViewsOfAnEmptyFolderAndOfASignedInOne) {
  auto views = provider_views(root_);
  ASSERT_EQ(views.size(), 6u);
  const char* reasons[] = {"This build of Dunmir has no Google sign-in yet.",
                           "This build of Dunmir has no Microsoft 365 sign-in yet.",
                           "This build of Dunmir has no Slack sign-in yet.",
                           "This build of Dunmir has no Notion sign-in yet.",
                           "This build of Dunmir has no Linear sign-in yet.",
                           "This build of Dunmir has no Todoist sign-in yet."};
  for (std::size_t i = 0; i < views.size(); ++i) {
    EXPECT_FALSE(views[i].ready);
    EXPECT_EQ(views[i].why_not, reasons[i]);
    EXPECT_FALSE(views[i].signed_in || views[i].write_signed_in);
    EXPECT_EQ(views[i].writes,
              views[i].name == "google" || views[i].name == "slack" || views[i].name == "linear")
        << views[i].name;
  }
  client_file(R"({"installed":{"client_id":"i","client_secret":"s"}})");
  ASSERT_TRUE(vault::vault_write(root_, "signin.google.write", R"({"access_token":"a"})").ok());
  auto google = provider_views(root_).front();
  EXPECT_TRUE(google.ready);
  EXPECT_FALSE(google.signed_in);
  EXPECT_TRUE(google.write_signed_in);
  EXPECT_EQ(
      google.to_json().dump(),
      R"({"name":"google","opens":"Gmail, Calendar, Drive, Docs, Sheets and Tasks, read-only","ready":true,)"
      R"("services":["gmail","google-calendar","google-drive","google-docs","google-sheets","google-tasks"],)"
      R"("signed_in":false,"title":"Google","why_not":null,"write_signed_in":true,"writes":true})");
}

TEST_F(Providers, SigningOutRemovesBothGrantsAndTheirCachedTokens) {
  ASSERT_TRUE(vault::vault_write(root_, "signin.slack", R"({"access_token":"a"})").ok());
  ASSERT_TRUE(vault::vault_write(root_, "signin.slack.write", R"({"access_token":"b"})").ok());
  cache_access_token("signin.slack", "a", 600);
  sign_out_provider(root_, "slack");
  EXPECT_FALSE(vault::vault_has(root_, "signin.slack"));
  EXPECT_FALSE(vault::vault_has(root_, "signin.slack.write"));
  EXPECT_EQ(cached_access_token("signin.slack"), std::nullopt);
  sign_out_provider(root_, "todoist");  // never signed in: nothing to do
}

}  // namespace
}  // namespace vorlen::oauth
