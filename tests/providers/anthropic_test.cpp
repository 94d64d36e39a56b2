// The Anthropic Messages client against the loopback stand-in: the bodies
// and headers it sends, byte for byte; its retries with their waits (injected,
// so nothing sleeps); the failure texts; the streamed reply with its text
// pieces; and cancellation.
#include "core/providers/anthropic.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/base/json_reader.h"
#include "core/http/http.h"
#include "core/settings/settings.h"
#include "tests/fakes/anthropic_fake.h"
#include "tests/providers/stream_capture.h"

using namespace vorlen;
using namespace vorlen::providers;
using namespace std::chrono_literals;
using fakes::AnthropicFake;
using test_support::drain;
using test_support::stream_on;

namespace {

constexpr std::string_view kBoth =
    "thinking-binding-controls-2026-08-01,server-side-fallback-2026-07-01";

class AnthropicTest : public ::testing::Test {
 protected:
  AnthropicTest() {
    cfg.base_url = fake.base_url() + "//";
    cfg.api_key = "sk-test";
    fake.expect_key("sk-test");
    options.betas_refused = &refused;
    options.wait = [this](std::chrono::milliseconds d, const CancelToken&) {
      waits.push_back(d.count());
      return false;
    };
  }

  ModelRequest request(std::string model) {
    ModelRequest r;
    r.agent = "mayor";
    r.model = std::move(model);
    r.system = "be brief";
    r.messages = {{"user", {Block::Text{"hi"}}}};
    return r;
  }

  Result<ModelReply> call(const ModelRequest& r, const CancelToken& cancel = CancelToken()) {
    return anthropic_messages(client, cfg, r, cancel, options);
  }

  AnthropicFake fake;
  HttpClient client;
  AnthropicCfg cfg;
  std::atomic<bool> refused{false};
  AnthropicOptions options;
  std::vector<long> waits;  // milliseconds
};

TEST_F(AnthropicTest, BodiesAndHeadersByModelFamily) {
  struct Case {
    const char* name;
    const char* model;
    std::string effort;
    std::optional<double> temperature;
    bool tools;
    bool stream;
    std::string body;
    std::optional<std::string_view> beta;
  } cases[] = {
      {"adaptive and fallback", "claude-sonnet-5-5", "high", 0.7, false, false,
       R"({"cache_control":{"type":"ephemeral"},"fallbacks":"default","max_tokens":8000,)"
       R"("messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"claude-sonnet-5-5",)"
       R"("output_config":{"effort":"high"},"system":"be brief",)"
       R"("thinking":{"block_binding":{"prefix_mismatch_behavior":"drop_block"},"type":"adaptive"}})",
       kBoth},
      {"adaptive only, effort defaults to low", "claude-haiku-5-5", "", std::nullopt, false, false,
       R"({"cache_control":{"type":"ephemeral"},"max_tokens":8000,)"
       R"("messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"claude-haiku-5-5",)"
       R"("output_config":{"effort":"low"},"system":"be brief",)"
       R"("thinking":{"block_binding":{"prefix_mismatch_behavior":"drop_block"},"type":"adaptive"}})",
       "thinking-binding-controls-2026-08-01"},
      {"older model with temperature, tools and a stream", "claude-sonnet-4-6", "high", 0.2, true,
       true,
       R"({"cache_control":{"type":"ephemeral"},"max_tokens":8000,)"
       R"("messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"claude-sonnet-4-6",)"
       R"("stream":true,"system":"be brief","temperature":0.2,)"
       R"("tools":[{"description":"Read a file","input_schema":{"properties":{"path":{"type":"string"}},"type":"object"},"name":"read_file"}]})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    ModelRequest r = request(c.model);
    r.effort = c.effort;
    r.temperature = c.temperature;
    if (c.tools) {
      r.tools = {{"read_file", "Read a file",
                  Json::parse(R"({"type":"object","properties":{"path":{"type":"string"}}})")}};
    }
    std::optional<Receiver<std::string>> rx;
    if (c.stream) rx = stream_on(r);
    auto reply = call(r);
    ASSERT_TRUE(reply.ok()) << c.name << ": " << reply.error().render();
    auto seen = fake.requests().back();
    EXPECT_EQ(seen.path, "/v1/messages") << c.name;
    EXPECT_EQ(seen.body, c.body) << c.name;
    EXPECT_EQ(seen.header("x-api-key"), "sk-test");
    EXPECT_EQ(seen.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(seen.header("content-type"), "application/json");
    EXPECT_EQ(seen.header("anthropic-beta"),
              c.beta ? std::optional<std::string>(*c.beta) : std::nullopt)
        << c.name;
  }
  EXPECT_EQ(fake.requests().size(), 3u);
  EXPECT_TRUE(waits.empty());
}

