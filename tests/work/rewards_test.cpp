// Coin awards and the reward ledger over a fresh database.
#include "core/work/rewards.h"

#include <gtest/gtest.h>

#include "core/base/time.h"
#include "core/db/open.h"
#include "tests/base/must.h"

namespace vorlen::work {
namespace {

using test_support::must;

struct Ledger {
  db::Connection c = must(db::open_memory_database());

  // A turn of task 1 in settlement 1 with its costs.
  std::int64_t turn(std::string status, double credited, double ref, double actual, int estimated) {
    must(
        c.execute("INSERT OR IGNORE INTO tasks(id, vorlen_id, agent_id, origin, status, "
                  "created_at) VALUES(1, 1, 1, 'human', 'running', 'x')"));
    must(
        c.execute("INSERT INTO turns(task_id, agent_id, status, credited, boot, started_at, "
                  "ref_cost, actual_cost, cost_estimated) VALUES(1, 1, ?, ?, 'b', 'x', ?, ?, ?)",
                  {status, credited, ref, actual, estimated}));
    return c.last_insert_rowid();
  }
  std::int64_t stock(const std::string& resource) {
    return must(c.query_value<std::int64_t>(
        "SELECT COALESCE(SUM(amount),0) FROM stock WHERE vorlen_id=1 AND resource=?", {resource}));
  }
  double saved() {
    return must(c.query_value<double>("SELECT COALESCE(SUM(saved),0) FROM savings"));
  }
};

TEST(Rewards, AFullyPricedSavingIsPaidAtOnce) {
  Ledger l;
  auto award = must(award_coins(l.c, l.turn("done", 1, 0.75, 0.25, 0)));
  ASSERT_TRUE(award);
  EXPECT_DOUBLE_EQ(award->coins, 50);
  EXPECT_EQ(award->basis, "actual");
  EXPECT_EQ(award->status, "final");
  EXPECT_DOUBLE_EQ(l.saved(), 0.5);
  EXPECT_EQ(l.stock("coin"), 50);
  // Finalising again pays nothing more.
  must(finalize_coin_award(l.c, award->id));
  EXPECT_EQ(l.stock("coin"), 50);
  EXPECT_FALSE(must(award_coins(l.c, award->turn_id)));
}

TEST(Rewards, AnEstimatedSavingWaitsADay) {
  Ledger l;
  auto award = must(award_coins(l.c, l.turn("done", 1, 0.75, 0.25, 1)));
  ASSERT_TRUE(award);
  EXPECT_EQ(award->status, "pending");
  EXPECT_EQ(award->basis, "estimate");
  EXPECT_EQ(must(finalize_due_coin_awards(l.c)), 0);
  EXPECT_EQ(must(pending_coin_awards(l.c, 1)).size(), 1u);
  // Due: its time written under another offset still falls due as an instant.
  SysTime past = std::chrono::system_clock::now() - std::chrono::hours(1);
  std::time_t secs = std::chrono::system_clock::to_time_t(past + std::chrono::hours(9));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+09:00", &tm);
  must(l.c.execute("UPDATE coin_awards SET final_by=?", {std::string(buf)}));
  EXPECT_EQ(must(finalize_due_coin_awards(l.c)), 1);
  EXPECT_EQ(must(coin_award(l.c, award->id)).status, "final");
  EXPECT_EQ(l.stock("coin"), 50);
  EXPECT_TRUE(must(pending_coin_awards(l.c, 1)).empty());
}

TEST(Rewards, TurnsThatEarnNothing) {
  struct Case {
    const char* name;
    std::string status;
    double credited, ref, actual;
  };
  for (const auto& c : std::vector<Case>{{"failed", "failed", 1, 1, 0.5},
                                         {"repeat", "done", 0, 1, 0.5},
                                         {"no saving", "done", 1, 0.5, 0.5},
                                         {"dearer", "done", 1, 0.5, 0.7}}) {
    Ledger l;
    EXPECT_FALSE(must(award_coins(l.c, l.turn(c.status, c.credited, c.ref, c.actual, 0))))
        << c.name;
  }
  Ledger l;
  auto missing = award_coins(l.c, 404);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().render(), "Query returned no rows");
}

TEST(Rewards, CoinsAreNeverRounded) {
  Ledger l;
  auto award = must(award_coins(l.c, l.turn("done", 1, 0.0123, 0, 1)));
  ASSERT_TRUE(award);
  EXPECT_NEAR(award->coins, 1.23, 1e-12);
}

TEST(Rewards, TheLedgerPaysWholeUnitsOnceAndCarriesTheRest) {
  Ledger l;
  must(add_reward(l.c, 1, "a", "coin", 0.5, std::nullopt));
  EXPECT_EQ(l.stock("coin"), 0);
  must(add_reward(l.c, 1, "b", "coin", 0.75, 9));
  EXPECT_EQ(l.stock("coin"), 1);
  EXPECT_DOUBLE_EQ(must(l.c.query_value<double>("SELECT carry FROM reward_carry")), 0.25);
  // A key pays once; nothing for amounts not above 0.
  must(add_reward(l.c, 1, "b", "coin", 5, 9));
  must(add_reward(l.c, 1, "c", "coin", 0, 9));
  must(add_reward(l.c, 1, "d", "coin", -3, 9));
  EXPECT_EQ(l.stock("coin"), 1);
  EXPECT_EQ(must(l.c.query_value<std::int64_t>("SELECT count(*) FROM rewards")), 2);

  Ledger near;
  must(add_reward(near.c, 1, "x", "hay", 0.9999999995, std::nullopt));
  EXPECT_EQ(near.stock("hay"), 1);
  EXPECT_EQ(must(near.c.query_value<double>("SELECT carry FROM reward_carry")), 0.0);
}

}  // namespace
}  // namespace vorlen::work
