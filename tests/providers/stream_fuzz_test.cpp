// A seeded fuzz run of the model APIs' stream readers and reply readers with
// deep and wide inputs: every event, chunk, tool input and reply body ends in
// a reply or an error, never in a stack overflow. Seeds are fixed, so a
// failure reproduces.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/providers/anthropic.h"
#include "core/providers/openai.h"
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

}  // namespace
}  // namespace vorlen::providers
