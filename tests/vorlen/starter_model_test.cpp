// The starter-model switch over a real store and settings file: which pair
// each provider gives, who is moved, what the settings become, the events,
// the environment switch, and the local server's probe against a stand-in.
#include "core/vorlen/starter_model.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/db/open.h"
#include "core/db/vorlens.h"
#include "core/http/http.h"
#include "core/settings/settings.h"
#include "core/state/state.h"
#include "tests/base/temp_folder.h"
#include "tests/fakes/openai_fake.h"

using namespace vorlen;
using namespace std::chrono_literals;

namespace {

class StarterModel : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("VORLEN_STARTER_MODEL");
    ::unsetenv("ANTHROPIC_API_KEY");
    ::unsetenv("OPENAI_API_KEY");
    dir = vorlen::test_support::temp_folder("starter");
    CoreStateInit init;
    init.paths = Paths::under(dir);
    init.http_client = std::make_shared<HttpClient>();
    state = CoreState::create(db::open_memory_database().take(), std::move(init));
    events.emplace(state->subscribe_events());
    // Nothing answers at the default local address in a test.
    write_settings("default_model = \"rehearsal\"\n[ollama]\nbase_url = \"" +
                   fakes::unreachable_url() + "\"\n");
  }
  void TearDown() override {
    ::unsetenv("VORLEN_STARTER_MODEL");
    events.reset();
    state.reset();
    std::filesystem::remove_all(dir);
  }

  void write_settings(const std::string& text) {
    std::ofstream(state->paths.settings_path) << text;
    // A new file time, so the next read loads it.
    std::filesystem::last_write_time(
        state->paths.settings_path,
        std::filesystem::file_time_type::clock::now() + std::chrono::seconds(++tick));
  }

  std::int64_t settlement(const std::string& name) {
    auto db = state->lock_db();
    return db::insert_vorlen(*db, name, 0, 0).take();
  }
  std::int64_t agent(std::int64_t vorlen, const std::string& slug, const std::string& model,
                     bool mayor = false) {
    auto db = state->lock_db();
    return db::insert_agent(*db, vorlen, slug, "role", "prompt", model, {}, mayor).take();
  }
  std::string model_of(std::int64_t id) {
    auto db = state->lock_db();
    return db::agent_by_id(*db, id).take().model;
  }
  std::vector<std::string> event_types() {
    std::vector<std::string> out;
    for (;;) {
      auto e = events->recv_for(0ms);
      if (!e.ok()) break;
      out.push_back(e.value().type());
    }
    return out;
  }

  std::filesystem::path dir;
  std::shared_ptr<CoreState> state;
  std::optional<EventReceiver> events;
  int tick = 0;
};

TEST_F(StarterModel, AnAnthropicKeyMovesEveryRehearsalAgentOfEverySettlement) {
  write_settings("default_model = \"rehearsal\"\n[anthropic]\napi_key = \"sk-a\"\n");
  std::vector<std::int64_t> mayors, others, settlements;
  for (const char* name : {"One", "Two"}) {
    auto v = settlement(name);
    settlements.push_back(v);
    mayors.push_back(agent(v, "mayor", "rehearsal", true));
    others.push_back(agent(v, "a", "rehearsal"));
    others.push_back(agent(v, "b", "rehearsal"));
  }
  auto removed = agent(settlements[0], "gone", "rehearsal");
  {
    auto db = state->lock_db();
    ASSERT_TRUE(db::mark_agent_removed(*db, removed).ok());
  }
  auto capital = agent(settlements[1], "cap", "Rehearsal");
  auto real = agent(settlements[1], "real", "openai:gpt-5");
  int claude_asked = 0;
  StarterChecks checks;
  checks.claude_signed_in = [&] { return ++claude_asked, true; };  // the key still wins
  (void)event_types();

  auto moved = replace_rehearsal_models(*state, checks);
  ASSERT_TRUE(moved.ok()) << moved.error().render();
  EXPECT_EQ(*moved, 7);
  for (auto id : mayors) EXPECT_EQ(model_of(id), "claude-sonnet-5-5");
  for (auto id : others) EXPECT_EQ(model_of(id), "claude-haiku-5-5");
  EXPECT_EQ(model_of(removed), "claude-haiku-5-5");
  EXPECT_EQ(model_of(capital), "Rehearsal");
  EXPECT_EQ(model_of(real), "openai:gpt-5");
  EXPECT_EQ(claude_asked, 1);
  EXPECT_EQ(current_settings(*state).default_model, "claude-haiku-5-5");
  auto reread = load_settings(state->paths.settings_path);
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(reread->default_model, "claude-haiku-5-5");
  auto types = event_types();
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(types.end() - 2, types.end()),
            (std::vector<std::string>{"agents", "settings"}));

  // Run again: nothing is left to do, and no program is asked.
  EXPECT_EQ(*replace_rehearsal_models(*state, checks), 0);
  EXPECT_EQ(claude_asked, 1);
}

