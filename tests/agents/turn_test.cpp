// Whole turns through the dispatcher's operations: the human's "hello" to a
// fresh settlement answered by the rehearsal Mayor, and the day's allowance
// of 0 holding the message back until today's allowance is raised.
#include <gtest/gtest.h>

#include "core/agents/budget.h"
#include "core/rpc/dispatch.h"
#include "core/rpc/rpc.h"
#include "engine_fixture.h"

namespace vorlen::agents::testing {
namespace {

Result<Json> op(Engine& e, std::string_view request) {
  auto rpc = read_rpc_text(request);
  if (!rpc) return rpc.error();
  return rpc::dispatch_rpc(e.state, rpc.take());
}

const std::string kHelloLine =
    "[from the human] hello\n(dunmir: $5.00 left of $5.00 today; you have spent $0.000)";
const std::string kM8 =
    "Noted: \"hello\". I can't answer that yet: no AI is connected, so I'm a scripted stand-in. "
    "Connect the Claude, ChatGPT or Gemini plan you already have (SETTINGS \xE2\x86\x92 Accounts "
    "\xE2\x86\x92 Set up and sign in), or add an API key there, and I'll answer for real. Until "
    "then, try \"Write a 200-word post about the Bevy engine\" to watch the village work.";

TEST(Turn, HelloToAFreshSettlementIsAnsweredByTheRehearsalMayor) {
  Engine e;
  Json answer = must(op(e, R"({"op":"say","text":"hello"})"));
  EXPECT_EQ(answer, (Json{{"agent_id", e.mayor}}));
  auto events = e.until_rest(e.mayor);

  auto messages = e.messages_of(e.mayor);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].role, "user");
  EXPECT_EQ(messages[0].kind, "human");
  EXPECT_EQ(messages[0].text, "hello");
  EXPECT_EQ(messages[0].blocks, (std::vector<Block>{Block::Text{kHelloLine}}));
  EXPECT_EQ(messages[1].role, "assistant");
  EXPECT_EQ(messages[1].text, kM8);

  EXPECT_EQ(e.value<std::string>("SELECT model FROM calls"), "rehearsal");
  EXPECT_EQ(e.value<std::string>("SELECT status FROM turns"), "done");
  EXPECT_EQ(e.value<double>("SELECT credited FROM turns"), 1.0);
  EXPECT_EQ(e.value<std::string>("SELECT status FROM tasks"), "done");
  EXPECT_EQ(e.value<std::int64_t>("SELECT amount FROM stock WHERE resource='prompt'"), 1);
  EXPECT_TRUE(e.state->running_turns.lock()->empty());
  EXPECT_TRUE(e.state->turn_tokens.lock()->empty());

  auto order = types_of(events, {"chat", "stream", "stream_end", "spend", "budget"});
  ASSERT_GE(order.size(), 6u);
  EXPECT_EQ(order.front(), "chat");
  std::size_t i = 1;
  while (i < order.size() && order[i] == "stream") ++i;
  EXPECT_GE(i, 2u) << "at least one stream event";
  std::vector<std::string> tail(order.begin() + static_cast<std::ptrdiff_t>(i), order.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"stream_end", "spend", "budget", "chat"}));
  // The last stream event carries the whole reply.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->type() == "stream") {
      EXPECT_EQ(it->json["text"], kM8);
      break;
    }
  }
}

TEST(Turn, AnAllowanceOfZeroHoldsTheMessageUntilTodayIsRaised) {
  Engine e("daily_budget = 0.0\n");
  must(check_allowance_at_start(*e.state));
  EXPECT_TRUE(e.state->halted.load());
  EXPECT_EQ(
      e.value<std::int64_t>("SELECT count(*) FROM petitions WHERE kind='budget' AND status='open'"),
      1);

  must(op(e, R"({"op":"say","text":"hello"})"));
  e.events_until([](const Event& ev) { return ev.type() == "chat"; });
  // The chat event comes just before the row is written.
  e.wait_until([&] { return e.value<std::int64_t>("SELECT count(*) FROM paused_work") == 1; });
  auto held = e.messages_of(e.mayor);
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].text, "hello");
  EXPECT_EQ(held[1].kind, "system");
  EXPECT_EQ(held[1].text, kPauseNotice);
  EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM paused_work WHERE resumes=0"), 1);
  EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM calls"), 0);

  must(op(e, R"({"op":"raise_today","amount":2.5})"));
  e.until_turn_ends(e.mayor);
  EXPECT_FALSE(e.state->halted.load());
  EXPECT_EQ(e.value<std::string>("SELECT status FROM petitions WHERE kind='budget'"), "approved");
  EXPECT_EQ(e.value<std::string>("SELECT reply FROM petitions WHERE kind='budget'"),
            "budget raised");
  EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM paused_work"), 0);
  EXPECT_EQ(e.value<std::string>("SELECT status FROM turns"), "done");

  // The held message is in the chat once, and the Mayor answered it.
  auto after = e.messages_of(e.mayor);
  int hellos = 0;
  for (const auto& m : after) hellos += m.role == "user" && m.text == "hello";
  EXPECT_EQ(hellos, 1);
  EXPECT_EQ(after.back().role, "assistant");
  EXPECT_EQ(after.back().text.rfind("Noted: \"hello\"", 0), 0u);
}

TEST(Turn, OperationsAnswerTheirShapes) {
  Engine e;
  EXPECT_EQ(must(op(e, R"({"op":"stop_all"})")), Json::object());
  EXPECT_TRUE(e.state->stopped.load());
  EXPECT_EQ(e.state->stop_epoch(), 1u);
  auto r = op(e, R"({"op":"stop_task","agent_id":1})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().render(), "that agent isn't working on anything");
  EXPECT_EQ(must(op(e, R"({"op":"stop_task","task_id":99,"agent_id":1})")), (Json{{"stopped", 0}}));
  auto bad = op(e, R"({"op":"raise_today","amount":-1})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().render(), "today's allowance must be an amount of dollars, 0 or more");
  // A later message lifts the stop.
  must(op(e, R"({"op":"say","text":"hello"})"));
  EXPECT_FALSE(e.state->stopped.load());
  // The turn ends before the test does: a worker still hashing at process
  // exit races the crypto library's clean-up.
  e.until_rest(e.mayor);
}

}  // namespace
}  // namespace vorlen::agents::testing
