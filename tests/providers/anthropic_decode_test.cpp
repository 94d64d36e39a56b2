// The Messages API's events folded into a message, a message read into a
// reply, and the content conversion in both directions (pictures read from
// small files made here).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/base/json_reader.h"
#include "core/providers/anthropic.h"
#include "tests/base/json_literal.h"
#include "tests/base/temp_folder.h"

using namespace vorlen;
using namespace vorlen::providers;

namespace {

using vorlen::test_support::j;

// Folds the events and gives the pieces they let through.
std::vector<std::string> fold(AnthropicStreamState& state, const std::vector<std::string>& events) {
  std::vector<std::string> pieces;
  for (const auto& e : events) {
    if (auto p = parse_anthropic_event(state, j(e))) pieces.push_back(*p);
  }
  return pieces;
}

TEST(AnthropicDecode, WorkedTextStream) {
  AnthropicStreamState s;
  auto pieces = fold(
      s,
      {
          R"({"type":"message_start","message":{"model":"claude-x","content":[],"usage":{"input_tokens":25,"output_tokens":1,"cache_read_input_tokens":4}}})",
          R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
          R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})",
          R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":""}})",
          R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo"}})",
          R"({"type":"content_block_stop","index":0})",
          R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":12,"input_tokens":null}})",
          R"({"type":"message_stop"})",
      });
  EXPECT_EQ(pieces, (std::vector<std::string>{"Hel", "lo"}));
  auto reply = read_anthropic_reply(finish_anthropic_stream(s), "claude-x");
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->blocks, std::vector<Block>{Block::Text{"Hello"}});
  EXPECT_EQ(reply->stop_reason, "end_turn");
  EXPECT_EQ(reply->usage, (Usage{25, 12, 4, 0}));
  EXPECT_EQ(reply->model, std::nullopt);
}

TEST(AnthropicDecode, ToolInputsThinkingAndGaps) {
  struct Case {
    const char* name;
    std::vector<std::string> events;
    std::string content;  // the finished message's "content"
  } cases[] = {
      {"tool input in two pieces",
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t1","name":"ls","input":{}}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"pa"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"th\": \"a\"}"}})",
        R"({"type":"content_block_stop","index":0})"},
       R"([{"id":"t1","input":{"path":"a"},"name":"ls","type":"tool_use"}])"},
      {"tool input cut short",
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t1","name":"ls","input":{}}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"pa"}})",
        R"({"type":"content_block_stop","index":0})"},
       R"([{"id":"t1","input":{},"name":"ls","type":"tool_use"}])"},
      {"slots never started are left out",
       {R"({"type":"content_block_start","index":2,"content_block":{"type":"text","text":"x"}})"},
       R"([{"text":"x","type":"text"}])"},
      {"thinking and its signature",
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hmm "}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"ok"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"s1"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"s2"}})"},
       R"([{"signature":"s2","thinking":"hmm ok","type":"thinking"}])"},
      {"citations gathered",
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"citations_delta","citation":{"n":1}}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"citations_delta","citation":{"n":2}}})"},
       R"([{"citations":[{"n":1},{"n":2}],"text":"","type":"text"}])"},
      {"events without a usable index are ignored",
       {R"({"type":"content_block_start","index":-1,"content_block":{"type":"text","text":"a"}})",
        R"({"type":"content_block_start","index":"0","content_block":{"type":"text","text":"b"}})",
        R"({"type":"content_block_start","index":99999999999,"content_block":{"type":"text","text":"c"}})",
        R"({"type":"content_block_delta","index":3,"delta":{"type":"text_delta","text":"d"}})",
        R"({"type":"unknown_event","index":0})", R"({"type":7})", R"([1,2])"},
       R"([])"},
  };
  for (const auto& c : cases) {
    AnthropicStreamState s;
    auto pieces = fold(s, c.events);
    EXPECT_TRUE(pieces.empty()) << c.name;
    EXPECT_EQ(compact_json(finish_anthropic_stream(s)["content"]), c.content) << c.name;
  }
}

