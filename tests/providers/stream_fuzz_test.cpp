// A seeded fuzz run of the model APIs' stream readers and reply readers with
// deep and wide inputs: every event, chunk, tool input and reply body ends in
// a reply or an error, never in a stack overflow. Seeds are fixed, so a
// failure reproduces.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/base/channel.h"
#include "core/providers/anthropic.h"
#include "core/providers/model_json.h"
#include "core/providers/openai.h"
#include "core/providers/whole_answer.h"
#include "tests/fuzz/shapes.h"

namespace vorlen::providers {
namespace {

using Rng = std::mt19937_64;

std::size_t pick(Rng& rng, std::size_t n) {
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

// The events as an event stream, fed in pieces cut at random bytes.
template <class Reader>
void feed_cut(Reader& reader, Rng& rng, const std::vector<std::string>& payloads) {
  std::string bytes;
  for (const std::string& p : payloads) bytes += "data: " + p + "\n\n";
  for (std::size_t at = 0; at < bytes.size() && !reader.stopped();) {
    std::size_t n = 1 + pick(rng, 4096);
    reader.feed(std::string_view(bytes).substr(at, n), std::nullopt);
    at += n;
  }
}

// A JSON text that holds `text` as a string.
std::string as_json_text(const std::string& text) { return json_text(Json(text)); }

TEST(StreamFuzz, AnthropicEventsWithDeepAndWideValues) {
  Rng rng(0x5717ea01);
  for (const std::string& shape : fuzz::deep_and_wide()) {
    AnthropicStreamReader reader;
    feed_cut(
        reader, rng,
        {R"({"type":"message_start","message":{"model":"m","usage":)" + shape + "}}", shape,
         R"({"type":"content_block_start","index":0,"content_block":)" + shape + "}",
         R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t","name":"n","input":{}}})",
         R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":)" +
             as_json_text(shape) + "}}",
         R"({"type":"content_block_stop","index":1})",
         R"({"type":"content_block_delta","index":0,"delta":)" + shape + "}",
         R"({"type":"message_delta","delta":)" + shape + R"(,"usage":)" + shape + "}"});
    ASSERT_FALSE(reader.stopped());
    auto reply = reader.finish("m");
    if (!reply.ok()) {
      EXPECT_FALSE(reply.error().message().empty());
    }
    (void)read_anthropic_reply(try_parse_json(shape).value_or(Json()), "m");
  }
}

TEST(StreamFuzz, OpenAiChunksWithDeepAndWideValues) {
  Rng rng(0x5717ea02);
  for (const std::string& shape : fuzz::deep_and_wide()) {
    ChatStreamReader reader;
    feed_cut(
        reader, rng,
        {shape, R"({"choices":[{"delta":)" + shape + "}]}",
         R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"n","arguments":)" +
             as_json_text(shape) + "}}]}}]}",
         R"({"choices":[{"delta":{"tool_calls":)" + shape + "}}]}", R"({"usage":)" + shape + "}",
         R"({"choices":)" + shape + "}"});
    EXPECT_FALSE(reader.stopped());
    (void)read_chat_reply(finish_stream(reader.state()));
    (void)read_chat_reply(try_parse_json(shape).value_or(Json()));
  }
}

// Bytes weighted towards brackets after the start of an event or a tool's
// input, in random pieces.
TEST(StreamFuzz, BracketNoise) {
  Rng rng(0x5717ea03);
  for (int i = 0; i < 3000; ++i) {
    std::string noise = fuzz::bracket_noise(rng, pick(rng, 600));
    AnthropicStreamReader a;
    feed_cut(
        a, rng,
        {R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","input":{}}})",
         R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":)" +
             as_json_text(noise) + "}}",
         R"({"type":"content_block_stop","index":0})",
         R"({"type":"message_delta","delta":)" + noise});
    if (!a.stopped()) (void)a.finish("m");
    ChatStreamReader o;
    feed_cut(
        o, rng,
        {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"n","arguments":)" +
             as_json_text(noise) + "}}]}}]}",
         R"({"choices":[{"delta":)" + noise});
    (void)read_chat_reply(finish_stream(o.state()));
  }
}

// Random streams of events, lines that end or never do, and bytes that
// are not UTF-8, against small random bounds: whatever arrives, a reader
// never forwards or keeps more than its bounds allow, and once one is
// passed it says which.
TEST(StreamFuzz, ReadersKeepWithinTheirBounds) {
  Rng rng(0x5717ea04);
  auto letters = [&](std::size_t n) {
    return std::string(n, static_cast<char>('a' + pick(rng, 26)));
  };
  for (int round = 0; round < 400; ++round) {
    ReplyLimits limits{.reply_bytes = 1024 + pick(rng, 64 * 1024),
                       .text_bytes = 1 + pick(rng, 8 * 1024),
                       .tool_input_bytes = 1 + pick(rng, 8 * 1024),
                       .event_bytes = 64 + pick(rng, 8 * 1024),
                       .tool_calls = 1 + pick(rng, 8)};
    std::string anthropic, chat;
    for (int i = 0, n = static_cast<int>(pick(rng, 200)); i < n; ++i) {
      std::string index = std::to_string(pick(rng, 12));
      std::string text = as_json_text(letters(pick(rng, 700)));
      switch (pick(rng, 6)) {
        case 0:
          anthropic += R"(data: {"type":"content_block_start","index":)" + index +
                       R"(,"content_block":{"type":"text","text":""}})"
                       "\n\n";
          chat += R"(data: {"choices":[{"delta":{"content":)" + text + "}}]}\n";
          break;
        case 1:
          anthropic += R"(data: {"type":"content_block_delta","index":)" + index +
                       R"(,"delta":{"type":"text_delta","text":)" + text + "}}\n\n";
          chat += R"(data: {"choices":[{"delta":{"tool_calls":[{"index":)" + index +
                  R"(,"function":{"arguments":)" + text + "}}]}}]}\n";
          break;
        case 2:
          anthropic += R"(data: {"type":"content_block_delta","index":)" + index +
                       R"(,"delta":{"type":"input_json_delta","partial_json":)" + text + "}}\n\n";
          chat += R"(data: {"choices":[{"delta":{"tool_calls":[{"index":)" + index +
                  R"(,"function":{"name":)" + text + "}}]}}]}\n";
          break;
        case 3:
          anthropic += R"(data: {"type":"content_block_delta","index":)" + index +
                       R"(,"delta":{"type":"thinking_delta","thinking":)" + text + "}}\n\n";
          chat += ": keep-alive\n\n";
          break;
        case 4: {
          std::string noise = fuzz::bracket_noise(rng, pick(rng, 2000));
          if (pick(rng, 2)) noise += std::string(pick(rng, 300), '\xFF');
          anthropic += "data: " + noise;
          chat += "data: " + noise;
          break;
        }
        default: anthropic += "\n\n"; chat += "\n";
      }
    }
    AnthropicStreamReader a(limits);
    ChatStreamReader c(limits);
    auto [atx, arx] = channel<std::string>();
    auto [ctx, crx] = channel<std::string>();
    std::optional<StreamSender> a_out(std::move(atx)), c_out(std::move(ctx));
    for (std::size_t at = 0; at < anthropic.size();) {
      std::size_t n = 1 + pick(rng, 3000);
      a.feed(std::string_view(anthropic).substr(at, n), a_out);
      at += n;
    }
    for (std::size_t at = 0; at < chat.size();) {
      std::size_t n = 1 + pick(rng, 3000);
      c.feed(std::string_view(chat).substr(at, n), c_out);
      at += n;
      const StreamState& held = c.state();
      ASSERT_LE(held.text.size(), limits.text_bytes);
      ASSERT_LE(held.tool_calls.size(), limits.tool_calls);
      for (const auto& [i, call] : held.tool_calls) {
        ASSERT_LE(call.name.size() + call.arguments.size(), limits.tool_input_bytes);
      }
    }
    EXPECT_EQ(a.too_long().has_value(), a.stopped());
    EXPECT_EQ(c.too_long().has_value(), c.stopped());
    std::size_t shown = 0;
    while (auto p = arx.try_recv()) shown += p->size();
    EXPECT_LE(shown, limits.text_bytes);
    shown = 0;
    while (auto p = crx.try_recv()) shown += p->size();
    EXPECT_LE(shown, limits.text_bytes);
    if (!a.stopped()) {
      auto reply = a.finish("m");
      ASSERT_TRUE(reply.ok());
      std::size_t text = 0;
      for (const Block& b : reply->blocks) {
        if (const auto* t = b.as<Block::Text>()) text += t->text.size();
      }
      EXPECT_LE(text, limits.text_bytes);
    }
  }
}

// Random whole answers of both kinds (content items and tool calls of every
// form, deep and wide values, broken characters, bodies cut short) against
// small random bounds: a body within them is built exactly as the parser
// builds it, and its reply keeps within them.
TEST(StreamFuzz, WholeAnswersKeepWithinTheirBounds) {
  Rng rng(0x5717ea05);
  auto letters = [&](std::size_t n) {
    return as_json_text(std::string(n, static_cast<char>('a' + pick(rng, 26))));
  };
  const std::vector<std::string> shapes = fuzz::deep_and_wide();
  auto value = [&]() -> std::string {
    switch (pick(rng, 4)) {
      case 0: return letters(pick(rng, 300));
      case 1: return shapes[pick(rng, shapes.size())];
      case 2: return "{\"path\":" + letters(pick(rng, 600)) + "}";
      default: return std::to_string(pick(rng, 1000));
    }
  };
  int read = 0, stopped = 0;
  for (int round = 0; round < 600; ++round) {
    const ReplyLimits limits{.text_bytes = 1 + pick(rng, 2048),
                             .tool_input_bytes = 1 + pick(rng, 2048),
                             .tool_calls = 1 + pick(rng, 8)};
    const bool messages = pick(rng, 2) == 0;
    std::string items;
    for (std::size_t i = 0, n = pick(rng, 14); i < n; ++i) {
      if (i) items += ',';
      if (messages) {
        switch (pick(rng, 5)) {
          case 0: items += R"({"type":"text","text":)" + letters(pick(rng, 700)) + "}"; break;
          case 1:
            items += R"({"type":"thinking","thinking":)" + letters(pick(rng, 700)) +
                     R"(,"signature":"s"})";
            break;
          case 2:
            items += R"({"input":)" + value() + R"(,"type":"tool_use","id":"t","name":"n"})";
            break;
          case 3: items += value(); break;
          default: items += R"({"type":"tool_use"})";
        }
      } else {
        switch (pick(rng, 4)) {
          case 0:
            items += R"({"id":"c","function":{"name":"n","arguments":)" + value() + "}}";
            break;
          case 1: items += value(); break;
          case 2: items += R"({"function":)" + value() + "}"; break;
          default: items += R"({"function":{"name":)" + letters(pick(rng, 400)) + "}}";
        }
      }
    }
    std::string body =
        messages ? R"({"type":"message","content":[)" + items + R"(],"stop_reason":"tool_use"})"
                 : R"({"choices":[{"message":{"content":)" + letters(pick(rng, 700)) +
                       R"(,"tool_calls":[)" + items + R"(]}},{"message":{"tool_calls":[)" + items +
                       "]}}]}";
    switch (pick(rng, 6)) {
      case 0: body.resize(pick(rng, body.size() + 1)); break;
      case 1: body.insert(pick(rng, body.size() + 1), std::string(1 + pick(rng, 3), '\xFF')); break;
      case 2: body.insert(pick(rng, body.size() + 1), "\\ud800"); break;
      default: break;
    }
    const WholeAnswer answer = read_whole_answer(
        body, messages ? AnswerKind::messages : AnswerKind::chat_completion, limits);
    if (answer.too_long) {
      ++stopped;
      EXPECT_TRUE(answer.body.is_null());
      continue;
    }
    ++read;
    ASSERT_EQ(answer.body, parse_model_json(body).value_or(Json())) << body;
    std::vector<Block> blocks;
    if (messages) {
      auto reply = read_anthropic_reply(answer.body, "m");
      if (reply.ok()) blocks = std::move(reply->blocks);
    } else {
      blocks = read_chat_reply(answer.body).blocks;
    }
    std::size_t calls = 0, text = 0;
    for (const Block& b : blocks) {
      if (const auto* t = b.as<Block::Text>()) text += t->text.size();
      if (const auto* u = b.as<Block::ToolUse>()) {
        ++calls;
        EXPECT_LE(json_text(u->input).size(), limits.tool_input_bytes + 2);  // "{}" of nothing
      }
    }
    EXPECT_LE(calls, limits.tool_calls);
    EXPECT_LE(text, limits.text_bytes);
  }
  // Both outcomes were met, many times.
  EXPECT_GT(read, 100);
  EXPECT_GT(stopped, 100);
}

}  // namespace
}  // namespace vorlen::providers
