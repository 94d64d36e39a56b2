// The construction project through the operations: choosing (refusals that
// leave the project alone, the same thing again, another thing abandoning the
// first), placing its site, advancing within the reserves and crafting what
// it lacks, finishing once, abandoning, and what `contribute_construction`
// answers; the reserves themselves; a Quarry from choice to standing and
// taken down again; and the tick after a Mayor's turn feeding a project.
#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <thread>

#include "core/agents/routing.h"
#include "core/construction/reserves.h"
#include "core/village/install.h"
#include "tests/agents/engine_fixture.h"
#include "tests/village/village_fixture.h"

namespace vorlen::construction {
namespace {

using village::testing_support::InstalledVillage;

using village::testing_support::Goods;
using village::testing_support::goods_text;
using village::testing_support::VillageFixture;

// A project of the home settlement, with its site when `x` is given, and a
// plan it carries out when `plan` is set.
void project(VillageFixture& f, const std::string& thing, std::optional<double> x = std::nullopt,
             bool plan = false) {
  std::optional<std::int64_t> site, plan_id;
  if (x) {
    site = f.exec(
        "INSERT INTO placements(vorlen_id, thing, x, z, rot, status, created_at) "
        "VALUES(1,?,?,0,0,'site','2026-01-01T00:00:00+00:00')",
        {thing, *x});
  }
  if (plan) {
    plan_id = f.exec(
        "INSERT INTO plans(vorlen_id, kind, what, by, status, created_at) "
        "VALUES(1,'building',?,'you','approved','2026-01-01T00:00:00+00:00')",
        {thing});
  }
  f.exec(
      "INSERT INTO construction(vorlen_id, thing, placement_id, started_at, plan_id) "
      "VALUES(1,?,?,'2026-01-01T00:00:00+00:00',?)",
      {thing, site, plan_id});
}

struct ProjectCase {
  const char* name;
  std::function<void(VillageFixture&)> setup;
  std::string request;
  std::string answer;  // whole, or "error: ..."
  Goods stock_after;
  std::function<void(VillageFixture&)> check = nullptr;
};

void run_project_cases(const std::vector<ProjectCase>& cases) {
  for (const ProjectCase& c : cases) {
    SCOPED_TRACE(c.name);
    VillageFixture f;
    if (c.setup) c.setup(f);
    EXPECT_EQ(f.answer(c.request), c.answer);
    EXPECT_EQ(goods_text(f.stock_of()), goods_text(c.stock_after));
    if (c.check) c.check(f);
  }
}

std::string project_thing(VillageFixture& f) {
  return f.text("SELECT thing FROM construction WHERE vorlen_id=1");
}

TEST(Choose, RefusalsTheSameThingAndAnother) {
  // A running Quarry with a site, a plan and 5 hay in it.
  auto running = [](VillageFixture& f) {
    f.built("carpenters_bench");
    project(f, "quarry", 10, true);
    f.exec("INSERT INTO landmark_progress VALUES(1,'quarry','hay',5)");
  };
  auto untouched = [](VillageFixture& f) {
    EXPECT_EQ(project_thing(f), "quarry");
    EXPECT_EQ(f.progress(1, "quarry"), (Goods{{"hay", 5}}));
  };
  run_project_cases({
      {"a starter",
       running,
       R"({"op":"choose_construction","thing":"mayors_cottage"})",
       "error: every village has its Mayor's Cottage already",
       {},
       untouched},
      {"the charter",
       running,
       R"({"op":"choose_construction","thing":"village_charter"})",
       "error: a charter is given to one of your other villages",
       {},
       untouched},
      {"a thing the catalogue lacks",
       running,
       R"({"op":"choose_construction","thing":"castle"})",
       "error: there's no castle to build",
       {},
       untouched},
      {"the same thing answers the project unchanged",
       running,
       R"({"op":"choose_construction","thing":"quarry"})",
       R"({"cost":[["hay",12],["lumber",3]],"placement":{"agent_id":null,"id":1,"rot":0.0,)"
       R"("status":"site","thing":"quarry","vorlen_id":1,"x":10.0,"z":0.0},"plan_id":1,)"
       R"("progress":{"hay":5},"thing":"quarry","waiting":"waiting for 7 hay, 3 lumber"})",
       {},
       untouched},
      {"another thing gives the first one's goods back and puts its plan back",
       running,
       R"({"op":"choose_construction","thing":"bench"})",
       R"({"cost":[["plank",2]],"placement":null,"plan_id":null,"progress":{},)"
       R"("thing":"bench","waiting":"place it in the village first"})",
       {{"hay", 5}},
       [](VillageFixture& f) {
         EXPECT_EQ(f.number("SELECT count(*) FROM placements"), 0);
         EXPECT_EQ(f.text("SELECT status FROM plans"), "planned");
       }},
      {"another thing refused leaves no project",
       running,
       R"({"op":"choose_construction","thing":"inn"})",
       "error: the Inn comes with the Town era",
       {{"hay", 5}},
       [](VillageFixture& f) {
         EXPECT_EQ(f.number("SELECT count(*) FROM construction"), 0);
         EXPECT_EQ(f.number("SELECT count(*) FROM placements"), 0);
       }},
      {"an item whose goods are all spare is finished at once",
       [](VillageFixture& f) {
         f.realm(f.home);
         f.built("ropewalk");
         f.stock({{"rope", 6}, {"plank", 2}, {"hay", 1}});
       },
       R"({"op":"choose_construction","thing":"fishing_net"})",
       "null",
       {{"hay", 1}, {"fishing_net", 1}},
       [](VillageFixture& f) {
         EXPECT_EQ(f.count_of("fishing_net"), 1);
         EXPECT_EQ(f.number("SELECT count(*) FROM construction"), 0);
         EXPECT_EQ(f.number("SELECT count(*) FROM landmark_progress"), 0);
       }},
      {"what an item lacks is crafted from spare inputs, two workshops deep",
       [](VillageFixture& f) {
         f.realm(f.home);
         f.built("ropewalk");
         f.built("carpenters_bench");
         f.stock({{"hay", 25}, {"lumber", 1}});
       },
       R"({"op":"choose_construction","thing":"fishing_net"})",
       "null",
       {{"hay", 1}, {"fishing_net", 1}}},
      {"without its workshop nothing is crafted",
       [](VillageFixture& f) {
         f.realm(f.home);
         f.built("ropewalk");
         f.stock({{"rope", 6}, {"lumber", 1}});
       },
       R"({"op":"choose_construction","thing":"fishing_net"})",
       R"({"cost":[["rope",6],["plank",2]],"placement":null,"plan_id":null,)"
       R"("progress":{"rope":6},"thing":"fishing_net","waiting":"waiting for 2 plank"})",
       {{"lumber", 1}}},
  });
}

TEST(Advance, ReservesSitesAndWaitingTexts) {
  run_project_cases({
      {"a building without a site takes nothing",
       [](VillageFixture& f) {
         project(f, "quarry");
         f.stock({{"hay", 20}, {"lumber", 5}});
       },
       R"({"op":"contribute_construction"})",
       "error: place the project on the map first",
       {{"hay", 20}, {"lumber", 5}}},
      {"no project",
       nullptr,
       R"({"op":"contribute_construction"})",
       "error: there's no open project; choose one in the Shop",
       {}},
      {"10 hay with a reserve of 4 moves 6 of 12",
       [](VillageFixture& f) {
         project(f, "quarry", 10);
         f.stock({{"hay", 10}});
         ASSERT_EQ(f.answer(R"({"op":"set_reserve","resource":"hay","fixed":4})"),
                   R"([{"fixed":4,"percent":0.0,"resource":"hay"}])");
       },
       R"({"op":"contribute_construction"})",
       R"({"added":{"hay":6},"finished":false,"waiting":"waiting for 6 hay, 3 lumber"})",
       {{"hay", 4}}},
      {"nothing spare",
       [](VillageFixture& f) { project(f, "quarry", 10); },
       R"({"op":"contribute_construction"})",
       R"({"added":{},"finished":false,"waiting":"waiting for 12 hay, 3 lumber"})",
       {}},
      {"the last goods finish it once",
       [](VillageFixture& f) {
         project(f, "quarry", 10, true);
         f.exec("INSERT INTO landmark_progress VALUES(1,'quarry','hay',9)");
         f.stock({{"hay", 5}, {"lumber", 3}});
       },
       R"({"op":"contribute_construction"})",
       R"({"added":{"hay":3,"lumber":3},"finished":true,"waiting":null})",
       {{"hay", 2}},
       [](VillageFixture& f) {
         EXPECT_EQ(f.count_of("quarry"), 1);
         EXPECT_EQ(f.text("SELECT status FROM placements"), "built");
         EXPECT_EQ(f.text("SELECT status FROM plans"), "built");
         EXPECT_NE(f.text("SELECT done_at FROM plans"), "<null>");
         EXPECT_EQ(f.number("SELECT count(*) FROM construction"), 0);
         EXPECT_EQ(f.number("SELECT count(*) FROM landmark_progress"), 0);
         EXPECT_EQ(f.answer(R"({"op":"contribute_construction"})"),
                   "error: there's no open project; choose one in the Shop");
       }},
      {"an unplaced item goes on",
       [](VillageFixture& f) {
         f.realm(f.home);
         project(f, "barrel");
         f.stock({{"plank", 1}});
       },
       R"({"op":"contribute_construction"})",
       R"({"added":{"plank":1},"finished":false,"waiting":"waiting for 3 plank, 2 rope"})",
       {}},
  });
}

TEST(Place, SitesMovesAndThingsWithoutAPlace) {
  run_project_cases({
      {"no project",
       nullptr,
       R"({"op":"place_construction","x":1,"z":1})",
       "error: choose something to build first",
       {}},
      {"an item",
       [](VillageFixture& f) { project(f, "barrel"); },
       R"({"op":"place_construction","x":1,"z":1})",
       "error: the barrel goes in the stores; it doesn't need a place",
       {}},
      {"a site refused by its spot",
       [](VillageFixture& f) { project(f, "quarry"); },
       R"({"op":"place_construction","x":59,"z":0})",
       "error: that's outside the village",
       {},
       [](VillageFixture& f) { EXPECT_EQ(f.number("SELECT count(*) FROM placements"), 0); }},
      {"a placed site is moved, over its own old spot",
       [](VillageFixture& f) { project(f, "quarry", 10); },
       R"({"op":"place_construction","x":11,"z":0,"rot":3})",
       R"({"cost":[["hay",12],["lumber",3]],"placement":{"agent_id":null,"id":1,"rot":3.0,)"
       R"("status":"site","thing":"quarry","vorlen_id":1,"x":11.0,"z":0.0},"plan_id":null,)"
       R"("progress":{},"thing":"quarry","waiting":"waiting for 12 hay, 3 lumber"})",
       {},
       [](VillageFixture& f) { EXPECT_EQ(f.number("SELECT count(*) FROM placements"), 1); }},
      {"placing takes what is spare",
       [](VillageFixture& f) {
         project(f, "quarry");
         f.stock({{"hay", 5}});
       },
       R"({"op":"place_construction","x":-5,"z":5})",
       R"({"cost":[["hay",12],["lumber",3]],"placement":{"agent_id":null,"id":1,"rot":0.0,)"
       R"("status":"site","thing":"quarry","vorlen_id":1,"x":-5.0,"z":5.0},"plan_id":null,)"
       R"("progress":{"hay":5},"thing":"quarry","waiting":"waiting for 7 hay, 3 lumber"})",
       {}},
  });
}

TEST(Abandon, GoodsBackSiteGonePlanPlanned) {
  run_project_cases({
      {"nothing put in",
       [](VillageFixture& f) { project(f, "quarry", 10, true); },
       R"({"op":"abandon_construction"})",
       "{}",
       {},
       [](VillageFixture& f) {
         EXPECT_EQ(f.number("SELECT count(*) FROM construction"), 0);
         EXPECT_EQ(f.number("SELECT count(*) FROM placements"), 0);
         EXPECT_EQ(f.text("SELECT status FROM plans"), "planned");
       }},
      {"goods put in come back",
       [](VillageFixture& f) {
         project(f, "quarry", 10);
         f.exec("INSERT INTO landmark_progress VALUES(1,'quarry','hay',7)");
         f.stock({{"hay", 1}});
       },
       R"({"op":"abandon_construction"})",
       "{}",
       {{"hay", 8}}},
      {"no project",
       nullptr,
       R"({"op":"abandon_construction"})",
       "{}",
       {},
       [](VillageFixture& f) { EXPECT_EQ(f.event_types(), std::vector<std::string>{}); }},
  });
}

TEST(Make, TheOpenProjectsThingAtItsLimit) {
  // A Quarry (at most one) half built as the project, and the stores to pay
  // for one at once.
  auto half_built = [](VillageFixture& f) {
    project(f, "quarry", 10);
    f.exec("INSERT INTO landmark_progress VALUES(1,'quarry','hay',5)");
    f.stock({{"hay", 32}, {"lumber", 9}});
  };
  const std::string refused =
      "error: the quarry is being built as the current project; contribute to it, or abandon it "
      "first";
  run_project_cases({
      {"made at once", half_built, R"({"op":"make","kind":"quarry"})", refused,
       {{"hay", 32}, {"lumber", 9}},
       [](VillageFixture& f) {
         EXPECT_EQ(f.count_of("quarry"), 0);
         EXPECT_EQ(project_thing(f), "quarry");
         EXPECT_EQ(goods_text(f.progress(1, "quarry")), "hay:5");
       }},
      {"built by name", half_built, R"({"op":"build","kind":"quarry"})", refused,
       {{"hay", 32}, {"lumber", 9}},
       [](VillageFixture& f) { EXPECT_EQ(f.count_of("quarry"), 0); }},
      {"another thing beside the project", half_built,
       R"({"op":"make","kind":"carpenters_bench"})", R"({"made":"carpenters_bench"})",
       {{"hay", 12}, {"lumber", 3}},
       [](VillageFixture& f) {
         EXPECT_EQ(f.count_of("carpenters_bench"), 1);
         EXPECT_EQ(project_thing(f), "quarry");
       }},
  });
}

TEST(Landmark, FinishedThroughContributeFinishesTheProject) {
  VillageFixture f;
  project(f, "meeting_hall", 20, true);
  f.stock({{"hay", 270}, {"plank", 12}, {"stone", 10}, {"flour", 6}});
  EXPECT_EQ(f.answer(R"({"op":"contribute","landmark":"meeting_hall"})"), R"({"finished":true})");
  EXPECT_EQ(f.count_of("meeting_hall"), 1);
  EXPECT_EQ(f.text("SELECT status FROM placements"), "built");
  EXPECT_EQ(f.text("SELECT status FROM plans"), "built");
  EXPECT_EQ(f.number("SELECT count(*) FROM construction"), 0);
  EXPECT_EQ(f.answer(R"({"op":"contribute_construction"})"),
            "error: there's no open project; choose one in the Shop");
  EXPECT_EQ(f.count_of("meeting_hall"), 1);
}

TEST(Reserves, SettingAndSparing) {
  struct RCase {
    const char* request;
    const char* answer;
  };
  const RCase sets[] = {
      {R"({"op":"set_reserve","resource":"hay","fixed":-5,"percent":30})",
       R"([{"fixed":0,"percent":30.0,"resource":"hay"}])"},
      {R"({"op":"set_reserve","resource":"stone","percent":250})",
       R"([{"fixed":0,"percent":30.0,"resource":"hay"},{"fixed":0,"percent":100.0,"resource":"stone"}])"},
      {R"({"op":"set_reserve","resource":"moonbeams","fixed":2})",
       R"([{"fixed":0,"percent":30.0,"resource":"hay"},{"fixed":2,"percent":0.0,"resource":"moonbeams"},)"
       R"({"fixed":0,"percent":100.0,"resource":"stone"}])"},
      {R"({"op":"set_reserve","resource":"moonbeams"})",
       R"([{"fixed":0,"percent":30.0,"resource":"hay"},{"fixed":0,"percent":100.0,"resource":"stone"}])"},
      {R"({"op":"set_reserve","resource":"hay","fixed":0,"percent":0})",
       R"([{"fixed":0,"percent":100.0,"resource":"stone"}])"},
  };
  VillageFixture f;
  for (const RCase& c : sets) EXPECT_EQ(f.answer(c.request), c.answer) << c.request;
  EXPECT_EQ(f.event_types(), std::vector<std::string>{});

  struct Spare {
    const char* name;
    std::int64_t stock;
    std::int64_t fixed;
    double percent;
    std::int64_t spare;
  };
  const Spare spares[] = {
      {"a quarter of 10 keeps 3", 10, 0, 25, 7},
      {"a fixed count larger than the share", 10, 5, 25, 5},
      {"a reserve larger than the stock", 3, 5, 0, 0},
      {"no reserve", 9, 0, 0, 9},
      {"all of it", 1000, 0, 100, 0},
      {"a stock below zero spares nothing", -4, 0, 0, 0},
  };
  for (const Spare& s : spares) {
    SCOPED_TRACE(s.name);
    VillageFixture g;
    g.stock({{"hay", s.stock}});
    ASSERT_TRUE(set_reserve(*g.state(), g.home, "hay", s.fixed, s.percent).ok());
    auto db = g.state()->lock_db();
    auto spare = spare_amount(*db, g.home, "hay");
    ASSERT_TRUE(spare.ok());
    EXPECT_EQ(*spare, s.spare);
  }
}

// From the Shop to a standing Quarry, and four requests at once to take it
// down again give its goods back once.
TEST(Quarry, ChosenPlacedStandingAndTakenDown) {
  VillageFixture f;
  f.stock({{"hay", 12}, {"lumber", 3}});
  EXPECT_EQ(f.answer(R"({"op":"choose_construction","thing":"quarry"})"),
            R"({"cost":[["hay",12],["lumber",3]],"placement":null,"plan_id":null,)"
            R"("progress":{},"thing":"quarry","waiting":"place it in the village first"})");
  EXPECT_EQ(goods_text(f.stock_of()), "hay:12,lumber:3");
  std::string placed = f.answer(R"({"op":"place_construction","x":15,"z":-15})");
  EXPECT_EQ(placed.rfind(R"({"cost":)", 0), 0u) << placed;
  EXPECT_EQ(f.count_of("quarry"), 1);
  EXPECT_EQ(f.text("SELECT status FROM placements"), "built");
  EXPECT_EQ(goods_text(f.stock_of()), "");
  std::int64_t id = f.number("SELECT id FROM placements");

  std::latch go(4);
  std::vector<std::thread> takers;
  std::vector<std::string> answers(4);
  for (int i = 0; i < 4; ++i) {
    takers.emplace_back([&, i] {
      go.arrive_and_wait();
      answers[i] = f.answer(R"({"op":"dismantle","placement_id":)" + std::to_string(id) + "}");
    });
  }
  for (auto& t : takers) t.join();
  int returned = 0;
  for (const std::string& a : answers) {
    if (a == R"({"returned":{"hay":6,"lumber":1}})") {
      ++returned;
    } else {
      EXPECT_EQ(a, "error: there's nothing with that number on the map");
    }
  }
  EXPECT_EQ(returned, 1);
  EXPECT_EQ(goods_text(f.stock_of()), "hay:6,lumber:1");
  EXPECT_EQ(f.count_of("quarry"), 0);
}

// After a Mayor's turn the tick feeds the placed project what the reserve
// leaves of the hay the turn brought.
TEST(Quarry, AMayorsTurnFeedsThePlacedProject) {
  agents::testing::Engine e;
  InstalledVillage village;
  e.sql("INSERT INTO placements(vorlen_id, thing, x, z, rot, status, created_at) VALUES(" +
        std::to_string(e.vorlen) + ",'quarry',10,0,0,'site','2026-01-01T00:00:00+00:00')");
  e.sql("INSERT INTO construction(vorlen_id, thing, placement_id, started_at) VALUES(" +
        std::to_string(e.vorlen) + ",'quarry',1,'2026-01-01T00:00:00+00:00')");
  e.sql("INSERT INTO reserves(vorlen_id, resource, fixed, percent) VALUES(" +
        std::to_string(e.vorlen) + ",'hay',2,0)");
  auto said = agents::say(*e.state, std::nullopt, "hello", {});
  ASSERT_TRUE(said.ok()) << said.error().render();
  e.events_until([](const Event& ev) { return ev.type() == "roads"; });
  const std::vector<db::Param> v = {e.vorlen};
  // The turn brought 6 hay; 2 stay in the stores.
  EXPECT_EQ(
      e.value<std::int64_t>("SELECT amount FROM stock WHERE vorlen_id=? AND resource='hay'", v), 2);
  EXPECT_EQ(e.value<std::int64_t>("SELECT amount FROM landmark_progress WHERE vorlen_id=? AND "
                                  "landmark='quarry' AND resource='hay'",
                                  v),
            4);
}

}  // namespace
}  // namespace vorlen::construction
