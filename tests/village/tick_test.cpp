// The village tick after a turn: counting and hay, the cycles of crops,
// coppice, quarry, dock, flocks and boats, the sowing, the gains handed back,
// and the steps after the cycles.
#include "core/village/tick.h"

#include <gtest/gtest.h>

#include "core/agents/village_hooks.h"
#include "core/base/time.h"
#include "core/rpc/snapshot_village.h"
#include "tests/village/village_fixture.h"

namespace vorlen::village {
namespace {

using testing_support::Goods;
using testing_support::goods_text;
using testing_support::VillageFixture;

struct TickFixture : VillageFixture {
  // The tick of one finished turn of the Mayor.
  Goods tick(std::optional<std::int64_t> turn = std::nullopt, double credit = 1.0) {
    auto gains = village_tick(state(), mayor, turn, credit);
    EXPECT_TRUE(gains.ok()) << gains.error().render();
    return gains.ok() ? Goods(gains->begin(), gains->end()) : Goods{};
  }
  // Today's ten busy turns are gone: every further tick runs one cycle.
  void quiet_day() {
    exec("INSERT INTO day_counts(vorlen_id, day, turns) VALUES(?, ?, 10)", {home, today()});
  }
  std::int64_t turns_today() {
    return number(
        "SELECT COALESCE((SELECT turns FROM day_counts WHERE "
        "vorlen_id=? AND day=?),0)",
        {home, today()});
  }
};

TEST(Tick, TheFirstTenTurnsOfADayCountSixTimes) {
  TickFixture f;
  for (int turn = 1; turn <= 10; ++turn) {
    Goods gains = f.tick(turn);
    EXPECT_EQ(gains["hay"], 6) << turn;
  }
  EXPECT_EQ(f.amount("hay"), 60);
  EXPECT_EQ(f.counter("coppice:1"), 0);  // 60 cycles: six fellings
  EXPECT_EQ(f.counter("felled:1"), 6);
  EXPECT_EQ(f.amount("lumber"), 24);
  Goods eleventh = f.tick(11);
  EXPECT_EQ(eleventh["hay"], 1);
  EXPECT_EQ(f.counter("coppice:1"), 1);
  EXPECT_EQ(f.turns_today(), 11);
}

TEST(Tick, HayOnceForEachTurn) {
  struct Case {
    const char *name;
    std::optional<std::int64_t> turn;
    double credit;
    int ticks;
    std::int64_t hay;
  };
  const Case cases[] = {
      {"a turn ticked twice", 42, 1.0, 2, 6},
      {"a run without a turn record", std::nullopt, 1.0, 2, 12},
      {"half a credit without a turn rounds half away from zero", std::nullopt, 0.25, 1, 2},  // 1.5
      {"fractions of a turn are carried", 7, 0.25, 1, 1},  // 1.5 -> 1 + .5
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TickFixture f;
    for (int i = 0; i < c.ticks; ++i) f.tick(c.turn, c.credit);
    EXPECT_EQ(f.amount("hay"), c.hay);
  }
}

TEST(Tick, GrowthFollowsTheTurnsTokens) {
  struct Case {
    const char *tokens;
    double credit;
    std::int64_t growth;
  };
  const Case cases[] = {{"", 1, 10},      {"0", 1, 10},      {"4000", 1, 10},      {"8000", 1, 12},
                        {"16000", 1, 14}, {"128000", 1, 20}, {"999999999", 1, 20}, {"12x", 1, 10},
                        {"-9000", 1, 10}, {"0", 0.25, 3}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.tokens);
    TickFixture f;
    f.quiet_day();
    if (*c.tokens)
      f.exec("INSERT INTO kv VALUES(?, ?)", {"turn_tokens:" + std::to_string(f.mayor), c.tokens});
    f.exec(
        "INSERT INTO plantings(vorlen_id,kind,growth,planted_at) "
        "VALUES(1,'flax',0,'x')");
    f.tick(std::nullopt, c.credit);
    EXPECT_EQ(f.number("SELECT growth FROM plantings"), c.growth);
  }
  EXPECT_EQ(cycle_growth(8000, 1), 12);
}

TEST(Tick, CropsRipenAreHarvestedAndSownAgain) {
  TickFixture f;
  f.stock({{"seed_grain", 4}});
  f.exec("INSERT INTO kv VALUES('patch_plan:1', 'grain,grain,flax')");
  Goods gains = f.tick();  // six cycles: sown in the first, ripe after six more growths
  EXPECT_EQ(f.text("SELECT group_concat(kind || ':' || growth) FROM plantings"),
            "grain:50,grain:50,flax:50");
  EXPECT_EQ(f.amount("seed_grain"), 1);
  gains = f.tick();
  // The grain ripened in the second tick's first cycle, the flax (80) in its
  // third; the one seed left sowed one space.
  EXPECT_EQ(gains["wheat"], 4);
  EXPECT_EQ(gains["flax"], 2);
  EXPECT_EQ(f.amount("seed_grain"), 0);
  EXPECT_EQ(f.text("SELECT group_concat(kind || ':' || growth) FROM plantings"), "grain:50");
}

TEST(Tick, QuarryAndDock) {
  TickFixture f;
  f.quiet_day();
  for (int i = 0; i < 6; ++i) f.tick();
  EXPECT_EQ(f.counter("quarry:1"), 0);  // no quarry, no count
  EXPECT_EQ(f.amount("stone"), 0);

  f.built("quarry");
  f.built("dock");
  f.built("fishing_net");
  std::int64_t expected_fish = 0, catches = 0, wait = 0;
  for (int cycle = 1; cycle <= 40; ++cycle) {
    f.tick();
    if (++wait >= rpc::dock_wait_needed(f.home, catches)) {
      expected_fish += catches % 4 == 3 ? 2 : 1;
      ++catches;
      wait = 0;
    }
    EXPECT_EQ(f.amount("fish"), expected_fish) << cycle;
  }
  EXPECT_EQ(f.amount("stone"), 13);  // every third of 40 cycles
  EXPECT_EQ(f.counter("quarried:1"), 13);
  EXPECT_EQ(f.counter("catches:1"), catches);
  EXPECT_GE(catches, 8);
}

TEST(Tick, AutomaticFeedingPaysOncePerFeeding) {
  struct Case {
    const char *name;
    Goods stock;
    bool automatic;
    int cycles;
    Goods after;
    std::int64_t queued;
  };
  const Case cases[] = {
      {"one feeding over six cycles",
       {{"wheat", 10}},
       true,
       6,
       {{"egg", 2}, {"feather", 1}, {"wheat", 9}},
       0},
      {"the seventh cycle feeds again",
       {{"wheat", 10}},
       true,
       7,
       {{"egg", 2}, {"feather", 1}, {"wheat", 8}},
       1},
      {"no feed, no feeding", {}, true, 7, {}, 0},
      {"automatic feeding off", {{"wheat", 10}}, false, 7, {{"wheat", 10}}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TickFixture f;
    f.quiet_day();
    f.built("henhouse");
    f.stock(c.stock);
    if (c.automatic) f.set_counter("flock_auto:hens:1", 1);
    for (int i = 0; i < c.cycles; ++i) f.tick();
    Goods got = f.stock_of();
    got.erase("hay");
    got.erase("lumber");
    EXPECT_EQ(goods_text(got), goods_text(c.after));
    EXPECT_EQ(f.counter("flock_queued:hens:1"), c.queued);
  }
}

TEST(Tick, QueuedFeedingsAreWorkedOffAndBoatsGetReady) {
  TickFixture f;
  f.quiet_day();
  f.built("sheepfold");
  f.built("rowing_skiff");
  f.set_counter("flock_queued:sheep:1", 2);
  f.set_counter("boat:rowing_skiff:1", 4);
  for (int i = 0; i < 12; ++i) f.tick();
  EXPECT_EQ(f.amount("wool"), 2);
  EXPECT_EQ(f.counter("flock_queued:sheep:1"), 0);
  EXPECT_EQ(f.counter("boat:rowing_skiff:1"), 10);  // stops at 10
}

TEST(Tick, GainsAndTheStepsAfter) {
  TickFixture f;
  std::vector<std::string> calls;
  TickFollowers after;
  after.advance_construction = [&](CoreState &, std::int64_t s) -> Status {
    calls.push_back("advance " + std::to_string(s));
    return Error("the site is flooded");
  };
  after.catch_up_plans = [&](CoreState &, std::int64_t s) -> Status {
    calls.push_back("plans " + std::to_string(s));
    return Error("the board fell down");
  };
  set_tick_followers(after);
  f.stock({{"hay", 100}});
  f.event_types();
  ::testing::internal::CaptureStderr();
  Goods gains = f.tick(3);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(goods_text(gains), "hay:6");
  EXPECT_EQ(calls, (std::vector<std::string>{"advance 1", "plans 1"}));
  EXPECT_EQ(err,
            "construction not advanced: the site is flooded\nplans not "
            "caught up: the board fell down\n");
  EXPECT_EQ(f.event_types(), std::vector<std::string>{"roads"});
}

TEST(Tick, AStoreFailureEndsTheTickWithoutHalfACycle) {
  TickFixture f;
  f.quiet_day();
  f.built("henhouse");
  f.stock({{"wheat", 5}});
  f.set_counter("flock_auto:hens:1", 1);
  f.break_writes("kv", "NEW.key LIKE 'boat%' OR NEW.key LIKE 'flock_progress%'");
  f.event_types();
  auto gains = village_tick(f.state(), f.mayor, std::nullopt, 1.0);
  ASSERT_FALSE(gains.ok());
  // The cycle's producers went back as a whole: the feed was not paid.
  EXPECT_EQ(f.amount("wheat"), 5);
  EXPECT_EQ(f.counter("coppice:1"), 0);
  EXPECT_EQ(f.event_types(), std::vector<std::string>{});
  EXPECT_EQ(village_tick(f.state(), 999, std::nullopt, 1.0).error().render(),
            "Query returned no rows");
}

TEST(Tick, EveryThirdPromptToTheMayorBringsASeed) {
  TickFixture f;
  for (int i = 1; i <= 6; ++i) {
    ASSERT_TRUE(agents::count_mayor_prompt(*f.state(), f.home).ok());
  }
  EXPECT_EQ(f.amount("prompt"), 6);
  EXPECT_EQ(f.amount("seed_grain"), 0);
  EXPECT_EQ(f.number("SELECT count(*) FROM plantings"), 2);
  EXPECT_EQ(f.number("SELECT prompts FROM day_counts"), 6);
}

}  // namespace
}  // namespace vorlen::village
