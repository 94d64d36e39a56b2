// The worker and the turn loop with scripted models and tools: the guards'
// refusals, the call limit, tool results, failures and fault petitions, the
// session roll-over, stopping a turn whatever it waits on, pausing mid-turn,
// and replacing a worker.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/agents/budget.h"
#include "core/agents/states.h"
#include "core/agents/turn_loop.h"
#include "core/db/kv.h"
#include "core/work/records.h"
#include "engine_fixture.h"

namespace vorlen::agents::testing {
namespace {

// A model that answers each call from a script by call number (0-based) and
// counts its calls.
struct Script {
  std::atomic<int> calls{0};
  std::function<Result<providers::ModelReply>(int n, const providers::ModelRequest&)> answer;

  void install() {
    set_model_caller([this](const Settings&, const providers::ModelRequest& r, const CancelToken&) {
      int n = calls++;
      if (r.stream) (void)r.stream->send("piece");
      return answer(n, r);
    });
  }
};

// Tools that answer every call with `content`, or fail when `fail` is set.
void install_tools(std::atomic<int>& runs, std::string content = "ok",
                   std::optional<std::string> fail = std::nullopt) {
  ToolServices t;
  t.run_tool = [&runs, content, fail](const std::shared_ptr<CoreState>&, const db::Agent&,
                                      std::string_view, const Json&,
                                      const std::vector<std::int64_t>&,
                                      const CancelToken&) -> Result<ToolOutput> {
    ++runs;
    if (fail) return Error(*fail);
    return ToolOutput{content, std::nullopt, false};
  };
  set_tool_services(t);
}

TEST(Worker, GuardsRefuseWithTheirTexts) {
  struct Case {
    const char* name;
    std::function<InboxMessage(Engine&)> setup;
    std::string refusal;
  };
  std::vector<Case> cases = {
      {"sent before STOP ALL",
       [](Engine& e) {
         stop_all(*e.state);
         InboxMessage m = message("hello");
         m.stop_epoch = e.state->stop_epoch() - 1;
         return m;
       },
       "stopped by the human"},
      {"work halted",
       [](Engine& e) {
         e.state->halted.store(true);
         return message("hello");
       },
       "the dunmir is paused: today's allowance is spent; this will run after the reset"},
      {"cottage not placed",
       [](Engine& e) {
         e.sql("UPDATE agents SET placed=0");
         return message("hello");
       },
       "this agent's cottage hasn't been placed in the village yet; place it first"},
      {"asked three times in the task",
       [](Engine& e) {
         e.sql(
             "INSERT INTO tasks(vorlen_id, agent_id, origin, status, created_at) "
             "VALUES(1, 1, 'human', 'running', 'x')");
         for (int i = 0; i < 3; ++i) {
           auto db = e.state->lock_db();
           must(
               db->execute("INSERT INTO turns(task_id, agent_id, status, boot, started_at, "
                           "ask_hash) VALUES(1, 1, 'done', 'b', 'x', ?)",
                           {work::text_hash("Same  QUESTION")}));
         }
         InboxMessage m = message("same question");
         m.task_id = 1;
         return m;
       },
       "this exact request has already been answered several times in this task; stopped to "
       "avoid a loop. Use the earlier answer."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e;
    auto r = e.ask(e.mayor, c.setup(e));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().render(), c.refusal);
    EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM turns WHERE status='running'"), 0);
    EXPECT_TRUE(e.state->turn_tokens.lock()->empty());
  }
}

TEST(Worker, TwoEarlierAnswersInATaskStillLetTheRequestThrough) {
  Engine e;
  e.sql(
      "INSERT INTO tasks(vorlen_id, agent_id, origin, status, created_at) "
      "VALUES(1, 1, 'agent', 'running', 'x')");
  for (int i = 0; i < 2; ++i) {
    auto db = e.state->lock_db();
    must(
        db->execute("INSERT INTO turns(task_id, agent_id, status, boot, started_at, ask_hash) "
                    "VALUES(1, 1, 'done', 'b', 'x', ?)",
                    {work::text_hash("same question")}));
  }
  InboxMessage m = message("same question", MessageOrigin::agent("helper", 9));
  m.task_id = 1;
  auto r = e.ask(e.mayor, std::move(m));
  ASSERT_TRUE(r.ok()) << r.error().render();
  EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM turns WHERE task_id=1"), 3);
}

// An asker that stopped waiting (its turn stopped, it gave up, it was
// removed) reads no answer: its question costs no turn, and what follows it
// in the inbox runs as usual.
TEST(Worker, AQuestionWhoseAskerIsGoneIsNotRun) {
  Engine e;
  InboxMessage orphan = message("anyone there?", MessageOrigin::agent("helper", 9));
  {
    auto [tx, rx] = oneshot<InboxReply>();
    orphan.reply = std::move(tx);
  }  // the asker's end goes here
  e.state->deliver_to_cottage(e.mayor, std::move(orphan));
  auto r = e.ask(e.mayor, message("still here", MessageOrigin::agent("helper", 9)));
  ASSERT_TRUE(r.ok()) << r.error().render();
  EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM turns"), 1);
  EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM messages WHERE text='anyone there?'"), 0);
}

TEST(Worker, AHumansMessageThatCannotRunIsAnnounced) {
  Engine e;
  e.sql("UPDATE agents SET placed=0");
  e.state->deliver_to_cottage(e.mayor, message("hello"));
  auto seen = e.events_until([](const Event& ev) { return ev.type() == "notice"; });
  EXPECT_EQ(seen.back().json["text"],
            "this agent's cottage hasn't been placed in the village yet; place it first");
}

TEST(Worker, ARunEndsAfterFourteenModelCalls) {
  Engine e;
  std::atomic<int> runs{0};
  install_tools(runs);
  Script s;
  s.answer = [](int n, const providers::ModelRequest&) {
    return Result<providers::ModelReply>(
        reply_of({Block::Text{"again"}, tool_call("t" + std::to_string(n), "shell")}));
  };
  s.install();
  auto r = e.ask(e.mayor, message("loop forever"));
  ASSERT_TRUE(r.ok()) << r.error().render();
  EXPECT_EQ(*r, "I stopped after 14 steps without finishing. Ask me to continue if it's worth it.");
  EXPECT_EQ(s.calls.load(), 14);
  EXPECT_EQ(runs.load(), 14);
  EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM messages WHERE kind='tool'"), 14);
  EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM calls"), 14);
  EXPECT_EQ(e.value<std::string>("SELECT status FROM turns"), "done");
}

TEST(Worker, ToolResultsAndTheNextCallSeeThem) {
  Engine e;
  std::atomic<int> runs{0};
  install_tools(runs, "", "disk on fire");
  Script s;
  std::vector<providers::ProviderMessage> second_history;
  s.answer = [&](int n, const providers::ModelRequest& r) {
    if (n == 0) {
      return Result<providers::ModelReply>(
          reply_of({Block::Text{"two tools"}, tool_call("a", "shell", Json{{"command", "ls"}}),
                    tool_call("b", "ask", Json{{"to", 7}})}));
    }
    second_history = r.messages;
    return Result<providers::ModelReply>(reply_of({Block::Text{"  \n "}}));
  };
  s.install();
  auto r = e.ask(e.mayor, message("go"));
  ASSERT_TRUE(r.ok()) << r.error().render();
  EXPECT_EQ(*r, "(no answer)");
  EXPECT_EQ(runs.load(), 2);
  ASSERT_FALSE(second_history.empty());
  const auto& last = second_history.back();
  EXPECT_EQ(last.role, "user");
  ASSERT_EQ(last.blocks.size(), 2u);
  const auto* first = last.blocks[0].as<Block::ToolResult>();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->tool_use_id, "a");
  EXPECT_TRUE(first->is_error);
  EXPECT_EQ(first->content, "disk on fire");
  // The stored reply keeps its white-space text.
  EXPECT_EQ(e.messages_of(e.mayor).back().text, "  \n ");
}

TEST(Worker, TheActivityOfAToolCallIsShown) {
  Engine e;
  std::atomic<int> runs{0};
  install_tools(runs);
  Script s;
  s.answer = [](int n, const providers::ModelRequest&) {
    if (n == 0) {
      return Result<providers::ModelReply>(
          reply_of({tool_call("a", "ask", Json{{"to", 7}}),
                    tool_call("b", "shell", Json{{"command", std::string(60, 'x')}})}));
    }
    return Result<providers::ModelReply>(reply_of({Block::Text{"done"}}));
  };
  s.install();
  ASSERT_TRUE(e.ask(e.mayor, message("go")).ok());
  std::vector<std::string> activities;
  auto seen = e.events_until([&](const Event& ev) {
    if (ev.type() == "agent_state" && ev.json["state"] == "working") {
      activities.push_back(ev.json["activity"]);
    }
    return activities.size() == 2;
  });
  EXPECT_EQ(activities[0], "asking @?");
  EXPECT_EQ(activities[1], "shell: " + std::string(33, 'x') + " \xE2\x80\xA6");
}

TEST(Worker, AFailedCallFailsTheTurnOnceWithOneFaultPetition) {
  Engine e;
  Script s;
  s.answer = [](int, const providers::ModelRequest&) {
    return Result<providers::ModelReply>(Error::wrap("the model failed", Error("boom")));
  };
  s.install();
  for (int i = 0; i < 2; ++i) {
    auto r = e.ask(e.mayor, message("same thing"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().render(), "the model failed: boom");
  }
  EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM petitions WHERE kind='fault'"), 1);
  EXPECT_EQ(e.value<std::string>("SELECT ask FROM petitions WHERE kind='fault'"),
            "MAYOR hit a fault: the model failed: boom");
  EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM turns WHERE status='failed'"), 2);
  EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM calls"), 0);
  // Another message raises another petition.
  (void)e.ask(e.mayor, message("something else"));
  EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM petitions WHERE kind='fault'"), 2);
}

TEST(Worker, AFailedCallStillEndsItsStream) {
  Engine e;
  Script s;
  s.answer = [](int, const providers::ModelRequest&) {
    return Result<providers::ModelReply>(Error("offline"));
  };
  s.install();
  e.state->deliver_to_cottage(e.mayor, message("hi"));
  auto seen = e.until_turn_ends(e.mayor);
  auto order = types_of(seen, {"stream", "stream_end"});
  EXPECT_EQ(order, (std::vector<std::string>{"stream", "stream_end"}));
}

TEST(Worker, TheSessionRollsOverPastItsTokenLimit) {
  struct Case {
    std::string ctx;
    bool new_session;
  };
  for (const auto& c : std::vector<Case>{
           {"80000", false}, {"80001", true}, {"+90000", true}, {"abc", false}, {"-5", false}}) {
    SCOPED_TRACE(c.ctx);
    Engine e;
    std::int64_t first = 0;
    {
      auto db = e.state->lock_db();
      first = must(db::current_session(*db, e.mayor));
      must(db::insert_message(*db, first, e.mayor, "user", "human", std::nullopt, "old",
                              {Block::Text{"old"}}));
      must(db::kv_set(*db, "ctx:" + std::to_string(first), c.ctx));
    }
    ASSERT_TRUE(e.ask(e.mayor, message("hello")).ok());
    std::int64_t now = e.value<std::int64_t>("SELECT session_id FROM messages WHERE text='hello'");
    EXPECT_EQ(now != first, c.new_session);
    if (c.new_session) {
      EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM kv WHERE key='sys:' || ?", {now}), 1);
    }
  }
}

// A tool that never watches the token: the turn must end anyway.
TEST(Worker, StopAllEndsATurnWaitingOnAToolThatIgnoresTheToken) {
  Engine e;
  auto [release_tx, release_rx] = oneshot<int>();
  auto released = std::make_shared<OneshotReceiver<int>>(std::move(release_rx));
  auto [started_tx, started_rx] = channel<int>();
  ToolServices t;
  t.run_tool = [released, started_tx](const std::shared_ptr<CoreState>&, const db::Agent&,
                                      std::string_view, const Json&,
                                      const std::vector<std::int64_t>&,
                                      const CancelToken&) -> Result<ToolOutput> {
    (void)started_tx.send(1);
    (void)released->recv_for(kPatience);  // deaf to the token
    return ToolOutput{"late", std::nullopt, false};
  };
  set_tool_services(t);
  Script s;
  s.answer = [](int, const providers::ModelRequest&) {
    return Result<providers::ModelReply>(
        reply_of({tool_call("a", "ask", Json{{"to", "helper"}}), tool_call("b", "shell")}));
  };
  s.install();

  auto [tx, rx] = oneshot<InboxReply>();
  InboxMessage m = message("work");
  m.reply = std::move(tx);
  e.state->deliver_to_cottage(e.mayor, std::move(m));
  ASSERT_TRUE(started_rx.recv_for(kPatience).ok());
  stop_all(*e.state);
  auto reply = rx.recv_for(kPatience);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.value().error().render(), "stopped by the human");
  std::move(release_tx).send(1);

  EXPECT_EQ(e.value<std::string>("SELECT status FROM turns"), "cancelled");
  EXPECT_EQ(e.value<std::string>("SELECT status FROM tasks"), "cancelled");
  EXPECT_TRUE(e.state->running_turns.lock()->empty());
  EXPECT_TRUE(e.state->turn_tokens.lock()->empty());
  auto messages = e.messages_of(e.mayor);
  const auto& note = messages.back();
  EXPECT_EQ(note.kind, "tool");
  ASSERT_EQ(note.blocks.size(), 2u);
  const auto* r0 = note.blocks[0].as<Block::ToolResult>();
  EXPECT_EQ(r0->content, "Stopped by the human (STOP ALL).");
  EXPECT_EQ(r0->peer, std::optional<std::string>("helper"));
  EXPECT_EQ(agent_state_of(*e.state, e.mayor).first, AgentState::at_rest);
}

// A call that finished before STOP ALL keeps its result; only the call the
// stop cut off is answered as stopped.
TEST(Worker, StopAllKeepsTheResultsOfCallsAlreadyDone) {
  Engine e;
  auto [started_tx, started_rx] = channel<int>();
  ToolServices t;
  t.run_tool = [started_tx](const std::shared_ptr<CoreState>&, const db::Agent&,
                            std::string_view name, const Json&, const std::vector<std::int64_t>&,
                            const CancelToken& cancel) -> Result<ToolOutput> {
    if (name == "shell") return ToolOutput{"listed", std::nullopt, false};
    (void)started_tx.send(1);
    while (!cancel.cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Error("stopped");
  };
  set_tool_services(t);
  Script s;
  s.answer = [](int, const providers::ModelRequest&) {
    return Result<providers::ModelReply>(
        reply_of({tool_call("a", "shell"), tool_call("b", "ask", Json{{"to", "helper"}})}));
  };
  s.install();

  auto [tx, rx] = oneshot<InboxReply>();
  InboxMessage m = message("work");
  m.reply = std::move(tx);
  e.state->deliver_to_cottage(e.mayor, std::move(m));
  ASSERT_TRUE(started_rx.recv_for(kPatience).ok());
  stop_all(*e.state);
  ASSERT_TRUE(rx.recv_for(kPatience).ok());

  const auto note = e.messages_of(e.mayor).back();
  EXPECT_EQ(note.kind, "tool");
  ASSERT_EQ(note.blocks.size(), 2u);
  EXPECT_EQ(note.blocks[0], Block(Block::ToolResult{"a", "shell", "listed", false, {}}));
  EXPECT_EQ(note.blocks[1], Block(Block::ToolResult{"b", "ask", "Stopped by the human (STOP ALL).",
                                                    true, "helper"}));
  EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM kv WHERE key LIKE 'call_result:%'"), 0);
}

// A model call that never watches the token: stopping its task ends it.
TEST(Worker, StopTaskEndsATurnWaitingOnAModelCall) {
  Engine e;
  auto gate = std::make_shared<std::pair<std::mutex, bool>>();
  auto [started_tx, started_rx] = channel<int>();
  set_model_caller([started_tx](const Settings&, const providers::ModelRequest&,
                                const CancelToken&) -> Result<providers::ModelReply> {
    (void)started_tx.send(1);
    CancelToken never;
    never.wait_for(std::chrono::seconds(3));  // deaf to the turn's token
    return reply_of({Block::Text{"too late"}});
  });
  auto [tx, rx] = oneshot<InboxReply>();
  InboxMessage m = message("think hard");
  m.reply = std::move(tx);
  e.state->deliver_to_cottage(e.mayor, std::move(m));
  ASSERT_TRUE(started_rx.recv_for(kPatience).ok());
  auto task = running_task_of(*e.state, e.mayor);
  ASSERT_TRUE(task);
  EXPECT_EQ(stop_task(*e.state, *task), 1);
  auto reply = rx.recv_for(kPatience);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.value().error().render(), "stopped by the human");
  EXPECT_EQ(e.value<std::string>("SELECT status FROM turns"), "cancelled");
  EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM calls"), 0);
  EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM messages WHERE role='assistant'"), 0);
  EXPECT_FALSE(e.state->stopped.load());  // only STOP ALL sets it
}

// A turn stopped while the budget halts work says so, in the reply and in
// the note that answers its open tool call.
TEST(Worker, ATurnStoppedDuringAHaltGivesTheHaltedTexts) {
  Engine e;
  auto [started_tx, started_rx] = channel<int>();
  ToolServices t;
  t.run_tool = [started_tx](const std::shared_ptr<CoreState>&, const db::Agent&, std::string_view,
                            const Json&, const std::vector<std::int64_t>&,
                            const CancelToken& cancel) -> Result<ToolOutput> {
    (void)started_tx.send(1);
    cancel.wait_for(kPatience);
    return Error("stopped");
  };
  set_tool_services(t);
  Script s;
  s.answer = [](int, const providers::ModelRequest&) {
    return Result<providers::ModelReply>(reply_of({tool_call("a", "shell")}));
  };
  s.install();
  auto [tx, rx] = oneshot<InboxReply>();
  InboxMessage m = message("work");
  m.reply = std::move(tx);
  e.state->deliver_to_cottage(e.mayor, std::move(m));
  ASSERT_TRUE(started_rx.recv_for(kPatience).ok());
  e.state->halted.store(true);
  stop_all(*e.state);
  auto reply = rx.recv_for(kPatience);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.value().error().render(), "the dunmir is halted: today's budget is spent");
  auto messages = e.messages_of(e.mayor);
  const auto* note = messages.back().blocks.at(0).as<Block::ToolResult>();
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->content, "Halted: the daily budget is spent.");
  e.wait_until([&] { return agent_state_of(*e.state, e.mayor).first == AgentState::halted; });
}

