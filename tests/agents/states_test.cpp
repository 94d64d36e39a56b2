// Agent states, STOP ALL and the running turns' lookups.
#include "core/agents/states.h"

#include <gtest/gtest.h>

#include "core/work/records.h"
#include "engine_fixture.h"

namespace vorlen::agents::testing {
namespace {

TEST(States, TheSameStateTwiceIsAnnouncedOnce) {
  Engine e;
  e.state->running_turns.lock()->emplace(e.mayor, RunningTurn{5, 6});
  set_agent_state(*e.state, e.mayor, AgentState::working, "shell: ls");
  set_agent_state(*e.state, e.mayor, AgentState::working, "shell: ls");
  set_agent_state(*e.state, e.mayor, AgentState::working, "shell: pwd");
  std::vector<Event> states;
  while (auto got = e.events->try_recv()) {
    if (got.value().type() == "agent_state") states.push_back(got.take());
  }
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].json["label"], "Working");
  EXPECT_EQ(states[0].json["task_id"], 5);
  EXPECT_EQ(agent_state_of(*e.state, e.mayor),
            (std::pair<AgentState, std::string>{AgentState::working, "shell: pwd"}));
  // An agent without a slot changes nothing but is announced, resting.
  set_agent_state(*e.state, 404, AgentState::thinking, "");
  auto got = e.events->try_recv();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value().json["task_id"], nullptr);
  EXPECT_EQ(agent_state_of(*e.state, 404).first, AgentState::at_rest);
}

TEST(States, StopAllRaisesTheEpochAndSwapsTheToken) {
  Engine e;
  CancelToken before = turn_stop_token(*e.state);
  CancelToken turn = before.child();
  stop_all(*e.state);
  EXPECT_TRUE(turn.cancelled());
  CancelToken between = turn_stop_token(*e.state).child();
  EXPECT_FALSE(between.cancelled());
  EXPECT_EQ(e.state->stop_epoch(), 1u);
  EXPECT_TRUE(e.state->stopped.load());
  stop_all(*e.state);
  EXPECT_TRUE(between.cancelled());
  EXPECT_EQ(e.state->stop_epoch(), 2u);
}

TEST(States, StopAllWhileHaltedLeavesEveryoneHalted) {
  Engine e;
  e.state->halted.store(true);
  set_agent_state(*e.state, e.mayor, AgentState::halted, "");
  stop_all(*e.state);
  EXPECT_EQ(agent_state_of(*e.state, e.mayor).first, AgentState::halted);
  e.state->halted.store(false);
  e.sql(
      "INSERT INTO petitions(vorlen_id, agent_id, kind, ask, detail, status, created_at) "
      "VALUES(1, 1, 'question', '?', '{}', 'open', 'x')");
  stop_all(*e.state);
  EXPECT_EQ(agent_state_of(*e.state, e.mayor).first, AgentState::waiting_on_you);
}

TEST(States, StopTaskCountsTheTurnsItStops) {
  Engine e;
  std::int64_t ada = e.add_agent("ada");
  CancelToken a, b, c;
  e.state->running_turns.lock()->emplace(e.mayor, RunningTurn{9, 1});
  e.state->running_turns.lock()->emplace(ada, RunningTurn{9, 2});
  e.state->running_turns.lock()->emplace(77, RunningTurn{10, 3});
  e.state->turn_tokens.lock()->emplace(e.mayor, a);
  e.state->turn_tokens.lock()->emplace(ada, b);
  e.state->turn_tokens.lock()->emplace(77, c);
  EXPECT_EQ(stop_task(*e.state, 9), 2);
  EXPECT_TRUE(a.cancelled());
  EXPECT_TRUE(b.cancelled());
  EXPECT_FALSE(c.cancelled());
  EXPECT_EQ(stop_task(*e.state, 11), 0);
  EXPECT_EQ(must(stop_task_request(*e.state, std::nullopt, 77)), 1);
  EXPECT_FALSE(e.state->stopped.load());
}

TEST(States, MilestonesAndProjectsFollowTheRunningTurn) {
  Engine e;
  note_milestone(*e.state, e.mayor, "nothing runs");
  EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM milestones"), 0);
  std::int64_t conversation_project = must(agent_project(*e.state, e.mayor));

  std::int64_t other = 0;
  {
    auto db = e.state->lock_db();
    must(db->execute("INSERT INTO projects(vorlen_id, name, created_at) VALUES(1, 'Other', 'x')"));
    other = db->last_insert_rowid();
    must(
        db->execute("INSERT INTO conversations(project_id, agent_id, session_id, created_at) "
                    "VALUES(?, 1, 999, 'x')",
                    {other}));
    std::int64_t conv = db->last_insert_rowid();
    std::int64_t task = must(work::insert_task(*db, 1, conv, 1, work::TaskOrigin::human));
    std::int64_t turn = must(work::insert_turn(*db, task, 1, std::nullopt, "b"));
    e.state->running_turns.lock()->emplace(e.mayor, RunningTurn{task, turn});
  }
  EXPECT_EQ(must(agent_project(*e.state, e.mayor)), other);
  EXPECT_NE(other, conversation_project);
  note_milestone(*e.state, e.mayor, "file written");
  EXPECT_EQ(e.value<std::string>("SELECT label FROM milestones"), "file written");
}

}  // namespace
}  // namespace vorlen::agents::testing
