// Routing by model id, model readiness, and the rehearsal branch of the
// model call: its usage estimate, its pacing and its streaming. The pacing
// is injected, so no test waits for real.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/http/http.h"
#include "core/providers/providers.h"
#include "core/providers/rehearsal.h"
#include "core/settings/settings.h"

using namespace vorlen;
using namespace vorlen::providers;
using namespace std::chrono_literals;

namespace {

TEST(Routing, ProviderOf) {
  struct Case {
    const char* model;
    const char* provider;
    bool cli;
  } cases[] = {
      {"rehearsal", "rehearsal", false},
      {"Rehearsal", "anthropic", false},
      {"rehearsal-2", "anthropic", false},
      {"claude-code:sonnet", "claude-code", true},
      {"claude-code:haiku", "claude-code", true},
      {"chatgpt:default", "chatgpt", true},
      {"gemini:default", "gemini", true},
      {"gemini", "anthropic", false},
      {"ollama:qwen3.6:35b-a3b", "ollama", false},
      {"openai:gpt-5", "openai", false},
      {"gpt-4o", "openai", false},
      {"GPT-4o", "anthropic", false},
      {"claude-sonnet-5-5", "anthropic", false},
      {"mistral:large", "anthropic", false},
      {"", "anthropic", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(provider_of(c.model), c.provider) << c.model;
    EXPECT_EQ(uses_cli_provider(c.model), c.cli) << c.model;
  }
}

TEST(Routing, OpenAiCompatibleTargets) {
  Settings s;
  s.openai.base_url = "https://llm.example/v1/";
  s.openai.api_key = "key-1";
  s.ollama.base_url = "http://127.0.0.1:11434//";
  struct Case {
    const char* model;
    std::optional<OpenAiTarget> want;
  } cases[] = {
      {"openai:gpt-5", OpenAiTarget{"https://llm.example/v1/", "key-1", "gpt-5", true}},
      {"openai:openai:gpt-5", OpenAiTarget{"https://llm.example/v1/", "key-1", "gpt-5", true}},
      {"openai:", OpenAiTarget{"https://llm.example/v1/", "key-1", "", true}},
      {"gpt-4o", OpenAiTarget{"https://llm.example/v1/", "key-1", "gpt-4o", true}},
      {"ollama:qwen3.6:35b-a3b",
       OpenAiTarget{"http://127.0.0.1:11434/v1", std::nullopt, "qwen3.6:35b-a3b", false}},
      {"ollama:ollama:tiny",
       OpenAiTarget{"http://127.0.0.1:11434/v1", std::nullopt, "tiny", false}},
      {"claude-sonnet-5-5", std::nullopt},
      {"rehearsal", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(openai_target(s, c.model), c.want) << c.model;

  s.openai.api_key.reset();
  EXPECT_FALSE(openai_target(s, "openai:gpt-5")->api_key.has_value());
}

TEST(Routing, CodingAgentModelsAreRefusedWithoutAnExchange) {
  HttpClient client;  // never used: nothing is sent anywhere
  Settings s;
  s.anthropic.api_key = "k";
  struct Case {
    const char* model;
    const char* want;
  } cases[] = {
      {"claude-code:sonnet", "claude-code:sonnet runs only as an agent, through Claude Code"},
      {"chatgpt:default", "chatgpt:default runs only as an agent, through the Codex CLI"},
      {"gemini:default", "gemini:default runs only as an agent, through the Gemini CLI"},
  };
  for (const auto& c : cases) {
    ModelRequest req;
    req.model = c.model;
    auto reply = route_provider_turn(client, s, req);
    ASSERT_FALSE(reply.ok()) << c.model;
    EXPECT_EQ(reply.error().render(), c.want);
  }
}

TEST(Routing, ModelReady) {
  Settings keyed, empty_keys, no_keys;
  keyed.anthropic.api_key = "sk-a";
  keyed.openai.api_key = "sk-o";
  empty_keys.anthropic.api_key = "";
  empty_keys.openai.api_key = "";

  // Which programs are installed and signed in; every question is counted.
  struct Programs {
    std::vector<std::string> installed, signed_in;
    mutable std::vector<std::string> asked;
    CliPresence presence() const {
      return {[this](std::string_view p) {
                asked.push_back("installed " + std::string(p));
                return std::find(installed.begin(), installed.end(), p) != installed.end();
              },
              [this](std::string_view p) {
                asked.push_back("signed_in " + std::string(p));
                return std::find(signed_in.begin(), signed_in.end(), p) != signed_in.end();
              }};
    }
  };
  const Programs all{{"claude", "codex", "gemini"}, {"codex", "gemini"}};
  const Programs installed_only{{"claude", "codex", "gemini"}, {}};
  const Programs signed_not_installed{{}, {"claude", "codex", "gemini"}};
  const Programs nothing{};

  struct Case {
    const char* model;
    const Settings& settings;
    const Programs& programs;
    bool want;
    std::vector<std::string> asked;
  } cases[] = {
      {"claude-sonnet-5-5", keyed, nothing, true, {}},
      {"claude-sonnet-5-5", no_keys, all, false, {}},
      // An empty key is no key: every call with it would be refused.
      {"claude-sonnet-5-5", empty_keys, nothing, false, {}},
      {"openai:gpt-5", keyed, nothing, true, {}},
      {"gpt-4o", empty_keys, nothing, false, {}},
      {"gemini:default", no_keys, all, true, {"installed gemini", "signed_in gemini"}},
      {"gemini:default", no_keys, installed_only, false, {"installed gemini", "signed_in gemini"}},
      {"gemini:default", no_keys, signed_not_installed, false, {"installed gemini"}},
      {"chatgpt:default", no_keys, all, true, {"installed codex", "signed_in codex"}},
      {"chatgpt:default", no_keys, signed_not_installed, false, {"installed codex"}},
      {"claude-code:haiku",
       no_keys,
       installed_only,
       true,
       {"installed claude"}},  // no sign-in check
      {"claude-code:haiku", no_keys, signed_not_installed, false, {"installed claude"}},
      {"ollama:qwen3.6:35b-a3b", no_keys, nothing, true, {}},
      {"rehearsal", no_keys, nothing, true, {}},
  };
  for (const auto& c : cases) {
    c.programs.asked.clear();
    EXPECT_EQ(model_ready(c.settings, c.model, c.programs.presence()), c.want) << c.model;
    EXPECT_EQ(c.programs.asked, c.asked) << c.model;
  }

  // The process-wide answers: none until the coding-agent side installs them.
  set_cli_presence({});
  EXPECT_FALSE(model_ready(no_keys, "claude-code:sonnet"));
  set_cli_presence(all.presence());
  EXPECT_TRUE(model_ready(no_keys, "claude-code:sonnet"));
  set_cli_presence({});
}

TEST(Routing, JsonSizesAreTheCompactFormsLengths) {
  const std::string a = R"({"type":"text","text":"hi"})";
  const std::string b =
      R"({"type":"tool_result","tool_use_id":"t","name":"","content":"é","is_error":false,"peer":null})";
  std::vector<Block> blocks = {Block::Text{"hi"}, Block::ToolResult{"t", "", "é"}};
  EXPECT_EQ(blocks_json_size(blocks), a.size() + b.size());
  EXPECT_EQ(
      messages_json_size({{"user", blocks}, {"assistant", {}}, {"user", {Block::Text{"hi"}}}}),
      2 * a.size() + b.size());
  EXPECT_EQ(blocks_json_size({}), 0u);
}

TEST(Routing, ClockJitterStaysInRange) {
  for (int i = 0; i < 1000; ++i) EXPECT_LT(clock_jitter(), 100000u);
}

TEST(RehearsalPieces, ThreeWordsToAPiece) {
  using Pieces = std::vector<std::string>;
  struct Case {
    std::vector<Block> blocks;
    Pieces want;
  } cases[] = {
      {{Block::Text{"one two three four five"}}, {"one two three ", "four five"}},
      // the texts are joined with a line feed, which does not cut
      {{Block::Text{"A b"}, Block::ToolUse{"i", "n", nullptr}, Block::Text{"c"}}, {"A b\nc"}},
      {{Block::Text{"a b c d "}}, {"a b c ", "d "}},  // a trailing space leaves no empty word
      {{Block::Text{"a  b"}}, {"a  b"}},              // a lone space is a word of its own
      {{Block::ToolUse{"i", "n", nullptr}}, {}},
      {{Block::Text{""}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(rehearsal_pieces(c.blocks), c.want);
}

// Records every wait of the rehearsal provider instead of waiting.
class RehearsalTurn : public ::testing::Test {
 protected:
  void SetUp() override { pace(1000ms); }
  void TearDown() override { set_rehearsal_pacing({}); }

  void pace(std::optional<std::chrono::milliseconds> pause, int cancel_at = -1) {
    set_rehearsal_pacing(
        {pause, [this, cancel_at](std::chrono::milliseconds d, const CancelToken&) {
           waits.push_back(d);
           return static_cast<int>(waits.size()) == cancel_at;
         }});
  }

  Result<ModelReply> call(ModelRequest req) {
    req.model = "rehearsal";
    return route_provider_turn(client, settings, req);
  }

  HttpClient client;
  Settings settings;
  std::vector<std::chrono::milliseconds> waits;
};

TEST_F(RehearsalTurn, WithoutAStreamItWaitsOnceAndEstimatesItsUsage) {
  ModelRequest req;
  req.agent = "gardener";
  req.system = "You are a gardener.";  // 19 bytes
  req.messages = {{"user", {Block::Text{"hi"}}}};
  auto reply = call(req);
  ASSERT_TRUE(reply.ok()) << reply.error().render();
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1000ms}));

  const std::string answer =
      "(rehearsal) GARDENER received: \"hi\". Give me a real model in the Inspector to do actual "
      "work.";
  EXPECT_EQ(reply->blocks, std::vector<Block>{Block::Text{answer}});
  const std::size_t in_bytes = 19 + std::string(R"({"type":"text","text":"hi"})").size();
  const std::size_t out_bytes =
      std::string(R"({"type":"text","text":""})").size() + answer.size() + 2;  // two escaped quotes
  EXPECT_EQ(reply->usage, (Usage{in_bytes / 4 + 600, out_bytes / 4 + 40, 0, 0}));
  EXPECT_EQ(reply->stop_reason, "end_turn");
  EXPECT_FALSE(reply->model.has_value());
  EXPECT_EQ(reply->dropped_thinking, 0u);
}

TEST_F(RehearsalTurn, AnEmptyConversationStillCountsSixHundredInputTokens) {
  ModelRequest req;
  req.agent = "mayor";
  auto reply = call(req);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->usage.input_tokens, 600u);
  EXPECT_EQ(reply->usage.output_tokens, blocks_json_size(reply->blocks) / 4 + 40);
}

TEST_F(RehearsalTurn, StreamsItsTextInEvenlySpacedPieces) {
  auto [tx, rx] = channel<std::string>();
  ModelRequest req;
  req.agent = "typewriter";
  req.messages = {{"user", {Block::Text{"Save it"}}},
                  {"user", {Block::ToolResult{"c", "petition", "filed"}}}};  // T2: 18 words
  req.stream = tx;
  auto reply = call(req);
  ASSERT_TRUE(reply.ok());
  const std::string text = reply->blocks.at(0).as<Block::Text>()->text;

  std::vector<std::string> got;
  while (auto piece = rx.try_recv()) got.push_back(*piece);
  EXPECT_EQ(got, rehearsal_pieces(reply->blocks));
  ASSERT_EQ(got.size(), 6u);
  std::string joined;
  for (const auto& p : got) joined += p;
  EXPECT_EQ(joined, text);
  // six pieces: seven waits of 1000 / 7 ms
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(7, 142ms));
}

TEST_F(RehearsalTurn, ToolCallsAloneStreamNothingAndStopForTools) {
  auto [tx, rx] = channel<std::string>();
  ModelRequest req;
  req.agent = "news-watcher";
  req.messages = {{"user", {Block::Text{"Gather facts about tea"}}}};  // N6: a search, no text
  req.stream = tx;
  auto reply = call(req);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->stop_reason, "tool_use");
  EXPECT_FALSE(rx.try_recv().has_value());
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1000ms}));
}

