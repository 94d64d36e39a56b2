// Cost accounting and the daily budget: the footer, the swap rule for
// cheaper models, raising today's allowance, spend counted as instants,
// accounting one call, one halt at a time, and handing paused work over.
#include "core/agents/budget.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "core/agents/delivery.h"
#include "core/agents/routing.h"
#include "core/agents/seams.h"
#include "core/agents/states.h"
#include "core/base/time.h"
#include "core/db/kv.h"
#include "core/db/pending_says.h"
#include "core/work/grants.h"
#include "engine_fixture.h"

namespace vorlen::agents::testing {
namespace {

void add_call(Engine& e, std::int64_t agent, double cost, const std::string& created_at,
              const std::string& day) {
  auto db = e.state->lock_db();
  must(db->execute(
      "INSERT INTO calls(agent_id, vorlen_id, model, tokens_in, tokens_out, cost, ms, day, "
      "created_at) VALUES(?,1,'m',1,1,?,1,?,?)",
      {agent, cost, day, created_at}));
}

// The RFC 3339 stamp of an instant written with a chosen UTC offset.
std::string stamp_at_offset(SysTime t, int offset_hours) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t + std::chrono::hours(offset_hours));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:00", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                offset_hours < 0 ? '-' : '+', std::abs(offset_hours));
  return buf;
}

TEST(Budget, TheFooterShowsWhatIsLeftAndTheAgentsOwnSpend) {
  Engine e;
  std::int64_t ada = e.add_agent("ada");
  add_call(e, e.mayor, 0.1234, now_rfc3339(), today());
  add_call(e, ada, 6.0766, now_rfc3339(), today());
  EXPECT_EQ(budget_footer(*e.state, e.mayor),
            "(dunmir: $0.00 left of $5.00 today; you have spent $0.123)");
  auto [spent, allowance] = budget_today(*e.state);
  EXPECT_NEAR(spent, 6.2, 1e-9);
  EXPECT_EQ(allowance, 5.0);
}

// The sums the budget keeps between calls against what the rows add up to,
// after calls accounted from several threads at once, reads between them,
// and rows that came in some other way.
TEST(Budget, KeptSumsEqualTheRowsAfterConcurrentCalls) {
  Engine e("daily_budget = 1000000.0\n");
  std::vector<db::Agent> agents;
  for (const char* slug : {"ada", "bo", "cy"}) e.add_agent(slug);
  {
    auto db = e.state->lock_db();
    for (const auto& a : must(db::list_agents(*db, false))) agents.push_back(a);
  }
  ASSERT_EQ(agents.size(), 4u);
  // Read before any call: the sums are kept from here on.
  for (const auto& a : agents) EXPECT_EQ(agent_spend(*e.state, a.id).calls, 0);

  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < agents.size(); ++k) {
    threads.emplace_back([&, k] {
      for (int i = 0; i < 40; ++i) {
        providers::Usage u;
        u.input_tokens = 100 + k * 10 + i;
        u.output_tokens = 7 * i;
        // Priced here (a catalogue model) or given, as providers report.
        bool given = i % 3 == 0;
        Status s = record_turn_cost(*e.state, agents[k], "claude-sonnet-5-5", u, given,
                                    0.001 * (i % 7) + 0.0003 * k, 5);
        EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().render());
        if (i % 5 == 0) (void)budget_footer(*e.state, agents[(k + 1) % agents.size()].id);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 10; ++i) {
      add_call(e, agents[i % agents.size()].id, 0.01 * i, now_rfc3339(), today());
      (void)budget_today(*e.state);
    }
  });
  for (auto& t : threads) t.join();

  double rows = e.value<double>("SELECT SUM(cost) FROM calls");
  EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM calls"), 4 * 40 + 10);
  EXPECT_NEAR(budget_today(*e.state).first, rows, 1e-9);
  for (const auto& a : agents) {
    db::AgentSpend kept = agent_spend(*e.state, a.id);
    EXPECT_EQ(kept.calls,
              e.value<std::int64_t>("SELECT count(*) FROM calls WHERE agent_id=?", {a.id}));
    EXPECT_EQ(kept.tokens,
              e.value<std::int64_t>(
                  "SELECT SUM(tokens_in + tokens_out) FROM calls WHERE agent_id=?", {a.id}));
    EXPECT_NEAR(kept.cost, e.value<double>("SELECT SUM(cost) FROM calls WHERE agent_id=?", {a.id}),
                1e-9);
  }
}

