// Two changes of one village at once, many rounds: whatever the order the
// locks give them, no stock goes below zero and every good is accounted for:
// what the stores, the landmarks and the carts under way hold together is
// the start, less what the successful operations paid, plus what they made.
#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <thread>

#include "core/base/time.h"
#include "core/tools/road_trip.h"
#include "core/village/rules.h"
#include "core/village/tick.h"
#include "tests/village/village_fixture.h"

namespace vorlen::village {
namespace {

using testing_support::Goods;
using testing_support::goods_text;
using testing_support::VillageFixture;

constexpr int kRounds = 25;

// Every good of every settlement: stores, what went into landmarks (coin
// cover is a note, not a good) and what carts carry.
Goods goods_everywhere(VillageFixture &f) {
  auto db = f.state()->lock_db();
  auto rows = db->query_all(
      "SELECT resource, SUM(amount) FROM ("
      " SELECT resource, amount FROM stock"
      " UNION ALL SELECT resource, amount FROM landmark_progress "
      "WHERE resource NOT LIKE 'coin_cover:%'"
      " UNION ALL SELECT j.key, j.value FROM carts, "
      "json_each(carts.goods) AS j WHERE delivered=0"
      ") GROUP BY resource HAVING SUM(amount) <> 0");
  EXPECT_TRUE(rows.ok());
  Goods out;
  if (!rows.ok()) return out;
  for (const db::Row &r : *rows)
    out[r.get<std::string>(0).value()] = r.get<std::int64_t>(1).value();
  return out;
}

// Runs both at once, released together.
void at_once(const std::function<void()> &a, const std::function<void()> &b) {
  std::latch go(2);
  std::thread ta([&] {
    go.arrive_and_wait();
    a();
  });
  std::thread tb([&] {
    go.arrive_and_wait();
    b();
  });
  ta.join();
  tb.join();
}

void add(Goods &total, const Goods &change, int times = 1) {
  for (const auto &[good, n] : change) {
    total[good] += n * times;
    if (total[good] == 0) total.erase(good);
  }
}

struct Pair {
  const char *name;
  std::function<void(VillageFixture &)> setup;
  std::string a;
  std::string b;
  // What a success adds to all goods (negative: what it paid), by its answer.
  std::function<Goods(const Json &)> change_a;
  std::function<Goods(const Json &)> change_b;
  int most_successes;  // of the two together
  std::function<void(VillageFixture &, int successes)> check = nullptr;
  // A loser may fail with the store's missing-row error (the thing it asked
  // for went with the winner) rather than a refusal.
  bool missing_row_ok = false;
};

// Two footprints of one settlement that overlap: none may.
std::int64_t overlapping(VillageFixture &f) {
  return f.number(
      "WITH r AS (SELECT id, vorlen_id, x, z, CASE WHEN thing='cottage' THEN 2 "
      "WHEN thing IN ('quarry','carpenters_bench') THEN 2.5 ELSE 2 END AS f "
      "FROM placements) SELECT count(*) FROM r a JOIN r b ON a.id<b.id AND "
      "a.vorlen_id=b.vorlen_id WHERE (a.x-b.x)*(a.x-b.x)+(a.z-b.z)*(a.z-b.z) "
      "< (a.f+b.f)*(a.f+b.f)");
}

// The project of settlement 1 with its site at (x, 0).
void quarry_site(VillageFixture &f, double x) {
  f.exec(
      "INSERT INTO placements(vorlen_id, thing, x, z, rot, status, "
      "created_at) VALUES(1,'quarry',?,0,0,'site','2026-01-01')",
      {x});
  f.exec(
      "INSERT INTO construction(vorlen_id, thing, placement_id, "
      "started_at) VALUES(1,'quarry',1,'2026-01-01')");
}

// A success that always adds (or pays) the same goods.
std::function<Goods(const Json &)> fixed(Goods g) {
  return [g](const Json &) { return g; };
}

TEST(AtOnce, TwoOperationsOnOneStock) {
  // A finished landmark keeps what went into it: those goods are spent.
  auto finishing = [](Goods cost) {
    return [cost](const Json &answer) { return answer.at("finished") == true ? cost : Goods{}; };
  };
  Goods hall_cost = {{"flour", -6}, {"hay", -270}, {"plank", -12}, {"stone", -10}};
  Goods quarry_cost = {{"hay", -12}, {"lumber", -3}};
  Goods gathering_cost = {{"bread", -6}, {"cloth", -2}, {"fish", -4}};
  Goods charter_cost = {{"bread", -24}, {"cloth", -12}, {"founding_boat", -1}, {"hay", -120}};
  // A project that finished keeps its goods: they are the building now.
  auto project_finishing = [quarry_cost](const Json &answer) {
    return answer.contains("finished") && answer.at("finished") == true ? quarry_cost : Goods{};
  };
  const Pair pairs[] = {
      {"two contributions to one landmark",
       [](VillageFixture &f) {
         f.stock({{"hay", 300}, {"plank", 12}, {"stone", 10}, {"flour", 6}});
       },
       R"({"op":"contribute","landmark":"meeting_hall"})",
       R"({"op":"contribute","landmark":"meeting_hall","goods":{"hay":200}})", finishing(hall_cost),
       finishing(hall_cost), 2,
       [](VillageFixture &f, int) { EXPECT_EQ(f.count_of("meeting_hall"), 1); }},
      {"two withdrawals",
       [](VillageFixture &f) {
         f.exec("INSERT INTO landmark_progress VALUES(1,'meeting_hall','hay',40)");
       },
       R"({"op":"withdraw","landmark":"meeting_hall"})",
       R"({"op":"withdraw","landmark":"meeting_hall"})", fixed({}), fixed({}), 1,
       [](VillageFixture &f, int) { EXPECT_EQ(f.amount("hay"), 40); }},
      {"a contribution and a withdrawal",
       [](VillageFixture &f) {
         f.stock({{"hay", 30}});
         f.exec("INSERT INTO landmark_progress VALUES(1,'meeting_hall','hay',40)");
       },
       R"({"op":"contribute","landmark":"meeting_hall"})",
       R"({"op":"withdraw","landmark":"meeting_hall"})", fixed({}), fixed({}), 2},
      {"two quarries",
       [](VillageFixture &f) {
         f.stock({{"hay", 24}, {"lumber", 6}});
       },
       R"({"op":"make","kind":"quarry"})", R"({"op":"make","kind":"quarry"})", fixed(quarry_cost),
       fixed(quarry_cost), 1, [](VillageFixture &f, int) { EXPECT_EQ(f.count_of("quarry"), 1); }},
      {"two crafts from one log",
       [](VillageFixture &f) {
         f.built("carpenters_bench");
         f.stock({{"lumber", 1}});
       },
       R"({"op":"craft","recipe":"plank"})", R"({"op":"craft","recipe":"plank"})",
       fixed({{"lumber", -1}, {"plank", 2}}), fixed({{"lumber", -1}, {"plank", 2}}), 1},
      {"two feedings from one wheat",
       [](VillageFixture &f) {
         f.built("henhouse");
         f.stock({{"wheat", 1}});
       },
       R"({"op":"feed_flock","flock":"hens"})", R"({"op":"feed_flock","flock":"hens"})",
       fixed({{"wheat", -1}}), fixed({{"wheat", -1}}), 1,
       [](VillageFixture &f, int n) { EXPECT_EQ(f.counter("flock_queued:hens:1"), n); }},
      {"two feedings queue both",
       [](VillageFixture &f) {
         f.built("sheepfold");
         f.stock({{"hay", 10}});
       },
       R"({"op":"feed_flock","flock":"sheep","times":2})",
       R"({"op":"feed_flock","flock":"sheep","times":3})", fixed({{"hay", -4}}),
       fixed({{"hay", -6}}), 2,
       [](VillageFixture &f, int) { EXPECT_EQ(f.counter("flock_queued:sheep:1"), 5); }},
      {"two festivals",
       [](VillageFixture &f) {
         f.realm(f.home);
         f.built("festival_green");
         f.stock({{"bread", 12}, {"fish", 8}, {"cloth", 4}});
       },
       R"({"op":"festival","id":"gathering"})", R"({"op":"festival","id":"gathering"})",
       fixed(gathering_cost), fixed(gathering_cost), 1},
      {"two outings on one ready boat",
       [](VillageFixture &f) {
         f.built("rowing_skiff");
         f.set_counter("boat:rowing_skiff:1", 10);
       },
       R"({"op":"outing","boat":"rowing_skiff"})", R"({"op":"outing","boat":"rowing_skiff"})",
       fixed({}), fixed({}), 1,
       [](VillageFixture &f, int) { EXPECT_EQ(f.number("SELECT count(*) FROM finds"), 1); }},
      {"two charters to one village",
       [](VillageFixture &f) {
         f.realm(f.home);
         f.found("Other");
         f.stock({{"hay", 240}, {"bread", 48}, {"cloth", 24}, {"founding_boat", 2}});
         f.exec("INSERT INTO landmark_progress VALUES(2,'meeting_hall','hay',7)");
       },
       R"({"op":"charter","vorlen_id":2})", R"({"op":"charter","vorlen_id":2})",
       fixed(charter_cost), fixed(charter_cost), 1,
       [](VillageFixture &f, int) {
         EXPECT_EQ(f.count_of(2, "meeting_hall"), 1);
         EXPECT_EQ(f.amount(2, "hay"), 7);
       }},
      {"two carts from one load",
       [](VillageFixture &f) {
         f.found("Other");
         f.built("market_square");
         f.stock({{"hay", 15}});
       },
       R"({"op":"send_cart","from":1,"to":2,"goods":{"hay":10}})",
       R"({"op":"send_cart","from":1,"to":2,"goods":{"hay":10}})", fixed({}), fixed({}), 1},
      {"a make and a contribution on one hay",
       [](VillageFixture &f) {
         f.stock({{"hay", 20}, {"lumber", 3}});
       },
       R"({"op":"make","kind":"quarry"})", R"({"op":"contribute","landmark":"meeting_hall"})",
       fixed(quarry_cost), fixed({}), 2},
      {"two advances of one project",
       [](VillageFixture &f) {
         quarry_site(f, 10);
         f.stock({{"hay", 20}, {"lumber", 3}});
       },
       R"({"op":"contribute_construction"})", R"({"op":"contribute_construction"})",
       project_finishing, project_finishing, 2,
       [](VillageFixture &f, int) {
         EXPECT_EQ(f.count_of("quarry"), 1);
         EXPECT_EQ(f.text("SELECT status FROM placements"), "built");
         EXPECT_EQ(f.amount("hay"), 8);
       }},
      {"two advances short of goods",
       [](VillageFixture &f) {
         quarry_site(f, 10);
         f.stock({{"hay", 7}, {"lumber", 2}});
       },
       R"({"op":"contribute_construction"})", R"({"op":"contribute_construction"})",
       project_finishing, project_finishing, 2,
       [](VillageFixture &f, int) {
         EXPECT_EQ(f.progress(1, "quarry"), (Goods{{"hay", 7}, {"lumber", 2}}));
       }},
      {"an advance and an abandonment",
       [](VillageFixture &f) {
         quarry_site(f, 10);
         f.exec("INSERT INTO landmark_progress VALUES(1,'quarry','hay',4)");
         f.stock({{"hay", 8}, {"lumber", 3}});
       },
       R"({"op":"contribute_construction"})", R"({"op":"abandon_construction"})", project_finishing,
       fixed({}), 2,
       [](VillageFixture &f, int) {
         // Either the project finished first, or it is gone with its goods.
         EXPECT_EQ(f.number("SELECT count(*) FROM construction"), 0);
         EXPECT_EQ(f.number("SELECT count(*) FROM landmark_progress"), 0);
       }},
      {"two dismantles",
       [](VillageFixture &f) {
         f.built("quarry");
         f.exec(
             "INSERT INTO placements(vorlen_id, thing, x, z, rot, status, "
             "created_at) VALUES(1,'quarry',5,5,0,'built','2026-01-01')");
       },
       R"({"op":"dismantle","placement_id":1})", R"({"op":"dismantle","placement_id":1})",
       fixed({{"hay", 6}, {"lumber", 1}}), fixed({{"hay", 6}, {"lumber", 1}}), 1,
       [](VillageFixture &f, int) { EXPECT_EQ(f.count_of("quarry"), 0); }, true},
      {"a site and a cottage on one spot",
       [](VillageFixture &f) {
         f.exec(
             "INSERT INTO construction(vorlen_id, thing, started_at) "
             "VALUES(1,'quarry','2026-01-01')");
         f.agent(1, "ada");
       },
       R"({"op":"place_construction","x":20,"z":0})",
       R"({"op":"place_cottage","agent_id":2,"x":21,"z":1})", fixed({}), fixed({}), 1,
       [](VillageFixture &f, int) { EXPECT_EQ(overlapping(f), 0); }},
      {"two sites for one project",
       [](VillageFixture &f) {
         f.exec(
             "INSERT INTO construction(vorlen_id, thing, started_at) "
             "VALUES(1,'quarry','2026-01-01')");
       },
       R"({"op":"place_construction","x":20,"z":0})",
       R"({"op":"place_construction","x":-20,"z":0})", fixed({}), fixed({}), 2,
       [](VillageFixture &f, int) {
         EXPECT_EQ(f.number("SELECT count(*) FROM placements"), 1);
         EXPECT_EQ(f.number("SELECT placement_id FROM construction"),
                   f.number("SELECT id FROM placements"));
       }},
      {"two cottages for one agent", [](VillageFixture &f) { f.agent(1, "ada"); },
       R"({"op":"place_cottage","agent_id":2,"x":20,"z":0})",
       R"({"op":"place_cottage","agent_id":2,"x":-20,"z":0})", fixed({}), fixed({}), 2,
       [](VillageFixture &f, int) { EXPECT_EQ(f.number("SELECT count(*) FROM placements"), 1); }},
      {"two cottages on one spot",
       [](VillageFixture &f) {
         f.agent(1, "ada");
         f.agent(1, "bob");
       },
       R"({"op":"place_cottage","agent_id":2,"x":20,"z":0})",
       R"({"op":"place_cottage","agent_id":3,"x":20,"z":3})", fixed({}), fixed({}), 1,
       [](VillageFixture &f, int) { EXPECT_EQ(overlapping(f), 0); }},
  };
  for (const Pair &p : pairs) {
    SCOPED_TRACE(p.name);
    for (int round = 0; round < kRounds; ++round) {
      VillageFixture f;
      p.setup(f);
      Goods expected = goods_everywhere(f);
      Result<Json> ra = Error("not run"), rb = Error("not run");
      at_once([&] { ra = f.run(p.a); }, [&] { rb = f.run(p.b); });
      int successes = int(ra.ok()) + int(rb.ok());
      for (const Result<Json> *r : {&ra, &rb}) {
        if (!r->ok()) {
          bool missing = p.missing_row_ok && r->error().render() == "Query returned no rows";
          EXPECT_TRUE(is_refusal(r->error()) || missing) << r->error().render();
        }
      }
      if (ra.ok()) add(expected, p.change_a(*ra));
      if (rb.ok()) add(expected, p.change_b(*rb));
      EXPECT_LE(successes, p.most_successes) << round;
      EXPECT_EQ(f.number("SELECT count(*) FROM stock WHERE amount < 0"), 0) << round;
      EXPECT_EQ(goods_text(goods_everywhere(f)), goods_text(expected)) << round;
      if (p.check) p.check(f, successes);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// The tick works off and pays for feedings while the human feeds the same
// flock: every wheat paid is a feeding, queued or done, and none is lost.
TEST(AtOnce, TicksAndFeedingsOfOneFlock) {
  for (int round = 0; round < kRounds; ++round) {
    VillageFixture f;
    f.exec("INSERT INTO day_counts(vorlen_id, day, turns) VALUES(1, ?, 10)", {today()});
    f.built("henhouse");
    f.stock({{"wheat", 30}});
    f.set_counter("flock_auto:hens:1", 1);
    int fed = 0;
    at_once(
        [&] {
          for (int i = 0; i < 8; ++i)
            EXPECT_TRUE(village_tick(f.state(), f.mayor, std::nullopt, 1.0).ok());
        },
        [&] {
          for (int i = 0; i < 4; ++i) fed += f.run(R"({"op":"feed_flock","flock":"hens"})").ok();
        });
    std::int64_t paid = 30 - f.amount("wheat");
    std::int64_t done = f.amount("egg") / 2;
    EXPECT_EQ(f.amount("feather"), done);
    EXPECT_EQ(paid, f.counter("flock_queued:hens:1") + done) << round;
    EXPECT_EQ(fed, 4);
    EXPECT_GE(paid, 4);
    if (::testing::Test::HasFailure()) return;
  }
}

// Two trips on a road at its threshold raise it once and pay once.
TEST(AtOnce, TwoTripsAtARoadsThreshold) {
  for (int round = 0; round < kRounds; ++round) {
    VillageFixture f;
    std::int64_t other = f.found("Other");
    f.exec("INSERT INTO roads(a,b,uses) VALUES(1,2,14)");
    f.stock({{"stone", 4}});
    at_once(
        [&] { EXPECT_TRUE(tools::travel_road(*f.state(), f.home, other, "thanks got it").ok()); },
        [&] { EXPECT_TRUE(tools::travel_road(*f.state(), f.home, other, "thanks got it").ok()); });
    EXPECT_EQ(f.number("SELECT level FROM road_levels"), 1);
    EXPECT_EQ(f.amount("stone"), 2) << round;
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace vorlen::village
