// Whole turns on real providers, through the turn engine and the loopback
// stand-ins of the APIs: the Mayor answers "hello" with streamed text, and
// the call is priced and recorded.
#include <gtest/gtest.h>

#include <mutex>

#include "core/providers/catalog.h"
#include "core/rpc/dispatch.h"
#include "core/rpc/rpc.h"
#include "tests/agents/engine_fixture.h"
#include "tests/fakes/anthropic_fake.h"
#include "tests/fakes/cut_replies.h"
#include "tests/fakes/openai_fake.h"

namespace vorlen::agents::testing {
namespace {

using fakes::AnthropicFake;
using fakes::FakeResponse;
using fakes::OpenAiFake;

Result<Json> op(Engine& e, std::string_view request) {
  auto rpc = read_rpc_text(request);
  if (!rpc) return rpc.error();
  return rpc::dispatch_rpc(e.state, rpc.take());
}

// The text of the last "stream" event, and how many there were.
std::pair<std::string, int> streamed(const std::vector<Event>& events) {
  std::string last;
  int n = 0;
  for (const auto& ev : events) {
    if (ev.type() != "stream") continue;
    ++n;
    last = ev.json["text"].get<std::string>();
  }
  return {last, n};
}

void expect_priced_call(Engine& e, const std::string& model, const providers::Usage& usage) {
  EXPECT_EQ(e.value<std::int64_t>("SELECT COUNT(*) FROM calls"), 1);
  EXPECT_EQ(e.value<std::string>("SELECT model FROM calls"), model);
  EXPECT_EQ(e.value<std::int64_t>("SELECT tokens_in FROM calls"),
            static_cast<std::int64_t>(usage.input_tokens));
  EXPECT_EQ(e.value<std::int64_t>("SELECT tokens_out FROM calls"),
            static_cast<std::int64_t>(usage.output_tokens));
  double cost = providers::call_cost(model, usage, {});
  EXPECT_GT(cost, 0.0);
  EXPECT_DOUBLE_EQ(e.value<double>("SELECT cost FROM calls"), cost);
  EXPECT_EQ(e.value<std::string>("SELECT status FROM turns"), "done");
}

TEST(ProviderTurn, TheMayorAnswersHelloThroughTheAnthropicStandIn) {
  AnthropicFake api;
  api.expect_key("sk-ant-test");
  api.push(AnthropicFake::stream(AnthropicFake::text_events(
      {"hel", "lo"}, "claude-sonnet-5-5", "end_turn", {.input = 1200, .output = 8})));
  Engine e("daily_budget = 5.0\n[anthropic]\napi_key = \"sk-ant-test\"\nbase_url = \"" +
           api.base_url() + "\"\n");
  e.sql("UPDATE agents SET model='claude-sonnet-5-5' WHERE id=" + std::to_string(e.mayor));

  ASSERT_TRUE(op(e, R"({"op":"say","text":"hello"})").ok());
  auto events = e.until_rest(e.mayor);

  auto messages = e.messages_of(e.mayor);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].role, "assistant");
  EXPECT_EQ(messages[1].text, "hello");
  auto [text, count] = streamed(events);
  EXPECT_GE(count, 1);
  EXPECT_EQ(text, "hello");
  expect_priced_call(e, "claude-sonnet-5-5", {1200, 8, 0, 0});

  ASSERT_EQ(api.requests().size(), 1u);
  Json body = Json::parse(api.requests()[0].body);
  EXPECT_EQ(body["model"], "claude-sonnet-5-5");
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["messages"].back()["role"], "user");
}

TEST(ProviderTurn, TheMayorAnswersHelloThroughALocalModelServer) {
  OpenAiFake ollama;
  ollama.push(OpenAiFake::stream(
      OpenAiFake::text_lines({"<think>a greeting</think>", "\n\nhel", "lo"}, 900, 6)));
  Engine e("daily_budget = 5.0\n[ollama]\nbase_url = \"" + ollama.ollama_url() + "\"\n");
  e.sql("UPDATE agents SET model='ollama:qwen3.6:35b-a3b' WHERE id=" + std::to_string(e.mayor));

  ASSERT_TRUE(op(e, R"({"op":"say","text":"hello"})").ok());
  auto events = e.until_rest(e.mayor);
  auto messages = e.messages_of(e.mayor);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].text, "hello");
  auto [text, count] = streamed(events);
  EXPECT_GE(count, 1);
  EXPECT_EQ(text, "\n\nhello");  // the think section never reaches the screen
  EXPECT_EQ(e.value<std::string>("SELECT model FROM calls"), "ollama:qwen3.6:35b-a3b");
  EXPECT_EQ(e.value<std::int64_t>("SELECT tokens_in FROM calls"), 900);
  EXPECT_EQ(ollama.requests().back().header("Authorization"), std::nullopt);
}

