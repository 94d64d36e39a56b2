// Placements through the operations: where a thing may stand (the edge of
// the village, touching circles, terrain zones, the names of what is in the
// way), cottages, moving, placing an older village's things, terrain zones
// replaced as a whole, and taking finished buildings down.
#include "core/construction/placements.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "core/merge/install.h"
#include "core/rpc/agent_services.h"
#include "tests/village/village_fixture.h"

namespace vorlen::construction {
namespace {

using village::testing_support::Goods;
using village::testing_support::goods_text;
using village::testing_support::VillageFixture;

// A placement of the home settlement put straight in the table.
std::int64_t put(VillageFixture& f, const std::string& thing, double x, double z,
                 const std::string& status = "built",
                 std::optional<std::int64_t> agent = std::nullopt, std::int64_t vorlen_id = 1) {
  return f.exec(
      "INSERT INTO placements(vorlen_id, thing, agent_id, x, z, rot, status, created_at) "
      "VALUES(?,?,?,?,?,0,?,'2026-01-01T00:00:00+00:00')",
      {vorlen_id, thing, agent, x, z, status});
}

struct Case {
  const char* name;
  std::function<void(VillageFixture&)> setup;
  std::string request;
  // The error ("error: ...") or a piece of the answer.
  std::string expect;
  std::function<void(VillageFixture&)> check = nullptr;
};

void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VillageFixture f;
    f.agent(f.home, "ada");  // agent 2, not yet placed anywhere
    if (c.setup) c.setup(f);
    f.event_types();
    std::string got = f.answer(c.request);
    if (c.expect.rfind("error: ", 0) == 0) {
      EXPECT_EQ(got, c.expect);
      EXPECT_EQ(f.event_types(), std::vector<std::string>{});
    } else {
      EXPECT_NE(got.find(c.expect), std::string::npos) << got;
    }
    if (c.check) c.check(f);
  }
}

std::string cottage_at(double x, double z) {
  return R"({"op":"place_cottage","agent_id":2,"x":)" + std::to_string(x) + R"(,"z":)" +
         std::to_string(z) + "}";
}

TEST(Spots, EdgesCirclesZonesAndNames) {
  auto hall = [](VillageFixture& f) { put(f, "meeting_hall", 0, 0); };
  auto zone = [](VillageFixture& f) {
    ASSERT_EQ(f.answer(R"({"op":"set_terrain_zones","zones":[)"
                       R"({"kind":"the pond","x":-40,"z":0,"r":3},)"
                       R"({"kind":"the village square","x":20,"z":0,"r":5}]})"),
              "{}");
  };
  run_cases({
      {"a cottage touching the edge", nullptr, cottage_at(58, 0), R"("status":"built")"},
      {"a cottage past the edge", nullptr, cottage_at(58.5, 0),
       "error: that's outside the village"},
      {"a cottage far beyond any number's square", nullptr, cottage_at(1e200, 1e200),
       "error: that's outside the village"},
      {"a landmark and a cottage six apart", hall, cottage_at(6, 0), R"("x":6.0)"},
      {"a landmark and a cottage 5.9 apart", hall, cottage_at(5.9, 0),
       "error: that's too close to the meeting hall"},
      {"two cottages", [](VillageFixture& f) { put(f, "cottage", 0, 0, "built", 1); },
       cottage_at(0, 3.9), "error: that's too close to a cottage"},
      {"a thing the catalogue lacks", [](VillageFixture& f) { put(f, "windmill_of_old", 10, 10); },
       cottage_at(10, 13.5), "error: that's too close to windmill_of_old"},
      {"a site stands in the way as well",
       [](VillageFixture& f) { put(f, "quarry", -10, 0, "site"); }, cottage_at(-10, 4),
       "error: that's too close to the quarry"},
      {"another settlement's placement is not in the way",
       [](VillageFixture& f) {
         f.found("Other");
         put(f, "quarry", 0, 0, "built", std::nullopt, 2);
       },
       cottage_at(0, 0), R"("status":"built")"},
      {"touching a zone", zone, cottage_at(27, 0), R"("x":27.0)"},
      {"inside a zone", zone, cottage_at(26.9, 0), "error: the ground there is the village square"},
      {"the first zone in order names the ground",
       [zone](VillageFixture& f) {
         zone(f);
         ASSERT_EQ(f.answer(R"({"op":"set_terrain_zones","zones":[)"
                            R"({"kind":"the reeds","x":0,"z":30,"r":6},)"
                            R"({"kind":"the shore","x":0,"z":30,"r":8}]})"),
                   "{}");
       },
       cottage_at(0, 25), "error: the ground there is the reeds"},
      {"a zone is tested before placements",
       [zone](VillageFixture& f) {
         zone(f);
         put(f, "meeting_hall", 20, 0);
       },
       cottage_at(20, 1), "error: the ground there is the village square"},
  });
}