TEST(Worker, AnAllowanceSpentMidTurnPausesAndCarriesOnAfterARaise) {
  Engine e("daily_budget = 0.0001\n");
  std::atomic<int> runs{0};
  install_tools(runs);
  Script s;
  std::vector<std::string> firsts;
  s.answer = [&](int n, const providers::ModelRequest& r) {
    if (n == 0) {
      return Result<providers::ModelReply>(
          reply_of({tool_call("a", "shell")}, 1'000'000, 1000));  // spends the day
    }
    for (const auto& m : r.messages) {
      if (m.role == "user" && !m.blocks.empty()) {
        if (const auto* t = m.blocks[0].as<Block::Text>()) firsts.push_back(t->text);
      }
    }
    return Result<providers::ModelReply>(reply_of({Block::Text{"carried on"}}));
  };
  s.install();
  e.sql("UPDATE agents SET model='claude-haiku-5-5'");

  auto r = e.ask(e.mayor, message("big job"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().render(),
            "the dunmir is paused: today's allowance is spent; this will carry on after the reset");
  EXPECT_TRUE(e.state->halted.load());
  EXPECT_EQ(e.value<std::int64_t>("SELECT resumes FROM paused_work"), 1);
  EXPECT_EQ(e.value<std::string>("SELECT status FROM turns"), "cancelled");

  must(raise_today(*e.state, 1000));
  e.wait_until(
      [&] { return e.value<std::int64_t>("SELECT count(*) FROM turns WHERE status='done'") == 1; });
  EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM paused_work"), 0);
  ASSERT_FALSE(firsts.empty());
  EXPECT_EQ(firsts.back().rfind("[dunmir] " + std::string(kResumePreamble) + "\n\nbig job", 0), 0u);
  EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM turns WHERE status='done'"), 1);
}

// Work the allowance cut off mid-turn carries on in a turn whose model does
// not read the message held after it: that message is answered in a turn
// of its own, where it is the last thing the model reads.
TEST(Worker, WorkCarriedOnLeavesAMessageHeldMeanwhileToItsOwnTurn) {
  Engine e("daily_budget = 0.0001\n");
  std::atomic<int> runs{0};
  install_tools(runs);
  std::mutex m;
  std::vector<std::vector<std::string>> read;  // the first line of each message a call reads
  Script s;
  s.answer = [&](int n, const providers::ModelRequest& r) {
    std::vector<std::string> lines;
    for (const auto& msg : r.messages) {
      if (msg.role != "user" || msg.blocks.empty()) continue;
      if (const auto* t = msg.blocks[0].as<Block::Text>()) {
        lines.push_back(t->text.substr(0, t->text.find('\n')));
      }
    }
    {
      std::lock_guard<std::mutex> l(m);
      read.push_back(lines);
    }
    if (n == 0) {
      // Spends the day, and leaves the chat well within its size.
      return Result<providers::ModelReply>(reply_of({tool_call("a", "shell")}, 100, 1000));
    }
    return Result<providers::ModelReply>(reply_of({Block::Text{"done " + std::to_string(n)}}));
  };
  s.install();
  e.sql("UPDATE agents SET model='claude-haiku-5-5'");

  ASSERT_FALSE(e.ask(e.mayor, message("big job")).ok());
  e.state->deliver_to_cottage(e.mayor, message("quick question"));
  e.wait_until([&] { return e.value<std::int64_t>("SELECT count(*) FROM paused_work") == 2; });

  must(raise_today(*e.state, 1000));
  e.wait_until(
      [&] { return e.value<std::int64_t>("SELECT count(*) FROM turns WHERE status='done'") == 2; });
  std::lock_guard<std::mutex> l(m);
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[1], (std::vector<std::string>{"[from the human] big job",
                                               "[dunmir] " + std::string(kResumePreamble)}));
  ASSERT_FALSE(read[2].empty());
  EXPECT_EQ(read[2].back(), "[from the human] quick question");
  EXPECT_EQ(e.messages_of(e.mayor).back().text, "done 2");
}