TEST_F(AnthropicTest, RoutingHandsEveryOtherModelIdToThisClient) {
  Settings s;
  s.anthropic = cfg;
  for (const char* model : {"claude-sonnet-4-6", "", "mistral:large"}) {
    auto reply = route_provider_turn(client, s, request(model));
    ASSERT_TRUE(reply.ok()) << model << ": " << reply.error().render();
    EXPECT_EQ(reply->blocks, std::vector<Block>{Block::Text{"hello"}});
    EXPECT_EQ(Json::parse(fake.requests().back().body)["model"], model);
  }
}

TEST_F(AnthropicTest, NoKeyFailsWithoutSendingAnything) {
  cfg.api_key.reset();
  auto reply = call(request("claude-haiku-5-5"));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().render(), "no Anthropic API key; add one to settings.toml");
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(AnthropicTest, BetaRefusalRetriesAtOnceWithoutTheFeaturesAndRemembersIt) {
  fake.push(AnthropicFake::error(400, "invalid_request_error",
                                 "fallbacks: Extra inputs are not permitted"));
  auto reply = call(request("claude-sonnet-5-5"));
  ASSERT_TRUE(reply.ok()) << reply.error().render();
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("anthropic-beta"), std::string(kBoth));
  EXPECT_EQ(seen[1].header("anthropic-beta"), std::nullopt);
  Json second = Json::parse(seen[1].body);
  EXPECT_FALSE(second.contains("fallbacks"));
  EXPECT_EQ(second["thinking"], Json::parse(R"({"type":"adaptive"})"));
  EXPECT_TRUE(waits.empty());
  EXPECT_TRUE(refused.load());

  // Every later call is built without them from the start.
  ASSERT_TRUE(call(request("claude-opus-5")).ok());
  seen = fake.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].header("anthropic-beta"), std::nullopt);
  EXPECT_EQ(seen[2].body.find("block_binding"), std::string::npos);
  EXPECT_EQ(seen[2].body.find("fallbacks"), std::string::npos);
}

TEST_F(AnthropicTest, BetaRefusalRetriesOnlyOnTheFirstAttemptAndNotForSignatures) {
  fake.push(AnthropicFake::error(429, "rate_limit_error", "slow down"));
  fake.push(AnthropicFake::error(400, "invalid_request_error", "Extra inputs are not permitted"));
  auto reply = call(request("claude-sonnet-5-5"));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().render(), "Anthropic 400: Extra inputs are not permitted");
  EXPECT_EQ(waits, std::vector<long>{1500});
  EXPECT_FALSE(refused.load());

  fake.push(AnthropicFake::error(400, "invalid_request_error",
                                 "anthropic-beta: invalid thinking signature"));
  reply = call(request("claude-sonnet-5-5"));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().render(), "Anthropic 400: anthropic-beta: invalid thinking signature");
  EXPECT_EQ(fake.requests().size(), 3u);

  // Without betas to drop, the same refusal is final.
  fake.push(AnthropicFake::error(400, "invalid_request_error", "Extra inputs are not permitted"));
  reply = call(request("claude-sonnet-4-6"));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(fake.requests().size(), 4u);
}

TEST_F(AnthropicTest, OverloadIsRetriedTwiceWithGrowingWaits) {
  for (int i = 0; i < 3; ++i) fake.push(AnthropicFake::overloaded());
  auto reply = call(request("claude-haiku-5-5"));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().render(), "Anthropic 529: Overloaded");
  EXPECT_EQ(fake.requests().size(), 3u);
  EXPECT_EQ(waits, (std::vector<long>{1500, 3000}));

  // A server error followed by success ends well after one wait.
  waits.clear();
  fake.push(AnthropicFake::error(500, "api_error", "Internal server error"));
  reply = call(request("claude-haiku-5-5"));
  ASSERT_TRUE(reply.ok()) << reply.error().render();
  EXPECT_EQ(waits, std::vector<long>{1500});
}