// A reply cut off at its output limit keeps its text, and a tool call in it
// runs only when its input arrived whole: a call cut inside its input is
// answered with why it did not run, and the turn goes on to the next call.
TEST(ProviderTurn, ACallCutOffAtTheOutputLimitIsNotRunAndTheModelIsToldWhy) {
  struct Case {
    const char* name;
    std::string_view stream;
    bool openai;
    std::string kept_text;   // the first reply's stored text
    std::vector<Json> runs;  // the inputs the tool ran with
    bool told;               // a second call hears that the call was cut off
  } cases[] = {
      {"Messages API, cut inside a tool's input",
       fakes::cut_replies::kAnthropicCutInToolInput,
       false,
       "I'll write the report now.",
       {},
       true},
      {"Messages API, cut inside a text",
       fakes::cut_replies::kAnthropicCutInText,
       false,
       "The three causes are: first, the weather; second, the",
       {},
       false},
      {"Messages API, cut after a whole call",
       fakes::cut_replies::kAnthropicCutAfterWholeCall,
       false,
       "Meanwhile, about the",
       {Json{{"path", "notes"}}},
       false},
      {"chat completions, cut inside the arguments",
       fakes::cut_replies::kOpenAiLengthInArguments,
       true,
       "I'll write the report now.",
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Json> runs;
    std::mutex runs_mutex;
    AnthropicFake anthropic;
    OpenAiFake openai;
    FakeResponse cut = AnthropicFake::stream({std::string(c.stream)});
    c.openai ? openai.push(std::move(cut)) : anthropic.push(std::move(cut));
    Engine e("daily_budget = 5.0\n[anthropic]\napi_key = \"sk-ant-test\"\nbase_url = \"" +
             anthropic.base_url() + "\"\n[openai]\napi_key = \"sk-oa\"\nbase_url = \"" +
             openai.base_url() + "\"\n");
    e.sql("UPDATE agents SET model='" +
          std::string(c.openai ? "openai:gpt-5.5" : "claude-sonnet-4-6") +
          "' WHERE id=" + std::to_string(e.mayor));
    ToolServices tools;
    tools.catalogue = [](const db::Agent&) {
      return std::vector<providers::ToolSpec>{
          {"write_file", "Write a file", Json::parse(R"({"type":"object"})")},
          {"list_files", "List files", Json::parse(R"({"type":"object"})")}};
    };
    tools.run_tool = [&](const std::shared_ptr<CoreState>&, const db::Agent&, std::string_view,
                         const Json& input, const std::vector<std::int64_t>&,
                         const CancelToken&) -> Result<ToolOutput> {
      std::lock_guard hold(runs_mutex);
      runs.push_back(input);
      return ToolOutput{.content = "done"};
    };
    set_tool_services(tools);

    ASSERT_TRUE(op(e, R"({"op":"say","text":"write the report"})").ok());
    e.until_rest(e.mayor);

    auto messages = e.messages_of(e.mayor);
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[1].role, "assistant");
    EXPECT_EQ(messages[1].text, c.kept_text);
    {
      std::lock_guard hold(runs_mutex);
      EXPECT_EQ(runs, c.runs);
    }
    auto requests = c.openai ? openai.requests() : anthropic.requests();
    const bool called_again = !c.runs.empty() || c.told;
    ASSERT_EQ(requests.size(), called_again ? 2u : 1u);
    if (!called_again) {
      EXPECT_EQ(messages.size(), 2u);  // the cut text is the answer
      continue;
    }
    // The tool's answer is stored and sent with the next call.
    ASSERT_EQ(messages.size(), 4u);
    ASSERT_EQ(messages[2].blocks.size(), 1u);
    const auto* result = messages[2].blocks[0].as<Block::ToolResult>();
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->is_error, c.told);
    EXPECT_EQ(result->content.find("output limit") != std::string::npos, c.told) << result->content;
    EXPECT_NE(requests[1].body.find(c.told ? "output limit" : "done"), std::string::npos);
    EXPECT_EQ(messages[3].text, "hello");
  }
}

}  // namespace
}  // namespace vorlen::agents::testing