TEST(Budget, SpendIsCountedFromTheDayStartAsInstants) {
  Engine e;
  LocalTime start = budget_day_start(local_now(), 0);
  // Just after the start, written under an offset that sorts it before the
  // start as text; and just before, written so that it sorts after.
  add_call(e, e.mayor, 1.0, stamp_at_offset(start.instant + std::chrono::minutes(10), -14),
           today());
  add_call(e, e.mayor, 2.0, stamp_at_offset(start.instant - std::chrono::minutes(10), 14), today());
  auto [spent, allowance] = budget_today(*e.state);
  EXPECT_DOUBLE_EQ(spent, 1.0);
}

TEST(Budget, RaisingTodayStoresTheAmountAndRefusesNonsense) {
  Engine e;
  std::string key = "budget:" + budget_day(0);
  for (double bad :
       {-1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    auto r = raise_today(*e.state, bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().render(), "today's allowance must be an amount of dollars, 0 or more");
  }
  EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM kv WHERE key=?", {key}), 0);
  must(raise_today(*e.state, 2.5));
  EXPECT_EQ(e.value<std::string>("SELECT value FROM kv WHERE key=?", {key}), "2.5000");
  EXPECT_EQ(budget_today(*e.state).second, 2.5);
  // An unreadable entry falls back to the daily budget.
  e.sql("UPDATE kv SET value='lots' WHERE key LIKE 'budget:%'");
  EXPECT_EQ(budget_today(*e.state).second, 5.0);
}

TEST(Budget, ACheaperModelOfTheSameProviderMayBeSwappedIn) {
  Engine e(
      "daily_budget = 5.0\n"
      "[anthropic]\napi_key = \"sk-test\"\n"
      "[prices.claude-big]\ninput = 3.0\noutput = 15.0\n"
      "[prices.claude-small]\ninput = 1.0\noutput = 2.0\n"
      "[prices.claude-same]\ninput = 3.0\noutput = 15.0\n"
      "[prices.claude-odd]\ninput = 5.0\noutput = 10.0\n");
  struct Case {
    std::string current, proposed;
    std::optional<std::string> reason;
  };
  std::vector<Case> cases = {
      {"rehearsal", "claude-small", "the rehearsal model can't be swapped"},
      {"claude-big", "rehearsal", "the rehearsal model can't be swapped"},
      {"claude-big", "gpt-x", "gpt-x isn't set up in Settings"},
      {"claude-big", "ollama:llama3", "ollama:llama3 is from a different provider than claude-big"},
      {"claude-big", "claude-small", std::nullopt},
      {"claude-big", "claude-same", "claude-same isn't cheaper than claude-big"},
      {"claude-big", "claude-odd", "claude-odd isn't cheaper than claude-big"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_cheaper_model(*e.state, c.current, c.proposed), c.reason)
        << c.current << " -> " << c.proposed;
  }
}

TEST(Budget, ARehearsalCallCostsItsTurnNothingButIsAccounted) {
  Engine e;
  db::Agent mayor;
  {
    auto db = e.state->lock_db();
    mayor = must(db::agent_by_id(*db, e.mayor));
  }
  auto turn = open_task_and_turn(*e.state, e.mayor, MessageOrigin::human(), std::nullopt, {});
  ASSERT_TRUE(turn);
  EXPECT_EQ(e.value<std::string>("SELECT reference_model FROM tasks"), "claude-sonnet-5-5");
  providers::Usage u;
  u.input_tokens = 1000;
  u.output_tokens = 100;
  must(record_turn_cost(*e.state, mayor, "rehearsal", u, false, 0, 12));
  EXPECT_EQ(e.value<double>("SELECT ref_cost + actual_cost FROM turns"), 0.0);
  EXPECT_EQ(e.value<std::int64_t>("SELECT tokens_in FROM calls"), 1000);
  EXPECT_EQ(e.value<std::string>("SELECT value FROM kv WHERE key='turn_tokens:1'"), "1100");
  EXPECT_EQ(last_call_info(*e.state)->tokens, 1100u);

  // The task keeps its reference model whatever the settings say later.
  e.sql("UPDATE tasks SET reference_model='claude-haiku-5-5'");
  must(record_turn_cost(*e.state, mayor, "claude-sonnet-5-5", u, false, 0, 12));
  double ref = e.value<double>("SELECT ref_cost FROM turns");
  double actual = e.value<double>("SELECT actual_cost FROM turns");
  EXPECT_NEAR(ref, (1000 * 0.1 + 100 * 0.5) / 1e6, 1e-12);
  EXPECT_NEAR(actual, (1000 * 2 + 100 * 10) / 1e6, 1e-12);
  EXPECT_EQ(e.value<std::int64_t>("SELECT cost_estimated FROM turns"), 1);
  EXPECT_EQ(e.value<std::string>("SELECT value FROM kv WHERE key='turn_tokens:1'"), "2200");

  auto events = e.events_until([](const Event& ev) { return ev.type() == "budget"; });
  EXPECT_EQ(types_of(events, {"spend", "budget"}), (std::vector<std::string>{"spend", "budget"}));
}

// A provider's own figures for a call cannot lower the day's spend or put
// it out of reach of the allowance: a cost it reports that is negative or
// not a number is priced from the tokens instead, and token counts past
// any real call are held where the counters stay whole.
TEST(Budget, AProvidersFiguresCannotDriveTheSpendWrong) {
  constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::uint64_t input, output, cache_read;
    double reported;
  };
  const Case cases[] = {
      {"negative cost", 1000, 100, 0, -4.0},
      {"cost below every number", 1000, 100, 0, -std::numeric_limits<double>::infinity()},
      {"cost past every number", 1000, 100, 0, std::numeric_limits<double>::infinity()},
      {"cost not a number", 1000, 100, 0, std::numeric_limits<double>::quiet_NaN()},
      {"tokens that wrap", kHuge, 2, 0, 0.5},
      {"tokens that wrap when added", kHuge / 2, kHuge / 2, 4, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e("daily_budget = 1.0\n");
    db::Agent mayor;
    {
      auto db = e.state->lock_db();
      mayor = must(db::agent_by_id(*db, e.mayor));
    }
    // A call earlier today already spent most of the allowance.
    add_call(e, e.mayor, 0.9, now_rfc3339(), today());
    (void)budget_today(*e.state);
    providers::Usage u;
    u.input_tokens = c.input;
    u.output_tokens = c.output;
    u.cache_read_tokens = c.cache_read;
    must(record_turn_cost(*e.state, mayor, "claude-sonnet-5-5", u, true, c.reported, 5));

    double cost = e.value<double>("SELECT cost FROM calls ORDER BY id DESC LIMIT 1");
    EXPECT_TRUE(std::isfinite(cost) && cost >= 0) << cost;
    auto [spent, allowance] = budget_today(*e.state);
    EXPECT_TRUE(std::isfinite(spent) && spent >= 0.9) << spent;
    EXPECT_NEAR(spent, e.value<double>("SELECT SUM(cost) FROM calls"), 1e-9);
    EXPECT_GE(e.value<std::int64_t>("SELECT MIN(tokens_in) FROM calls"), 0);
    EXPECT_GE(e.value<std::int64_t>("SELECT MIN(tokens_out) FROM calls"), 0);
    EXPECT_GT(agent_spend(*e.state, e.mayor).tokens, 0);
    auto turn_tokens = e.value<std::string>("SELECT value FROM kv WHERE key='turn_tokens:1'");
    EXPECT_NE(turn_tokens.front(), '-') << turn_tokens;
    EXPECT_GT(last_call_info(*e.state)->tokens, 2u);
  }
}

TEST(Budget, OneHaltRaisesOnePetitionAndOneSetOfEvents) {
  Engine e;
  must(halt_for_allowance(*e.state));
  must(halt_for_allowance(*e.state));
  EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM petitions WHERE kind='budget'"), 1);
  EXPECT_EQ(e.value<std::string>("SELECT detail FROM petitions"), "{\"budget\":5.0,\"today\":0.0}");
  EXPECT_EQ(agent_state_of(*e.state, e.mayor).first, AgentState::halted);
  int budgets = 0;
  while (auto got = e.events->try_recv()) budgets += got.value().type() == "budget";
  EXPECT_EQ(budgets, 1);

  // Raising to what is already spent keeps the halt, with no second petition.
  e.state->halted.store(false);
  must(raise_today(*e.state, 0));
  EXPECT_TRUE(e.state->halted.load());
  EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM petitions WHERE kind='budget'"), 1);
}

// The worker took a kept message and the allowance holds it back, but its
// row went meanwhile (its temporary chat closed and took it along, or it
// was kept again under a new id): holding it back keeps nothing, in no
// chat. Only a kept message that is still there is held.
TEST(Budget, AKeptMessageWhoseRowWentIsHeldNowhere) {
  for (bool row_there : {false, true}) {
    SCOPED_TRACE(row_there ? "its row is there" : "its row went");
    Engine e("daily_budget = 5.0\n", /*start_workers=*/false);
    std::int64_t row = 0;
    {
      auto db = e.state->lock_db();
      row = must(db::insert_pending_say(*db, e.mayor, "secret words"));
      if (!row_there) must(db->execute("DELETE FROM pending_says WHERE id=?", {row}));
    }
    InboxMessage msg;
    msg.text = "secret words";
    msg.origin = MessageOrigin::human();
    msg.pending_say = row;
    must(pause_for_allowance(*e.state, e.mayor, msg, false));
    EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM paused_work"), row_there ? 1 : 0);
    EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM messages WHERE text LIKE '%secret%'"),
              row_there ? 1 : 0);
    EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM pending_says"), 0);
  }
}

