// Whole turns on real providers, through the turn engine and the loopback
// stand-ins of the APIs: the Mayor answers "hello" with streamed text, and
// the call is priced and recorded.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>

#include "core/providers/catalog.h"
#include "core/providers/reply_limits.h"
#include "core/rpc/dispatch.h"
#include "core/rpc/rpc.h"
#include "core/tools/executor.h"
#include "tests/agents/engine_fixture.h"
#include "tests/fakes/anthropic_fake.h"
#include "tests/fakes/cut_replies.h"
#include "tests/fakes/endless_replies.h"
#include "tests/fakes/openai_fake.h"
#include "tests/providers/whole_answers.h"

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

// The settings of an engine whose three model clients reach the stand-ins.
std::string settings_reaching(AnthropicFake& anthropic, OpenAiFake& openai) {
  return "daily_budget = 5.0\n[anthropic]\napi_key = \"sk-ant-test\"\nbase_url = \"" +
         anthropic.base_url() + "\"\n[openai]\napi_key = \"sk-oa\"\nbase_url = \"" +
         openai.base_url() + "\"\n[ollama]\nbase_url = \"" + openai.ollama_url() + "\"\n";
}

// A new @asker on the rehearsal model asks @scout `question`; the ask's answer.
Result<ToolOutput> ask_scout(Engine& e, const std::string& question) {
  std::int64_t id = e.add_agent("asker", "rehearsal", {"mail"});
  db::Agent asker = [&] {
    auto db = e.state->lock_db();
    return must(db::agent_by_id(*db, id));
  }();
  return tools::run_tool(e.state, asker, "ask", Json{{"to", "scout"}, {"question", question}}, {});
}

// @scout's turn failed with `failure` as its one fault, and nothing was
// priced.
void expect_one_fault_and_nothing_priced(Engine& e, std::int64_t scout,
                                         const std::string& failure) {
  e.wait_until([&] {
    return e.value<std::int64_t>(
               "SELECT COUNT(*) FROM petitions WHERE kind='fault' AND agent_id=? AND ask=?",
               {scout, "SCOUT hit a fault: " + failure}) == 1;
  });
  EXPECT_EQ(e.value<std::int64_t>("SELECT COUNT(*) FROM petitions WHERE kind='fault'"), 1);
  EXPECT_EQ(e.value<std::string>("SELECT status FROM turns WHERE agent_id=?", {scout}), "failed");
  EXPECT_EQ(e.value<std::int64_t>("SELECT COUNT(*) FROM calls"), 0);
}