TEST_F(AnthropicTest, FailureTexts) {
  struct Case {
    const char* name;
    std::vector<fakes::FakeResponse> answers;
    std::string want;
  } cases[] = {
      {"message of the error",
       {AnthropicFake::error(401, "authentication_error", "invalid x-api-key")},
       "Anthropic 401: invalid x-api-key"},
      {"html page of a proxy",
       {AnthropicFake::html_page(502), AnthropicFake::html_page(502),
        AnthropicFake::html_page(502)},
       "Anthropic 502: Bad Gateway"},
      {"error without a message",
       std::vector<fakes::FakeResponse>(
           3, fakes::FakeResponse{.status = 500,
                                  .body = R"({"type":"error","error":{"type":"api_error"}})"}),
       R"(Anthropic 500: {"error":{"type":"api_error"},"type":"error"})"},
      {"a streamed content type on an error status is read whole",
       {fakes::FakeResponse{
           .status = 400,
           .content_type = "text/event-stream",
           .body = R"({"error":{"message":"bad","type":"invalid_request_error"}})"}},
       "Anthropic 400: bad"},
      {"refusal",
       {fakes::FakeResponse{
           .body =
               R"({"content":[],"stop_reason":"refusal","stop_details":{"category":"cyber"}})"}},
       "the model declined this request (cyber)"},
      {"refusal without details",
       {fakes::FakeResponse{.body = R"({"content":[],"stop_reason":"refusal"})"}},
       "the model declined this request (refusal)"},
  };
  for (const auto& c : cases) {
    for (const auto& a : c.answers) fake.push(a);
    auto reply = call(request("claude-sonnet-4-6"));
    ASSERT_FALSE(reply.ok()) << c.name;
    EXPECT_EQ(reply.error().render(), c.want) << c.name;
  }
  // The client's time limit passing mid-stream names the provider and is not
  // tried again: another attempt could wait as long.
  HttpClient impatient(HttpOptions{.timeout = 1s});
  auto events = AnthropicFake::text_events({"never"});
  std::size_t before = fake.requests().size();
  waits.clear();
  fake.push(AnthropicFake::stream({events[0], events[1]}, 60s));
  auto slow =
      anthropic_messages(impatient, cfg, request("claude-sonnet-4-6"), CancelToken(), options);
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(slow.error().render().starts_with("Anthropic stream: ")) << slow.error().render();
  EXPECT_EQ(fake.requests().size() - before, 1u);
  EXPECT_TRUE(waits.empty());

  cfg.base_url = fakes::unreachable_url();
  auto reply = call(request("claude-sonnet-4-6"));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(http_failure_kind(reply.error()), HttpFailure::Connect);
}

TEST_F(AnthropicTest, StreamedReplyForwardsTextAsItArrives) {
  AnthropicFake::Usage usage{.input = 30, .output = 12, .cache_read = 7, .cache_creation = 3};
  // Cut at every size from 1 byte up, a multi-byte character included, and
  // written with LF or with CR LF line ends: always the same reply.
  for (std::string_view eol : {"\n", "\r\n"}) {
    auto events = AnthropicFake::text_events({"Hel", "lo \xC3\xA9t\xC3\xA9"}, "claude-sonnet-4-6",
                                             "end_turn", usage, eol);
    for (std::size_t cut : {1, 2, 3, 5, 64, 100000}) {
      fake.push(AnthropicFake::stream_cut(events, cut));
      ModelRequest r = request("claude-sonnet-4-6");
      auto rx = stream_on(r);
      auto reply = call(r);
      ASSERT_TRUE(reply.ok()) << reply.error().render();
      EXPECT_EQ(drain(rx), (std::vector<std::string>{"Hel", "lo \xC3\xA9t\xC3\xA9"})) << cut;
      EXPECT_EQ(reply->blocks, std::vector<Block>{Block::Text{"Hello \xC3\xA9t\xC3\xA9"}});
      EXPECT_EQ(reply->stop_reason, "end_turn");
      EXPECT_EQ(reply->usage, (Usage{30, 12, 7, 3}));
      EXPECT_EQ(reply->model, std::nullopt);
    }
  }
}

TEST_F(AnthropicTest, WholeAnswerToAStreamedRequestSendsNothingOnTheChannel) {
  fake.push(AnthropicFake::message("whole", "claude-sonnet-4-6-20990101"));
  ModelRequest r = request("claude-sonnet-4-6");
  auto rx = stream_on(r);
  auto reply = call(r);
  ASSERT_TRUE(reply.ok());
  EXPECT_TRUE(drain(rx).empty());
  EXPECT_EQ(reply->blocks, std::vector<Block>{Block::Text{"whole"}});
  EXPECT_EQ(reply->model, "claude-sonnet-4-6-20990101");
}