// A tool call is whole once its stop arrives with input that reads as an
// object (or with no input pieces at all); a stream that ends before that,
// or whose input does not read, leaves the call marked by its position
// among the finished items.
TEST(AnthropicDecode, ToolCallsThatNeverCompletedAreMarked) {
  auto start = [](int index, const char* type) {
    return std::string(R"({"type":"content_block_start","index":)") + std::to_string(index) +
           R"(,"content_block":{"type":")" + type + R"(","id":"t","name":"f","input":{}}})";
  };
  auto piece = [](int index, const char* json) {
    return std::string(R"({"type":"content_block_delta","index":)") + std::to_string(index) +
           R"(,"delta":{"type":"input_json_delta","partial_json":)" + compact_json(Json(json)) +
           "}}";
  };
  auto stop = [](int index) {
    return std::string(R"({"type":"content_block_stop","index":)") + std::to_string(index) + "}";
  };
  struct Case {
    const char* name;
    std::vector<std::string> events;
    std::vector<std::size_t> unfinished;
  } cases[] = {
      {"whole", {start(0, "tool_use"), piece(0, "{\"a\":1}"), stop(0)}, {}},
      {"no input pieces, stopped", {start(0, "tool_use"), stop(0)}, {}},
      {"no input pieces, never stopped", {start(0, "tool_use")}, {0}},
      {"cut inside the input",
       {start(0, "text"), start(1, "tool_use"), piece(1, "{\"a\":"), stop(0)},
       {1}},
      {"stopped but not JSON", {start(0, "tool_use"), piece(0, "{\"a\":"), stop(0)}, {0}},
      {"stopped but not an object", {start(0, "tool_use"), piece(0, "[1]"), stop(0)}, {0}},
      {"counted among the items that are there",
       {start(2, "text"), start(5, "tool_use"), piece(5, "{")},
       {1}},
      {"a later start of another kind replaces it", {start(0, "tool_use"), start(0, "text")}, {}},
  };
  for (const Case& c : cases) {
    AnthropicStreamState s;
    fold(s, c.events);
    EXPECT_EQ(unfinished_call_positions(s), c.unfinished) << c.name;
  }
}

TEST(AnthropicDecode, ReadingAWholeMessage) {
  auto reply = read_anthropic_reply(j(R"({"model":"claude-b","stop_reason":"tool_use","content":[
             {"type":"text","text":"see","citations":[{"n":1}]},
             {"type":"tool_use","id":"t","name":"ls","input":{"a":1}},
             {"type":"tool_use","id":"u","name":"ls"},
             {"type":"tool_use","id":"v","name":"ls","input":[1]},
             {"type":"redacted_thinking","data":"x"},
             {"text":"no type"}],
           "usage":{"input_tokens":-3,"output_tokens":1.5,"cache_read_input_tokens":"7","cache_creation_input_tokens":2},
           "input_transformations":[{"type":"thinking_dropped"},{"type":"other"},{"type":"thinking_dropped"}]})"),
                                    "claude-a");
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->stop_reason, "tool_use");
  EXPECT_EQ(reply->model, "claude-b");
  EXPECT_EQ(reply->usage, (Usage{0, 0, 0, 2}));
  EXPECT_EQ(reply->dropped_thinking, 2u);
  ASSERT_EQ(reply->blocks.size(), 6u);
  EXPECT_EQ(reply->blocks[0], Block{Block::Text{"see"}});
  EXPECT_EQ(reply->blocks[1], (Block{Block::ToolUse{"t", "ls", j(R"({"a":1})")}}));
  // A tool call with no input, or one that is not an object, is kept with
  // an empty object: the API refuses anything else when it is sent back.
  EXPECT_EQ(reply->blocks[2], (Block{Block::ToolUse{"u", "ls", Json::object()}}));
  EXPECT_EQ(reply->blocks[3], (Block{Block::ToolUse{"v", "ls", Json::object()}}));
  EXPECT_EQ(reply->blocks[4],
            (Block{Block::Opaque{"anthropic", j(R"({"type":"redacted_thinking","data":"x"})")}}));
  EXPECT_EQ(reply->blocks[5], (Block{Block::Opaque{"anthropic", j(R"({"text":"no type"})")}}));

  auto empty = read_anthropic_reply(j("[1]"), "claude-a");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, ModelReply{});
}

class AnthropicShape : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder of each test's own: the cases run as processes side by side.
    dir = test_support::temp_folder("anthropic", "shape");
    std::ofstream(dir / "a.png", std::ios::binary) << std::string("\x89PNG\0", 5);
    std::ofstream(dir / "d.pdf", std::ios::binary) << "%PDF";
  }
  std::filesystem::path dir;
};