// A reply cut off before its end fails the turn like a broken connection: the
// Messages API's client tries again while none of it was shown, then the
// agent hits a fault, nothing is priced, and the agent that asked hears why.
TEST(ProviderTurn, AReplyCutOffBeforeItsEndReachesTheAskerAsAFailure) {
  auto anthropic_text = AnthropicFake::text_events({"The answer is: ", "first half only"});
  anthropic_text.resize(5);  // start, block start, ping, both pieces
  auto anthropic_started = AnthropicFake::text_events({"never"});
  anthropic_started.resize(3);
  const std::vector<std::string> unreadable = {": keep-alive\n\n", "data: not json\n\n"};
  const std::vector<std::string> openai_text = {
      OpenAiFake::data(OpenAiFake::content_chunk("The answer is: ")),
      OpenAiFake::data(OpenAiFake::content_chunk("first half only"))};
  const std::string cut = "the reply was cut off before it ended";
  struct Case {
    const char* name;
    std::string model;
    std::vector<std::string> stream;  // what every attempt answers
    std::size_t attempts;
    std::string kept;  // the text the chat keeps of the stopped reply
  } cases[] = {
      {"Messages API, text and then nothing", "claude-sonnet-4-6", anthropic_text, 1,
       "The answer is: first half only"},
      {"Messages API, started but no text", "claude-sonnet-4-6", anthropic_started, 3, ""},
      {"Messages API, no readable event", "claude-sonnet-4-6", unreadable, 3, ""},
      {"chat completions, no finish reason and no end marker", "openai:gpt-5.5", openai_text, 1,
       "The answer is: first half only"},
      {"chat completions, no readable event", "openai:gpt-5.5", unreadable, 1, ""},
      {"a local model server, no readable event", "ollama:qwen3.6:35b-a3b", unreadable, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnthropicFake anthropic;
    OpenAiFake openai;
    const bool messages_api = c.model.starts_with("claude");
    for (std::size_t i = 0; i < c.attempts; ++i) {
      if (messages_api) {
        anthropic.push(AnthropicFake::stream(c.stream));
      } else {
        openai.push(OpenAiFake::stream(c.stream));
      }
    }
    Engine e(settings_reaching(anthropic, openai));
    std::int64_t scout = e.add_agent("scout", c.model);
    auto asked = ask_scout(e, "What is the answer?");
    ASSERT_TRUE(asked.ok()) << asked.error().render();
    const std::string failure =
        (messages_api ? std::string("Anthropic") : openai.base_url()) + " stream: " + cut;
    EXPECT_EQ(asked->content, "@scout could not answer: " + failure);
    EXPECT_EQ(asked->extra, "scout");
    EXPECT_TRUE(asked->is_error);
    EXPECT_EQ((messages_api ? anthropic.requests() : openai.requests()).size(), c.attempts);

    // The turn failed and its fault is the human's to see; nothing was priced.
    expect_one_fault_and_nothing_priced(e, scout, failure);
    auto messages = e.messages_of(scout);
    std::vector<std::string> assistant_texts;
    for (const auto& m : messages) {
      if (m.role == "assistant") assistant_texts.push_back(m.kind + ": " + m.text);
    }
    EXPECT_EQ(assistant_texts, c.kept.empty() ? std::vector<std::string>{}
                                              : std::vector<std::string>{"stopped: " + c.kept});
  }
}

// A reply without end fails its turn like a reply cut off: the reading
// stops at its bound (the stand-in would go on for ever), the agent hits one
// fault, nothing is priced, the agent that asked hears why, and what the
// chat keeps of the reply is no longer than the text bound.
TEST(ProviderTurn, AReplyWithoutEndReachesTheAskerAsAFailure) {
  const std::string text = "the reply's text was longer than 8 MB and was stopped";
  struct Case {
    const char* name;
    std::string model;
    std::function<FakeResponse()> answer;
    std::string failure;  // after the client's prefix and " stream: "
    bool kept;            // whether the chat keeps some text of the reply
  } cases[] = {
      {"Messages API, many small events", "claude-sonnet-4-6",
       [] { return fakes::endless::anthropic_text(2000); }, text, true},
      {"Messages API, one line without end", "claude-sonnet-4-6", fakes::endless::anthropic_line,
       "an event of the reply was longer than 8 MB and was stopped", false},
      {"chat completions, many small events", "openai:gpt-5.5",
       [] { return fakes::endless::chat_text(2000); }, text, true},
      {"chat completions, one line without end", "openai:gpt-5.5", fakes::endless::chat_line,
       "a line of the reply was longer than 8 MB and was stopped", false},
      {"a local model server, many small events", "ollama:qwen3.6:35b-a3b",
       [] { return fakes::endless::chat_text(2000); }, text, true},
      {"a local model server, one line without end", "ollama:qwen3.6:35b-a3b",
       fakes::endless::chat_line, "a line of the reply was longer than 8 MB and was stopped",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnthropicFake anthropic;
    OpenAiFake openai;
    const bool messages_api = c.model.starts_with("claude");
    (messages_api ? anthropic.push(c.answer()) : openai.push(c.answer()));
    Engine e(settings_reaching(anthropic, openai));
    std::int64_t scout = e.add_agent("scout", c.model);
    auto asked = ask_scout(e, "Write it all out.");
    ASSERT_TRUE(asked.ok()) << asked.error().render();
    const std::string prefix = messages_api                    ? std::string("Anthropic")
                               : c.model.starts_with("openai") ? openai.base_url()
                                                               : openai.ollama_url() + "/v1";
    const std::string failure = prefix + " stream: " + c.failure;
    EXPECT_EQ(asked->content, "@scout could not answer: " + failure);
    EXPECT_TRUE(asked->is_error);
    EXPECT_EQ((messages_api ? anthropic.requests() : openai.requests()).size(), 1u);

    expect_one_fault_and_nothing_priced(e, scout, failure);
    std::vector<std::size_t> kept;
    for (const auto& m : e.messages_of(scout)) {
      if (m.role != "assistant") continue;
      EXPECT_EQ(m.kind, "stopped");
      EXPECT_TRUE(m.blocks.empty());
      kept.push_back(m.text.size());
    }
    if (c.kept) {
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_GT(kept[0], providers::kMaxReplyText - 2000);
      EXPECT_LE(kept[0], providers::kMaxReplyText);
    } else {
      EXPECT_TRUE(kept.empty());
    }
  }
}

// A field of /proc/self/status ("VmRSS", "VmHWM"), in MB.
double status_mb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return 0;
}

// A whole (not streamed) answer of 120,000 tool calls (10 MB) fails its turn
// as a stream past a bound does: the reading stops at the 4,097th call,
// before the reply is stored or any of its calls runs, holding a few
// megabytes rather than the hundreds the whole answer takes once parsed.
TEST(ProviderTurn, AWholeAnswerOfCountlessToolCallsFailsBeforeAnyCallRuns) {
  const std::string failure = "the reply had more than 4096 tool calls and was stopped";
  struct Case {
    const char* name;
    std::string model;
    std::string body;
  } cases[] = {
      {"Messages API", "claude-sonnet-4-6", fakes::whole::messages_body(120'000)},
      {"chat completions", "openai:gpt-5.5", fakes::whole::chat_body(120'000)},
      {"a local model server", "ollama:qwen3.6:35b-a3b", fakes::whole::chat_body(120'000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnthropicFake anthropic;
    OpenAiFake openai;
    const bool messages_api = c.model.starts_with("claude");
    if (messages_api) {
      anthropic.push(fakes::whole::answer(c.body));
    } else {
      openai.push(fakes::whole::answer(c.body));
    }
    Engine e(settings_reaching(anthropic, openai));
    std::int64_t scout = e.add_agent("scout", c.model);
    std::atomic<int> runs{0};
    ToolServices tools;
    tools.catalogue = [](const db::Agent&) {
      return std::vector<providers::ToolSpec>{
          {"list_files", "List files", Json::parse(R"({"type":"object"})")}};
    };
    tools.run_tool = [&](const std::shared_ptr<CoreState>&, const db::Agent&, std::string_view,
                         const Json&, const std::vector<std::int64_t>&,
                         const CancelToken&) -> Result<ToolOutput> {
      ++runs;
      return ToolOutput{.content = "done"};
    };
    set_tool_services(tools);

    ::malloc_trim(0);
    const double idle = status_mb("VmRSS");
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    auto asked = ask_scout(e, "List every file.");
    ASSERT_TRUE(asked.ok()) << asked.error().render();
    const double peak = status_mb("VmHWM") - idle;
    const std::string prefix = messages_api                    ? std::string("Anthropic")
                               : c.model.starts_with("openai") ? openai.base_url()
                                                               : openai.ollama_url() + "/v1";
    EXPECT_EQ(asked->content, "@scout could not answer: " + prefix + ": " + failure);
    EXPECT_TRUE(asked->is_error);
    EXPECT_EQ((messages_api ? anthropic.requests() : openai.requests()).size(), 1u);
    expect_one_fault_and_nothing_priced(e, scout, prefix + ": " + failure);
    EXPECT_EQ(runs, 0);
    // Nothing of the answer is stored: the question is all the chat holds.
    auto messages = e.messages_of(scout);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].role, "user");
    // Read whole, the answer held 280 to 370 MB above idle.
    EXPECT_LT(peak, 100.0);
  }
}

// A model that writes a lone surrogate ("\ud800", legal JSON but no
// character) or a byte that is not UTF-8 loses only that character: the
// rest of its reply is the stored answer.
TEST(ProviderTurn, AReplyWithBrokenCharactersIsStoredWithReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  auto anthropic_events = AnthropicFake::text_events({"@@"});
  anthropic_events[3].replace(anthropic_events[3].find("@@"), 2,
                              R"(Here \ud800 is \udc00 the rest.)");
  std::string openai_chunk = OpenAiFake::content_chunk("@@");
  openai_chunk.replace(openai_chunk.find("@@"), 2, R"(Here \ud800 is \udc00 the rest.)");
  struct Case {
    const char* name;
    std::string model;
    fakes::FakeResponse answer;
  } cases[] = {
      {"Messages API", "claude-sonnet-4-6", AnthropicFake::stream(anthropic_events)},
      {"chat completions", "openai:gpt-5.5",
       OpenAiFake::stream({OpenAiFake::data(openai_chunk),
                           OpenAiFake::data(OpenAiFake::finish_chunk("stop")),
                           OpenAiFake::done()})},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnthropicFake anthropic;
    OpenAiFake openai;
    if (c.model.starts_with("claude")) {
      anthropic.push(std::move(c.answer));
    } else {
      openai.push(std::move(c.answer));
    }
    Engine e("daily_budget = 5.0\n[anthropic]\napi_key = \"sk-ant-test\"\nbase_url = \"" +
             anthropic.base_url() + "\"\n[openai]\napi_key = \"sk-oa\"\nbase_url = \"" +
             openai.base_url() + "\"\n");
    e.sql("UPDATE agents SET model='" + c.model + "' WHERE id=" + std::to_string(e.mayor));

    ASSERT_TRUE(op(e, R"({"op":"say","text":"hello"})").ok());
    auto events = e.until_rest(e.mayor);
    auto messages = e.messages_of(e.mayor);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].role, "assistant");
    EXPECT_EQ(messages[1].text, "Here " + fffd + " is " + fffd + " the rest.");
    EXPECT_EQ(streamed(events).first, messages[1].text);
    EXPECT_EQ(e.value<std::string>("SELECT status FROM turns"), "done");
  }
}

}  // namespace
}  // namespace vorlen::agents::testing