// Messages the person sent while the allowance held work back are each
// answered in a turn of their own once it is raised: a turn's model reads
// the messages before its own and never one held after it, so none of
// them is passed over for the newest, and the chat reads each message
// followed by its answer. The same words sent twice count as two messages.
TEST(Budget, EachMessageHeldByTheAllowanceIsAnsweredInItsOwnTurn) {
  struct Case {
    const char* what;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"three different messages", {"what is two plus two", "name a colour", "say goodbye"}},
      {"the same words twice", {"yes please", "yes please"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Engine e("daily_budget = 0.0\n");
    must(check_allowance_at_start(*e.state));
    ASSERT_TRUE(e.state->halted.load());
    // What each call's model reads: the person's lines and the answers, in
    // order.
    std::mutex m;
    std::vector<std::vector<std::string>> read;
    set_model_caller([&](const Settings&, const providers::ModelRequest& r,
                         const CancelToken&) -> Result<providers::ModelReply> {
      std::lock_guard<std::mutex> l(m);
      std::vector<std::string> lines;
      for (const auto& msg : r.messages) {
        if (msg.blocks.empty()) continue;
        const auto* t = msg.blocks[0].as<Block::Text>();
        if (t) lines.push_back(msg.role == "user" ? t->text : "(" + t->text + ")");
      }
      read.push_back(lines);
      return reply_of({Block::Text{"answer " + std::to_string(read.size() - 1)}});
    });
    for (const auto& text : c.said) must(say(*e.state, std::nullopt, text, {}));
    e.wait_until([&] {
      return e.value<std::int64_t>("SELECT count(*) FROM paused_work") ==
             static_cast<std::int64_t>(c.said.size());
    });

    must(raise_today(*e.state, 1000));
    e.wait_until([&] {
      return e.value<std::int64_t>("SELECT count(*) FROM turns WHERE status='done'") ==
             static_cast<std::int64_t>(c.said.size());
    });

    std::lock_guard<std::mutex> l(m);
    ASSERT_EQ(read.size(), c.said.size());
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < c.said.size(); ++i) {
      if (i > 0) expected.push_back("(answer " + std::to_string(i - 1) + ")");
      expected.push_back("[from the human] " + c.said[i]);
      EXPECT_EQ(read[i], expected) << "call " << i;
    }
    std::vector<std::string> chat;
    for (const auto& msg : e.messages_of(e.mayor)) chat.push_back(msg.kind + ": " + msg.text);
    std::vector<std::string> in_order;
    for (std::size_t i = 0; i < c.said.size(); ++i) {
      in_order.push_back("human: " + c.said[i]);
      in_order.push_back("system: " + std::string(kPauseNotice));
      in_order.push_back("assistant: answer " + std::to_string(i));
    }
    EXPECT_EQ(chat, in_order);
  }
}

