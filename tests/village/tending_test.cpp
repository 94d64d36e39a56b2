// Flocks, the patch plan, celebrations, outings, charters, landscapes, carts
// and the growth record through the operations.
#include "core/village/tending.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/base/time.h"
#include "core/village/carts.h"
#include "tests/village/village_fixture.h"

namespace vorlen::village {
namespace {

using testing_support::Goods;
using testing_support::goods_text;
using testing_support::run_op_cases;
using testing_support::VillageFixture;

std::string key(const std::string &word, std::int64_t id) {
  return word + ":" + std::to_string(id);
}

TEST(Flocks, FeedingAndAutomaticFeeding) {
  auto henhouse = [](Goods g) {
    return [g](VillageFixture &f) {
      f.built("henhouse");
      f.stock(g);
    };
  };
  run_op_cases({
      {"no such flock",
       nullptr,
       R"({"op":"feed_flock","flock":"cows"})",
       "error: there's no flock called cows",
       {}},
      {"no henhouse",
       [](VillageFixture &f) {
         f.stock({{"wheat", 5}});
       },
       R"({"op":"feed_flock","flock":"hens"})",
       "error: that needs a Henhouse",
       {{"wheat", 5}}},
      {"once by default",
       henhouse({{"wheat", 5}}),
       R"({"op":"feed_flock","flock":"hens"})",
       R"({"fed":"hens"})",
       {{"wheat", 4}},
       [](VillageFixture &f) { EXPECT_EQ(f.counter(key("flock_queued:hens", f.home)), 1); }},
      {"at most 100 feedings",
       henhouse({{"wheat", 250}}),
       R"({"op":"feed_flock","flock":"hens","times":250})",
       R"({"fed":"hens"})",
       {{"wheat", 150}},
       [](VillageFixture &f) { EXPECT_EQ(f.counter(key("flock_queued:hens", f.home)), 100); }},
      {"sheep eat hay",
       [](VillageFixture &f) {
         f.built("sheepfold");
         f.stock({{"hay", 5}});
         f.set_counter("flock_queued:sheep:1", 3);
       },
       R"({"op":"feed_flock","flock":"sheep","times":2})",
       R"({"fed":"sheep"})",
       {{"hay", 1}},
       [](VillageFixture &f) { EXPECT_EQ(f.counter("flock_queued:sheep:1"), 5); }},
      {"not enough feed",
       henhouse({{"wheat", 2}}),
       R"({"op":"feed_flock","flock":"hens","times":3})",
       "error: the stores haven't enough feed for that",
       {{"wheat", 2}},
       [](VillageFixture &f) { EXPECT_EQ(f.counter(key("flock_queued:hens", f.home)), 0); }},
      {"automatic feeding on",
       nullptr,
       R"({"op":"flock_auto","flock":"sheep","on":true})",
       R"({"auto":true})",
       {},
       [](VillageFixture &f) { EXPECT_EQ(f.counter(key("flock_auto:sheep", f.home)), 1); }},
      {"automatic feeding off",
       [](VillageFixture &f) { f.set_counter("flock_auto:hens:1", 1); },
       R"({"op":"flock_auto","flock":"hens","on":false})",
       R"({"auto":false})",
       {},
       [](VillageFixture &f) { EXPECT_EQ(f.counter(key("flock_auto:hens", f.home)), 0); }},
      {"automatic feeding of no flock",
       nullptr,
       R"({"op":"flock_auto","flock":"goats","on":true})",
       "error: there's no flock called goats",
       {}},
  });
}

TEST(GrainPatch, PlanIsCheckedStoredAndSown) {
  auto plantings = [](VillageFixture &f) {
    return f.text(
        "SELECT group_concat(kind, ',') FROM (SELECT kind FROM "
        "plantings ORDER BY id)");
  };
  run_op_cases({
      {"two crops",
       nullptr,
       R"({"op":"patch_plan","crops":["grain","meadow"]})",
       "error: the Grain Patch has 3 spaces",
       {}},
      {"an unknown crop",
       nullptr,
       R"({"op":"patch_plan","crops":["grain","wheat","flax"]})",
       "error: the Grain Patch can't grow wheat",
       {}},
      {"stored and sown",
       [](VillageFixture &f) {
         f.stock({{"seed_grain", 5}});
       },
       R"({"op":"patch_plan","crops":["flax","meadow","flax"]})",
       R"({"plan":["flax","meadow","flax"]})",
       {{"seed_grain", 2}},
       [&](VillageFixture &f) {
         EXPECT_EQ(f.text("SELECT value FROM kv WHERE key='patch_plan:1'"), "flax,meadow,flax");
         EXPECT_EQ(plantings(f), "flax,meadow,flax");
       }},
      {"one seed sows one space",
       [](VillageFixture &f) {
         f.stock({{"seed_grain", 1}});
       },
       R"({"op":"patch_plan","crops":["grain","grain","flax"]})",
       R"({"plan":["grain","grain","flax"]})",
       {},
       [&](VillageFixture &f) { EXPECT_EQ(plantings(f), "grain"); }},
      {"a crop no longer planned keeps its space",
       [](VillageFixture &f) {
         f.stock({{"seed_grain", 5}});
         f.exec(
             "INSERT INTO plantings(vorlen_id,kind,growth,planted_at) "
             "VALUES(1,'meadow',10,'x')");
       },
       R"({"op":"patch_plan","crops":["grain","grain","flax"]})",
       R"({"plan":["grain","grain","flax"]})",
       {{"seed_grain", 3}},
       [&](VillageFixture &f) { EXPECT_EQ(plantings(f), "meadow,grain,grain"); }},
  });
}

TEST(Festivals, OneAtATimeAndPaidOnce) {
  auto green = [](Goods g) {
    return [g](VillageFixture &f) {
      f.realm(f.home);
      f.built("festival_green");
      f.stock(g);
    };
  };
  Goods gathering = {{"bread", 7}, {"cloth", 2}, {"fish", 4}};
  std::string keepsake = "a keepsake from the Village gathering of " + keepsake_date(now_seconds());
  run_op_cases({
      {"no such festival",
       nullptr,
       R"({"op":"festival","id":"ball"})",
       "error: there's no festival called ball",
       {}},
      {"no green",
       [](VillageFixture &f) { f.realm(f.home); },
       R"({"op":"festival","id":"gathering"})",
       "error: a Village gathering needs a Festival Green",
       {}},
      {"no harbour",
       green({}),
       R"({"op":"festival","id":"harbour_fair"})",
       "error: a Harbour fair needs a Harbour",
       {}},
      {"too little",
       green({{"bread", 5}, {"cloth", 2}, {"fish", 4}}),
       R"({"op":"festival","id":"gathering"})",
       "error: the stores haven't enough for a Village gathering",
       {{"bread", 5}, {"cloth", 2}, {"fish", 4}}},
      {"held",
       green(gathering),
       R"({"op":"festival","id":"gathering"})",
       R"({"festival":"gathering"})",
       {{"bread", 1}},
       [&](VillageFixture &f) {
         EXPECT_EQ(f.text("SELECT value FROM kv WHERE key='festival:1'").rfind("gathering|", 0),
                   0u);
         EXPECT_EQ(f.text("SELECT group_concat(find) FROM finds"), keepsake);
       }},
      {"one on already",
       [&](VillageFixture &f) {
         green(gathering)(f);
         f.exec("INSERT INTO kv VALUES('festival:1','gathering|5')");
       },
       R"({"op":"festival","id":"gathering"})", "error: there's a celebration on already",
       gathering},
      {"ending with none on", nullptr, R"({"op":"end_festival"})", R"({"ended":true})", {}},
      {"ending one",
       [](VillageFixture &f) { f.exec("INSERT INTO kv VALUES('festival:1','gathering|5')"); },
       R"({"op":"end_festival"})",
       R"({"ended":true})",
       {},
       [](VillageFixture &f) {
         EXPECT_EQ(f.number("SELECT count(*) FROM kv WHERE key='festival:1'"), 0);
       }},
  });
  // The same keepsake twice is one find.
  VillageFixture f;
  green({{"bread", 12}, {"cloth", 4}, {"fish", 8}})(f);
  ASSERT_EQ(f.answer(R"({"op":"festival","id":"gathering"})"), R"({"festival":"gathering"})");
  ASSERT_EQ(f.answer(R"({"op":"end_festival"})"), R"({"ended":true})");
  ASSERT_EQ(f.answer(R"({"op":"festival","id":"gathering"})"), R"({"festival":"gathering"})");
  EXPECT_EQ(f.number("SELECT count(*) FROM finds"), 1);
}

TEST(Festivals, KeepsakeDates) {
  EXPECT_EQ(keepsake_date(0), "1 January 1970");
  EXPECT_EQ(keepsake_date(1741305600), "7 March 2025");
  EXPECT_EQ(keepsake_date(1735689599), "31 December 2024");
}

TEST(Outings, ReadyBoatsFindWhatIsLeft) {
  auto skiff = [](std::int64_t n) {
    return [n](VillageFixture &f) {
      f.built("rowing_skiff");
      f.set_counter("boat:rowing_skiff:1", n);
    };
  };
  run_op_cases({
      {"no such boat",
       nullptr,
       R"({"op":"outing","boat":"canoe"})",
       "error: go out in the rowing skiff or the coastal sailboat",
       {}},
      {"no boat",
       nullptr,
       R"({"op":"outing","boat":"coastal_sailboat"})",
       "error: the village has no coastal sailboat",
       {}},
      {"not ready",
       skiff(7),
       R"({"op":"outing","boat":"rowing_skiff"})",
       "error: the boat is ready again after 3 more finished turns",
       {},
       [](VillageFixture &f) { EXPECT_EQ(f.counter("boat:rowing_skiff:1"), 7); }},
      {"everything found",
       [&](VillageFixture &f) {
         skiff(10)(f);
         for (const char *find : {"a spiral whelk shell", "a pink scallop", "a cowrie",
                                  "a sand dollar", "a razor shell", "a periwinkle",
                                  "a watercolour of the cove at dawn", "a mermaid's purse",
                                  "sea glass, green", "sea glass, blue", "a limpet", "a cockle"}) {
           f.exec("INSERT INTO finds VALUES(1, ?, 'x')", {find});
         }
       },
       R"({"op":"outing","boat":"rowing_skiff"})",
       R"({"found":"a quiet afternoon on the water"})",
       {},
       [](VillageFixture &f) {
         EXPECT_EQ(f.counter("boat:rowing_skiff:1"), 0);
         EXPECT_EQ(f.number("SELECT count(*) FROM finds"), 12);
       }},
      {"the last find left",
       [&](VillageFixture &f) {
         f.built("coastal_sailboat");
         f.set_counter("boat:coastal_sailboat:1", 10);
         for (const char *find :
              {"a herringbone weave", "a wave-and-gull pattern", "a lighthouse stripe",
               "a compass-rose quilt square", "a view of the sea stacks", "a fisherman's knot",
               "a view of the far cliffs"}) {
           f.exec("INSERT INTO finds VALUES(1, ?, 'x')", {find});
         }
       },
       R"({"op":"outing","boat":"coastal_sailboat"})",
       R"({"found":"a starry-night pattern"})",
       {},
       [](VillageFixture &f) { EXPECT_EQ(f.number("SELECT count(*) FROM finds"), 8); }},
  });
}

TEST(Charters, AnotherVillageGetsItsMeetingHall) {
  Goods cost = {{"bread", 24}, {"cloth", 12}, {"founding_boat", 1}, {"hay", 120}};
  auto ready = [cost](VillageFixture &f) {
    f.realm(f.home);
    f.found("Other");
    f.stock(cost);
  };
  run_op_cases({
      {"to itself",
       nullptr,
       R"({"op":"charter","vorlen_id":1})",
       "error: a charter is for another of your villages",
       {}},
      {"to nowhere",
       [](VillageFixture &f) { f.realm(f.home); },
       R"({"op":"charter","vorlen_id":9})",
       "error: there's no such village",
       {}},
      {"before the Realm era",
       [](VillageFixture &f) {
         f.found("Other");
         f.built("meeting_hall");
       },
       R"({"op":"charter","vorlen_id":2})",
       "error: charters come with the Realm era",
       {}},
      {"a hall there already",
       [&](VillageFixture &f) {
         ready(f);
         f.built(2, "meeting_hall");
       },
       R"({"op":"charter","vorlen_id":2})", "error: that village has its Meeting Hall already",
       cost},
      {"unpaid",
       [&](VillageFixture &f) {
         ready(f);
         f.stock({{"hay", 119}});
       },
       R"({"op":"charter","vorlen_id":2})",
       "error: a charter needs 120 hay, 24 bread, 12 cloth and a founding boat",
       {{"bread", 24}, {"cloth", 12}, {"founding_boat", 1}, {"hay", 119}}},
      {"granted, with the hall's goods back",
       [&](VillageFixture &f) {
         ready(f);
         f.exec(
             "INSERT INTO landmark_progress VALUES(2, 'meeting_hall', "
             "'hay', 50)");
       },
       R"({"op":"charter","vorlen_id":2})",
       R"({"chartered":2})",
       {},
       [](VillageFixture &f) {
         EXPECT_EQ(f.count_of(2, "meeting_hall"), 1);
         EXPECT_EQ(f.count_of(1, "village_charter"), 1);
         EXPECT_EQ(goods_text(f.stock_of(2)), "hay:50");
         EXPECT_EQ(goods_text(f.progress(2, "meeting_hall")), "");
       },
       2},  // the target's stores changed as well
      {"granted while the hall was the target's project: the project is done with it",
       [&](VillageFixture &f) {
         ready(f);
         f.exec(
             "INSERT INTO placements(vorlen_id, thing, x, z, rot, status, created_at) "
             "VALUES(2, 'meeting_hall', 0, 0, 0, 'site', '2026-01-01T00:00:00+00:00')");
         f.exec(
             "INSERT INTO construction(vorlen_id, thing, placement_id, started_at) "
             "VALUES(2, 'meeting_hall', 1, '2026-01-01T00:00:00+00:00')");
         f.exec("INSERT INTO landmark_progress VALUES(2, 'meeting_hall', 'hay', 50)");
       },
       R"({"op":"charter","vorlen_id":2})",
       R"({"chartered":2})",
       {},
       [](VillageFixture &f) {
         EXPECT_EQ(f.count_of(2, "meeting_hall"), 1);
         EXPECT_EQ(goods_text(f.stock_of(2)), "hay:50");
         // No project left to take the target's goods for a second hall.
         EXPECT_EQ(f.number("SELECT count(*) FROM construction WHERE vorlen_id=2"), 0);
         EXPECT_EQ(f.text("SELECT status FROM placements WHERE id=1"), "built");
       },
       2},
  });
}

TEST(Landscape, NewSeedForAnySettlement) {
  VillageFixture f;
  std::int64_t other = f.found("Other");
  f.event_types();
  EXPECT_EQ(f.answer(R"({"op":"new_landscape","vorlen_id":9})"), "error: no such dunmir");
  EXPECT_EQ(f.event_types(), std::vector<std::string>{});
  for (int i = 0; i < 20; ++i) {
    auto r = f.run(R"({"op":"new_landscape","vorlen_id":)" + std::to_string(other) + "}");
    ASSERT_TRUE(r.ok());
    std::int64_t seed = r->at("seed").get<std::int64_t>();
    EXPECT_GE(seed, 1);
    EXPECT_LE(seed, 999999);
    EXPECT_EQ(f.number("SELECT seed FROM vorlens WHERE id=?", {other}), seed);
    EXPECT_EQ(f.event_types(), std::vector<std::string>{"agents"});
  }
}

TEST(Carts, RefusalsInTheirOrder) {
  // Mill (1) at the centre, Other (2) 60 units east, Third (3) far away.
  auto three = [](VillageFixture &f) {
    f.found("Other", 60, 0);
    f.found("Third", 0, 600);
    f.built("market_square");
    f.stock({{"hay", 30}, {"coin", 5}, {"egg", 2}});
  };
  Goods full = {{"coin", 5}, {"egg", 2}, {"hay", 30}};
  auto send = [](std::string from, std::string to, std::string goods) {
    return R"({"op":"send_cart","from":)" + from + R"(,"to":)" + to + R"(,"goods":)" + goods + "}";
  };
  run_op_cases({
      {"no such settlement first", three, send("9", "9", R"({"hay":1})"),
       "error: there's no such dunmir", full},
      {"to itself", three, send("1", "1", R"({"hay":1})"),
       "error: a cart needs somewhere else to go", full},
      {"no road", three, send("1", "3", R"({"hay":1})"),
       "error: there's no road from Mill to Third yet", full},
      {"no market", three, send("2", "1", R"({"hay":1})"),
       "error: carts leave from a market square; Other has none", full},
      {"nothing worth loading", three, send("1", "2", R"({"hay":0,"egg":-2})"),
       "error: load the cart first", full},
      {"names in order", three, send("1", "2", R"({"zinc":1,"coin":1})"),
       "error: a cart can't carry coin", full},
      {"a name before the total", three, send("1", "2", R"({"coin":1,"hay":30})"),
       "error: a cart can't carry coin", full},
      {"too many", three, send("1", "2", R"({"hay":21})"), "error: a cart carries 20 goods at most",
       full},
      {"too many to add up", three,
       send("1", "2", R"({"hay":9223372036854775807,"egg":9223372036854775807})"),
       "error: a cart carries 20 goods at most", full},
      {"short", three, send("1", "2", R"({"egg":3})"), "error: Mill hasn't that much in store",
       full},
  });
}

TEST(Carts, LoadedCartsTravelAndArrive) {
  VillageFixture f;
  f.found("Other", 60, 0);
  f.found("Third", 0, 0);
  f.built("market_square");
  f.stock({{"hay", 30}, {"egg", 2}});
  f.exec("INSERT INTO roads(a,b,uses) VALUES(1,3,1)");

  auto r = f.run(R"({"op":"send_cart","from":1,"to":2,"goods":{"hay":18,"egg":2,"wool":0}})");
  ASSERT_TRUE(r.ok()) << r.error().render();
  EXPECT_EQ(r->at("goods").dump(), R"({"egg":2,"hay":18})");
  EXPECT_EQ(r->at("arrives_at").get<std::int64_t>() - r->at("left_at").get<std::int64_t>(), 10600);
  EXPECT_EQ(r->at("from"), 1);
  EXPECT_EQ(r->at("to"), 2);
  EXPECT_EQ(goods_text(f.stock_of()), "hay:12");
  EXPECT_EQ(f.text("SELECT goods FROM carts WHERE id=?", {r->at("id").get<std::int64_t>()}),
            R"({"egg":2,"hay":18})");

  // A road row joins settlements that are not next to each other; at the
  // same spot the cart arrives at once and the next snapshot delivers it.
  auto near = f.run(R"({"op":"send_cart","from":1,"to":3,"goods":{"hay":12}})");
  ASSERT_TRUE(near.ok()) << near.error().render();
  EXPECT_EQ(near->at("arrives_at"), near->at("left_at"));
  ASSERT_TRUE(f.run(R"({"op":"snapshot"})").ok());
  EXPECT_EQ(goods_text(f.stock_of(3)), "hay:12");

  EXPECT_EQ(cart_travel_ms(0, 0, 10, 0), 1766);
  EXPECT_EQ(cart_travel_ms(0, 0, std::nan(""), 0), 0);
  EXPECT_EQ(cart_travel_ms(0, 0, 1e300, 0), std::numeric_limits<std::int64_t>::max());
}

TEST(Growth, NewestDaysOldestFirst) {
  VillageFixture f;
  EXPECT_EQ(f.answer(R"({"op":"growth"})"), "[]");
  for (int d = 0; d < 400; ++d) {
    char day[16];
    std::snprintf(day, sizeof day, "day-%03d", d);
    f.exec("INSERT INTO growth_days VALUES(1, ?, ?)",
           {std::string(day), d == 399 ? "{broken" : R"({"n":)" + std::to_string(d) + "}"});
  }
  auto r = f.run(R"({"op":"growth"})");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 365u);
  EXPECT_EQ(r->front().dump(), R"({"data":{"n":35},"day":"day-035"})");
  EXPECT_EQ(r->back().dump(), R"({"data":null,"day":"day-399"})");
}

}  // namespace
}  // namespace vorlen::village
