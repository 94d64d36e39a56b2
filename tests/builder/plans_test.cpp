// The plans board through the operations: pinning (each refusal in its
// order, the limit of 12 open plans), the board's view (six closed plans, a
// damaged detail, costs), approving (a project at once, waiting behind
// another, the refusal rule dropping or keeping), dropping, the agent's
// tool, pins and carry-outs from many threads at once, and a plan becoming
// the project at the tick after a Mayor's turn.
#include "core/builder/plans.h"

#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <thread>

#include "core/agents/routing.h"
#include "core/agents/seams.h"
#include "core/rpc/agent_services.h"
#include "core/tools/village.h"
#include "core/village/install.h"
#include "core/village/tick.h"
#include "tests/agents/engine_fixture.h"
#include "tests/village/village_fixture.h"

namespace vorlen::builder {
namespace {

using village::testing_support::InstalledVillage;

using village::testing_support::goods_text;
using village::testing_support::VillageFixture;

// A plan of the home settlement put straight in the table.
std::int64_t pin(VillageFixture& f, const std::string& kind, const std::string& what,
                 const std::string& status = "planned", const std::string& detail = "{}") {
  return f.exec(
      "INSERT INTO plans(vorlen_id, kind, what, detail, by, status, created_at) "
      "VALUES(1,?,?,?,'you',?,'2026-01-01T00:00:00+00:00')",
      {kind, what, detail, status});
}

std::string approve(VillageFixture& f, std::int64_t id) {
  return f.answer(R"({"op":"plan_approve","id":)" + std::to_string(id) + "}");
}
std::string drop(VillageFixture& f, std::int64_t id) {
  return f.answer(R"({"op":"plan_drop","id":)" + std::to_string(id) + "}");
}
std::string status_of(VillageFixture& f, std::int64_t id) {
  return f.text("SELECT status || ' / ' || ifnull(waiting, '-') FROM plans WHERE id=?", {id});
}

TEST(Pin, RefusalsInTheirOrderAndWhatIsStored) {
  struct Case {
    const char* name;
    int open_before;  // planned plans already on the board
    std::string request;
    std::string answer;  // the error, or a piece of the stored plan
  };
  const Case cases[] = {
      {"a kind with a capital", 0, R"({"op":"plan_add","kind":"Building","what":"quarry"})",
       "error: plan a building or a cottage"},
      {"a wrong kind on a full board", 12, R"({"op":"plan_add","kind":"tower","what":"quarry"})",
       "error: plan a building or a cottage"},
      {"a starter", 0, R"({"op":"plan_add","kind":"building","what":"mayors_cottage"})",
       "error: there's no mayors_cottage in the catalog"},
      {"the charter", 0, R"({"op":"plan_add","kind":"building","what":"village_charter"})",
       "error: there's no village_charter in the catalog"},
      {"a thing the catalogue lacks", 0, R"({"op":"plan_add","kind":"building","what":"castle"})",
       "error: there's no castle in the catalog"},
      {"a building with spaces around its id", 0,
       R"({"op":"plan_add","kind":"building","what":"  quarry ","note":"  stone  "})",
       R"("by":"you","cost":[["hay",12],["lumber",3]],"created_at":)"},
      {"a cottage", 0,
       R"({"op":"plan_add","kind":"cottage","what":"Night Owl","role":"Watches at night."})",
       R"("detail":{"prompt":"","role":"Watches at night."},)"},
      {"a cottage without a role", 0, R"({"op":"plan_add","kind":"cottage","what":"Owl"})",
       "error: a cottage plan needs the new agent's name and a one-line role"},
      {"a cottage with a role of spaces", 0,
       R"({"op":"plan_add","kind":"cottage","what":"Owl","role":"   "})",
       "error: a cottage plan needs the new agent's name and a one-line role"},
      {"a cottage named by punctuation", 0,
       R"({"op":"plan_add","kind":"cottage","what":"?!","role":"Watches."})",
       "error: a cottage plan needs the new agent's name and a one-line role"},
      {"the thirteenth open plan", 12, R"({"op":"plan_add","kind":"building","what":"quarry"})",
       "error: the board is full (12 plans); approve or drop some first"},
      {"eleven open plans take a twelfth", 11,
       R"({"op":"plan_add","kind":"building","what":"bench"})", R"("what":"bench")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VillageFixture f;
    for (int i = 0; i < c.open_before; ++i)
      pin(f, "building", "bench", i % 2 ? "approved" : "planned");
    for (int i = 0; i < 5; ++i) pin(f, "building", "bench", i % 2 ? "built" : "dropped");
    f.event_types();
    std::string got = f.answer(c.request);
    if (c.answer.rfind("error: ", 0) == 0) {
      EXPECT_EQ(got, c.answer);
      EXPECT_EQ(f.number("SELECT count(*) FROM plans"), c.open_before + 5);
      EXPECT_EQ(f.event_types(), std::vector<std::string>{});
    } else {
      EXPECT_NE(got.find(c.answer), std::string::npos) << got;
      EXPECT_NE(got.find(R"("status":"planned")"), std::string::npos) << got;
      EXPECT_EQ(f.event_types(), std::vector<std::string>{"roads"});
    }
  }
  VillageFixture f;
  f.answer(R"({"op":"plan_add","kind":"building","what":"  quarry ","note":"  stone  "})");
  f.answer(R"({"op":"plan_add","kind":"cottage","what":"Night Owl","role":"Watches."})");
  EXPECT_EQ(f.text("SELECT group_concat(what || '|' || note || '|' || by, ' ') FROM plans"),
            "quarry|stone|you night-owl||you");
}

TEST(Board, SixClosedPlansDamagedDetailsAndCosts) {
  VillageFixture f;
  for (int i = 0; i < 8; ++i) pin(f, "building", "bench", i % 2 ? "built" : "dropped");
  std::int64_t open = pin(f, "building", "quarry", "approved");
  std::int64_t damaged = pin(f, "cottage", "owl", "planned", "{not json");
  std::int64_t unknown = pin(f, "building", "old_mill", "planned");
  f.found("Other");
  f.exec(
      "INSERT INTO plans(vorlen_id, kind, what, by, status, created_at) "
      "VALUES(2,'building','quarry','you','planned','x')");
  std::string board = f.answer(R"({"op":"plans"})");
  auto parsed = parse_json(board);
  ASSERT_TRUE(parsed.ok()) << board;
  std::vector<std::int64_t> ids;
  for (const Json& p : *parsed) ids.push_back(p.at("id").get<std::int64_t>());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{unknown, damaged, open, 8, 7, 6, 5, 4, 3}));
  EXPECT_EQ((*parsed)[0].at("cost"), Json::array());
  EXPECT_EQ((*parsed)[1].at("detail"), Json::object());
  EXPECT_EQ((*parsed)[1].at("cost"), Json::array());
  EXPECT_EQ((*parsed)[2].at("cost"), parse_json(R"([["hay",12],["lumber",3]])").value());
  EXPECT_EQ(open_plan_count({}, 3), 3);
}

TEST(Approve, ProjectsWaitingAndTheRefusalRule) {
  struct Case {
    const char* name;
    std::function<std::int64_t(VillageFixture&)> setup;  // the plan to approve
    std::string answer_piece;                            // or the error
    std::string after;                                   // status / waiting
    std::function<void(VillageFixture&)> check = nullptr;
  };
  const Case cases[] = {
      {"a building becomes the project",
       [](VillageFixture& f) { return pin(f, "building", "quarry"); },
       R"("status":"approved","vorlen_id":1,"waiting":"place it in the village first")",
       "approved / place it in the village first",
       [](VillageFixture& f) { EXPECT_EQ(f.number("SELECT plan_id FROM construction"), 1); }},
      {"an item paid at once is built",
       [](VillageFixture& f) {
         f.realm(f.home);
         f.built("ropewalk");
         f.stock({{"rope", 6}, {"plank", 2}});
         return pin(f, "building", "fishing_net");
       },
       R"("status":"built")", "built / -",
       [](VillageFixture& f) { EXPECT_EQ(f.amount("fishing_net"), 1); }},
      {"another project runs",
       [](VillageFixture& f) {
         f.exec("INSERT INTO construction(vorlen_id, thing, started_at) VALUES(1,'quarry','x')");
         return pin(f, "building", "bench");
       },
       R"("waiting":"next, once the Quarry is finished")",
       "approved / next, once the Quarry is finished"},
      {"a refusal that can change keeps it approved",
       [](VillageFixture& f) { return pin(f, "building", "inn"); },
       R"("waiting":"the Inn comes with the Town era")",
       "approved / the Inn comes with the Town era",
       [](VillageFixture& f) { EXPECT_EQ(f.number("SELECT count(*) FROM construction"), 0); }},
      {"no free plot keeps it approved",
       [](VillageFixture& f) {
         f.exec("INSERT INTO buildings(vorlen_id,kind,count) VALUES(1,'quarry',20)");
         return pin(f, "building", "carpenters_bench");
       },
       R"("status":"approved")",
       "approved / every building plot is taken; open more ground with a marsh garden, "
       "footbridge or pier"},
      {"a thing the village has drops it",
       [](VillageFixture& f) {
         f.built("quarry");
         return pin(f, "building", "quarry");
       },
       R"("status":"dropped")", "dropped / the village has its Quarry already",
       [](VillageFixture& f) { EXPECT_NE(f.text("SELECT done_at FROM plans"), "<null>"); }},
      {"a cottage is built at once and waits for its spot",
       [](VillageFixture& f) {
         return pin(f, "cottage", "night-owl", "planned",
                    R"({"role":"Watches at night.","prompt":"Be brief."})");
       },
       R"("status":"built")", "built / -",
       [](VillageFixture& f) {
         EXPECT_EQ(f.number("SELECT placed FROM agents WHERE slug='night-owl'"), 0);
         EXPECT_EQ(f.text("SELECT role FROM agents WHERE slug='night-owl'"), "Watches at night.");
       }},
      {"a cottage whose name is taken drops it",
       [](VillageFixture& f) {
         f.agent(1, "owl");
         return pin(f, "cottage", "owl", "planned", R"({"role":"Watches."})");
       },
       R"("status":"dropped")", "dropped / there is already a cottage called owl"},
      {"a built plan", [](VillageFixture& f) { return pin(f, "building", "quarry", "built"); },
       "error: that plan is already built", "built / -"},
      {"a dropped plan", [](VillageFixture& f) { return pin(f, "building", "quarry", "dropped"); },
       "error: that plan is already dropped", "dropped / -"},
      {"no such plan", [](VillageFixture&) { return std::int64_t{42}; }, "error: no such plan", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VillageFixture f;
    std::int64_t id = c.setup(f);
    std::string got = approve(f, id);
    if (c.answer_piece.rfind("error: ", 0) == 0) {
      EXPECT_EQ(got, c.answer_piece);
    } else {
      EXPECT_NE(got.find(c.answer_piece), std::string::npos) << got;
    }
    if (!c.after.empty()) {
      EXPECT_EQ(status_of(f, id), c.after);
    }
    if (c.check) c.check(f);
  }
}

TEST(Drop, BuiltStaysDroppedAgainAndTheProjectGoesWithIt) {
  VillageFixture f;
  std::int64_t built = pin(f, "building", "quarry", "built");
  EXPECT_EQ(drop(f, built), "error: that's already built");
  EXPECT_EQ(drop(f, 99), "error: no such plan");

  std::int64_t quarry = pin(f, "building", "quarry");
  f.stock({{"hay", 5}});
  ASSERT_NE(approve(f, quarry).find(R"("status":"approved")"), std::string::npos);
  ASSERT_EQ(f.answer(R"({"op":"place_construction","x":10,"z":0})").rfind(R"({"cost")", 0), 0u);
  EXPECT_EQ(f.amount("hay"), 0);
  EXPECT_EQ(drop(f, quarry), "{}");
  EXPECT_EQ(status_of(f, quarry), "dropped / -");
  EXPECT_EQ(f.amount("hay"), 5);
  EXPECT_EQ(f.number("SELECT count(*) FROM construction"), 0);
  EXPECT_EQ(f.number("SELECT count(*) FROM placements"), 0);
  EXPECT_EQ(drop(f, quarry), "{}");
  EXPECT_EQ(approve(f, quarry), "error: that plan is already dropped");
}

TEST(Tool, PinsThroughTheBoard) {
  VillageFixture f;
  auto ops = tools::village_ops();
  ASSERT_TRUE(ops.plan_add);
  Json detail = {{"prompt", ""}, {"role", ""}};
  auto pinned =
      ops.plan_add(*f.state(), f.home, "building", "quarry", detail, "we need stone", "mayor");
  ASSERT_TRUE(pinned.ok());
  ASSERT_TRUE(std::holds_alternative<std::int64_t>(*pinned));
  EXPECT_EQ(f.text("SELECT by || ' ' || note FROM plans"), "mayor we need stone");
  auto refused = ops.plan_add(*f.state(), f.home, "cottage", "Owl", detail, "", "mayor");
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(std::get<std::string>(*refused),
            "a cottage plan needs the new agent's name and a one-line role");
}

TEST(AtOnce, PinsFromManyThreadsNeverPassTwelve) {
  for (int round = 0; round < 10; ++round) {
    VillageFixture f;
    pin(f, "building", "bench", "approved");
    constexpr int kThreads = 8;
    std::latch go(kThreads);
    std::vector<std::thread> pinning;
    for (int t = 0; t < kThreads; ++t) {
      pinning.emplace_back([&] {
        go.arrive_and_wait();
        for (int i = 0; i < 3; ++i) {
          auto pinned = f.run(R"({"op":"plan_add","kind":"building","what":"bench"})");
          (void)pinned;  // the 13th and later are refused
        }
      });
    }
    for (auto& t : pinning) t.join();
    EXPECT_EQ(f.number("SELECT count(*) FROM plans WHERE status IN ('planned','approved')"), 12);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(AtOnce, AnApprovalAndCatchUpsMakeOneAgent) {
  for (int round = 0; round < 10; ++round) {
    VillageFixture f;
    std::int64_t id = pin(f, "cottage", "owl", "planned", R"({"role":"Watches."})");
    std::latch go(3);
    std::string approved;
    std::thread a([&] {
      go.arrive_and_wait();
      approved = approve(f, id);
    });
    std::vector<std::thread> catching;
    for (int t = 0; t < 2; ++t) {
      catching.emplace_back([&] {
        go.arrive_and_wait();
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(catch_up_plans(*f.state(), f.home).ok());
      });
    }
    a.join();
    for (auto& t : catching) t.join();
    EXPECT_NE(approved.find(R"("status":"built")"), std::string::npos) << approved;
    EXPECT_EQ(f.number("SELECT count(*) FROM agents WHERE slug='owl'"), 1);
    EXPECT_EQ(status_of(f, id), "built / -");
    if (::testing::Test::HasFailure()) return;
  }
}

// An approved second building plan waits for the Quarry; once the Quarry's
// plan is dropped, the tick after the Mayor's next turn makes it the project.
TEST(Tick, AWaitingPlanBecomesTheProjectAfterATurn) {
  agents::testing::Engine e;
  InstalledVillage village;
  auto& state = *e.state;
  auto add = [&](const char* what) {
    auto plan = plan_add(state, e.vorlen, "building", what, Json::object(), "", "you");
    EXPECT_TRUE(plan.ok());
    return plan.ok() ? plan->id : 0;
  };
  std::int64_t quarry = add("quarry");
  std::int64_t bench = add("carpenters_bench");
  ASSERT_TRUE(plan_approve(state, quarry).ok());
  auto waiting = plan_approve(state, bench);
  ASSERT_TRUE(waiting.ok());
  EXPECT_EQ(waiting->waiting.value_or("-"), "next, once the Quarry is finished");
  ASSERT_TRUE(plan_drop(state, quarry).ok());
  EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM construction"), 0);

  auto said = agents::say(state, std::nullopt, "hello", {});
  ASSERT_TRUE(said.ok()) << said.error().render();
  e.events_until([&](const Event& ev) {
    if (ev.type() != "roads") return false;
    auto db = state.lock_db();
    auto n = db->query_value<std::int64_t>(
        "SELECT count(*) FROM plans WHERE id=? AND waiting='place it in the village first'",
        {bench});
    return n.ok() && *n == 1;
  });
  EXPECT_EQ(e.value<std::string>("SELECT thing FROM construction"), "carpenters_bench");
  EXPECT_EQ(e.value<std::string>("SELECT ifnull(waiting,'-') FROM plans WHERE id=?", {bench}),
            "place it in the village first");
}

}  // namespace
}  // namespace vorlen::builder
