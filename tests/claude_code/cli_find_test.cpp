// Finding the coding-agent programs, the search path they are given, and
// the reduced and inherited environments.
#include "core/claude_code/cli_find.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/platform/process.h"
#include "tests/claude_code/cli_fixture.h"

namespace vorlen::claude_code {
namespace {

using namespace cli_testing;

fs::path program_at(const fs::path& p, unsigned mode = 0755) {
  write_bytes(p, "#!/bin/sh\n");
  ::chmod(p.c_str(), mode);
  return p;
}

TEST(FindCli, OverridePathAndFolders) {
  CliHome home;
  const fs::path r = home.root();
  const fs::path path_a = r / "a", path_b = r / "b";
  fs::create_directories(path_a);
  fs::create_directories(path_b);
  ScopedEnv path("PATH", path_a.string() + ":" + path_b.string());

  program_at(path_b / "claude");
  program_at(r / "elsewhere" / "my-claude.sh", 0644);
  fs::create_directories(r / "a-folder");
  program_at(r / ".claude" / "local" / "claude");
  program_at(path_a / "plain-codex", 0644);

  struct Case {
    std::string what;
    std::optional<std::string> override_value;
    std::optional<fs::path> found;
  };
  const Case cases[] = {
      // Any regular file named by the override wins, as it is.
      {"override file", (r / "elsewhere" / "my-claude.sh").string(),
       r / "elsewhere" / "my-claude.sh"},
      {"override folder is ignored", (r / "a-folder").string(), path_b / "claude"},
      {"override missing is ignored", (r / "nope").string(), path_b / "claude"},
      {"override empty is ignored", "", path_b / "claude"},
      {"no override", std::nullopt, path_b / "claude"},
  };
  for (const Case& c : cases) {
    ScopedEnv override_var("VORLEN_CLAUDE", c.override_value);
    EXPECT_EQ(find_cli(kClaudeCli), c.found) << c.what;
  }

  // Without it on PATH, the home folder's ".claude/local" is searched for
  // Claude Code only.
  fs::remove(path_b / "claude");
  EXPECT_EQ(find_cli(kClaudeCli), r / ".claude" / "local" / "claude");
  program_at(r / ".claude" / "local" / "codex");
  EXPECT_EQ(find_cli(kCodexCli), std::nullopt);
}

TEST(FindCli, OnlyRegularFilesWithTheExecuteBit) {
  CliHome home;
  const fs::path bin = home.root() / "bin";
  program_at(bin / "codex", 0644);
  EXPECT_EQ(find_cli(kCodexCli), std::nullopt);
  fs::remove(bin / "codex");
  fs::create_directories(bin / "codex");
  EXPECT_EQ(find_cli(kCodexCli), std::nullopt);
  // No extension is ever added.
  program_at(bin / "codex.exe");
  program_at(bin / "codex.cmd");
  EXPECT_EQ(find_cli(kCodexCli), std::nullopt);
  // Found on the next call once it is there: nothing is cached.
  program_at(home.root() / ".local" / "bin" / "codex");
  EXPECT_EQ(find_cli(kCodexCli), home.root() / ".local" / "bin" / "codex");
}

TEST(FindCli, TheOrderOfTheHomeFolders) {
  struct Case {
    std::vector<std::string> installed;  // under the home folder
    std::string found;
  };
  const Case cases[] = {
      {{".npm-global/bin/gemini", ".local/bin/gemini"}, ".local/bin/gemini"},
      {{".npm-global/bin/gemini", ".nvm/versions/node/v20.11.1/bin/gemini"},
       ".npm-global/bin/gemini"},
      {{".nvm/versions/node/v18.20.0/bin/gemini", ".nvm/versions/node/v20.11.1/bin/gemini"},
       ".nvm/versions/node/v20.11.1/bin/gemini"},
      // By name, not by version number.
      {{".nvm/versions/node/v9.0.0/bin/gemini", ".nvm/versions/node/v20.11.1/bin/gemini"},
       ".nvm/versions/node/v9.0.0/bin/gemini"},
  };
  for (const Case& c : cases) {
    CliHome home;
    for (const std::string& p : c.installed) program_at(home.root() / p);
    EXPECT_EQ(find_cli(kGeminiCli), home.root() / c.found) << c.found;
  }
}

TEST(FindCli, AppDataNpmFolder) {
  CliHome home;
  program_at(home.root() / "roaming" / "npm" / "gemini");
  EXPECT_EQ(find_cli(kGeminiCli), std::nullopt);
  ScopedEnv appdata("APPDATA", (home.root() / "roaming").string());
  EXPECT_EQ(find_cli(kGeminiCli), home.root() / "roaming" / "npm" / "gemini");
}

TEST(FindCli, ConnectProgramByProvider) {
  CliHome home;
  program_at(home.root() / "bin" / "codex");
  EXPECT_EQ(find_connect_program("chatgpt"), home.root() / "bin" / "codex");
  EXPECT_EQ(find_connect_program("Claude"), home.root() / "bin" / "codex");
  EXPECT_EQ(find_connect_program("claude"), std::nullopt);
}

TEST(CliSearchPath, ProgramFolderPathAndTheFixedFolders) {
  struct Case {
    std::optional<std::string> path;
    std::string program;
    std::string expected;  // "!" + error text for a failure
  };
  const Case cases[] = {
      {"/x/one:/x/two", "/opt/tools/claude",
       "/opt/tools:/x/one:/x/two:/opt/homebrew/bin:/usr/local/bin"},
      {std::nullopt, "/opt/tools/claude", "/opt/tools:/opt/homebrew/bin:/usr/local/bin"},
      {"", "/opt/tools/claude", "/opt/tools::/opt/homebrew/bin:/usr/local/bin"},
      {"/x/one", "claude", "/x/one:/opt/homebrew/bin:/usr/local/bin"},
      {"/x/one", "/opt/odd:name/claude", "!path segment contains separator `:`"},
  };
  for (const Case& c : cases) {
    ScopedEnv path("PATH", c.path);
    auto got = cli_search_path(c.program);
    if (c.expected.starts_with("!")) {
      ASSERT_FALSE(got.ok()) << c.program;
      EXPECT_EQ(got.error().render(), c.expected.substr(1));
    } else {
      ASSERT_TRUE(got.ok()) << c.program;
      EXPECT_EQ(*got, c.expected);
    }
  }
}

TEST(ReduceCliEnv, OnlyTheListedNamesReachTheChild) {
  ScopedEnv path("PATH", std::nullopt);
  ScopedEnv home("HOME", "/home/h");
  ScopedEnv user("USER", std::nullopt);
  ScopedEnv lang("LANG", "C.UTF-8");
  ScopedEnv appdata("APPDATA", "C:/Users/h/AppData");
  ScopedEnv profile("USERPROFILE", "C:/Users/h");
  ScopedEnv key("ANTHROPIC_API_KEY", "sk-secret");
  ScopedEnv gemini_key("GEMINI_API_KEY", "g-secret");
  ScopedEnv token("DUNMIR_MCP_TOKEN", "t-secret");
  ScopedEnv codex_home("CODEX_HOME", "/home/h/.codex");

  ScopedEnv logname("LOGNAME", std::nullopt);
  ScopedEnv tmpdir("TMPDIR", std::nullopt);
  ScopedEnv lc_all("LC_ALL", std::nullopt);
  ScopedEnv lc_ctype("LC_CTYPE", "UTF-8");
  ScopedEnv shell("SHELL", std::nullopt);
  ScopedEnv cf("__CF_USER_TEXT_ENCODING", std::nullopt);

  auto plain = reduce_cli_env("/opt/tools/claude");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, (std::vector<std::string>{"PATH=/opt/tools:/opt/homebrew/bin:/usr/local/bin",
                                              "HOME=/home/h", "LANG=C.UTF-8", "LC_CTYPE=UTF-8"}));