// The program is killed: its workers stand where they are and write
// nothing more. A new run opens the same database as a start does: a new
// run id, the work left running closed as interrupted, new workers, the
// allowance checked. The old run is given back to be let go of once the
// test has looked (its blocked call then returns and its worker ends).
std::shared_ptr<CoreState> start_again_after_a_kill(Engine& e) {
  std::shared_ptr<CoreState> killed = std::move(e.state);
  e.events.reset();
  CoreStateInit init;
  init.paths = Paths::under(e.root);
  e.state = CoreState::create(must(db::open_database(e.root / "vorlen.sqlite")), std::move(init));
  (void)current_settings(*e.state);
  install_turn_engine(*e.state);
  close_interrupted_turns(*e.state);
  must(start_agent_workers(*e.state));
  must(check_allowance_at_start(*e.state));
  return killed;
}

// Work the allowance held back that a raise handed back to the agent is
// kept until the turn that runs it has begun. The person sent three
// messages while the day's allowance was spent (or two, and work the
// allowance cut off mid-turn waits behind them); once raised, the first
// is answered, the second's turn is cut by a kill while its model thinks,
// and the last still waits in the inbox. After the start the last runs,
// once, and is answered; the first, answered already, does not run again,
// and the second is closed as interrupted, not run again.
TEST(Budget, HeldWorkHandedBackOutlivesAKillUntilItsTurnBegins) {
  struct Case {
    const char* what;
    std::string last;  // what the model reads of the last piece of work
    bool carried_on;   // work paused mid-turn, not a message held
  };
  const Case cases[] = {
      {"a message held", "[from the human] third", false},
      {"work carried on", "[dunmir] " + std::string(kResumePreamble), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Engine e("daily_budget = 0.0\n", true, /*on_disk=*/true);
    must(check_allowance_at_start(*e.state));
    ASSERT_TRUE(e.state->halted.load());
    // The first line of the last message each call reads; the second
    // message's call thinks until its run is let go of.
    std::mutex m;
    std::vector<std::string> asked;
    std::atomic<bool> second_thinks{false};
    set_model_caller([&](const Settings&, const providers::ModelRequest& r,
                         const CancelToken& cancel) -> Result<providers::ModelReply> {
      std::string line;
      if (!r.messages.empty() && !r.messages.back().blocks.empty()) {
        if (const auto* t = r.messages.back().blocks[0].as<Block::Text>()) {
          line = t->text.substr(0, t->text.find('\n'));
        }
      }
      {
        std::lock_guard<std::mutex> l(m);
        asked.push_back(line);
      }
      if (line == "[from the human] second") {
        second_thinks = true;
        (void)cancel.wait_for(kPatience);
        return Error("cut");
      }
      return reply_of({Block::Text{"answer to " + line}});
    });
    must(say(*e.state, std::nullopt, "first", {}));
    must(say(*e.state, std::nullopt, "second", {}));
    if (c.carried_on) {
      e.wait_until([&] { return e.value<std::int64_t>("SELECT count(*) FROM paused_work") == 2; });
      auto db = e.state->lock_db();
      must(work::insert_paused_work(*db, e.mayor, std::nullopt, "human", "the report", {}, true,
                                    e.state->boot_id));
    } else {
      must(say(*e.state, std::nullopt, "third", {}));
    }
    e.wait_until([&] { return e.value<std::int64_t>("SELECT count(*) FROM paused_work") == 3; });

    must(raise_today(*e.state, 1000));
    e.wait_until([&] {
      return second_thinks.load() &&
             e.value<std::int64_t>("SELECT count(*) FROM turns WHERE status='done'") == 1;
    });
    std::shared_ptr<CoreState> killed = start_again_after_a_kill(e);

    e.wait_until([&] {
      return e.value<std::int64_t>("SELECT count(*) FROM turns WHERE status='done'") == 2;
    });
    e.wait_until([&] { return e.state->running_turns.lock()->empty(); });
    {
      std::lock_guard<std::mutex> l(m);
      EXPECT_EQ(asked, (std::vector<std::string>{"[from the human] first",
                                                 "[from the human] second", c.last}));
    }
    EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM paused_work"), 0);
    EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM turns WHERE status='interrupted'"), 1);
    EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM turns"), 3);
    // Each of the person's messages is in the chat once, and the last
    // piece of work is answered.
    for (const char* said : {"first", "second", "third"}) {
      EXPECT_EQ(e.value<std::int64_t>(
                    "SELECT count(*) FROM messages WHERE role='user' AND kind='human' AND text=?",
                    {std::string(said)}),
                std::string(said) == "third" && c.carried_on ? 0 : 1)
          << said;
    }
    EXPECT_EQ(
        e.value<std::int64_t>("SELECT count(*) FROM messages WHERE role='assistant' AND text=?",
                              {"answer to " + c.last}),
        1);
    killed->clear_agent_slots();
  }
}

// Held work a raise handed back waits in the inbox of a worker that takes
// nothing yet. A STOP ALL drops it for good, so that a kill after it does
// not bring it back; workers that start again (as a save's load starts
// them) take it once. Work still held, kept by an earlier run, stays held
// either way.
TEST(Budget, HeldWorkHandedBackGoesWithAStopAllAndComesBackToNewWorkers) {
  struct Case {
    const char* what;
    std::function<std::shared_ptr<CoreState>(Engine&)> then;
    std::int64_t runs;
  };
  const Case cases[] = {
      {"a STOP ALL, then a kill",
       [](Engine& e) {
         stop_all(*e.state);
         return start_again_after_a_kill(e);
       },
       0},
      {"the workers start again",
       [](Engine& e) {
         e.state->clear_agent_slots();
         install_turn_engine(*e.state);
         must(start_agent_workers(*e.state));
         must(check_allowance_at_start(*e.state));
         return std::shared_ptr<CoreState>();
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Engine e("daily_budget = 0.0\n", false, /*on_disk=*/true);
    e.state->set_worker_body([](std::shared_ptr<CoreState>, std::int64_t, InboxReceiver inbox,
                                CancelToken cancel) { inbox.wait_senders_gone(cancel); });
    must(start_agent_workers(*e.state));
    must(check_allowance_at_start(*e.state));
    {
      auto db = e.state->lock_db();
      must(work::insert_paused_work(*db, e.mayor, std::nullopt, "human", "handed back", {}, false,
                                    e.state->boot_id));
      must(work::insert_paused_work(*db, e.mayor, std::nullopt, "human", "carried on", {}, true,
                                    e.state->boot_id));
      must(work::insert_paused_work(*db, e.mayor, std::nullopt, "human", "an earlier run's", {},
                                    false, "earlier-run"));
    }
    must(raise_today(*e.state, 1000));
    EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM paused_work WHERE handed=?",
                                    {e.state->boot_id}),
              2);

    std::shared_ptr<CoreState> killed = c.then(e);
    // Until nothing handed over waits and no turn runs.
    e.wait_until([&] {
      return e.value<std::int64_t>("SELECT count(*) FROM paused_work WHERE handed IS NOT NULL") ==
                 0 &&
             e.value<std::int64_t>("SELECT count(*) FROM turns WHERE status='done'") == c.runs &&
             e.state->running_turns.lock()->empty();
    });
    EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM turns"), c.runs);
    EXPECT_EQ(e.value<std::string>("SELECT group_concat(text) FROM paused_work"),
              "an earlier run's");
    EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM messages WHERE role='user' AND "
                                    "(text='handed back' OR text LIKE '%carried on')"),
              c.runs);
    if (killed) killed->clear_agent_slots();
  }
}

