// A reply cut short while it streams, through the dispatcher and the
// Anthropic client against its stand-in: stopped by STOP ALL, by stopping
// its task or by replacing the agent's worker, or failed by an error event
// in the middle of its stream. The stream ends at once, no piece follows its
// end, and what was streamed stays in the chat as a reply marked stopped,
// there after a reload too, but never read back by the model.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/agents/chat_items.h"
#include "core/agents/states.h"
#include "core/agents/worker.h"
#include "tests/chat/chat_fixture.h"
#include "tests/fakes/anthropic_fake.h"

namespace vorlen::chat::testing {
namespace {

using agents::testing::must;
using fakes::AnthropicFake;
using namespace std::chrono_literals;

const std::string kModel = "claude-sonnet-5-5";

// The events of a reply that starts with "Half a thou" and then goes on
// slowly (a piece every `gap`) for far longer than any test waits; with
// `fail`, an error event follows the first two pieces instead.
std::vector<fakes::FakeResponse> slow_reply(bool fail) {
  std::vector<std::string> pieces = {"Half ", "a thou"};
  if (!fail) {
    for (int i = 0; i < 2000; ++i) pieces.push_back("ght ");
  }
  auto events = AnthropicFake::text_events(pieces, kModel);
  if (fail) {
    // message_start, content_block_start, a ping and the two pieces, then
    // the error.
    events.resize(5);
    events.push_back(AnthropicFake::error_event("overloaded_error", "Overloaded"));
  }
  return {AnthropicFake::stream(events, 20ms)};
}

bool streamed(const Event& e, std::string_view text) {
  return e.type() == "stream" && e.json["text"].get<std::string>().find(text) != std::string::npos;
}

TEST(StoppedReply, EndsItsStreamAndStaysInTheChatMarkedStopped) {
  struct Case {
    std::string name;
    // What cuts the reply once "Half a thou" was streamed; null when the
    // stream fails by itself.
    std::function<void(ChatEngine&)> cut;
    std::string turn;  // the turn's status afterwards
  };
  const std::vector<Case> cases = {
      {"STOP ALL", [](ChatEngine& e) { e.ok(R"({"op":"stop_all"})"); }, "cancelled"},
      {"its task stopped",
       [](ChatEngine& e) {
         EXPECT_EQ(e.ok(R"({"op":"stop_task","agent_id":)" + std::to_string(e.mayor) + "}"),
                   (Json{{"stopped", 1}}));
       },
       "cancelled"},
      {"its worker replaced", [](ChatEngine& e) { agents::start_agent_worker(*e.state, e.mayor); },
       "cancelled"},
      {"the stream failed", nullptr, "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnthropicFake api;
    api.expect_key("sk-ant-test");
    for (fakes::FakeResponse& r : slow_reply(!c.cut)) api.push(std::move(r));
    api.push(AnthropicFake::stream(AnthropicFake::text_events({"Whole answer."}, kModel)));
    ChatEngine e(anthropic_settings(api));
    e.sql("UPDATE agents SET model='" + kModel + "' WHERE id=" + std::to_string(e.mayor));
    const std::string m = std::to_string(e.mayor);

    e.ok(R"({"op":"say","text":"hello"})");
    std::vector<Event> seen =
        e.events_until([](const Event& ev) { return streamed(ev, "Half a thou"); });
    if (c.cut) c.cut(e);
    // STOP ALL shows every agent at rest at once, so the turn's own end is
    // awaited: the kept reply, then the turn closed.
    auto rest = e.events_until([](const Event& ev) {
      return ev.type() == "chat" && ev.json["items"].size() == 1 &&
             ev.json["items"][0]["kind"] == "stopped";
    });
    seen.insert(seen.end(), rest.begin(), rest.end());
    e.wait_until([&] {
      return e.value<std::string>("SELECT status FROM turns") != "running" &&
             !agents::running_turn_of(*e.state, e.mayor);
    });

    // One stream end, no piece after it, then the kept reply.
    auto end = std::find_if(seen.begin(), seen.end(),
                            [](const Event& ev) { return ev.type() == "stream_end"; });
    ASSERT_NE(end, seen.end()) << "no stream_end";
    EXPECT_EQ(end->json["agent_id"], e.mayor);
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                            [](const Event& ev) { return ev.type() == "stream_end"; }),
              1);
    EXPECT_EQ(std::find_if(end, seen.end(), [](const Event& ev) { return ev.type() == "stream"; }),
              seen.end())
        << "a stream event after its end";
    auto kept = std::find_if(end, seen.end(), [](const Event& ev) {
      return ev.type() == "chat" && ev.json["items"].size() == 1 &&
             ev.json["items"][0]["kind"] == "stopped";
    });
    ASSERT_NE(kept, seen.end()) << "the stopped reply was not announced";

    // Stored as the agent's, with no blocks, and not accounted.
    auto messages = e.messages_of(e.mayor);
    ASSERT_EQ(messages.size(), 2u);
    const db::Message& stopped = messages[1];
    EXPECT_EQ(stopped.role, "assistant");
    EXPECT_EQ(stopped.kind, agents::kStoppedKind);
    EXPECT_TRUE(stopped.blocks.empty());
    EXPECT_EQ(stopped.text.rfind("Half a thou", 0), 0u) << stopped.text;
    if (!c.cut) {
      EXPECT_EQ(stopped.text, "Half a thou");
    }
    EXPECT_EQ((*kept).json["items"][0]["text"], stopped.text);
    EXPECT_EQ((*kept).json["items"][0]["id"], std::to_string(stopped.id) + ":0");
    EXPECT_EQ(e.value<std::string>("SELECT status FROM turns"), c.turn);
    EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM calls"), 0);

    // A reload shows it where it stood.
    Json view = e.ok(R"({"op":"chat","agent_id":)" + m + "}");
    ASSERT_EQ(view["items"].size(), 2u);
    EXPECT_EQ(view["items"][1]["kind"], "stopped");
    EXPECT_EQ(view["items"][1]["text"], stopped.text);

    // The next turn: the chat keeps it, the model does not read it.
    e.ok(R"({"op":"say","text":"go on"})");
    e.until_turn_ends(e.mayor);
    view = e.ok(R"({"op":"chat","agent_id":)" + m + "}");
    std::vector<std::string> kinds;
    for (const Json& item : view["items"]) kinds.push_back(item["kind"]);
    EXPECT_EQ(kinds, (std::vector<std::string>{"human", "stopped", "human", "text"}));
    auto requests = api.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].body.find("Half a thou"), std::string::npos) << requests[1].body;
  }
}

// A reply that comes to its end is stored whole, as before: no stopped item.
TEST(StoppedReply, AFinishedReplyIsNotMarked) {
  AnthropicFake api;
  api.expect_key("sk-ant-test");
  api.push(AnthropicFake::stream(AnthropicFake::text_events({"Whole ", "answer."}, kModel), 5ms));
  ChatEngine e(anthropic_settings(api));
  e.sql("UPDATE agents SET model='" + kModel + "' WHERE id=" + std::to_string(e.mayor));
  e.ok(R"({"op":"say","text":"hello"})");
  auto seen = e.until_turn_ends(e.mayor);
  for (const Event& ev : seen) {
    if (ev.type() != "chat") continue;
    for (const auto& item : ev.json["items"]) EXPECT_NE(item["kind"], "stopped");
  }
  auto messages = e.messages_of(e.mayor);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].kind, "assistant");
  EXPECT_EQ(messages[1].text, "Whole answer.");
}

}  // namespace
}  // namespace vorlen::chat::testing