TEST_F(AnthropicShape, OutgoingItems) {
  struct Case {
    const char* name;
    Block block;
    std::optional<std::string> item;
  } cases[] = {
      {"text", Block::Text{"hi"}, R"({"text":"hi","type":"text"})"},
      {"tool use", Block::ToolUse{"t", "ls", j(R"({"b":1,"a":2})")},
       R"({"id":"t","input":{"a":2,"b":1},"name":"ls","type":"tool_use"})"},
      {"tool use with a null input", Block::ToolUse{"t", "ls", Json()},
       R"({"id":"t","input":{},"name":"ls","type":"tool_use"})"},
      {"empty result, no name or peer", Block::ToolResult{"t", "ask", "", false, "typewriter"},
       R"x({"content":"(empty)","is_error":false,"tool_use_id":"t","type":"tool_result"})x"},
      {"failed result", Block::ToolResult{"t", "ls", "no such file", true, std::nullopt},
       R"({"content":"no such file","is_error":true,"tool_use_id":"t","type":"tool_result"})"},
      {"own opaque item",
       Block::Opaque{"anthropic", j(R"({"type":"thinking","thinking":"x","signature":"s"})")},
       R"({"signature":"s","thinking":"x","type":"thinking"})"},
      {"another provider's opaque item", Block::Opaque{"openai", j("{}")}, std::nullopt},
      {"picture", Block::Image{(dir / "a.png").string(), "image/png", "a.png"},
       R"({"source":{"data":"iVBORwA=","media_type":"image/png","type":"base64"},"type":"image"})"},
      {"document", Block::Image{(dir / "d.pdf").string(), "application/pdf", "report.pdf"},
       R"({"source":{"data":"JVBERg==","media_type":"application/pdf","type":"base64"},"title":"report.pdf","type":"document"})"},
      {"gone picture", Block::Image{(dir / "gone.png").string(), "image/png", "cat.png"},
       R"({"text":"[the picture cat.png is no longer on this computer]","type":"text"})"},
  };
  for (const auto& c : cases) {
    auto item = to_anthropic_content(c.block);
    ASSERT_EQ(item.has_value(), c.item.has_value()) << c.name;
    if (item) {
      EXPECT_EQ(compact_json(*item), *c.item) << c.name;
    }
  }
}

TEST_F(AnthropicShape, MessagesAreMergedAndEmptyOnesLeftOut) {
  std::vector<ProviderMessage> conv{
      {"user", {Block::Text{"list it"}}},
      {"assistant", {Block::Text{"sure"}, Block::ToolUse{"t", "ls", j("{}")}}},
      {"user", {Block::ToolResult{"t", "ls", "a b", false, std::nullopt}}},
      // An assistant turn that came back empty, and one holding only another
      // provider's item: sent as they are, each would be refused by the API.
      {"assistant", {}},
      {"assistant", {Block::Opaque{"openai", j("{}")}}},
      // Nor does the API take a text item that is empty or only white space:
      // an answer that came back so would stop every later call of the chat.
      {"assistant", {Block::Text{""}}},
      {"assistant", {Block::Text{" \n\n"}}},
      {"user", {Block::Text{"thanks"}}},
  };
  EXPECT_EQ(
      compact_json(to_anthropic_messages(conv)),
      R"([{"content":[{"text":"list it","type":"text"}],"role":"user"},)"
      R"({"content":[{"text":"sure","type":"text"},{"id":"t","input":{},"name":"ls","type":"tool_use"}],"role":"assistant"},)"
      R"({"content":[{"content":"a b","is_error":false,"tool_use_id":"t","type":"tool_result"},{"text":"thanks","type":"text"}],"role":"user"}])");
}

TEST_F(AnthropicShape, ABlankTextBesideAToolCallIsLeftOut) {
  auto sent = to_anthropic_messages(
      {{"user", {Block::Text{"list it"}}},
       {"assistant", {Block::Text{"\n\n"}, Block::ToolUse{"t", "ls", j("{}")}, Block::Text{""}}}});
  EXPECT_EQ(compact_json(sent[1]),
            R"({"content":[{"id":"t","input":{},"name":"ls","type":"tool_use"}],"role":"assistant"})");
}

TEST_F(AnthropicShape, OpaqueItemsGoBackUnchanged) {
  Json thinking = j(R"({"type":"thinking","thinking":"why","signature":"abc=="})");
  auto blocks =
      from_anthropic_content(Json::array({thinking, j(R"({"type":"text","text":"because"})")}));
  auto sent = to_anthropic_messages({{"assistant", blocks}});
  EXPECT_EQ(sent[0]["content"][0], thinking);
  EXPECT_EQ(sent[0]["content"][1], j(R"({"type":"text","text":"because"})"));
}

}  // namespace