TEST(Worker, ARestartedWorkerStopsTheOldOneFirst) {
  Engine e;
  auto [started_tx, started_rx] = channel<int>();
  // A call counts as running until its turn's token is cancelled: a
  // cancelled call's thread may take a moment to return on a busy machine,
  // but its turn has stopped, and the turn is what must not overlap.
  std::mutex calls_m;
  std::vector<CancelToken> running;
  int overlapping = 0, calls = 0;
  set_model_caller([&, started_tx](const Settings&, const providers::ModelRequest&,
                                   const CancelToken& cancel) -> Result<providers::ModelReply> {
    {
      std::lock_guard<std::mutex> l(calls_m);
      ++calls;
      for (const CancelToken& other : running) {
        if (!other.cancelled()) ++overlapping;
      }
      running.push_back(cancel);
    }
    (void)started_tx.send(1);
    bool stopped = cancel.wait_for(std::chrono::milliseconds(300));
    if (stopped) return Error("cancelled");
    std::lock_guard<std::mutex> l(calls_m);
    running.erase(std::find_if(running.begin(), running.end(),
                               [&](const CancelToken& c) { return c.same_as(cancel); }));
    return reply_of({Block::Text{"fine"}});
  });
  auto [tx, rx] = oneshot<InboxReply>();
  InboxMessage m = message("first");
  m.reply = std::move(tx);
  e.state->deliver_to_cottage(e.mayor, std::move(m));
  ASSERT_TRUE(started_rx.recv_for(kPatience).ok());

  start_agent_worker(*e.state, e.mayor);
  auto first = rx.recv_for(kPatience);
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first.value().ok());

  auto second = e.ask(e.mayor, message("second"));
  ASSERT_TRUE(second.ok()) << second.error().render();
  EXPECT_EQ(*second, "fine");
  std::lock_guard<std::mutex> l(calls_m);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(overlapping, 0);
  EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM turns WHERE status='cancelled'"), 1);
}

}  // namespace
}  // namespace vorlen::agents::testing
