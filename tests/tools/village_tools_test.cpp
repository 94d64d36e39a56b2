// Petitions, merge proposals, plans and building, and the road a message
// wears between two settlements.
#include <gtest/gtest.h>

#include "core/db/roads.h"
#include "core/tools/road_trip.h"
#include "core/tools/village.h"
#include "tests/tools/tools_fixture.h"

namespace vorlen::tools {
namespace {

using testing_support::ToolsFixture;

class VillageTools : public ToolsFixture {
 protected:
  void SetUp() override {
    ToolsFixture::SetUp();
    v = found("Ostrivanne");
    mayor = mayor_of(v);
    scout = add_agent(v, "scout");
    writer = add_agent(v, "writer");
    core().running_turns.lock()->insert({scout, RunningTurn{11, 12}});
  }
  void TearDown() override {
    set_village_ops({});
    ToolsFixture::TearDown();
  }
  std::int64_t v = 0, mayor = 0, scout = 0, writer = 0;
};

TEST_F(VillageTools, PetitionsGoToTheHuman) {
  struct Case {
    Json input;
    std::string kind;
    std::string ask;
  };
  const Case cases[] = {
      {{{"kind", "objection"}, {"text", "I won't delete that"}},
       "objection",
       "I won't delete that"},
      {{{"kind", "Objection"}, {"text", "really?"}}, "question", "really?"},
      {{{"kind", "question"}}, "question", ""},
      {Json::object(), "question", ""},
  };
  for (const Case& c : cases) {
    (void)events();
    ToolOutput out = call(scout, "petition", c.input);
    std::int64_t id = number("SELECT MAX(id) FROM petitions");
    EXPECT_EQ(out, tool_text("Petition #" + std::to_string(id) +
                             " is with the human. Their answer will come as a new message. End "
                             "your turn now."));
    EXPECT_EQ(text("SELECT kind FROM petitions WHERE id=?", {id}), c.kind);
    EXPECT_EQ(text("SELECT ask FROM petitions WHERE id=?", {id}), c.ask);
    EXPECT_EQ(text("SELECT detail FROM petitions WHERE id=?", {id}), "{}");
    EXPECT_EQ(text("SELECT status FROM petitions WHERE id=?", {id}), "open");
    EXPECT_EQ(number("SELECT turn_id FROM petitions WHERE id=?", {id}), 12);
    EXPECT_EQ(event_types(), std::vector<std::string>{"petitions"});
  }
}

TEST_F(VillageTools, MergeProposals) {
  struct Case {
    std::string keep, absorb;
    std::string refusal;
  };
  const Case cases[] = {
      {"scout", "nobody", "no such agents in this dunmir"},
      {"nobody", "writer", "no such agents in this dunmir"},
      {"scout", "@Scout", "pick two different agents, neither of them the Mayor"},
      {"mayor", "writer", "pick two different agents, neither of them the Mayor"},
      {"writer", "mayor", "pick two different agents, neither of them the Mayor"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        call(scout, "suggest_merge", {{"keep", c.keep}, {"absorb", c.absorb}, {"reason", "r"}}),
        tool_error(c.refusal));
  }
  EXPECT_EQ(number("SELECT COUNT(*) FROM petitions"), 0);
  ToolOutput out = call(scout, "suggest_merge",
                        {{"keep", "writer"}, {"absorb", "@scout"}, {"reason", "Same work."}});
  std::int64_t id = number("SELECT MAX(id) FROM petitions");
  EXPECT_EQ(out, tool_text("Petition #" + std::to_string(id) +
                           " asks the human to merge @scout into @writer. Carry on; their answer "
                           "will come as a message."));
  EXPECT_EQ(text("SELECT ask FROM petitions WHERE id=?", {id}),
            "Merge @scout into @writer? Same work.");
  EXPECT_EQ(
      text("SELECT detail FROM petitions WHERE id=?", {id}),
      "{\"absorb_id\":" + std::to_string(scout) + ",\"keep_id\":" + std::to_string(writer) + "}");
  EXPECT_EQ(text("SELECT kind FROM petitions WHERE id=?", {id}), "merge");
}

TEST_F(VillageTools, PlansAndBuildingWaitForTheVillage) {
  EXPECT_EQ(call(mayor, "plan_construction", {{"kind", "building"}, {"what", "quarry"}}),
            tool_error("the Builder's board is not available yet"));
  EXPECT_EQ(call(mayor, "build", {{"kind", "quarry"}}),
            tool_error("building is not available yet"));
}

TEST_F(VillageTools, PlansPassThroughTheBoard) {
  Json seen;
  set_village_ops(
      {.plan_add = [&](CoreState&, std::int64_t vorlen_id, std::string_view kind,
                       std::string_view what, const Json& detail, std::string_view note,
                       std::string_view by) -> Result<std::variant<std::int64_t, std::string>> {
        seen = {{"v", vorlen_id},   {"kind", kind}, {"what", what},
                {"detail", detail}, {"note", note}, {"by", by}};
        if (what == "full")
          return std::string("the board is full (12 plans); approve or drop some first");
        return std::int64_t{31};
      }});
  EXPECT_EQ(call(mayor, "plan_construction",
                 {{"kind", "cottage"}, {"what", "baker"}, {"why", "bread"}, {"role", "bakes"}}),
            tool_text("Pinned plan #31 to the Builder's board. The human decides; once approved "
                      "it's built when the stores can pay."));
  EXPECT_EQ(seen, (Json{{"v", v},
                        {"kind", "cottage"},
                        {"what", "baker"},
                        {"detail", {{"prompt", ""}, {"role", "bakes"}}},
                        {"note", "bread"},
                        {"by", "mayor"}}));
  EXPECT_EQ(call(mayor, "plan_construction", {{"kind", "building"}, {"what", "full"}}),
            tool_error("the board is full (12 plans); approve or drop some first"));
}

TEST_F(VillageTools, BuildingTellsFinishedFromUnfinishedLandmarks) {
  set_village_ops({.build_thing = [](CoreState&, std::int64_t,
                                     std::string_view thing) -> Result<std::optional<std::string>> {
    if (thing == "castle_keep") return std::optional<std::string>("the era isn't open yet");
    return std::optional<std::string>();
  }});
  EXPECT_EQ(call(mayor, "build", {{"kind", "quarry"}}),
            tool_text("Built the quarry. The village's stores have changed."));
  EXPECT_EQ(call(mayor, "build", {{"kind", "castle_keep"}}), tool_error("the era isn't open yet"));
  EXPECT_EQ(call(mayor, "build", {{"kind", "meeting_hall"}}),
            tool_text("Put what the stores could give toward the meeting_hall. It isn't finished "
                      "yet; it rises as more goods go in."));
  exec("INSERT INTO buildings(vorlen_id, kind, count) VALUES(?, 'meeting_hall', 1)", {v});
  EXPECT_EQ(call(mayor, "build", {{"kind", "meeting_hall"}}),
            tool_text("Built the meeting_hall. The village's stores have changed."));
}

class Roads : public ToolsFixture {
 protected:
  void SetUp() override {
    ToolsFixture::SetUp();
    a = found("First");
    b = found("Second");
  }
  std::int64_t stock(std::int64_t v, const std::string& what) {
    return number("SELECT COALESCE((SELECT amount FROM stock WHERE vorlen_id=? AND resource=?),0)",
                  {v, what});
  }
  void give(std::int64_t v, const std::string& what, std::int64_t n) {
    exec(
        "INSERT INTO stock(vorlen_id, resource, amount) VALUES(?,?,?) "
        "ON CONFLICT(vorlen_id, resource) DO UPDATE SET amount=excluded.amount",
        {v, what, n});
  }
  std::pair<std::int64_t, std::int64_t> road() {
    auto db = core().lock_db();
    auto r = db::road_between(*db, a, b);
    return r.ok() ? r.value() : std::pair<std::int64_t, std::int64_t>{-1, -1};
  }
  void trip(std::int64_t from, std::int64_t to, const std::string& text) {
    ASSERT_TRUE(travel_road(core(), from, to, text).ok());
  }
  std::int64_t a = 0, b = 0;
};

TEST_F(Roads, NewSubstantiveTextsBringStone) {
  trip(a, b, "Please gather the harvest figures");
  EXPECT_EQ(road(), (std::pair<std::int64_t, std::int64_t>{1, 0}));
  EXPECT_EQ(stock(a, "stone"), 1);
  trip(a, b, "please   gather the HARVEST figures");  // the same print
  EXPECT_EQ(stock(a, "stone"), 1);
  trip(b, a, "Please gather the harvest figures");  // the other way is a new print
  EXPECT_EQ(stock(b, "stone"), 1);
  trip(a, b, "thanks got it");
  EXPECT_EQ(stock(a, "stone"), 1);
  EXPECT_EQ(road().first, 4);
  EXPECT_EQ(number("SELECT COUNT(*) FROM road_prints"), 3);
}

TEST_F(Roads, LevelsRiseOnePerTripWhenPaid) {
  for (int i = 0; i < 14; ++i) trip(a, b, "ok");
  EXPECT_EQ(road(), (std::pair<std::int64_t, std::int64_t>{14, 0}));
  trip(a, b, "ok");  // 15 uses, no stone
  EXPECT_EQ(road().second, 0);
  give(a, "stone", 1);
  trip(a, b, "A new and substantive message here");  // brings the second stone first
  EXPECT_EQ(road(), (std::pair<std::int64_t, std::int64_t>{16, 1}));
  EXPECT_EQ(stock(a, "stone"), 0);

  exec("UPDATE roads SET uses=199 WHERE a=? AND b=?", {a, b});
  give(a, "stone", 100);
  give(a, "lumber", 100);
  trip(a, b, "ok");
  EXPECT_EQ(road(), (std::pair<std::int64_t, std::int64_t>{200, 2}));
  trip(a, b, "ok");
  EXPECT_EQ(road().second, 3);
  trip(a, b, "ok");
  EXPECT_EQ(road().second, 3);
  EXPECT_EQ(stock(a, "stone"), 100 - 4 - 8);
  EXPECT_EQ(stock(a, "lumber"), 100 - 2 - 4);
}

}  // namespace
}  // namespace vorlen::tools