TEST_F(RehearsalTurn, AReceiverThatIsGoneOnlyLosesThePieces) {
  auto [tx, rx] = channel<std::string>();
  rx.close();
  ModelRequest req;
  req.agent = "mayor";
  req.messages = {{"user", {Block::Text{"hello"}}}};
  req.stream = tx;
  auto reply = call(req);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->stop_reason, "end_turn");
}

TEST_F(RehearsalTurn, TheDrawnPauseLiesBetween900And1799Ms) {
  pace(std::nullopt);
  for (int i = 0; i < 50; ++i) {
    waits.clear();
    ASSERT_TRUE(call(ModelRequest{}).ok());
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_GE(waits[0], 900ms);
    EXPECT_LE(waits[0], 1799ms);
  }
}

TEST_F(RehearsalTurn, ACancelledCallGivesNoReply) {
  auto [tx, rx] = channel<std::string>();
  pace(1000ms, /*cancel_at=*/2);
  ModelRequest req;
  req.agent = "mayor";
  req.messages = {{"user", {Block::Text{"hello"}}}};
  req.stream = tx;
  auto reply = call(req);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().render(), "the model call was cancelled");
  EXPECT_EQ(rx.size(), 1u);  // the piece before the cancelled wait

  // The real wait ends at once on a token that has fired.
  set_rehearsal_pacing({std::chrono::milliseconds(60000), nullptr});
  CancelToken stop;
  stop.cancel();
  ModelRequest plain;
  plain.model = "rehearsal";
  EXPECT_FALSE(route_provider_turn(client, settings, plain, stop).ok());
}

}  // namespace
