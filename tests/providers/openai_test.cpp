// The OpenAI-compatible client against the loopback stand-in: bodies and
// headers byte for byte, failure texts, the streamed reply with its live
// text, tool calls assembled from pieces, errors inside the stream, a stream
// cut off before its end, Ollama through routing, and cancellation.
#include "core/providers/openai.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/base/json_reader.h"
#include "core/http/http.h"
#include "core/settings/settings.h"
#include "tests/fakes/openai_fake.h"
#include "tests/providers/stream_capture.h"

using namespace vorlen;
using namespace vorlen::providers;
using namespace std::chrono_literals;
using fakes::OpenAiFake;
using test_support::drain;
using test_support::stream_on;

namespace {

class OpenAiTest : public ::testing::Test {
 protected:
  OpenAiTest() { fake.expect_key("sk-oa"); }

  OpenAiTarget target() {
    return OpenAiTarget{fake.base_url() + "/", std::string("sk-oa"), "gpt-5", true};
  }

  ModelRequest request() {
    ModelRequest r;
    r.agent = "mayor";
    r.model = "openai:gpt-5";
    r.system = "be brief";
    r.messages = {{"user", {Block::Text{"hi"}}}};
    return r;
  }

  OpenAiFake fake;
  HttpClient client;
};

TEST_F(OpenAiTest, BodiesAndHeaders) {
  struct Case {
    const char* name;
    bool tools;
    std::optional<double> temperature;
    bool stream;
    std::string body;
  } cases[] = {
      {"plain", false, std::nullopt, false,
       R"({"max_tokens":8000,"messages":[{"content":"be brief","role":"system"},{"content":"hi","role":"user"}],"model":"gpt-5"})"},
      {"everything", true, 1.5, true,
       R"({"max_tokens":8000,"messages":[{"content":"be brief","role":"system"},{"content":"hi","role":"user"}],)"
       R"("model":"gpt-5","stream":true,"stream_options":{"include_usage":true},"temperature":1.5,)"
       R"("tools":[{"function":{"description":"List files","name":"ls","parameters":{"type":"object"}},"type":"function"}]})"},
  };
  for (const auto& c : cases) {
    ModelRequest r = request();
    r.temperature = c.temperature;
    if (c.tools) r.tools = {{"ls", "List files", Json::parse(R"({"type":"object"})")}};
    std::optional<Receiver<std::string>> rx;
    if (c.stream) rx = stream_on(r);
    auto reply = openai_chat(client, target(), r);
    ASSERT_TRUE(reply.ok()) << c.name << ": " << reply.error().render();
    EXPECT_EQ(reply->blocks, std::vector<Block>{Block::Text{"hello"}}) << c.name;
    auto seen = fake.requests().back();
    EXPECT_EQ(seen.path, "/v1/chat/completions");
    EXPECT_EQ(seen.body, c.body) << c.name;
    EXPECT_EQ(seen.header("Authorization"), "Bearer sk-oa");
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
  }
}

// OpenAI's own API takes the output limit only as "max_completion_tokens";
// every other server keeps "max_tokens", which is what they read.
TEST_F(OpenAiTest, TheOutputLimitKeyFollowsTheServer) {
  struct Case {
    std::string base_url;
    bool openai;
  } cases[] = {
      {"https://api.openai.com/v1", true},
      {"https://API.OpenAI.com:443/v1/", true},
      {"http://api.openai.com/v1", true},
      {"http://127.0.0.1:11434/v1", false},
      {"https://api.openai.com.example.test/v1", false},
      {"https://proxy.example.test/api.openai.com/v1", false},
      {"https://openai.example.test/v1?host=api.openai.com", false},
      {"not an address", false},
  };
  ModelRequest r = request();
  r.max_tokens = 8000;
  for (const Case& c : cases) {
    Json body = build_chat_body(OpenAiTarget{c.base_url, std::string("sk-oa"), "gpt-5", true}, r);
    EXPECT_EQ(body.contains("max_completion_tokens"), c.openai) << c.base_url;
    EXPECT_EQ(body.contains("max_tokens"), !c.openai) << c.base_url;
    EXPECT_EQ(body.value(c.openai ? "max_completion_tokens" : "max_tokens", 0), 8000) << c.base_url;
  }
}

TEST_F(OpenAiTest, FailureTextsNameTheAddressAndNeverRetry) {
  const std::string base = target().base_url;
  struct Case {
    const char* name;
    fakes::FakeResponse answer;
    std::string want;
  } cases[] = {
      {"message", OpenAiFake::error(401, "Incorrect API key provided"),
       base + " 401: Incorrect API key provided"},
      {"rate limit", OpenAiFake::error(429, "Rate limit reached"),
       base + " 429: Rate limit reached"},
      {"html page", OpenAiFake::html_page(502), base + " 502: Bad Gateway"},
      {"html page with a status of no name", OpenAiFake::html_page(599),
       base + " 599: the server's answer was not JSON"},
      {"detail only", fakes::FakeResponse{.status = 404, .body = R"({"detail":"Not Found"})"},
       base + R"( 404: {"detail":"Not Found"})"},
      {"error without message",
       fakes::FakeResponse{.status = 500, .body = R"({"error":{"code":7}})"},
       base + R"( 500: {"error":{"code":7}})"},
      {"error as text", fakes::FakeResponse{.status = 500, .body = R"({"error":"boom"})"},
       base + R"( 500: {"error":"boom"})"},
      {"streamed type on an error status",
       fakes::FakeResponse{.status = 400,
                           .content_type = "text/event-stream",
                           .body = R"({"error":{"message":"bad request"}})"},
       base + " 400: bad request"},
  };
  for (const auto& c : cases) {
    std::size_t before = fake.requests().size();
    fake.push(c.answer);
    auto reply = openai_chat(client, target(), request());
    ASSERT_FALSE(reply.ok()) << c.name;
    EXPECT_EQ(reply.error().render(), c.want) << c.name;
    EXPECT_EQ(fake.requests().size(), before + 1) << c.name;
  }

  // The client's time limit passing mid-stream is told after the address.
  HttpClient impatient(HttpOptions{.timeout = 1s});
  std::size_t before = fake.requests().size();
  fake.push(OpenAiFake::stream(
      {OpenAiFake::data(OpenAiFake::content_chunk("par")), OpenAiFake::done()}, 60s));
  auto reply = openai_chat(impatient, target(), request());
  ASSERT_FALSE(reply.ok());
  EXPECT_TRUE(reply.error().render().starts_with(base + " stream: ")) << reply.error().render();
  EXPECT_EQ(fake.requests().size(), before + 1);
}

TEST_F(OpenAiTest, StreamedReplyWithToolCallsAndUsage) {
  fake.push(OpenAiFake::stream({
      ": keep-alive\n\n",
      OpenAiFake::data(OpenAiFake::content_chunk("Let me ")),
      "event: chunk\n" + OpenAiFake::data(OpenAiFake::content_chunk("look.")),
      OpenAiFake::data(OpenAiFake::tool_call_chunk(0, "call_a", "read_", "{\"pa")),
      OpenAiFake::data(OpenAiFake::tool_call_chunk(1, "call_b", "ls", "")),
      OpenAiFake::data(OpenAiFake::tool_call_chunk(0, "", "file", "th\":\"x\"}")),
      OpenAiFake::data(OpenAiFake::tool_call_chunk(1, "", "", "{}")),
      OpenAiFake::data(OpenAiFake::finish_chunk("tool_calls")),
      OpenAiFake::data(OpenAiFake::usage_chunk(40, 9), "\r\n"),
      "data:[DONE]\r\n\r\n",
  }));
  ModelRequest r = request();
  auto rx = stream_on(r);
  auto reply = openai_chat(client, target(), r);
  ASSERT_TRUE(reply.ok()) << reply.error().render();
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"Let me ", "look."}));
  EXPECT_EQ(reply->blocks,
            (std::vector<Block>{Block::Text{"Let me look."},
                                Block::ToolUse{"call_a", "read_file", Json{{"path", "x"}}},
                                Block::ToolUse{"call_b", "ls", Json::object()}}));
  EXPECT_EQ(reply->stop_reason, "tool_calls");
  EXPECT_EQ(reply->usage, (Usage{40, 9, 0, 0}));
  EXPECT_EQ(reply->model, std::nullopt);
}