TEST_F(StarterModel, ProvidersInTheirOrder) {
  struct Case {
    const char* name;
    std::string settings;
    bool claude;
    std::vector<std::string> cli;  // programs installed and signed in
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"claude code", "", true, {"codex"}, std::pair{"claude-code:sonnet", "claude-code:haiku"}},
      {"codex", "", false, {"codex", "gemini"}, std::pair{"chatgpt:default", "chatgpt:default"}},
      {"gemini", "", false, {"gemini"}, std::pair{"gemini:default", "gemini:default"}},
      {"an OpenAI server set up: left alone",
       "[openai]\napi_key = \"sk-o\"\n",
       false,
       {},
       std::nullopt},
      {"nothing usable", "", false, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    write_settings("default_model = \"rehearsal\"\n" + c.settings + "[ollama]\nbase_url = \"" +
                   fakes::unreachable_url() + "\"\n");
    auto v = settlement(c.name);
    auto mayor = agent(v, "mayor", "rehearsal", true);
    auto other = agent(v, "w", "rehearsal");
    StarterChecks checks;
    checks.claude_signed_in = [&] { return c.claude; };
    checks.cli.installed = [&](std::string_view p) {
      return std::find(c.cli.begin(), c.cli.end(), p) != c.cli.end();
    };
    checks.cli.signed_in = checks.cli.installed;
    auto moved = replace_rehearsal_models(*state, checks);
    ASSERT_TRUE(moved.ok()) << c.name;
    if (c.want) {
      EXPECT_GE(*moved, 2) << c.name;
      EXPECT_EQ(model_of(mayor), c.want->first) << c.name;
      EXPECT_EQ(model_of(other), c.want->second) << c.name;
      EXPECT_EQ(current_settings(*state).default_model, c.want->second) << c.name;
    } else {
      EXPECT_EQ(*moved, 0) << c.name;
      EXPECT_EQ(model_of(mayor), "rehearsal") << c.name;
      EXPECT_EQ(current_settings(*state).default_model, "rehearsal") << c.name;
    }
    // Every later case starts from agents still on "rehearsal".
    auto db = state->lock_db();
    ASSERT_TRUE(db->execute("UPDATE agents SET model='rehearsal'", {}).ok());
  }
}

TEST_F(StarterModel, OnlyTheDefaultModelLeft) {
  settlement("One");
  StarterChecks checks;
  checks.cli.installed = [](std::string_view p) { return p == "codex"; };
  checks.cli.signed_in = checks.cli.installed;
  (void)event_types();
  auto moved = replace_rehearsal_models(*state, checks);
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(*moved, 0);
  EXPECT_EQ(current_settings(*state).default_model, "chatgpt:default");
  auto types = event_types();
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types.back(), "settings");
  EXPECT_EQ(types[types.size() - 2], "agents");
}

TEST_F(StarterModel, TheLocalServerIsProbedLast) {
  fakes::OpenAiFake ollama;
  auto v = settlement("One");
  auto mayor = agent(v, "mayor", "rehearsal", true);
  write_settings(
      "default_model = \"rehearsal\"\n[openai]\nbase_url = \"\"\napi_key = "
      "\"sk\"\n[ollama]\nbase_url = \"" +
      ollama.ollama_url() + "/\"\n");
  auto moved = replace_rehearsal_models(*state);
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(*moved, 1);
  EXPECT_EQ(model_of(mayor), "ollama:qwen3.6:35b-a3b");
  ASSERT_EQ(ollama.requests().size(), 1u);
  EXPECT_EQ(ollama.requests()[0].path, "/api/tags");

  // A server that answers 404 moves nobody.
  ollama.server().route("GET", "/api/tags", [](const fakes::FakeRequest&) {
    return fakes::FakeResponse{.status = 404};
  });
  {
    auto db = state->lock_db();
    ASSERT_TRUE(db->execute("UPDATE agents SET model='rehearsal'", {}).ok());
  }
  EXPECT_EQ(*replace_rehearsal_models(*state), 0);
  EXPECT_EQ(model_of(mayor), "rehearsal");
}

TEST_F(StarterModel, AStarterModelInTheEnvironmentTurnsItOff) {
  write_settings("default_model = \"rehearsal\"\n[anthropic]\napi_key = \"sk-a\"\n");
  auto mayor = agent(settlement("One"), "mayor", "rehearsal", true);
  ::setenv("VORLEN_STARTER_MODEL", "claude-haiku-5-5", 1);
  EXPECT_EQ(*replace_rehearsal_models(*state), 0);
  EXPECT_EQ(model_of(mayor), "rehearsal");
  ::setenv("VORLEN_STARTER_MODEL", " \t ", 1);  // blank counts as unset
  EXPECT_EQ(*replace_rehearsal_models(*state), 1);
  EXPECT_EQ(model_of(mayor), "claude-sonnet-5-5");
}

}  // namespace
