// Making things, landmarks and crafting through the operations: every
// refusal in its order, what each success takes and gives, and that a
// failure after the payment leaves the stores as they were.
#include <gtest/gtest.h>

#include <functional>

#include "tests/village/village_fixture.h"

namespace vorlen::village {
namespace {

using testing_support::counts;
using testing_support::Goods;
using testing_support::goods_text;
using testing_support::run_op_cases;
using testing_support::VillageFixture;

TEST(Make, RefusalsAndPayments) {
  auto era = [](int n) {
    return [n](VillageFixture &f) {
      const char *landmarks[] = {"meeting_hall", "market_square", "lighthouse", "castle_keep"};
      for (int i = 0; i < n - 1; ++i) f.built(landmarks[i]);
    };
  };
  auto both = [](auto a, auto b) {
    return [a, b](VillageFixture &f) {
      a(f);
      b(f);
    };
  };
  run_op_cases({
      {"unknown thing",
       nullptr,
       R"({"op":"make","kind":"zinc"})",
       "error: there's no zinc to build",
       {}},
      {"starter",
       nullptr,
       R"({"op":"make","kind":"library"})",
       "error: every village has its Library already",
       {}},
      {"landmark",
       nullptr,
       R"({"op":"make","kind":"meeting_hall"})",
       "error: the Meeting Hall is built up a little at a time: contribute "
       "goods to it",
       {}},
      {"charter",
       nullptr,
       R"({"op":"make","kind":"village_charter"})",
       "error: a charter is given to one of your other villages",
       {}},
      {"a quarry paid from the stores",
       [](VillageFixture &f) {
         f.stock({{"hay", 13}, {"lumber", 3}});
       },
       R"({"op":"make","kind":"quarry"})",
       R"({"made":"quarry"})",
       {{"hay", 1}},
       counts({{"quarry", 1}})},
      {"a second quarry",
       [](VillageFixture &f) {
         f.stock({{"hay", 12}, {"lumber", 3}});
         f.built("quarry");
       },
       R"({"op":"make","kind":"quarry"})",
       "error: the village has its Quarry already",
       {{"hay", 12}, {"lumber", 3}},
       counts({{"quarry", 1}})},
      {"too little hay",
       [](VillageFixture &f) {
         f.stock({{"hay", 11}, {"lumber", 3}});
       },
       R"({"op":"make","kind":"quarry"})",
       "error: the stores can't pay for the Quarry",
       {{"hay", 11}, {"lumber", 3}},
       counts({{"quarry", 0}})},
      {"a quarry for coins",
       [](VillageFixture &f) {
         f.stock({{"coin", 500}});
       },
       R"({"op":"make","kind":"quarry","coins":true})",
       "error: the Quarry can't be bought with coins",
       {{"coin", 500}}},
      {"a banner for coins",
       both(era(2),
            [](VillageFixture &f) {
              f.stock({{"coin", 45}, {"cloth", 4}});
            }),
       R"({"op":"make","kind":"village_banner","coins":true})",
       R"({"made":"village_banner"})",
       {{"cloth", 4}, {"coin", 5}},
       counts({{"village_banner", 1}})},
      {"a banner for cloth",
       both(era(2),
            [](VillageFixture &f) {
              f.stock({{"coin", 45}, {"cloth", 4}});
            }),
       R"({"op":"make","kind":"village_banner","coins":false})",
       R"({"made":"village_banner"})",
       {{"coin", 45}},
       counts({{"village_banner", 1}})},
      {"too few coins",
       both(era(2),
            [](VillageFixture &f) {
              f.stock({{"coin", 39}});
            }),
       R"({"op":"make","kind":"village_banner","coins":true})",
       "error: that needs 40 coins",
       {{"coin", 39}}},
      {"an item enters the stores",
       both(era(3),
            [](VillageFixture &f) {
              f.built("carpenters_bench");
              f.stock({{"plank", 4}, {"rope", 2}});
            }),
       R"({"op":"make","kind":"barrel"})",
       R"({"made":"barrel"})",
       {{"barrel", 1}},
       counts({{"barrel", 1}})},
      {"an item whose workshop is missing",
       both(era(3),
            [](VillageFixture &f) {
              f.stock({{"plank", 4}, {"rope", 2}});
            }),
       R"({"op":"make","kind":"barrel"})",
       "error: the Barrel needs a Carpenter's Bench",
       {{"plank", 4}, {"rope", 2}}},
      {"the thirteenth bench",
       [](VillageFixture &f) {
         f.built("carpenters_bench");
         f.built("bench", 12);
         f.stock({{"plank", 2}});
       },
       R"({"op":"make","kind":"bench"})",
       "error: the village has 12 benchs, the most it can place",
       {{"plank", 2}},
       counts({{"bench", 12}})},
      {"the thirteenth cushions",
       both(era(2), [](VillageFixture &f) { f.built("feather_cushions", 12); }),
       R"({"op":"make","kind":"feather_cushions"})",
       "error: the village has 12 feather cushionss, the most it can place",
       {}},
      {"every plot taken",
       [](VillageFixture &f) {
         f.built("dock", 20);
         f.stock({{"hay", 20}, {"lumber", 6}});
       },
       R"({"op":"make","kind":"carpenters_bench"})",
       "error: every building plot is taken; open more ground with a marsh "
       "garden, footbridge or pier",
       {{"hay", 20}, {"lumber", 6}}},
      {"a decoration needs no plot",
       [](VillageFixture &f) {
         f.built("dock", 20);
         f.stock({{"plank", 1}, {"stone", 1}});
       },
       R"({"op":"make","kind":"lantern_post"})",
       R"({"made":"lantern_post"})",
       {},
       counts({{"lantern_post", 1}})},
      {"a later era",
       nullptr,
       R"({"op":"make","kind":"dock"})",
       "error: the Dock comes with the Village era",
       {}},
      {"land opens plots",
       [](VillageFixture &f) {
         f.built("dock", 20);
         f.built("marsh_garden");
         f.stock({{"hay", 20}, {"lumber", 6}});
       },
       R"({"op":"make","kind":"carpenters_bench"})",
       R"({"made":"carpenters_bench"})",
       {}},
  });
}

TEST(Contribute, LandmarkRulesInTheirOrder) {
  run_op_cases({
      {"coins come first, even for no landmark",
       nullptr,
       R"({"op":"contribute","landmark":"nowhere","coins":true})",
       "error: coins are for decorations now and can't go toward landmarks; "
       "coins already put in "
       "still count",
       {}},
      {"not a landmark",
       nullptr,
       R"({"op":"contribute","landmark":"quarry"})",
       "error: there's no landmark called quarry",
       {}},
      {"finished already",
       [](VillageFixture &f) {
         f.built("meeting_hall");
         f.stock({{"hay", 5}});
       },
       R"({"op":"contribute","landmark":"meeting_hall"})",
       "error: the Meeting Hall is finished",
       {{"hay", 5}}},
      {"an era ahead",
       nullptr,
       R"({"op":"contribute","landmark":"lighthouse"})",
       "error: the Lighthouse comes with the Town era",
       {}},
      {"the keep before the harbour",
       [](VillageFixture &f) {
         f.built("meeting_hall");
         f.built("market_square");
         f.built("lighthouse");
       },
       R"({"op":"contribute","landmark":"castle_keep"})",
       "error: the Castle Keep needs a Harbour",
       {}},
      {"no plot for a landmark",
       [](VillageFixture &f) {
         f.built("dock", 20);
         f.stock({{"hay", 5}});
       },
       R"({"op":"contribute","landmark":"meeting_hall"})",
       "error: every building plot is taken; open more ground first",
       {{"hay", 5}}},
      {"a map caps each good",
       [](VillageFixture &f) {
         f.stock({{"hay", 1000}, {"plank", 50}});
         f.exec(
             "INSERT INTO landmark_progress VALUES(?, 'meeting_hall', "
             "'hay', 200)",
             {f.home});
       },
       R"({"op":"contribute","landmark":"meeting_hall","goods":{"hay":500,"plank":-3}})",
       R"({"finished":false})",
       {{"hay", 930}, {"plank", 50}}},
      {"without a map it takes what the stores hold",
       [](VillageFixture &f) {
         f.stock({{"hay", 100}, {"plank", 5}});
       },
       R"({"op":"build","kind":"meeting_hall"})",
       R"({"built":"meeting_hall"})",
       {}},
      {"the last goods finish it",
       [](VillageFixture &f) {
         f.stock({{"hay", 271}, {"plank", 12}, {"stone", 10}, {"flour", 6}});
       },
       R"({"op":"contribute","landmark":"meeting_hall"})",
       R"({"finished":true})",
       {{"hay", 1}},
       counts({{"meeting_hall", 1}})},
  });
  // Moved goods are recorded in the landmark, and a finished one keeps none.
  VillageFixture f;
  f.stock({{"hay", 100}, {"plank", 5}});
  ASSERT_EQ(f.answer(R"({"op":"build","kind":"meeting_hall"})"), R"({"built":"meeting_hall"})");
  EXPECT_EQ(goods_text(f.progress(f.home, "meeting_hall")), "hay:100,plank:5");
  f.stock({{"hay", 170}, {"plank", 7}, {"stone", 10}, {"flour", 6}});
  EXPECT_EQ(f.answer(R"({"op":"contribute","landmark":"meeting_hall"})"), R"({"finished":true})");
  EXPECT_EQ(goods_text(f.progress(f.home, "meeting_hall")), "");
}

TEST(Withdraw, GivesBackWhatWentInLessWhatCoinsCovered) {
  run_op_cases({
      {"nothing in",
       nullptr,
       R"({"op":"withdraw","landmark":"meeting_hall"})",
       "error: nothing has gone into that yet",
       {}},
      {"coins and their cover",
       [](VillageFixture &f) {
         for (auto [good, n] : std::vector<std::pair<const char *, int>>{
                  {"hay", 50}, {"coin", 30}, {"coin_cover:hay", 20}}) {
           f.exec("INSERT INTO landmark_progress VALUES(?, 'meeting_hall', ?, ?)",
                  {f.home, good, n});
         }
       },
       R"({"op":"withdraw","landmark":"meeting_hall"})",
       R"({"withdrawn":"meeting_hall"})",
       {{"coin", 30}, {"hay", 30}}},
  });
  VillageFixture f;
  f.exec("INSERT INTO landmark_progress VALUES(?, 'meeting_hall', 'hay', 5)", {f.home});
  ASSERT_EQ(f.answer(R"({"op":"withdraw","landmark":"meeting_hall"})"),
            R"({"withdrawn":"meeting_hall"})");
  EXPECT_EQ(f.number("SELECT count(*) FROM landmark_progress"), 0);
  EXPECT_EQ(f.answer(R"({"op":"withdraw","landmark":"meeting_hall"})"),
            "error: nothing has gone into that yet");
  EXPECT_EQ(f.amount("hay"), 5);
}

TEST(Craft, BatchesAndRefusals) {
  auto bench = [](VillageFixture &f) { f.built("carpenters_bench"); };
  run_op_cases({
      {"no such recipe",
       nullptr,
       R"({"op":"craft","recipe":"gold"})",
       "error: there's no recipe for gold",
       {}},
      {"no workshop",
       [](VillageFixture &f) {
         f.stock({{"lumber", 3}});
       },
       R"({"op":"craft","recipe":"plank"})",
       "error: that's made at a Carpenter's Bench",
       {{"lumber", 3}}},
      {"once by default",
       [&](VillageFixture &f) {
         bench(f);
         f.stock({{"lumber", 3}});
       },
       R"({"op":"craft","recipe":"plank"})",
       R"({"made":2})",
       {{"lumber", 2}, {"plank", 2}}},
      {"times 0 is once",
       [&](VillageFixture &f) {
         bench(f);
         f.stock({{"lumber", 3}});
       },
       R"({"op":"craft","recipe":"plank","times":0})",
       R"({"made":2})",
       {{"lumber", 2}, {"plank", 2}}},
      {"at most 1000 batches",
       [&](VillageFixture &f) {
         bench(f);
         f.stock({{"lumber", 1200}});
       },
       R"({"op":"craft","recipe":"plank","times":5000})",
       R"({"made":2000})",
       {{"lumber", 200}, {"plank", 2000}}},
      {"not enough",
       [&](VillageFixture &f) {
         bench(f);
         f.stock({{"lumber", 3}});
       },
       R"({"op":"craft","recipe":"plank","times":4})",
       "error: the stores haven't enough for that",
       {{"lumber", 3}}},
      {"two inputs",
       [](VillageFixture &f) {
         f.built("meeting_hall");
         f.built("communal_oven");
         f.stock({{"flour", 2}, {"egg", 3}});
       },
       R"({"op":"craft","recipe":"bread","times":2})",
       R"({"made":4})",
       {{"bread", 4}, {"egg", 1}}},
      {"linen makes cloth",
       [](VillageFixture &f) {
         f.built("weavers_cottage");
         f.stock({{"flax", 2}});
       },
       R"({"op":"craft","recipe":"linen"})",
       R"({"made":1})",
       {{"cloth", 1}}},
  });
}

// A write that fails after the payment undoes the payment: the goods stay in
// the stores and nothing else is left half done.
TEST(Village, AFailureAfterPayingLeavesTheGoods) {
  struct Broken {
    const char *name;
    std::function<void(VillageFixture &)> setup;
    std::string table;
    std::string when;
    std::string request;
  };
  const Broken cases[] = {
      {"make",
       [](VillageFixture &f) {
         f.stock({{"hay", 12}, {"lumber", 3}});
       },
       "buildings", "1", R"({"op":"make","kind":"quarry"})"},
      {"craft",
       [](VillageFixture &f) {
         f.built("carpenters_bench");
         f.stock({{"lumber", 3}});
       },
       "stock", "NEW.resource='plank'", R"({"op":"craft","recipe":"plank"})"},
      {"feed_flock",
       [](VillageFixture &f) {
         f.built("meeting_hall");
         f.built("henhouse");
         f.stock({{"wheat", 3}});
       },
       "kv", "NEW.key LIKE 'flock_queued:%'", R"({"op":"feed_flock","flock":"hens"})"},
      {"festival",
       [](VillageFixture &f) {
         f.realm(f.home);
         f.built("festival_green");
         f.stock({{"bread", 6}, {"fish", 4}, {"cloth", 2}});
       },
       "finds", "1", R"({"op":"festival","id":"gathering"})"},
      {"charter",
       [](VillageFixture &f) {
         f.realm(f.home);
         f.found("Other");
         f.stock({{"hay", 120}, {"bread", 24}, {"cloth", 12}, {"founding_boat", 1}});
       },
       "buildings", "NEW.kind='village_charter'", R"({"op":"charter","vorlen_id":2})"},
      {"send_cart",
       [](VillageFixture &f) {
         f.found("Other");
         f.built("market_square");
         f.stock({{"hay", 5}});
       },
       "carts", "1", R"({"op":"send_cart","from":1,"to":2,"goods":{"hay":5}})"},
  };
  for (const Broken &c : cases) {
    SCOPED_TRACE(c.name);
    VillageFixture f;
    c.setup(f);
    Goods before = f.stock_of();
    std::int64_t buildings = f.number("SELECT COALESCE(SUM(count),0) FROM buildings");
    f.break_writes(c.table, c.when);
    f.event_types();
    std::string got = f.answer(c.request);
    EXPECT_NE(got.find("disk I/O error"), std::string::npos) << got;
    EXPECT_EQ(goods_text(f.stock_of()), goods_text(before));
    EXPECT_EQ(f.number("SELECT COALESCE(SUM(count),0) FROM buildings"), buildings);
    EXPECT_EQ(f.number("SELECT count(*) FROM finds"), 0);
    EXPECT_EQ(f.event_types(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace vorlen::village