TEST_F(OpenAiTest, WholeAnswerToAStreamedRequest) {
  fake.push(OpenAiFake::completion("<think>plan</think>\n\nAnswer", 3, 4));
  ModelRequest r = request();
  auto rx = stream_on(r);
  auto reply = openai_chat(client, target(), r);
  ASSERT_TRUE(reply.ok());
  EXPECT_TRUE(drain(rx).empty());
  EXPECT_EQ(reply->blocks, std::vector<Block>{Block::Text{"Answer"}});
  EXPECT_EQ(reply->usage, (Usage{3, 4, 0, 0}));
  EXPECT_EQ(reply->stop_reason, "stop");
}

TEST_F(OpenAiTest, AnErrorInsideTheStreamOrAStreamCutShortFails) {
  const std::string base = target().base_url;
  const std::string cut = base + " stream: the reply was cut off before it ended";
  const std::string lost = base + " stream: the connection was lost before the reply ended";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string want;
    std::vector<std::string> shown;  // what reached the channel before the failure
    bool dropped = false;            // the connection closes with the answer unfinished
  } cases[] = {
      {"error chunk after text",
       {OpenAiFake::data(OpenAiFake::content_chunk("par")),
        OpenAiFake::data(OpenAiFake::error_chunk("model crashed")), OpenAiFake::done()},
       base + " stream: model crashed",
       {"par"}},
      {"error chunk without a message",
       {OpenAiFake::data(OpenAiFake::content_chunk("par")),
        OpenAiFake::data(R"({"error":{"code":500}})")},
       base + R"( stream: {"code":500})",
       {"par"}},
      {"text without a finish reason or end marker",
       {OpenAiFake::data(OpenAiFake::content_chunk("The answer is: ")),
        OpenAiFake::data(OpenAiFake::content_chunk("first half only"))},
       cut,
       {"The answer is: ", "first half only"}},
      {"end marker without its line end",
       {OpenAiFake::data(OpenAiFake::content_chunk("par")), "data: [DONE]"},
       cut,
       {"par"}},
      {"a tool call cut inside its arguments",
       {OpenAiFake::data(OpenAiFake::tool_call_chunk(0, "call_a", "read_file", R"({"pa)"))},
       cut,
       {}},
      {"no readable event at all",
       {": keep-alive\n", "event: message\n", OpenAiFake::data("not json"), "\n"},
       cut,
       {}},
      {"nothing but the usage", {OpenAiFake::data(OpenAiFake::usage_chunk(40, 9))}, cut, {}},
      {"connection lost inside a chunk", {R"(data: {"id":"chatcmpl-1","obj)"}, lost, {}, true},
      {"connection lost after text",
       {OpenAiFake::data(OpenAiFake::content_chunk("The answer is: "))},
       lost,
       {"The answer is: "},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = fake.requests().size();
    fakes::FakeResponse answer = OpenAiFake::stream(c.lines);
    answer.drop = c.dropped;
    fake.push(std::move(answer));
    ModelRequest r = request();
    auto rx = stream_on(r);
    auto reply = openai_chat(client, target(), r);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().render(), c.want);
    EXPECT_EQ(drain(rx), c.shown);                   // what went out stays out
    EXPECT_EQ(fake.requests().size() - before, 1u);  // this client makes no retry
  }
}

// Compatible servers differ in how they close a stream: some send "[DONE]"
// without a finish reason, some a finish reason without "[DONE]", most both.
// Each of these is a whole reply.
TEST_F(OpenAiTest, AStreamEndsWithItsFinishReasonOrItsEndMarker) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
  } cases[] = {
      {"finish reason, usage, end marker",
       {OpenAiFake::data(OpenAiFake::content_chunk("whole")),
        OpenAiFake::data(OpenAiFake::finish_chunk("stop")),
        OpenAiFake::data(OpenAiFake::usage_chunk(4, 2)), OpenAiFake::done()}},
      {"finish reason without end marker",
       {OpenAiFake::data(OpenAiFake::content_chunk("whole")),
        OpenAiFake::data(OpenAiFake::finish_chunk("stop"))}},
      {"end marker without finish reason",
       {OpenAiFake::data(OpenAiFake::content_chunk("whole")), OpenAiFake::done()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.push(OpenAiFake::stream(c.lines));
    ModelRequest r = request();
    auto rx = stream_on(r);
    auto reply = openai_chat(client, target(), r);
    ASSERT_TRUE(reply.ok()) << reply.error().render();
    EXPECT_EQ(reply->blocks, std::vector<Block>{Block::Text{"whole"}});
    EXPECT_EQ(drain(rx), std::vector<std::string>{"whole"});
  }
}

TEST_F(OpenAiTest, OllamaThroughRoutingHasNoKeyAndNoPictures) {
  Settings s;
  s.openai.api_key = "sk-oa";
  s.ollama.base_url = fake.ollama_url() + "//";
  ModelRequest r = request();
  r.model = "ollama:qwen3.6:35b-a3b";
  r.messages = {
      {"user",
       {Block::Text{"what is this?"}, Block::Image{"/nowhere/p.jpg", "image/jpeg", "p.jpg"}}}};
  auto reply = route_provider_turn(client, s, r);
  // The fake wants the OpenAI key from everyone; Ollama sends none.
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().render(), fake.ollama_url() + "/v1 401: Incorrect API key provided");
  auto seen = fake.requests().back();
  EXPECT_EQ(seen.path, "/v1/chat/completions");
  EXPECT_EQ(seen.header("Authorization"), std::nullopt);
  EXPECT_EQ(
      seen.body,
      R"({"max_tokens":8000,"messages":[{"content":"be brief","role":"system"},)"
      R"({"content":"what is this?\n\n[a picture, p.jpg, was attached, but this model can't see pictures]","role":"user"}],)"
      R"("model":"qwen3.6:35b-a3b"})");

  // And "openai:" models reach the same client with the key.
  r.model = "openai:gpt-5";
  s.openai.base_url = fake.base_url();
  r.messages = {{"user", {Block::Text{"hi"}}}};
  reply = route_provider_turn(client, s, r);
  ASSERT_TRUE(reply.ok()) << reply.error().render();
  EXPECT_EQ(fake.requests().back().header("Authorization"), "Bearer sk-oa");
}

TEST_F(OpenAiTest, CancellationEndsASilentStream) {
  fake.push(OpenAiFake::stream({OpenAiFake::data(OpenAiFake::content_chunk("first")),
                                OpenAiFake::data(OpenAiFake::content_chunk("never"))},
                               60s));
  ModelRequest r = request();
  auto rx = stream_on(r);
  CancelToken cancel;
  std::thread stopper([&] {
    (void)rx.recv_for(30s);
    cancel.cancel();
  });
  auto reply = openai_chat(client, target(), r, cancel);
  stopper.join();
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().render(), "the model call was cancelled");
  fake.server().stop();
}

}  // namespace
