// Chat-completions chunks folded into a body, the live think filter, bodies
// read into replies, and the conversation turned into chat messages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/base/json_reader.h"
#include "core/providers/openai.h"
#include "tests/base/json_literal.h"

using namespace vorlen;
using namespace vorlen::providers;

namespace {

using vorlen::test_support::j;
Json delta(std::string_view content) {
  return Json{{"choices", Json::array({Json{{"delta", {{"content", content}}}}})}};
}

TEST(OpenAiDecode, LiveThinkFilter) {
  struct Case {
    const char* name;
    std::vector<std::string> deltas;
    std::vector<std::string> live;
    std::string text;  // the reply's text block ("" for none)
  } cases[] = {
      {"section over several deltas",
       {"<think>", "reasoning", "</think>", "\n\nThe answer"},
       {"\n\nThe answer"},
       "The answer"},
      {"section and greeting in one delta",
       {"<think>why</think>  Hi there"},
       {"Hi there"},
       "Hi there"},
      {"greeting before the tag", {"Hello <think>hmm"}, {}, "Hello <think>hmm"},
      {"never closed", {"<think>", "a", "b"}, {}, "<think>ab"},
      {"plain", {"Hi", " you"}, {"Hi", " you"}, "Hi you"},
  };
  for (const auto& c : cases) {
    StreamState s;
    std::vector<std::string> live;
    for (const auto& d : c.deltas) {
      if (auto p = read_stream_chunk(s, delta(d))) live.push_back(*p);
    }
    EXPECT_EQ(live, c.live) << c.name;
    auto reply = read_chat_reply(finish_stream(s));
    std::vector<Block> want;
    if (!c.text.empty()) want.push_back(Block::Text{c.text});
    EXPECT_EQ(reply.blocks, want) << c.name;
  }
}

TEST(OpenAiDecode, StripThink) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"one <think>a</think>two<think>b</think> three", "one two three"},
      {"</think>x <think>y</think> z", "</think>x <think>y</think> z"},
      {"  <think>only</think>  ", ""},
      {"no tags", "no tags"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_think(c.in), c.out) << c.in;
}

TEST(OpenAiDecode, UsageToolCallsAndFinishReason) {
  StreamState s;
  for (
      const char* chunk : {
          R"({"usage":null,"choices":[{"delta":{"tool_calls":[{"id":"c1","function":{"name":"ls","arguments":"{\"a\""}}]}}]})",
          R"({"usage":null,"choices":[{"delta":{"tool_calls":[{"function":{"name":"ls","arguments":":1}"}}]}}]})",
          R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":5,"completion_tokens":2}})",
          R"({"choices":[{"delta":{},"finish_reason":null}],"usage":null})",
          R"({"choices":[],"usage":"nonsense"})",
      }) {
    EXPECT_FALSE(read_stream_chunk(s, j(chunk)).has_value());
  }
  auto reply = read_chat_reply(finish_stream(s));
  // Pieces without an index land in entry 0; names are appended, ids replaced.
  EXPECT_EQ(reply.blocks, (std::vector<Block>{Block::ToolUse{"c1", "lsls", j(R"({"a":1})")}}));
  EXPECT_EQ(reply.stop_reason, "tool_calls");
  EXPECT_EQ(reply.usage, (Usage{5, 2, 0, 0}));
}

TEST(OpenAiDecode, WholeReplyToolInputsAndMadeIds) {
  auto reply = read_chat_reply(
      j(R"({"choices":[{"finish_reason":"tool_calls","message":{"content":null,"tool_calls":[
      {"id":"a","function":{"name":"f","arguments":"{\"x\":1}"}},
      {"function":{"name":"g","arguments":""}},
      {"id":"","function":{"name":"h","arguments":"[1,2]"}},
      {"id":"d","function":{"name":"k","arguments":{"y":2}}},
      {"id":"e","function":{"arguments":"not json"}},
      7]}}],"usage":{"prompt_tokens":-1,"completion_tokens":3}})"));
  ASSERT_EQ(reply.blocks.size(), 6u);
  auto use = [&](std::size_t i) { return *reply.blocks[i].as<Block::ToolUse>(); };
  EXPECT_EQ(use(0), (Block::ToolUse{"a", "f", j(R"({"x":1})")}));
  EXPECT_EQ(use(1).input, Json::object());
  // A list (or any value that is not an object) goes in as an empty object.
  EXPECT_EQ(use(2).input, Json::object());
  EXPECT_EQ(use(3).input, j(R"({"y":2})"));
  EXPECT_EQ(use(4), (Block::ToolUse{"e", "", Json::object()}));
  EXPECT_EQ(use(5).name, "");
  for (std::size_t i : {1u, 2u, 5u}) {
    const std::string& id = use(i).id;
    ASSERT_TRUE(id.starts_with("call_")) << id;
    EXPECT_TRUE(id.ends_with("_" + std::to_string(i))) << id;
    EXPECT_GE(id.size(), 5 + 13 + 2u) << id;  // "call_", epoch milliseconds, "_i"
  }
  EXPECT_EQ(reply.usage, (Usage{0, 3, 0, 0}));

  EXPECT_EQ(read_chat_reply(Json()), ModelReply{});
  EXPECT_EQ(read_chat_reply(j(R"({"usage":{"prompt_tokens":4}})")).usage, (Usage{4, 0, 0, 0}));
}