TEST(Spots, NumbersThatAreNoPlace) {
  VillageFixture f;
  const double bad[] = {std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()};
  for (double v : bad) {
    for (auto [x, z] : {std::pair{v, 0.0}, std::pair{0.0, v}}) {
      auto r = check_spot(*f.state(), f.home, "cottage", x, z, std::nullopt);
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->value_or("accepted"), "that isn't a place");
    }
  }
  // A decoration (radius 1) may stand one unit from the edge.
  auto bench = check_spot(*f.state(), f.home, "bench", 59, 0, std::nullopt);
  ASSERT_TRUE(bench.ok());
  EXPECT_FALSE(bench->has_value());
}

TEST(Cottages, PlacingMovingAndOtherVillages) {
  run_cases({
      {"a cottage is placed and its agent marked placed",
       [](VillageFixture& f) { f.exec("UPDATE agents SET placed=0 WHERE id=2"); }, cottage_at(5, 5),
       R"("agent_id":2)",
       [](VillageFixture& f) {
         EXPECT_EQ(f.number("SELECT placed FROM agents WHERE id=2"), 1);
         EXPECT_EQ(f.event_types(), std::vector<std::string>{"roads"});
       }},
      {"a second placing moves the cottage, also onto its own old spot",
       [](VillageFixture& f) { put(f, "cottage", 5, 5, "built", 2); }, cottage_at(5, 6),
       R"("z":6.0)",
       [](VillageFixture& f) {
         EXPECT_EQ(f.number("SELECT count(*) FROM placements WHERE agent_id=2"), 1);
       }},
      {"a cottage standing in another village",
       [](VillageFixture& f) {
         f.found("Other");
         put(f, "cottage", 5, 5, "built", 2, 2);
       },
       cottage_at(1, 1), "error: that isn't in this village"},
      {"an agent that does not exist", nullptr,
       R"({"op":"place_cottage","agent_id":99,"x":1,"z":1})", "error: there's no such agent"},
      {"an agent that has left",
       [](VillageFixture& f) {
         f.exec("UPDATE agents SET removed_at='2026-01-02T00:00:00+00:00' WHERE id=2");
       },
       cottage_at(5, 5), "error: that agent has left the dunmir",
       [](VillageFixture& f) { EXPECT_EQ(f.number("SELECT count(*) FROM placements"), 0); }},
      {"a cottage its agent left no longer stands in the way",
       [](VillageFixture& f) {
         put(f, "quarry", 20, 0);
         put(f, "cottage", 10, 0, "built", 2);
         f.exec("UPDATE agents SET removed_at='2026-01-02T00:00:00+00:00' WHERE id=2");
       },
       R"({"op":"relocate","placement_id":1,"x":10,"z":0})", R"("x":10.0)"},
      {"a live agent's cottage still does",
       [](VillageFixture& f) {
         put(f, "quarry", 20, 0);
         put(f, "cottage", 10, 0, "built", 2);
       },
       R"({"op":"relocate","placement_id":1,"x":10,"z":0})", "error: that's too close to a cottage"},
      {"relocating onto its own old spot", [](VillageFixture& f) { put(f, "quarry", 10, 0); },
       R"({"op":"relocate","placement_id":1,"x":11,"z":0,"rot":1.5})", R"("rot":1.5)"},
      {"relocating another village's placement",
       [](VillageFixture& f) {
         f.found("Other");
         put(f, "quarry", 10, 0, "built", std::nullopt, 2);
       },
       R"({"op":"relocate","placement_id":1,"x":11,"z":0})", "error: that isn't in this village"},
      {"relocating into a neighbour",
       [](VillageFixture& f) {
         put(f, "quarry", 10, 0);
         put(f, "bench", 20, 0);
       },
       R"({"op":"relocate","placement_id":1,"x":17,"z":0})", "error: that's too close to the bench",
       [](VillageFixture& f) {
         EXPECT_EQ(f.number("SELECT CAST(x AS INTEGER) FROM placements WHERE id=1"), 10);
       }},
      {"relocating nothing", nullptr, R"({"op":"relocate","placement_id":7,"x":1,"z":0})",
       "error: there's nothing with that number on the map"},
      {"relocating a building taken down since",
       [](VillageFixture& f) {
         put(f, "quarry", 10, 0);
         f.exec("DELETE FROM placements WHERE id=1");
       },
       R"({"op":"relocate","placement_id":1,"x":11,"z":0})",
       "error: there's nothing with that number on the map"},
  });
}

