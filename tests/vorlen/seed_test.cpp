// The starters: the choice of the first settlement's models (environment,
// keys, coding-agent programs, a loopback stand-in for the local model
// server), the default model's adjustment, the starters switch, the built-in
// texts and their replacement of outdated forms.
#include "core/vorlen/seed.h"

#include <gtest/gtest.h>

#include <string>

#include "core/base/unicode.h"
#include "core/db/vorlens.h"
#include "core/platform/files.h"
#include "core/settings/settings.h"
#include "tests/fakes/fake_server.h"
#include "tests/vorlen/vorlen_fixture.h"

using namespace vorlen;
using namespace vorlen::seed;
using namespace std::chrono_literals;
using vorlen::db::testing::must;
using vorlen::fixture::EnvGuard;
using vorlen::fixture::TestState;

namespace {

// A settings file whose local model server is `url`.
std::string settings_with_ollama(const std::string& url) {
  return "[ollama]\nbase_url = \"" + url + "\"\n";
}

struct Cli {
  bool claude = false;
  bool codex = false, codex_signed_in = false;
  bool gemini = false, gemini_signed_in = false;

  providers::CliPresence presence() const {
    Cli me = *this;
    return {[me](std::string_view p) {
              return (p == "claude" && me.claude) || (p == "codex" && me.codex) ||
                     (p == "gemini" && me.gemini);
            },
            [me](std::string_view p) {
              return (p == "codex" && me.codex_signed_in) || (p == "gemini" && me.gemini_signed_in);
            }};
  }
};

TEST(StarterPair, FirstMatchWins) {
  enum class Server { none, answers, refuses };
  struct Case {
    const char* name;
    std::optional<std::string> starter_model_env;
    std::optional<std::string> anthropic_env;
    Cli cli;
    Server server;
    StarterPair want;
  } cases[] = {
      {"the variable, trimmed, beats everything",
       "  chatgpt:default \t",
       "sk-ant",
       {.claude = true},
       Server::answers,
       {"chatgpt:default", "chatgpt:default"}},
      {"a blank variable is passed over",
       "  \t ",
       std::nullopt,
       {},
       Server::none,
       {"rehearsal", "rehearsal"}},
      {"a variable that is not valid Unicode is passed over",
       "\xff\xfe",
       std::nullopt,
       {},
       Server::none,
       {"rehearsal", "rehearsal"}},
      {"an Anthropic key from the environment",
       std::nullopt,
       "sk-ant",
       {.claude = true},
       Server::answers,
       {"claude-sonnet-5-5", "claude-haiku-5-5"}},
      {"Claude Code installed, signed in or not",
       std::nullopt,
       std::nullopt,
       {.claude = true, .codex = true, .codex_signed_in = true},
       Server::answers,
       {"claude-code:sonnet", "claude-code:haiku"}},
      {"Codex installed and signed in",
       std::nullopt,
       std::nullopt,
       {.codex = true, .codex_signed_in = true, .gemini = true, .gemini_signed_in = true},
       Server::answers,
       {"chatgpt:default", "chatgpt:default"}},
      {"Codex installed but signed out falls through",
       std::nullopt,
       std::nullopt,
       {.codex = true, .gemini = true, .gemini_signed_in = true},
       Server::none,
       {"gemini:default", "gemini:default"}},
      {"Gemini signed in but not installed falls through",
       std::nullopt,
       std::nullopt,
       {.gemini_signed_in = true},
       Server::answers,
       {"ollama:qwen3.6:35b-a3b", "ollama:qwen3.6:35b-a3b"}},
      {"a local server that refuses",
       std::nullopt,
       std::nullopt,
       {},
       Server::refuses,
       {"rehearsal", "rehearsal"}},
      {"nothing at all", std::nullopt, std::nullopt, {}, Server::none, {"rehearsal", "rehearsal"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EnvGuard env;
    fixture::clear_starter_environment(env);
    env.set("VORLEN_STARTER_MODEL", tc.starter_model_env);
    env.set("ANTHROPIC_API_KEY", tc.anthropic_env);

    fakes::FakeServer server;
    server.route("GET", "/api/tags", [&](const fakes::FakeRequest&) {
      fakes::FakeResponse r;
      r.status = tc.server == Server::answers ? 200 : 500;
      return r;
    });
    std::string url = tc.server == Server::none ? fakes::unreachable_url() : server.base_url();
    // Trailing slashes are dropped before "/api/tags".
    TestState t(settings_with_ollama(url + "//"));

    StarterSources sources{tc.cli.presence(), 2s};
    EXPECT_EQ(starter_pair(*t.state, sources), tc.want);
    for (const auto& req : server.requests()) EXPECT_EQ(req.path, "/api/tags");
  }
}

TEST(Starters, OnlyExactlyOneAsksForThem) {
  struct Case {
    std::optional<std::string> value;
    bool want;
  } cases[] = {{"1", true},   {"true", false}, {"yes", false},       {" 1", false},
               {"01", false}, {"", false},     {std::nullopt, false}};
  for (const Case& tc : cases) {
    EnvGuard env;
    env.set("VORLEN_STARTERS", tc.value);
    EXPECT_EQ(starters_wanted(), tc.want) << tc.value.value_or("(unset)");
  }
}

TEST(SeedFirstVorlen, NothingUsableFoundsTheMayorOnRehearsal) {
  EnvGuard env;
  fixture::clear_starter_environment(env);
  TestState t(settings_with_ollama(fakes::unreachable_url()));
  must(seed_first_vorlen(*t.state, {}));

  auto db = t.state->lock_db();
  auto agents = must(db::list_agents(*db, true));
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].slug, "mayor");
  EXPECT_EQ(agents[0].model, "rehearsal");
  EXPECT_EQ(must(db::list_vorlens(*db))[0].name, "Ostrivanne");
  // "claude-haiku-5-5" cannot be used without a key: the default follows
  // the starters, in the file as well.
  EXPECT_EQ(must(load_settings(t.root / "settings.toml")).default_model, "rehearsal");
}

TEST(SeedFirstVorlen, DefaultModelAndStarters) {
  struct Case {
    const char* name;
    std::optional<std::string> anthropic_env, starter_model_env, starters_env;
    std::string want_mayor, want_default;
    std::size_t want_agents;
  } cases[] = {
      {"a key: the usable default stays", "sk-ant", std::nullopt, std::nullopt, "claude-sonnet-5-5",
       "claude-haiku-5-5", 1},
      {"a chosen model replaces an unusable default", std::nullopt, " chatgpt:default ", "1",
       "chatgpt:default", "chatgpt:default", 4},
      {"a key and a chosen model: the default is usable and stays", "sk-ant", "ollama:x", "yes",
       "ollama:x", "claude-haiku-5-5", 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EnvGuard env;
    fixture::clear_starter_environment(env);
    env.set("ANTHROPIC_API_KEY", tc.anthropic_env);
    env.set("VORLEN_STARTER_MODEL", tc.starter_model_env);
    env.set("VORLEN_STARTERS", tc.starters_env);
    std::string file = settings_with_ollama(fakes::unreachable_url());
    TestState t(file);
    must(seed_first_vorlen(*t.state, {}));

    auto db = t.state->lock_db();
    auto agents = must(db::list_agents(*db, true));
    ASSERT_EQ(agents.size(), tc.want_agents);
    EXPECT_EQ(agents[0].model, tc.want_mayor);
    for (std::size_t i = 1; i < agents.size(); ++i) {
      EXPECT_EQ(agents[i].model, "chatgpt:default");
      EXPECT_EQ(agents[i].plot, std::int64_t(i));
    }
    auto stored = must(load_settings(t.root / "settings.toml"));
    EXPECT_EQ(stored.default_model, tc.want_default);
    if (tc.want_default == "claude-haiku-5-5") {
      // Left alone means not rewritten.
      EXPECT_EQ(must(read_file(t.root / "settings.toml")), file);
    }
  }
}

TEST(BuiltInTexts, LengthsAndOutdatedForms) {
  EXPECT_EQ(char_count(MAYOR_ROLE), 74u);
  // The earlier 722 characters, with "this Mac" naming this computer.
  EXPECT_EQ(char_count(MAYOR_PROMPT), 733u);
  EXPECT_EQ(MAYOR_PROMPT.find("Mac"), std::string_view::npos);
  std::string mac(MAYOR_PROMPT);
  mac.replace(mac.find("this Linux computer"), 19, "this Mac");
  EXPECT_EQ(STOCK_TEXT_PAIRS[5].old_text, mac);
  EXPECT_EQ(char_count(WRITER_PROMPT), 237u);
  EXPECT_EQ(char_count(WEB_READER_PROMPT), 258u);
  EXPECT_EQ(char_count(NEWS_MAKER_PROMPT), 206u);
  // The outdated Mayor prompts are the first 334 characters of the current
  // one, with the settlement's old and current word.
  std::string head(MAYOR_PROMPT.substr(0, 334));
  EXPECT_EQ(STOCK_TEXT_PAIRS[4].old_text, head);
  std::string old_word = head;
  old_word.replace(old_word.find("dunmir"), 6, "vorlen");
  EXPECT_EQ(STOCK_TEXT_PAIRS[3].old_text, old_word);
  for (const StockTextPair& p : STOCK_TEXT_PAIRS) {
    EXPECT_EQ(p.old_text.find("dunmir's writer"), std::string_view::npos);
  }
}

TEST(BuiltInTexts, OutdatedTextsAreReplacedWhole) {
  TestState t;
  std::string role_old(STOCK_TEXT_PAIRS[0].old_text);
  std::string writer_old(STOCK_TEXT_PAIRS[1].old_text);
  std::string mayor_old(STOCK_TEXT_PAIRS[3].old_text);
  struct Case {
    std::string role, prompt;
    std::string want_role, want_prompt;
    bool removed;
  } cases[] = {
      {role_old, mayor_old, std::string(MAYOR_ROLE), std::string(MAYOR_PROMPT), false},
      // Both columns are matched against every old text.
      {"own role", role_old, "own role", std::string(MAYOR_ROLE), false},
      {"own role", writer_old, "own role", std::string(WRITER_PROMPT), true},
      {"own role", writer_old + " ", "own role", writer_old + " ", false},
      {role_old + "!", "mine", role_old + "!", "mine", false},
  };
  std::vector<std::int64_t> ids;
  {
    auto db = t.state->lock_db();
    std::int64_t v = must(db::insert_vorlen(*db, "V", 0, 0));
    int n = 0;
    for (const Case& tc : cases) {
      ids.push_back(must(
          db::insert_agent(*db, v, "a" + std::to_string(n++), tc.role, tc.prompt, "m", {}, false)));
      if (tc.removed)
        must(db->execute("UPDATE agents SET removed_at='t' WHERE id=?", {ids.back()}));
    }
  }
  must(replace_stock_texts(*t.state));
  auto db = t.state->lock_db();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto a = must(db::agent_by_id(*db, ids[i]));
    EXPECT_EQ(a.role, cases[i].want_role) << i;
    EXPECT_EQ(a.prompt, cases[i].want_prompt) << i;
  }
}

}  // namespace