TEST_F(AnthropicTest, ErrorEventsInTheStream) {
  // Overloaded before any text: retried after the first wait.
  fake.push(AnthropicFake::stream({AnthropicFake::error_event("overloaded_error", "Overloaded")}));
  ModelRequest r = request("claude-sonnet-4-6");
  auto rx = stream_on(r);
  auto reply = call(r);
  ASSERT_TRUE(reply.ok()) << reply.error().render();
  EXPECT_EQ(waits, std::vector<long>{1500});
  EXPECT_EQ(drain(rx), std::vector<std::string>{"hello"});

  // After text went out: fails, and what was sent stays sent.
  waits.clear();
  auto events = AnthropicFake::text_events({"par", "tial"});
  events.resize(5);  // start, block start, ping, both deltas
  events.push_back(AnthropicFake::error_event("overloaded_error", "Overloaded"));
  events.push_back(AnthropicFake::event("message_stop", R"({"type":"message_stop"})"));
  fake.push(AnthropicFake::stream(events));
  reply = call(r);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().render(), "Anthropic stream: Overloaded");
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"par", "tial"}));
  EXPECT_TRUE(waits.empty());

  // Any other error event fails at once; without a message its type is named.
  fake.push(AnthropicFake::stream(
      {AnthropicFake::event("error", R"({"type":"error","error":{"type":"api_error"}})")}));
  reply = call(r);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().render(), "Anthropic stream: api_error");
  EXPECT_TRUE(waits.empty());
}

// A stream that ends without its closing event was cut off, however much of
// it came, whether the server ended it or the connection broke under it:
// tried again like an overloaded server while none of its text was shown,
// and failed at once when some was.
TEST_F(AnthropicTest, AStreamCutOffBeforeItsEndFails) {
  const std::string cut = "Anthropic stream: the reply was cut off before it ended";
  const std::string lost = "Anthropic stream: the connection was lost before the reply ended";
  auto reply_events = AnthropicFake::text_events({"The answer is: ", "first half only"});
  auto first = [&](std::size_t n) {
    return std::vector<std::string>(reply_events.begin(), reply_events.begin() + n);
  };
  struct Case {
    const char* name;
    std::vector<std::string> events;  // every attempt answers these
    std::vector<std::string> shown;   // what reached the channel
    std::size_t attempts;
    std::vector<long> waits;
    bool dropped = false;  // the connection closes with the answer unfinished
  } cases[] = {
      {"text, then nothing", first(5), {"The answer is: ", "first half only"}, 1, {}},
      {"the text's block closed, nothing after it",
       first(6),
       {"The answer is: ", "first half only"},
       1,
       {}},
      {"the stop reason's event without the blank line that ends it",
       [&] {
         auto e = first(7);
         e.back().pop_back();
         return e;
       }(),
       {"The answer is: ", "first half only"},
       1,
       {}},
      {"the message started, no text", first(3), {}, 3, {1500, 3000}},
      {"no readable event at all",
       {": keep-alive\n\n", "event: ping\n\n", "data: not json\n\n"},
       {},
       3,
       {1500, 3000}},
      {"an empty body", {"\n"}, {}, 3, {1500, 3000}},
      {"connection lost inside an event, before any text",
       [&] {
         auto e = first(2);
         e.push_back(reply_events[2].substr(0, 12));
         return e;
       }(),
       {},
       3,
       {1500, 3000},
       true},
      {"connection lost after the message started", first(3), {}, 3, {1500, 3000}, true},
      {"connection lost after text", first(5), {"The answer is: ", "first half only"}, 1, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    waits.clear();
    std::size_t before = fake.requests().size();
    for (std::size_t i = 0; i < c.attempts; ++i) {
      fakes::FakeResponse answer = AnthropicFake::stream(c.events);
      answer.drop = c.dropped;
      fake.push(std::move(answer));
    }
    ModelRequest r = request("claude-sonnet-4-6");
    auto rx = stream_on(r);
    auto reply = call(r);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().render(), c.dropped ? lost : cut);
    EXPECT_EQ(drain(rx), c.shown);
    EXPECT_EQ(fake.requests().size() - before, c.attempts);
    EXPECT_EQ(waits, c.waits);
  }

  // Cut off once before any text, then whole: the second attempt's reply.
  for (bool dropped : {false, true}) {
    SCOPED_TRACE(dropped ? "connection lost" : "cut off");
    waits.clear();
    fakes::FakeResponse broken = AnthropicFake::stream(first(3));
    broken.drop = dropped;
    fake.push(std::move(broken));
    fake.push(AnthropicFake::stream(AnthropicFake::text_events({"whole"})));
    ModelRequest r = request("claude-sonnet-4-6");
    auto rx = stream_on(r);
    auto reply = call(r);
    ASSERT_TRUE(reply.ok()) << reply.error().render();
    EXPECT_EQ(reply->blocks, std::vector<Block>{Block::Text{"whole"}});
    EXPECT_EQ(drain(rx), std::vector<std::string>{"whole"});
    EXPECT_EQ(waits, std::vector<long>{1500});
  }

  // The stop reason is the last word of the reply: a stream that loses only
  // the "message_stop" after it is whole.
  fake.push(AnthropicFake::stream(first(reply_events.size() - 1)));
  auto reply = call(request("claude-sonnet-4-6"));
  ASSERT_TRUE(reply.ok()) << reply.error().render();
  EXPECT_EQ(reply->blocks, std::vector<Block>{Block::Text{"The answer is: first half only"}});
  EXPECT_EQ(reply->stop_reason, "end_turn");
}