  const std::string_view extra[] = {"CODEX_HOME", "GEMINI_API_KEY", "BROWSER"};
  auto with_extra = reduce_cli_env("/opt/tools/codex", extra);
  ASSERT_TRUE(with_extra.ok());
  // Secrets never pass, even when asked for by name.
  EXPECT_EQ(*with_extra, (std::vector<std::string>{
                             "PATH=/opt/tools:/opt/homebrew/bin:/usr/local/bin", "HOME=/home/h",
                             "LANG=C.UTF-8", "LC_CTYPE=UTF-8", "CODEX_HOME=/home/h/.codex"}));
}

TEST(InheritedCliEnv, EverythingButOurSecretsAndTheHumansGeminiKeyKept) {
  ScopedEnv appdata("APPDATA", "C:/Users/h/AppData");
  ScopedEnv key("ANTHROPIC_API_KEY", "sk-secret");
  ScopedEnv openai("OPENAI_API_KEY", "sk-openai");
  ScopedEnv gemini_key("GEMINI_API_KEY", "g-key");
  ScopedEnv token("DUNMIR_MCP_TOKEN", "t-secret");
  auto env = inherited_cli_env("/p/one:/p/two");
  auto has = [&](const std::string& e) {
    return std::find(env.begin(), env.end(), e) != env.end();
  };
  EXPECT_TRUE(has("APPDATA=C:/Users/h/AppData"));
  EXPECT_TRUE(has("GEMINI_API_KEY=g-key"));
  EXPECT_TRUE(has("PATH=/p/one:/p/two"));
  for (const std::string& e : env) {
    EXPECT_FALSE(e.starts_with("ANTHROPIC_API_KEY=") || e.starts_with("OPENAI_API_KEY=") ||
                 e.starts_with("DUNMIR_MCP_TOKEN="))
        << e;
  }
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](auto& e) { return e.starts_with("PATH="); }),
            1);
}

}  // namespace
}  // namespace vorlen::claude_code
