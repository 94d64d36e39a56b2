// Turns left by an earlier run: closed with their partial credit, paid in
// hay once, marked interrupted with their tasks; this run's turns and tasks
// that still have a running turn are left alone.
#include "core/work/stale.h"

#include <gtest/gtest.h>

#include "core/db/vorlens.h"
#include "core/work/records.h"
#include "tests/db/db_fixture.h"

using namespace vorlen;
using namespace vorlen::work;
using vorlen::db::Connection;
using vorlen::db::testing::count;
using vorlen::db::testing::fresh_db;
using vorlen::db::testing::must;

namespace {

constexpr std::string_view kThisRun = "1111111111111111";
constexpr std::string_view kEarlierRun = "2222222222222222";

struct StaleVillage {
  Connection c = fresh_db();
  std::int64_t vorlen_id = must(db::insert_vorlen(c, "Testby", 0, 0));
  std::int64_t agent = must(db::insert_agent(c, vorlen_id, "mayor", "r", "p", "m", {}, true));

  std::int64_t task() {
    return must(insert_task(c, vorlen_id, std::nullopt, agent, TaskOrigin::human));
  }
  std::int64_t turn(std::int64_t task, std::string_view boot, int milestones) {
    std::int64_t id = must(insert_turn(c, task, agent, std::nullopt, boot));
    for (int i = 0; i < milestones; ++i) must(add_milestone(c, id, "note filed"));
    return id;
  }
  std::string task_status(std::int64_t id) {
    return must(c.query_value<std::string>("SELECT status FROM tasks WHERE id=?", {id}));
  }
  std::optional<double> hay(std::int64_t turn_id) {
    auto row = must(c.query_opt("SELECT amount FROM rewards WHERE source_key=? AND resource='hay'",
                                {hay_key(turn_id)}));
    if (!row) return std::nullopt;
    return must(row->get<double>(0));
  }
};

TEST(StaleTurns, EarlierRunsTurnsAreClosedAndPaid) {
  StaleVillage v;
  std::int64_t old_task = v.task();
  std::int64_t with_work = v.turn(old_task, kEarlierRun, 2);
  std::int64_t mixed_task = v.task();
  std::int64_t without_work = v.turn(mixed_task, kEarlierRun, 0);
  std::int64_t current = v.turn(mixed_task, kThisRun, 1);

  EXPECT_EQ(must(interrupt_stale_turns(v.c, kThisRun)), 2);

  Turn t = must(turn_row(v.c, with_work));
  EXPECT_EQ(t.status, "interrupted");
  EXPECT_DOUBLE_EQ(t.credited, 0.5);
  EXPECT_EQ(v.hay(with_work), std::optional<double>(0.5));
  EXPECT_EQ(hay_key(with_work), "turn:" + std::to_string(with_work) + ":hay");
  EXPECT_EQ(v.task_status(old_task), "interrupted");

  // Nothing earned: no reward row, still interrupted.
  Turn n = must(turn_row(v.c, without_work));
  EXPECT_EQ(n.status, "interrupted");
  EXPECT_DOUBLE_EQ(n.credited, 0);
  EXPECT_EQ(v.hay(without_work), std::nullopt);

  // This run's turn runs on, and so does its task.
  EXPECT_EQ(must(turn_row(v.c, current)).status, "running");
  EXPECT_EQ(v.task_status(mixed_task), "running");
  EXPECT_EQ(count(v.c, "SELECT COUNT(*) FROM turns WHERE finished_at IS NULL"), 1);

  // A second start of the same run finds nothing more to do.
  EXPECT_EQ(must(interrupt_stale_turns(v.c, kThisRun)), 0);
  EXPECT_EQ(count(v.c, "SELECT COUNT(*) FROM rewards"), 1);
}

TEST(StaleTurns, TakesOverAnEarlierTurnAndPaysOnlyTheGain) {
  StaleVillage v;
  std::int64_t task = v.task();
  std::int64_t first = v.turn(task, kEarlierRun, 2);
  must(close_turn(v.c, first, TurnEnd::failed, std::nullopt));  // 0.5
  std::int64_t second = v.turn(task, kEarlierRun, 1);

  EXPECT_EQ(must(interrupt_stale_turns(v.c, kThisRun)), 1);
  EXPECT_DOUBLE_EQ(must(turn_row(v.c, second)).credited, 0.75);
  EXPECT_EQ(v.hay(second), std::optional<double>(0.25));
  auto resumed = must(v.c.query_value<std::optional<std::int64_t>>(
      "SELECT resumed_by FROM turns WHERE id=?", {first}));
  EXPECT_EQ(resumed, second);
  // The failed turn closed by its own run keeps its status.
  EXPECT_EQ(must(turn_row(v.c, first)).status, "failed");
}

TEST(StaleTurns, HayAlreadyPaidIsNotPaidAgain) {
  StaleVillage v;
  std::int64_t turn = v.turn(v.task(), kEarlierRun, 1);
  must(v.c.execute(
      "INSERT INTO rewards(source_key, vorlen_id, resource, amount, turn_id, created_at) "
      "VALUES(?,?,'hay',0.25,?,'t')",
      {hay_key(turn), v.vorlen_id, turn}));
  EXPECT_EQ(must(interrupt_stale_turns(v.c, kThisRun)), 1);
  EXPECT_EQ(count(v.c, "SELECT COUNT(*) FROM rewards"), 1);
}

// A failure (or a stop) part way leaves every turn running, so that the
// next start closes them all, and with them their agents' chats; a turn
// closed as failed and then left so would never be closed nor told.
TEST(StaleTurns, AFailureLeavesEveryTurnForTheNextStart) {
  StaleVillage v;
  std::int64_t first = v.turn(v.task(), kEarlierRun, 1);
  std::int64_t second = v.turn(v.task(), kEarlierRun, 1);
  must(v.c.exec("CREATE TRIGGER no_hay BEFORE INSERT ON rewards WHEN NEW.turn_id=" +
                std::to_string(second) + " BEGIN SELECT RAISE(ABORT, 'no hay'); END"));

  auto r = interrupt_stale_turns(v.c, kThisRun);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().render().find("no hay"), std::string::npos);
  EXPECT_EQ(must(turn_row(v.c, first)).status, "running");
  EXPECT_EQ(must(turn_row(v.c, second)).status, "running");
  EXPECT_EQ(count(v.c, "SELECT COUNT(*) FROM rewards"), 0);