TEST(Budget, PausedWorkStaysUntilItsAgentCanTakeIt) {
  Engine e;
  {
    auto db = e.state->lock_db();
    must(work::insert_paused_work(*db, 42, std::nullopt, "human", "for nobody", {}, false,
                                  e.state->boot_id));
  }
  EXPECT_EQ(must(redeliver_paused_work(*e.state, false)), 0);
  EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM paused_work"), 1);
}

TEST(Budget, WorkPausedByAnEarlierRunComesBackOnceANewDayBegins) {
  Engine e("daily_budget = 5.0\n", /*start_workers=*/false);
  auto taken = channel<InboxMessage>();
  e.state->set_worker_body([out = taken.first](std::shared_ptr<CoreState>, std::int64_t,
                                               InboxReceiver inbox, CancelToken cancel) {
    for (;;) {
      auto m = inbox.recv(cancel);
      if (!m.ok()) return;
      (void)out.send(m.take());
    }
  });
  must(start_agent_workers(*e.state));
  LocalTime start = budget_day_start(local_now(), 0);
  {
    auto db = e.state->lock_db();
    must(work::insert_paused_work(*db, e.mayor, 7, "agent:3:ada", "yesterday's", {3}, false,
                                  "earlier-run"));
    must(work::insert_paused_work(*db, e.mayor, std::nullopt, "human", "today's", {}, true,
                                  "earlier-run"));
    must(db->execute("UPDATE paused_work SET created_at=? WHERE text=?",
                     {rfc3339(local_time(start.instant - std::chrono::hours(2))), "yesterday's"}));
  }
  must(check_allowance_at_start(*e.state));
  auto first = taken.second.recv_for(kPatience);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value().text, "yesterday's");
  EXPECT_EQ(first.value().origin, MessageOrigin::agent("ada", 3));
  EXPECT_EQ(first.value().task_id, std::optional<std::int64_t>(7));
  EXPECT_EQ(first.value().chain, (std::vector<std::int64_t>{3}));
  EXPECT_FALSE(taken.second.try_recv());
  // Handed over, it stays until a turn takes it up; the other waits.
  EXPECT_EQ(e.value<std::string>("SELECT text FROM paused_work WHERE handed IS NULL"), "today's");

  // The operation that resumes everything takes the rest, with its preamble.
  EXPECT_EQ(must(redeliver_paused_work(*e.state, true)), 1);
  auto second = taken.second.recv_for(kPatience);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value().origin, MessageOrigin::system());
  EXPECT_EQ(second.value().text, std::string(kResumePreamble) + "\n\ntoday's");
  // Each handed over once by this run; no turn has taken either up.
  EXPECT_EQ(
      e.value<std::int64_t>("SELECT count(*) FROM paused_work WHERE handed=?", {e.state->boot_id}),
      2);
  EXPECT_EQ(must(redeliver_paused_work(*e.state, true)), 0);
  EXPECT_FALSE(taken.second.try_recv());
}

}  // namespace
}  // namespace vorlen::agents::testing