TEST(Cottages, ANewAgentWithAndWithoutASpot) {
  VillageFixture f;
  merge::install_agent_services();
  put(f, "meeting_hall", 0, 0);
  std::int64_t before = f.number("SELECT count(*) FROM agents");
  EXPECT_EQ(f.answer(R"({"op":"create_agent","name":"Near","role":"r","place":{"x":1,"z":1}})"),
            "error: that's too close to the meeting hall");
  EXPECT_EQ(f.number("SELECT count(*) FROM agents"), before);
  std::string made =
      f.answer(R"({"op":"create_agent","name":"Far","role":"r","place":{"x":20,"z":0}})");
  ASSERT_EQ(made.rfind(R"({"agent_id":)", 0), 0u) << made;
  EXPECT_EQ(f.number("SELECT placed FROM agents WHERE slug='far'"), 1);
  EXPECT_EQ(f.number("SELECT count(*) FROM placements p JOIN agents a ON a.id=p.agent_id "
                     "WHERE a.slug='far' AND p.x=20"),
            1);
  made = f.answer(R"({"op":"create_agent","name":"Waits","role":"r"})");
  ASSERT_EQ(made.rfind(R"({"agent_id":)", 0), 0u) << made;
  EXPECT_EQ(f.number("SELECT placed FROM agents WHERE slug='waits'"), 0);
  rpc::set_agent_services({});
}

TEST(Existing, PlacingAnOlderVillage) {
  auto older = [](VillageFixture& f) {
    f.built("quarry", 3);
    put(f, "quarry", -20, 0);
    put(f, "quarry", -30, 0);
    put(f, "quarry", 30, 0, "site");  // a site does not count as placed
    f.built("bench", 1);
  };
  run_cases({
      {"every spot placed", older,
       R"({"op":"place_existing","spots":[{"thing":"quarry","x":0,"z":20},)"
       R"({"thing":"bench","x":0,"z":-20,"rot":2},)"
       R"({"thing":"cottage","agent_id":2,"x":20,"z":20}]})",
       R"({"placed":3})",
       [](VillageFixture& f) {
         EXPECT_EQ(f.number("SELECT count(*) FROM placements WHERE status='built'"), 5);
         EXPECT_EQ(f.number("SELECT CAST(rot AS INTEGER) FROM placements WHERE thing='bench'"), 2);
         EXPECT_EQ(f.event_types(), std::vector<std::string>{"roads"});
       }},
      {"without auto, one spot too many places none", older,
       R"({"op":"place_existing","spots":[{"thing":"quarry","x":0,"z":20},)"
       R"({"thing":"quarry","x":0,"z":-20}]})",
       "error: there's no unplaced quarry to put there",
       [](VillageFixture& f) { EXPECT_EQ(f.number("SELECT count(*) FROM placements"), 3); }},
      {"without auto, a refused spot places none", older,
       R"({"op":"place_existing","spots":[{"thing":"bench","x":0,"z":20},)"
       R"({"thing":"quarry","x":-21,"z":0}]})",
       "error: that's too close to the quarry",
       [](VillageFixture& f) { EXPECT_EQ(f.number("SELECT count(*) FROM placements"), 3); }},
      {"a cottage spot without its agent matches nothing", older,
       R"({"op":"place_existing","spots":[{"thing":"cottage","x":0,"z":20}]})",
       "error: there's no unplaced cottage to put there"},
      {"auto skips what matches nothing and what lies outside", older,
       R"({"op":"place_existing","auto":true,"spots":[{"thing":"inn","x":0,"z":20},)"
       R"({"thing":"quarry","x":0,"z":70},{"thing":"quarry","x":-20,"z":0.5}]})",
       R"({"placed":1})",
       [](VillageFixture& f) {
         // With auto only the village's edge counts, not other footprints.
         EXPECT_EQ(f.number("SELECT count(*) FROM placements WHERE z=0.5"), 1);
       }},
      {"auto with nothing to place", nullptr,
       R"({"op":"place_existing","auto":true,"spots":[{"thing":"quarry","x":0,"z":20}]})",
       R"({"placed":0})",
       [](VillageFixture& f) { EXPECT_EQ(f.event_types(), std::vector<std::string>{}); }},
      {"no spots", nullptr, R"({"op":"place_existing","spots":[]})", R"({"placed":0})",
       [](VillageFixture& f) { EXPECT_EQ(f.event_types(), std::vector<std::string>{}); }},
  });
}