  // The next start closes both.
  must(v.c.exec("DROP TRIGGER no_hay"));
  EXPECT_EQ(must(interrupt_stale_turns(v.c, kThisRun)), 2);
  EXPECT_EQ(must(turn_row(v.c, first)).status, "interrupted");
  EXPECT_EQ(must(turn_row(v.c, second)).status, "interrupted");
  EXPECT_EQ(count(v.c, "SELECT COUNT(*) FROM rewards"), 2);
}

}  // namespace

// Whose chats need closing: each live agent with a turn an earlier run left
// running, once; not an agent of this run, nor one removed since.
TEST(StaleTurns, TheAgentsOfEarlierRunsTurns) {
  StaleVillage v;
  std::int64_t ada = must(db::insert_agent(v.c, v.vorlen_id, "ada", "r", "p", "m", {}, false));
  std::int64_t bob = must(db::insert_agent(v.c, v.vorlen_id, "bob", "r", "p", "m", {}, false));
  std::int64_t cy = must(db::insert_agent(v.c, v.vorlen_id, "cy", "r", "p", "m", {}, false));
  std::int64_t task = v.task();
  for (std::int64_t agent : {ada, ada, v.agent}) {
    must(insert_turn(v.c, task, agent, std::nullopt, kEarlierRun));
  }
  must(insert_turn(v.c, task, bob, std::nullopt, kThisRun));
  must(insert_turn(v.c, task, cy, std::nullopt, kEarlierRun));
  must(v.c.execute("UPDATE agents SET removed_at='x' WHERE id=?", {cy}));
  EXPECT_EQ(must(stale_turn_agents(v.c, kThisRun)), (std::vector<std::int64_t>{v.agent, ada}));
  must(interrupt_stale_turns(v.c, kThisRun));
  EXPECT_TRUE(must(stale_turn_agents(v.c, kThisRun)).empty());
}

// One agent's turns alone (closed with its chat), then all but those of the
// agents whose closing failed.
TEST(StaleTurns, OneAgentsTurnsAndAllButSome) {
  StaleVillage v;
  std::int64_t ada = must(db::insert_agent(v.c, v.vorlen_id, "ada", "r", "p", "m", {}, false));
  std::int64_t bob = must(db::insert_agent(v.c, v.vorlen_id, "bob", "r", "p", "m", {}, false));
  std::int64_t task = v.task();
  std::int64_t of_ada = must(insert_turn(v.c, task, ada, std::nullopt, kEarlierRun));
  std::int64_t of_bob = must(insert_turn(v.c, task, bob, std::nullopt, kEarlierRun));
  std::int64_t of_mayor = must(insert_turn(v.c, task, v.agent, std::nullopt, kEarlierRun));

  EXPECT_EQ(must(interrupt_stale_turns_of(v.c, kThisRun, ada)), 1);
  EXPECT_EQ(must(turn_row(v.c, of_ada)).status, "interrupted");
  EXPECT_EQ(must(turn_row(v.c, of_bob)).status, "running");
  // Its task still has running turns.
  EXPECT_EQ(v.task_status(task), "running");

  EXPECT_EQ(must(interrupt_stale_turns_except(v.c, kThisRun, {bob})), 1);
  EXPECT_EQ(must(turn_row(v.c, of_mayor)).status, "interrupted");
  EXPECT_EQ(must(turn_row(v.c, of_bob)).status, "running");
  EXPECT_EQ(v.task_status(task), "running");
  EXPECT_EQ(must(interrupt_stale_turns_except(v.c, kThisRun, {})), 1);
  EXPECT_EQ(v.task_status(task), "interrupted");
}
