// The diagnostics report: its lines, the log tails read from their ends,
// where the file goes, and no stored secret in it anywhere.
#include "core/rpc/diagnostics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "core/db/calls.h"
#include "core/oauth/grant.h"
#include "core/oauth/token_cache.h"
#include "core/rpc/dispatch.h"
#include "core/rpc/rpc.h"
#include "core/vault/vault.h"
#include "tests/base/file_bytes.h"
#include "tests/platform/platform_test_util.h"
#include "tests/rpc/core_fixture.h"

namespace vorlen::rpc {
namespace {

namespace fs = std::filesystem;
using test_support::read_bytes;
using test_support::write_bytes;
using testing_support::CoreFixture;
using vorlen::testing::ScopedEnv;
using vorlen::testing::TempFolder;

std::string numbered_lines(int from, int to, const std::string& eol) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + eol;
  return out;
}

TEST(LogTail, KeepsTheLast150Lines) {
  TempFolder t;
  std::string last150 = numbered_lines(251, 400, "\n");
  last150.pop_back();
  struct Case {
    const char* what;
    std::string bytes;  // none: no file
    std::string want;
    bool exists = true;
    bool pipe = false;  // a pipe in the log's place
  } cases[] = {
      {"missing", "", "(none)", false},
      {"empty", "", ""},
      {"400 lines", numbered_lines(1, 400, "\n"), last150},
      {"CR LF", numbered_lines(1, 400, "\r\n"), last150},
      {"no final line end", "a\nb", "a\nb"},
      {"a lone CR stays", "a\rb\n", "a\rb"},
      {"blank lines count", "a\n\n\nb\n", "a\n\n\nb"},
      {"not UTF-8", "ok\n\xff\xfe\n", "(none)"},
      // Far larger than what is read: only its end is looked at.
      {"huge", std::string(kLogTailBytes * 3, 'x') + "\n" + numbered_lines(1, 400, "\n"), last150},
      // One very long last line: the tail holds what fits, never more.
      {"long line", "start\n" + std::string(kLogTailBytes * 2, 'y'), ""},
      // Exactly what is read: it starts at the file's start, on a line.
      {"just the tail", "first\n" + std::string(kLogTailBytes - 6, 'z'),
       "first\n" + std::string(kLogTailBytes - 6, 'z')},
      // Never waited on.
      {"a pipe", "", "(none)", false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    fs::path p = t.path() / ("log" + std::to_string(n++));
    if (c.exists) write_bytes(p, c.bytes);
    if (c.pipe) {
      ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    }
    std::string got = log_tail(p);
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(MaskSecrets, EveryOccurrenceLongestFirst) {
  struct Case {
    std::string text;
    std::vector<std::string> secrets;
    std::string want;
  } cases[] = {
      {"key=sk-1234 and sk-1234!", {"sk-1234"}, "key=[secret] and [secret]!"},
      {"abcdefgh", {"abcd", "abcdefgh"}, "[secret]"},
      {"a b a", {"a", ""}, "a b a"},  // too short to mask
      {"secretsecret", {"secret"}, "[secret][secret]"},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_secrets(c.text, c.secrets), c.want) << c.text;
}

class Diagnostics : public ::testing::Test {
 protected:
  void SetUp() override {
    home = t.path() / "home";
    fs::create_directories(home);
    state_home = t.path() / "state";
    env.push_back(std::make_unique<ScopedEnv>("HOME", home.string()));
    env.push_back(std::make_unique<ScopedEnv>("XDG_STATE_HOME", state_home.string()));
    env.push_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", (t.path() / "config").string()));
    // The service line asks systemctl: the stand-in says the unit runs.
    env.push_back(std::make_unique<ScopedEnv>(
        "PATH", std::string(VORLEN_FAKE_BIN) + ":" + std::getenv("PATH")));
    env.push_back(std::make_unique<ScopedEnv>("VORLEN_FAKE_SYSTEMCTL_STATE", "active"));
    env.push_back(std::make_unique<ScopedEnv>("ANTHROPIC_API_KEY", std::nullopt));
    env.push_back(std::make_unique<ScopedEnv>("OPENAI_API_KEY", std::nullopt));
    write_bytes(f.state()->paths.settings_path,
                "daily_budget = 5.0\n[anthropic]\napi_key = \"sk-ant-SETTINGSKEY\"\n"
                "[cloud]\nsecret = \"CLOUDSECRET-1\"\ntunnel_token = \"TUNNELTOKEN-1\"\n");
  }

  std::string run_report() {
    auto rpc = read_rpc_text(R"({"op":"diagnostics"})");
    EXPECT_TRUE(rpc.ok());
    auto r = dispatch_rpc(f.state(), std::move(rpc).value());
    if (!r.ok()) {
      ADD_FAILURE() << r.error().render();
      return "";
    }
    EXPECT_EQ(r->size(), 1u);
    path = (*r)["path"].get<std::string>();
    return read_bytes(path);
  }

  TempFolder t;
  fs::path home, state_home;
  // Restored in the reverse order of setting, so a variable set twice ends
  // as it was before the test.
  struct Envs : std::vector<std::unique_ptr<ScopedEnv>> {
    ~Envs() {
      while (!empty()) pop_back();
    }
  } env;
  CoreFixture f;
  fs::path path;
};

TEST_F(Diagnostics, TheReportsLines) {
  std::int64_t v = f.found("Ostrivanne");
  std::int64_t a = f.agent(v, "scout", "claude-haiku-5-5");
  f.agent(v, "typewriter", "gpt-5");
  f.exec("INSERT INTO devices(name, token_hash, created_at) VALUES('Pixel', 'h1', 'now')");
  f.exec(
      "INSERT INTO devices(name, token_hash, created_at, last_seen, push_endpoint) "
      "VALUES('Tab \"2\"', 'h2', 'now', '2025-03-04T09:15:02+01:00', 'https://push')");
  f.exec(
      "INSERT INTO devices(name, token_hash, created_at, revoked_at) "
      "VALUES('Gone', 'h3', 'now', 'then')");
  {
    auto db = f.state()->lock_db();
    ASSERT_TRUE(db::insert_call(*db, a, v, "claude-haiku-5-5", 1, 1, 0.123456, 10).ok());
  }
  ASSERT_TRUE(vault::vault_write(f.state()->paths.root, "agent." + std::to_string(a) + ".openai",
                                 "sk-own-AGENTKEY")
                  .ok());
  ASSERT_TRUE(vault::vault_write(f.state()->paths.root, "github", "ghp_VAULTTOKEN").ok());
  std::string log = numbered_lines(1, 400, "\r\n") +
                    "auth sk-ant-SETTINGSKEY CLOUDSECRET-1 TUNNELTOKEN-1 sk-own-AGENTKEY "
                    "ghp_VAULTTOKEN\r\n";
  write_bytes(state_home / "Vorlen" / "tunnel.log", log);

  std::string report = run_report();
  EXPECT_EQ(fs::path(path).parent_path(), home);  // the Desktop is the home folder here
  EXPECT_EQ(fs::path(path).filename().string().rfind("vorlen-diagnostics-", 0), 0u);
  EXPECT_EQ(report.rfind("Dunmir diagnostics \u00b7 ", 0), 0u);
  EXPECT_NE(report.find("\nversion 0.2.8\n"), std::string::npos);
  EXPECT_NE(report.find("\nsettings (no keys): {\n  \""), std::string::npos);
  EXPECT_NE(report.find("\nservice: installed false running true\n"), std::string::npos);
  EXPECT_NE(report.find("\nbudget: $0.1235 of $5.00 \u00b7 halted false\n"), std::string::npos);
  EXPECT_NE(
      report.find("\nagents: mayor (rehearsal), scout (claude-haiku-5-5), typewriter (gpt-5)\n"),
      std::string::npos);
  EXPECT_NE(report.find("\nphones: Pixel \u00b7 seen None \u00b7 push false; Tab \"2\" \u00b7 seen "
                        "Some(\"2025-03-04T09:15:02+01:00\") \u00b7 push true\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("\n\n--- service.log ---\n(none)\n"), std::string::npos);
  std::size_t tunnel = report.find("\n\n--- tunnel.log ---\nline 252\nline 253\n");
  ASSERT_NE(tunnel, std::string::npos);
  EXPECT_NE(report.find("line 400\nauth [secret] [secret] [secret] [secret] [secret]\n", tunnel),
            std::string::npos);
  EXPECT_EQ(report.find('\r'), std::string::npos);
  for (const char* secret :
       {"SETTINGSKEY", "CLOUDSECRET", "TUNNELTOKEN", "AGENTKEY", "VAULTTOKEN"}) {
    EXPECT_EQ(report.find(secret), std::string::npos) << secret;
  }
}

// A sign-in is stored as one record; a log line that holds one of its
// tokens alone, or the access token a refresh left in the cache, is masked
// all the same.
TEST_F(Diagnostics, TheTokensOfASignInAreMasked) {
  f.found("Ostrivanne");
  oauth::Grant grant;
  grant.provider = "google";
  grant.access_token = "ya29.STOREDACCESS";
  grant.refresh_token = "1//STOREDREFRESH";
  grant.client_id = "id.apps";
  grant.client_secret = "GOCSPX-CLIENTSECRET";
  grant.expires_at = 1;
  ASSERT_TRUE(
      vault::vault_write(f.state()->paths.root, "signin.google", oauth::grant_to_text(grant)).ok());
  oauth::cache_access_token("signin.google", "ya29.REFRESHEDACCESS", 3600);
  write_bytes(state_home / "Vorlen" / "tunnel.log",
              "refresh with 1//STOREDREFRESH and GOCSPX-CLIENTSECRET\n"
              "bearer ya29.STOREDACCESS then ya29.REFRESHEDACCESS\n");
  std::string report = run_report();
  oauth::forget_cached_token("signin.google");
  EXPECT_NE(report.find("refresh with [secret] and [secret]\nbearer [secret] then [secret]\n"),
            std::string::npos)
      << report;
  for (const char* secret : {"STOREDACCESS", "STOREDREFRESH", "CLIENTSECRET", "REFRESHEDACCESS"}) {
    EXPECT_EQ(report.find(secret), std::string::npos) << secret;
  }
}

TEST_F(Diagnostics, NoAgentsNoPhonesAndNoDesktop) {
  env.push_back(std::make_unique<ScopedEnv>("HOME", (t.path() / "missing").string()));
  f.exec("INSERT INTO vorlens(name, x, z, created_at) VALUES('Empty', 0, 0, 'now')");
  std::string report = run_report();
  EXPECT_EQ(fs::path(path).parent_path(), f.state()->paths.root);
  EXPECT_NE(report.find("\nagents: \nphones: none\n"), std::string::npos) << report;
  EXPECT_NE(report.find("--- tunnel.log ---\n(none)\n"), std::string::npos);
}

}  // namespace
}  // namespace vorlen::rpc