TEST(Zones, ReplacedAsAWhole) {
  VillageFixture f;
  ASSERT_EQ(
      f.answer(R"({"op":"set_terrain_zones","zones":[{"kind":"the pond","x":1,"z":2,"r":3}]})"),
      "{}");
  EXPECT_EQ(f.event_types(), std::vector<std::string>{});
  // A set that fails part-way keeps the zones there were.
  f.break_writes("terrain_zones", "NEW.kind='bad'");
  std::string got =
      f.answer(R"({"op":"set_terrain_zones","zones":[{"kind":"the reeds","x":0,"z":0,"r":1},)"
               R"({"kind":"bad","x":0,"z":0,"r":1}]})");
  EXPECT_NE(got.find("disk I/O error"), std::string::npos) << got;
  EXPECT_EQ(f.text("SELECT group_concat(kind) FROM terrain_zones"), "the pond");
  ASSERT_EQ(f.answer(R"({"op":"set_terrain_zones","zones":[]})"), "{}");
  EXPECT_EQ(f.number("SELECT count(*) FROM terrain_zones"), 0);
}

TEST(Dismantle, WhatComesBackAndWhatStays) {
  auto standing = [](std::string thing, std::int64_t count) {
    return [thing, count](VillageFixture& f) {
      f.built(thing, count);
      put(f, thing, 10, 10);
    };
  };
  struct DCase {
    const char* name;
    std::function<void(VillageFixture&)> setup;
    std::string answer;
    Goods stock_after;
    std::int64_t placements_after;
    std::int64_t count_after = 0;
    std::string thing = "quarry";
  };
  const DCase cases[] = {
      {"a quarry",
       standing("quarry", 1),
       R"({"returned":{"hay":6,"lumber":1}})",
       {{"hay", 6}, {"lumber", 1}},
       0},
      {"a bench",
       standing("bench", 2),
       R"({"returned":{"plank":1}})",
       {{"plank", 1}},
       0,
       1,
       "bench"},
      {"a lantern post gives nothing back",
       standing("lantern_post", 1),
       R"({"returned":{}})",
       {},
       0,
       0,
       "lantern_post"},
      {"a count already at 0 gives nothing", standing("quarry", 0), R"({"returned":{}})", {}, 0},
      {"a site",
       [](VillageFixture& f) { put(f, "quarry", 10, 10, "site"); },
       "error: only a finished building can be taken down",
       {},
       1},
      {"a cottage",
       [](VillageFixture& f) { put(f, "cottage", 10, 10, "built", 2); },
       "error: only a finished building can be taken down",
       {},
       1},
      {"another village's building",
       [](VillageFixture& f) {
         f.found("Other");
         f.built(2, "quarry");
         put(f, "quarry", 10, 10, "built", std::nullopt, 2);
       },
       "error: only a finished building can be taken down",
       {},
       1},
      {"the meeting hall",
       standing("meeting_hall", 1),
       "error: the Meeting Hall stays",
       {},
       1,
       1,
       "meeting_hall"},
      {"a starter",
       [](VillageFixture& f) { put(f, "library", 10, 10); },
       "error: the Library stays",
       {},
       1,
       0,
       "library"},
      {"a thing the catalogue lacks",
       [](VillageFixture& f) { put(f, "old_mill", 10, 10); },
       "error: unknown building",
       {},
       1,
       0,
       "old_mill"},
      {"nothing there", nullptr, "error: there's nothing with that number on the map", {}, 0},
  };
  for (const DCase& c : cases) {
    SCOPED_TRACE(c.name);
    VillageFixture f;
    f.agent(f.home, "ada");
    if (c.setup) c.setup(f);
    EXPECT_EQ(f.answer(R"({"op":"dismantle","placement_id":1})"), c.answer);
    EXPECT_EQ(goods_text(f.stock_of()), goods_text(c.stock_after));
    EXPECT_EQ(f.number("SELECT count(*) FROM placements"), c.placements_after);
    EXPECT_EQ(f.count_of(c.thing), c.count_after);
  }
}

}  // namespace
}  // namespace vorlen::construction
