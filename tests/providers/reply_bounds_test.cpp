// How much one model reply may bring, against stand-ins that never stop:
// each client (Messages API, chat completions, a local model server through
// routing) ends the transfer at its bound, fails the call with a text that
// names the bound, forwards no text past it and tries no second time. The
// small bounds the tests give keep them fast; the program's own bounds are
// held once by each client as well.
#include <gtest/gtest.h>

#include "core/http/http.h"
#include "core/providers/anthropic.h"
#include "core/providers/openai.h"
#include "core/providers/whole_answer.h"
#include "core/settings/settings.h"
#include "tests/fakes/anthropic_fake.h"
#include "tests/fakes/endless_replies.h"
#include "tests/fakes/openai_fake.h"
#include "tests/providers/stream_capture.h"
#include "tests/providers/whole_answers.h"

using namespace vorlen;
using namespace vorlen::providers;
using fakes::AnthropicFake;
using fakes::FakeResponse;
using fakes::OpenAiFake;
using test_support::drain;
using test_support::stream_on;
namespace endless = vorlen::fakes::endless;

namespace {

const ReplyLimits kSmall{.reply_bytes = 256 * 1024,
                         .text_bytes = 32 * 1024,
                         .tool_input_bytes = 32 * 1024,
                         .event_bytes = 64 * 1024,
                         .tool_calls = 64};

ModelRequest request(std::string model) {
  ModelRequest r;
  r.agent = "mayor";
  r.model = std::move(model);
  r.system = "be brief";
  r.messages = {{"user", {Block::Text{"hi"}}}};
  return r;
}

std::size_t total_size(const std::vector<std::string>& pieces) {
  std::size_t n = 0;
  for (const auto& p : pieces) n += p.size();
  return n;
}

struct Case {
  const char* name;
  std::function<FakeResponse()> answer;
  std::string failure;      // after the client's prefix
  std::size_t shown_least;  // text that reached the channel, at least
};

TEST(ReplyBounds, TheMessagesClientStopsAnEndlessReply) {
  const std::string text = "the reply's text was longer than 32 KB and was stopped";
  Case cases[] = {
      {"many small text events", [] { return endless::anthropic_text(200); }, " stream: " + text,
       32 * 1024 - 200},
      {"thinking, never shown", [] { return endless::anthropic_thinking(); }, " stream: " + text,
       0},
      {"a tool call's input that never closes", [] { return endless::anthropic_tool_input(200); },
       " stream: a tool call's input in the reply was longer than 32 KB and was stopped", 0},
      {"pings and nothing else", endless::anthropic_pings,
       " stream: the reply was longer than 256 KB and was stopped", 0},
      {"one line without end", endless::anthropic_line,
       " stream: an event of the reply was longer than 64 KB and was stopped", 0},
      {"a whole body without end", endless::whole_body,
       ": the reply was longer than 256 KB and was stopped", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnthropicFake fake;
    for (int i = 0; i < 3; ++i) fake.push(c.answer());
    AnthropicCfg cfg;
    cfg.base_url = fake.base_url();
    cfg.api_key = "sk-test";
    std::atomic<bool> refused{false};
    std::vector<long> waits;
    AnthropicOptions options{.wait =
                                 [&](std::chrono::milliseconds d, const CancelToken&) {
                                   waits.push_back(d.count());
                                   return false;
                                 },
                             .betas_refused = &refused,
                             .limits = kSmall};
    HttpClient client;
    ModelRequest r = request("claude-sonnet-4-6");
    auto rx = stream_on(r);
    auto reply = anthropic_messages(client, cfg, r, CancelToken(), options);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().render(), "Anthropic" + c.failure);
    std::size_t shown = total_size(drain(rx));
    EXPECT_GE(shown, c.shown_least);
    EXPECT_LE(shown, kSmall.text_bytes);
    // Not tried again: another attempt would bring as much.
    EXPECT_EQ(fake.requests().size(), 1u);
    EXPECT_TRUE(waits.empty());
  }
}

TEST(ReplyBounds, TheChatCompletionsClientStopsAnEndlessReply) {
  const std::string text = "the reply's text was longer than 32 KB and was stopped";
  Case cases[] = {
      {"many small content chunks", [] { return endless::chat_text(200); }, " stream: " + text,
       32 * 1024 - 200},
      {"a tool call's arguments that never close", [] { return endless::chat_tool_arguments(200); },
       " stream: a tool call's input in the reply was longer than 32 KB and was stopped", 0},
      {"a new tool call in every chunk", endless::chat_tool_calls,
       " stream: the reply had more than 64 tool calls and was stopped", 0},
      {"keep-alive comments and nothing else", endless::chat_keep_alive,
       " stream: the reply was longer than 256 KB and was stopped", 0},
      {"one line without end", endless::chat_line,
       " stream: a line of the reply was longer than 64 KB and was stopped", 0},
      {"a whole body without end", endless::whole_body,
       ": the reply was longer than 256 KB and was stopped", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenAiFake fake;
    fake.push(c.answer());
    HttpClient client;
    ModelRequest r = request("openai:gpt-5");
    auto rx = stream_on(r);
    OpenAiTarget target{fake.base_url(), std::string("sk-oa"), "gpt-5", true};
    auto reply = openai_chat(client, target, r, CancelToken(), kSmall);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().render(), fake.base_url() + c.failure);
    std::size_t shown = total_size(drain(rx));
    EXPECT_GE(shown, c.shown_least);
    EXPECT_LE(shown, kSmall.text_bytes);
    EXPECT_EQ(fake.requests().size(), 1u);
  }
}

// The program's own bounds, through each client as the turn engine calls it
// (a local model server through routing): text stops at 8 MB, any other
// stream at 16 MB in all, a line or event at 8 MB.
TEST(ReplyBounds, TheProgramsOwnBoundsHold) {
  struct RealCase {
    const char* name;
    std::string provider;  // "anthropic", "openai" or "ollama"
    std::function<FakeResponse()> answer;
    std::string failure;  // after the client's prefix and " stream: "
    std::size_t shown_least;
  } cases[] = {
      {"Messages API, text", "anthropic", [] { return endless::anthropic_text(4000); },
       "the reply's text was longer than 8 MB and was stopped", kMaxReplyText - 4000},
      {"Messages API, pings", "anthropic", endless::anthropic_pings,
       "the reply was longer than 16 MB and was stopped", 0},
      {"chat completions, one line", "openai", endless::chat_line,
       "a line of the reply was longer than 8 MB and was stopped", 0},
      {"a local model server, text", "ollama", [] { return endless::chat_text(4000); },
       "the reply's text was longer than 8 MB and was stopped", kMaxReplyText - 4000},
      {"a local model server, tool arguments", "ollama",
       [] { return endless::chat_tool_arguments(4000); },
       "a tool call's input in the reply was longer than 8 MB and was stopped", 0},
  };
  for (const RealCase& c : cases) {
    SCOPED_TRACE(c.name);
    AnthropicFake anthropic;
    OpenAiFake openai;
    Settings s;
    s.anthropic.api_key = "sk-test";
    s.anthropic.base_url = anthropic.base_url();
    s.openai.api_key = "sk-oa";
    s.openai.base_url = openai.base_url();
    s.ollama.base_url = openai.ollama_url();
    ModelRequest r = request(c.provider == "anthropic" ? "claude-sonnet-4-6"
                             : c.provider == "openai"  ? "openai:gpt-5.5"
                                                       : "ollama:qwen3.6:35b-a3b");
    (c.provider == "anthropic" ? anthropic.push(c.answer()) : openai.push(c.answer()));
    auto rx = stream_on(r);
    HttpClient client;
    auto reply = route_provider_turn(client, s, r);
    ASSERT_FALSE(reply.ok());
    std::string prefix = c.provider == "anthropic" ? std::string("Anthropic")
                         : c.provider == "openai"  ? openai.base_url()
                                                   : openai.ollama_url() + "/v1";
    EXPECT_EQ(reply.error().render(), prefix + " stream: " + c.failure);
    std::size_t shown = total_size(drain(rx));
    EXPECT_GE(shown, c.shown_least);
    EXPECT_LE(shown, kMaxReplyText);
  }
}

// At a bound exactly is still within it: a reply whose text, tool input,
// event and body are each exactly their bound is read whole; one byte more
// of any fails.
TEST(ReplyBounds, ABoundItselfIsWithin) {
  auto text_event = [](std::size_t n) {
    return AnthropicFake::event(
        "content_block_delta",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
            std::string(n, 'a') + "\"}}");
  };
  const std::string head =
      AnthropicFake::event("message_start", R"({"type":"message_start","message":{}})") +
      AnthropicFake::event(
          "content_block_start",
          R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
  const std::string tail = AnthropicFake::event("message_stop", R"({"type":"message_stop"})");
  const std::string events = head + text_event(600) + text_event(400) + tail;
  for (std::size_t room : {1000, 999}) {
    SCOPED_TRACE(room);
    AnthropicStreamReader reader(ReplyLimits{.text_bytes = room});
    reader.feed(events, std::nullopt);
    EXPECT_EQ(reader.too_long().has_value(), room < 1000);
    if (room == 1000) {
      auto reply = reader.finish("m");
      ASSERT_TRUE(reply.ok());
      ASSERT_EQ(reply->blocks.size(), 1u);
      EXPECT_EQ(reply->blocks[0].as<Block::Text>()->text.size(), 1000u);
    }
  }

  // The whole body: exactly the bound is read, one byte more is not.
  const std::string body = R"({"choices":[{"message":{"content":"hi"},"finish_reason":"stop"}]})";
  for (std::size_t room : {body.size(), body.size() - 1}) {
    SCOPED_TRACE(room);
    OpenAiFake fake;
    fake.push(FakeResponse{.body = body});
    HttpClient client;
    OpenAiTarget target{fake.base_url(), std::nullopt, "gpt-5", true};
    auto reply = openai_chat(client, target, request("openai:gpt-5"), CancelToken(),
                             ReplyLimits{.reply_bytes = room});
    EXPECT_EQ(reply.ok(), room == body.size());
  }

  // A chat line of exactly the bound, with its line end.
  const std::string line = "data: " + OpenAiFake::content_chunk("hello") + "\n";
  for (std::size_t room : {line.size(), line.size() - 2}) {
    SCOPED_TRACE(room);
    ChatStreamReader reader(ReplyLimits{.event_bytes = room});
    reader.feed(line.substr(0, line.size() - 1), std::nullopt);
    reader.feed("\n", std::nullopt);
    EXPECT_EQ(reader.too_long().has_value(), room != line.size());
    if (room == line.size()) {
      EXPECT_EQ(reader.state().text, "hello");
    }
  }
}

namespace whole = fakes::whole;

// The small bounds, with room for a body of 120,000 calls.
const ReplyLimits kRoomy{.reply_bytes = 16 * kMiB,
                         .text_bytes = 32 * 1024,
                         .tool_input_bytes = 32 * 1024,
                         .event_bytes = 64 * 1024,
                         .tool_calls = 64};

struct WholeCase {
  const char* name;
  FakeResponse answer;
  std::string failure;    // after the client's prefix; empty: the reply is read
  std::size_t calls = 0;  // the tool calls of a reply that is read
};

const std::string kTooManyCalls = "the reply had more than 64 tool calls and was stopped";
const std::string kTooMuchText = "the reply's text was longer than 32 KB and was stopped";
const std::string kTooLongInput =
    "a tool call's input in the reply was longer than 32 KB and was stopped";

std::size_t tool_calls_of(const ModelReply& reply) {
  std::size_t n = 0;
  for (const Block& b : reply.blocks) n += b.as<Block::ToolUse>() ? 1 : 0;
  return n;
}

// A whole answer, an error page and a stream meet the same bounds: past one
// the call fails with the text that names it and is not tried again; at a
// bound exactly the reply is read.
TEST(ReplyBounds, TheMessagesClientHoldsAWholeAnswerToTheBounds) {
  const std::size_t room = 32 * 1024;
  std::vector<AnthropicFake::ToolCall> streamed(65, {"toolu_1", "list_files", R"({"path":"a"})"});
  for (std::size_t i = 0; i < streamed.size(); ++i) streamed[i].id = whole::call_id("toolu_", i);
  const std::string thinking = R"({"type":"message","content":[{"type":"thinking","thinking":")" +
                               std::string(room / 2, 't') +
                               R"(","signature":"s"},{"type":"text","text":")" +
                               std::string(room / 2 + 1, 'a') + R"("}],"stop_reason":"end_turn"})";
  WholeCase cases[] = {
      {"64 calls", whole::answer(whole::messages_body(64)), "", 64},
      {"65 calls", whole::answer(whole::messages_body(65)), ": " + kTooManyCalls},
      {"120,000 calls", whole::answer(whole::messages_body(120'000)), ": " + kTooManyCalls},
      {"an error page of 120,000 calls", whole::answer(whole::messages_body(120'000), 500),
       ": " + kTooManyCalls},
      {"text at the bound", whole::answer(whole::messages_body(1, std::string(room, 'a'))), "", 1},
      {"text past the bound", whole::answer(whole::messages_body(1, std::string(room + 1, 'a'))),
       ": " + kTooMuchText},
      {"thinking and text past the bound together", whole::answer(thinking), ": " + kTooMuchText},
      {"a call's input past the bound", whole::answer(whole::messages_body(2, "", room)),
       ": " + kTooLongInput},
      {"a stream of 64 calls",
       AnthropicFake::stream(AnthropicFake::tool_use_events(
           std::vector<AnthropicFake::ToolCall>(streamed.begin(), streamed.end() - 1))),
       "", 64},
      {"a stream of 65 calls", AnthropicFake::stream(AnthropicFake::tool_use_events(streamed)),
       " stream: " + kTooManyCalls},
  };
  for (WholeCase& c : cases) {
    SCOPED_TRACE(c.name);
    AnthropicFake fake;
    for (int i = 0; i < 3; ++i) fake.push(c.answer);
    AnthropicCfg cfg;
    cfg.base_url = fake.base_url();
    cfg.api_key = "sk-test";
    std::atomic<bool> refused{false};
    AnthropicOptions options{
        .wait = [](std::chrono::milliseconds, const CancelToken&) { return false; },
        .betas_refused = &refused,
        .limits = kRoomy};
    HttpClient client;
    auto reply =
        anthropic_messages(client, cfg, request("claude-sonnet-4-6"), CancelToken(), options);
    EXPECT_EQ(fake.requests().size(), 1u);
    if (reply.ok()) {
      EXPECT_EQ(c.failure, "");
      EXPECT_EQ(tool_calls_of(*reply), c.calls);
    } else {
      EXPECT_EQ(reply.error().render(),
                "Anthropic" + (c.failure.empty() ? std::string(" (read)") : c.failure));
    }
  }
}

// A whole message's items past the highest index a stream may start are
// left out, as a stream leaves them out, and a tool call among them still
// counts.
TEST(ReplyBounds, AWholeMessageKeepsTheItemsAStreamWould) {
  auto body = [](int texts, int calls) {
    std::string out = R"({"type":"message","content":[)";
    for (int i = 0; i < texts + calls; ++i) {
      out += i ? "," : "";
      out += i < texts ? R"({"type":"text","text":"a"})"
                       : R"({"type":"tool_use","id":"t","name":"ls","input":{}})";
    }
    return out + "]}";
  };
  WholeAnswer read = read_whole_answer(body(5000, 0), AnswerKind::messages, kRoomy);
  ASSERT_FALSE(read.too_long);
  EXPECT_EQ(json_member(read.body, "content").size(), kMaxContentIndex + 1);
  read = read_whole_answer(body(5000, 65), AnswerKind::messages, kRoomy);
  EXPECT_EQ(read.too_long, kTooManyCalls);
}

TEST(ReplyBounds, TheChatCompletionsClientHoldsAWholeAnswerToTheBounds) {
  const std::size_t room = 32 * 1024;
  std::string bare_calls = R"({"choices":[{"message":{"content":"","tool_calls":[)";
  for (int i = 0; i < 65; ++i) bare_calls += i ? ",1" : "1";
  bare_calls += R"(]},"finish_reason":"tool_calls"}]})";
  // Only the first choice is the reply: calls in the others are not its.
  std::string other_choices = whole::chat_body(64);
  const std::string second = R"({"index":1,"message":{"content":"","tool_calls":[)" +
                             std::string(R"({"function":{"name":"ls"}},)") + R"({"id":"x"}]}})";
  other_choices.insert(other_choices.find("],\"usage\""), "," + second);
  WholeCase cases[] = {
      {"64 calls", whole::answer(whole::chat_body(64)), "", 64},
      {"65 calls", whole::answer(whole::chat_body(65)), ": " + kTooManyCalls},
      {"120,000 calls", whole::answer(whole::chat_body(120'000)), ": " + kTooManyCalls},
      {"an error page of 120,000 calls", whole::answer(whole::chat_body(120'000), 500),
       ": " + kTooManyCalls},
      {"65 calls that are not even objects", whole::answer(bare_calls), ": " + kTooManyCalls},
      {"64 calls of the first choice and more in another", whole::answer(other_choices), "", 64},
      {"text at the bound", whole::answer(whole::chat_body(0, std::string(room, 'a'))), "", 0},
      {"text past the bound", whole::answer(whole::chat_body(0, std::string(room + 1, 'a'))),
       ": " + kTooMuchText},
      {"a call's arguments past the bound", whole::answer(whole::chat_body(2, "", room)),
       ": " + kTooLongInput},
  };
  for (WholeCase& c : cases) {
    SCOPED_TRACE(c.name);
    OpenAiFake fake;
    fake.push(c.answer);
    HttpClient client;
    OpenAiTarget target{fake.base_url(), std::string("sk-oa"), "gpt-5", true};
    auto reply = openai_chat(client, target, request("openai:gpt-5"), CancelToken(), kRoomy);
    EXPECT_EQ(fake.requests().size(), 1u);
    if (reply.ok()) {
      EXPECT_EQ(c.failure, "");
      EXPECT_EQ(tool_calls_of(*reply), c.calls);
    } else {
      EXPECT_EQ(reply.error().render(),
                fake.base_url() + (c.failure.empty() ? std::string(" (read)") : c.failure));
    }
  }
}

}  // namespace