// Text the model wrote badly (a lone surrogate escape, bytes that are not
// UTF-8) costs only the broken character, in a stream, in a whole answer and
// in a tool's input.
TEST_F(AnthropicTest, BrokenCharactersBecomeReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  auto events = AnthropicFake::text_events({"one ", "@@", " three"});
  events[4].replace(events[4].find("@@"), 2, R"(two \ud800 and \udc00\ud83d\ude00)");
  fake.push(AnthropicFake::stream(events));
  ModelRequest r = request("claude-sonnet-4-6");
  auto rx = stream_on(r);
  auto reply = call(r);
  ASSERT_TRUE(reply.ok()) << reply.error().render();
  const std::string want = "one two " + fffd + " and " + fffd + "\xF0\x9F\x98\x80 three";
  EXPECT_EQ(reply->blocks, std::vector<Block>{Block::Text{want}});
  EXPECT_EQ(drain(rx), (std::vector<std::string>{
                           "one ", "two " + fffd + " and " + fffd + "\xF0\x9F\x98\x80", " three"}));

  // A whole answer with a lone surrogate and a byte that is not UTF-8.
  fake.push(fakes::FakeResponse{.body = R"({"content":[{"type":"text","text":"caf\ud834 ok )"
                                        "\xFF"
                                        R"(!"}],"stop_reason":"end_turn"})"});
  reply = call(request("claude-sonnet-4-6"));
  ASSERT_TRUE(reply.ok()) << reply.error().render();
  EXPECT_EQ(reply->blocks, std::vector<Block>{Block::Text{"caf" + fffd + " ok " + fffd + "!"}});

  // A tool's input written with a lone surrogate is still a whole input.
  fake.push(AnthropicFake::stream(
      AnthropicFake::tool_use_events("toolu_1", "write_file", R"({"path":"n\udfffa.md"})")));
  reply = call(request("claude-sonnet-4-6"));
  ASSERT_TRUE(reply.ok()) << reply.error().render();
  Block call = Block::ToolUse{"toolu_1", "write_file", Json{{"path", "n" + fffd + "a.md"}}};
  EXPECT_EQ(reply->blocks, std::vector<Block>{call});
  EXPECT_TRUE(reply->unfinished_calls.empty());
}

TEST_F(AnthropicTest, CancellationEndsASilentStreamAndABackOff) {
  auto events = AnthropicFake::text_events({"first", "never"});
  fake.push(AnthropicFake::stream({events[0] + events[1] + events[2] + events[3], events[4]}, 60s));
  ModelRequest r = request("claude-sonnet-4-6");
  auto rx = stream_on(r);
  CancelToken cancel;
  std::thread stopper([&] {
    (void)rx.recv_for(30s);  // the first piece arrived; the server now says nothing
    cancel.cancel();
  });
  auto reply = call(r, cancel);
  stopper.join();
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().render(), "the model call was cancelled");

  // A cancelled back-off ends the call without another attempt, after an
  // overloaded server or a connection lost before any text.
  fakes::FakeResponse lost = AnthropicFake::stream({events[0]});
  lost.drop = true;
  options.wait = [](std::chrono::milliseconds, const CancelToken&) { return true; };
  for (fakes::FakeResponse& answer : std::vector{AnthropicFake::overloaded(), lost}) {
    std::size_t before = fake.requests().size();
    fake.push(std::move(answer));
    reply = call(request("claude-sonnet-4-6"));
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().render(), "the model call was cancelled");
    EXPECT_EQ(fake.requests().size() - before, 1u);
  }
  fake.server().stop();
}

}  // namespace
