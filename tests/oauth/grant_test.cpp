// Grants: the stored form and its reader, token replies, and the access
// token and scope caches.
#include "core/oauth/grant.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>

#include "core/oauth/token_cache.h"
#include "core/vault/vault.h"
#include "tests/base/temp_folder.h"

namespace vorlen::oauth {
namespace {

constexpr std::int64_t kNow = 1'800'000'000;

TEST(Grant, StoredFormKeepsDeclarationOrderAndLeavesAbsentFieldsOut) {
  Grant only_access;
  only_access.access_token = "at";
  EXPECT_EQ(grant_to_text(only_access), R"({"provider":"google","access_token":"at","scopes":[]})");

  Grant full;
  full.provider = "slack";
  full.access_token = "a\"b";
  full.refresh_token = "r";
  full.expires_at = kNow;
  full.scopes = {"chat:write", "users:read"};
  full.client_id = "cid";
  full.client_secret = "cs";
  std::string text = grant_to_text(full);
  EXPECT_EQ(
      text,
      R"({"provider":"slack","access_token":"a\"b","refresh_token":"r","expires_at":1800000000,)"
      R"("scopes":["chat:write","users:read"],"client_id":"cid","client_secret":"cs"})");
  auto back = grant_from_text(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(grant_to_text(*back), text);
}

TEST(Grant, ReaderTakesAnyOrderAndRefusesWrongShapes) {
  struct Case {
    const char* text;
    std::optional<std::string> stored;  // the grant written back; none: unreadable
  };
  const Case cases[] = {
      {R"({"access_token":"t"})", R"({"provider":"google","access_token":"t","scopes":[]})"},
      {R"({"scopes":["a"],"provider":"notion","refresh_token":"r","other":{"x":[1]}})",
       R"({"provider":"notion","refresh_token":"r","scopes":["a"]})"},
      {R"({"access_token":null,"expires_at":null,"refresh_token":"r"})",
       R"({"provider":"google","refresh_token":"r","scopes":[]})"},
      {R"({"expires_at":-5,"access_token":"t"})",
       R"({"provider":"google","access_token":"t","expires_at":-5,"scopes":[]})"},
      {R"({"access_token":5})", std::nullopt},
      {R"({"expires_at":1.5,"access_token":"t"})", std::nullopt},
      {R"({"expires_at":"5","access_token":"t"})", std::nullopt},
      {R"({"scopes":"a","access_token":"t"})", std::nullopt},
      {R"({"scopes":[1],"access_token":"t"})", std::nullopt},
      {R"({"access_token":"t","access_token":"u"})", std::nullopt},
      {R"({"access_token":"t"} x)", std::nullopt},
      {"ghp_pasted_token_text", std::nullopt},
      {"[]", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto g = grant_from_text(c.text);
    ASSERT_EQ(g.has_value(), c.stored.has_value());
    if (g) {
      EXPECT_EQ(grant_to_text(*g), *c.stored);
    }
  }
  // Nesting past the reader's bound is refused, not recursed into.
  std::string deep = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(grant_from_text(deep));
}

TEST(TokenReply, ReadIntoAGrant) {
  const std::vector<std::string> requested = {"req"};
  struct Case {
    Json reply;
    std::string result;  // the grant written, or "error: " and the text
  };
  const Case cases[] = {
      {{{"access_token", "a"}, {"expires_in", 3599}, {"scope", "one two,three"}},
       R"({"provider":"p","access_token":"a","expires_at":1800003599,"scopes":["one","two","three"]})"},
      {{{"access_token", "a"}, {"scope", ""}},
       R"({"provider":"p","access_token":"a","scopes":[]})"},
      {{{"access_token", "a"}}, R"({"provider":"p","access_token":"a","scopes":["req"]})"},
      {{{"access_token", "a"}, {"scope", 5}},
       R"({"provider":"p","access_token":"a","scopes":["req"]})"},
      {{{"access_token", "a"}, {"expires_in", 3599.5}},
       R"({"provider":"p","access_token":"a","scopes":["req"]})"},
      {{{"access_token", "a"}, {"expires_in", "3599"}},
       R"({"provider":"p","access_token":"a","scopes":["req"]})"},
      {{{"access_token", "a"}, {"expires_in", 18446744073709551615ull}},
       R"({"provider":"p","access_token":"a","scopes":["req"]})"},
      {{{"refresh_token", "r"}}, R"({"provider":"p","refresh_token":"r","scopes":["req"]})"},
      {{{"access_token", "a"}, {"error", "ignored"}},
       R"({"provider":"p","access_token":"a","scopes":["req"]})"},
      {{{"error", "invalid_grant"}}, "error: the sign-in didn't finish: invalid_grant"},
      {{{"error", "invalid_grant"}, {"error_description", "Bad code"}},
       "error: the sign-in didn't finish: Bad code"},
      {Json::object(), "error: the sign-in didn't finish: no token came back"},
      {{{"access_token", 7}}, "error: the sign-in didn't finish: no token came back"},
      {Json("text"), "error: the sign-in didn't finish: no token came back"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    auto g = parse_token_reply("p", c.reply, requested, kNow);
    EXPECT_EQ(g ? grant_to_text(*g) : "error: " + g.error().render(), c.result);
  }
}

// ---- The caches ----

class Caches : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = vorlen::test_support::temp_folder("grant");
    set_token_clock([this] { return now_; });
  }
  void TearDown() override {
    set_token_clock({});
    for (const char* n : {"signin.google", "signin.google.write", "t.cache"})
      forget_cached_token(n);
    std::filesystem::remove_all(root_);
  }
  void store(const std::string& name, const std::string& text) {
    ASSERT_TRUE(vault::vault_write(root_, name, text).ok());
  }
  std::filesystem::path root_;
  std::chrono::steady_clock::time_point now_ =
      std::chrono::steady_clock::time_point() + std::chrono::hours(1);
};

TEST_F(Caches, AccessTokensAreFreshUntilTheirDeadline) {
  EXPECT_EQ(cached_access_token("t.cache"), std::nullopt);
  cache_access_token("t.cache", "tok", 60);
  EXPECT_EQ(cached_access_token("t.cache"), "tok");
  now_ += std::chrono::seconds(59);
  EXPECT_EQ(cached_access_token("t.cache"), "tok");
  now_ += std::chrono::seconds(1);
  EXPECT_EQ(cached_access_token("t.cache"), std::nullopt);  // strictly before the deadline only
  cache_access_token("t.cache", "next", 0);
  EXPECT_EQ(cached_access_token("t.cache"), std::nullopt);  // never fresh
  cache_access_token("t.cache", "again", 10);
  forget_cached_token("t.cache");
  EXPECT_EQ(cached_access_token("t.cache"), std::nullopt);
}

TEST_F(Caches, ScopesAreCachedUntilForgotten) {
  store("signin.google", R"({"access_token":"a","scopes":["s1","s2"]})");
  store("signin.google.write", R"({"refresh_token":"r","scopes":["w"]})");
  EXPECT_EQ(granted_scopes(root_, "signin.google"), (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(granted_scopes(root_, "signin.google.write"), (std::vector<std::string>{"w"}));
  // The cache answers even after the file changed...
  store("signin.google", R"({"access_token":"a","scopes":["s3"]})");
  EXPECT_EQ(granted_scopes(root_, "signin.google"), (std::vector<std::string>{"s1", "s2"}));
  // ...until the name is forgotten; the write entry's scopes stay cached.
  forget_cached_token("signin.google");
  store("signin.google.write", R"({"refresh_token":"r","scopes":["w2"]})");
  EXPECT_EQ(granted_scopes(root_, "signin.google"), (std::vector<std::string>{"s3"}));
  EXPECT_EQ(granted_scopes(root_, "signin.google.write"), (std::vector<std::string>{"w"}));
}

TEST_F(Caches, MissingOrTokenlessGrantsAreNeverCached) {
  EXPECT_EQ(granted_scopes(root_, "signin.google"), std::nullopt);
  store("signin.google", R"({"scopes":["s1"]})");
  EXPECT_EQ(granted_scopes(root_, "signin.google"), std::nullopt);
  store("signin.google", "not a grant");
  EXPECT_EQ(granted_scopes(root_, "signin.google"), std::nullopt);
  store("signin.google", R"({"access_token":"a","scopes":["s1"]})");
  EXPECT_EQ(granted_scopes(root_, "signin.google"), (std::vector<std::string>{"s1"}));
  EXPECT_EQ(granted_scopes(root_, "Bad/Name"), std::nullopt);
}

}  // namespace
}  // namespace vorlen::oauth

namespace vorlen::oauth {
namespace {

// Random changes of a stored Grant never crash the reader; what it accepts
// writes back to a text it accepts again.
TEST(Grant, FuzzedTextsAreReadOrRefusedCleanly) {
  const std::string good =
      R"({"provider":"slack","access_token":"a","refresh_token":"r","expires_at":5,"scopes":["x","y"],"client_id":"c","client_secret":"s"})";
  std::mt19937 rng(11);
  const std::string alphabet = "{}[]\",:0123456789.-eEtruefalsn\\u \x01\xff";
  for (int round = 0; round < 5000; ++round) {
    std::string text = good;
    for (int k = 1 + static_cast<int>(rng() % 6); k > 0; --k) {
      std::size_t at = rng() % (text.size() + 1);
      char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          if (at < text.size()) text[at] = c;
          break;
        case 1: text.insert(at, 1, c); break;
        default:
          if (at < text.size()) text.erase(at, 1);
      }
    }
    if (auto g = grant_from_text(text)) {
      EXPECT_TRUE(grant_from_text(grant_to_text(*g))) << text;
    }
  }
}

}  // namespace
}  // namespace vorlen::oauth