// A call whose arguments are not a whole JSON object is marked, so that
// the turn does not run it with the empty input it was given; at the
// output limit even a call with no arguments yet may have been cut.
TEST(OpenAiDecode, CallsWhoseArgumentsDidNotArriveWholeAreMarked) {
  struct Case {
    const char* name;
    const char* arguments;  // JSON of the "arguments" value; null: absent
    const char* finish;
    bool whole;
  } cases[] = {
      {"whole", R"("{\"a\":1}")", "tool_calls", true},
      {"whole at the limit", R"("{\"a\":1}")", "length", true},
      {"half a string at the limit", R"("{\"a\":\"xy")", "length", false},
      {"half a string without the limit", R"("{\"a\":")", "tool_calls", false},
      {"not an object", R"("[1,2]")", "tool_calls", false},
      {"an object as it came", R"({"a":1})", "length", true},
      {"empty", R"("")", "tool_calls", true},
      {"empty at the limit", R"("  ")", "length", false},
      {"absent", nullptr, "stop", true},
      {"absent at the limit", nullptr, "length", false},
  };
  for (const Case& c : cases) {
    Json function = {{"name", "f"}};
    if (c.arguments) function["arguments"] = j(c.arguments);
    Json body = {
        {"choices",
         Json::array({Json{
             {"finish_reason", c.finish},
             {"message",
              {{"content", "before"},
               {"tool_calls", Json::array({Json{{"id", "c1"}, {"function", function}}})}}}}})}};
    ModelReply reply = read_chat_reply(body);
    ASSERT_EQ(reply.blocks.size(), 2u) << c.name;
    EXPECT_EQ(reply.unfinished_calls,
              c.whole ? std::vector<std::size_t>{} : std::vector<std::size_t>{1})
        << c.name;
    if (!c.whole) {
      EXPECT_EQ(reply.blocks[1].as<Block::ToolUse>()->input, Json::object()) << c.name;
    }
  }
}

class ChatMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("VORLEN_TEST_TMP");
    dir = std::filesystem::path(base ? base : "/tmp") / "chat_messages";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "a.jpg", std::ios::binary) << "abc";
  }
  std::string picture() { return (dir / "a.jpg").string(); }
  std::filesystem::path dir;
};

TEST_F(ChatMessages, Conversions) {
  struct Case {
    const char* name;
    std::vector<ProviderMessage> messages;
    bool images_ok;
    std::string want;  // after the system message
  } cases[] = {
      {"assistant with only calls",
       {{"assistant",
         {Block::ToolUse{"t", "ls", j(R"({"a":1})")}, Block::ToolUse{"u", "x", Json()}}}},
       true,
       R"({"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\":1}","name":"ls"},"id":"t","type":"function"},)"
       R"({"function":{"arguments":"{}","name":"x"},"id":"u","type":"function"}]})"},
      {"assistant texts joined, other blocks dropped",
       {{"assistant", {Block::Text{"a"}, Block::Opaque{"anthropic", Json()}, Block::Text{"b"}}}},
       true,
       R"({"content":"a\nb","role":"assistant"})"},
      {"empty assistant still sent",
       {{"assistant", {}}},
       true,
       R"({"content":"","role":"assistant"})"},
      {"only results",
       {{"user", {Block::ToolResult{"t", "ls", "out", true, std::nullopt}}}},
       true,
       R"({"content":"out","role":"tool","tool_call_id":"t"})"},
      {"merged user side: results first",
       {{"user", {Block::Text{"A"}}},
        {"user", {Block::ToolResult{"r", "ls", "R", false, std::nullopt}, Block::Text{"B"}}}},
       true,
       R"({"content":"R","role":"tool","tool_call_id":"r"},{"content":"A\n\nB","role":"user"})"},
      {"picture alone",
       {{"user", {Block::Image{"", "image/jpeg", "a.jpg"}}}},
       true,
       R"({"content":[{"text":"","type":"text"},{"image_url":{"url":"data:image/jpeg;base64,YWJj"},"type":"image_url"}],"role":"user"})"},
      {"gone picture",
       {{"user", {Block::Text{"see"}, Block::Image{"/nowhere/b.jpg", "image/jpeg", "b.jpg"}}}},
       true,
       R"({"content":"see\n\n[the picture b.jpg is no longer on this computer]","role":"user"})"},
      {"nothing sendable",
       {{"user", {Block::ToolUse{"t", "ls", Json()}, Block::Opaque{"x", Json()}}}},
       true,
       ""},
  };
  for (auto& c : cases) {
    for (auto& m : c.messages) {
      for (auto& b : m.blocks) {
        if (auto* image = b.as<Block::Image>(); image && image->path.empty())
          image->path = picture();
      }
    }
    ModelRequest r;
    r.messages = c.messages;
    std::string got = compact_json(to_chat_messages(r, c.images_ok));
    std::string want =
        R"([{"content":"","role":"system"})" + (c.want.empty() ? "" : "," + c.want) + "]";
    EXPECT_EQ(got, want) << c.name;
  }
}

TEST_F(ChatMessages, PictureWindowAndPdfs) {
  ModelRequest r;
  r.system = "s";
  std::vector<Block> blocks{Block::Image{picture(), "application/pdf", "old.pdf"}};
  for (int i = 0; i < 24; ++i) blocks.push_back(Block::Image{picture(), "image/jpeg", "p.jpg"});
  blocks.push_back(Block::Image{picture(), "application/pdf", "new.pdf"});
  r.messages = {{"user", blocks}};
  Json out = to_chat_messages(r, true);
  const Json& content = out[1]["content"];
  ASSERT_EQ(content.size(), 1u + 19u);  // the text part and 19 pictures
  EXPECT_EQ(content[0]["text"].get<std::string>(),
            "[old.pdf was shown earlier in this chat]\n\n[p.jpg was shown earlier in this chat]\n\n"
            "[p.jpg was shown earlier in this chat]\n\n[p.jpg was shown earlier in this chat]\n\n"
            "[p.jpg was shown earlier in this chat]\n\n[p.jpg was shown earlier in this chat]\n\n"
            "[a scanned PDF, new.pdf, was attached, but this model can't read it]");
}

}  // namespace
