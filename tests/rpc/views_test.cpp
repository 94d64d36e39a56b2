// The record writers: every key is written, absent values are null, numbers
// that are not finite are null, and the value form sorts every object's keys.
// Also the fixed tables the snapshot shows and the market prices.
#include "core/rpc/views.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/rpc/snapshot_catalog.h"
#include "core/rpc/views_village.h"

namespace vorlen::rpc {
namespace {

std::string value_text(const OrderedJson& record) { return json_text(to_value(record)); }

TEST(Views, ValueFormSortsNestedKeysAndNullsNonFiniteNumbers) {
  OrderedJson o = OrderedJson::object();
  o["zeta"] = std::nan("");
  o["alpha"] =
      OrderedJson::array({OrderedJson{{"b", 1}, {"a", std::numeric_limits<double>::infinity()}}});
  o["mid"] = OrderedJson{{"y", "x"}, {"x", nullptr}};
  EXPECT_EQ(value_text(o), R"({"alpha":[{"a":null,"b":1}],"mid":{"x":null,"y":"x"},"zeta":null})");
}

TEST(Views, RecordsWriteEveryKeyWithNullsForAbsentValues) {
  db::Agent agent;
  agent.id = 3;
  agent.vorlen_id = 1;
  agent.slug = "mira";
  agent.tools = {"read_file"};
  agent.plot = 2;
  agent.created_at = "2025-03-04T09:15:02+01:00";
  OrderedJson opened = OrderedJson{{"first", true}};
  put_agent_keys(opened, agent);

  TermLine line;
  line.id = 1;
  line.code = -1;

  Placement p{7, 1, "quarry", std::nullopt, 1.5, -2, 0, "site"};
  ConstructionView waiting{
      "quarry", std::nullopt, {}, {{"hay", 12}}, "place it in the village first", std::nullopt};

  struct Case {
    const char* name;
    OrderedJson record;
    const char* value;
  };
  const Case cases[] = {
      {"agent keys follow an opened object's own keys", opened,
       R"({"created_at":"2025-03-04T09:15:02+01:00","effort":null,"first":true,"id":3,"is_mayor":false,"merged":[],"model":"","plot":2,"prompt":"","removed_at":null,"role":"","slug":"mira","temperature":null,"tools":["read_file"],"vorlen_id":1})"},
      {"terminal line exit code -1", term_line_json(line),
       R"({"agent_id":0,"at":"","by":"","code":-1,"command":"","id":1,"note":null,"output":null,"slug":""})"},
      {"call info cost not finite", call_info_json({"mira", "m", 1, std::nan(""), 2, "t"}),
       R"({"agent":"mira","at":"t","cost":null,"model":"m","ms":2,"tokens":1})"},
      {"connect state",
       connect_state_json({"chatgpt", "browser", "https://x.invalid", std::nullopt}),
       R"({"message":null,"provider":"chatgpt","stage":"browser","url":"https://x.invalid"})"},
      {"context share",
       context_share_json({1,
                           2,
                           "A",
                           3,
                           "(archived project)",
                           "ongoing",
                           {{"conversation", 4}},
                           {"chat"},
                           "t",
                           std::nullopt}),
       R"x({"created_at":"t","from_name":"A","from_project":2,"id":1,"items":[{"id":4,"kind":"conversation"}],"labels":["chat"],"mode":"ongoing","revoked_at":null,"to_name":"(archived project)","to_project":3})x"},
      {"placement of a thing", placement_json(p),
       R"({"agent_id":null,"id":7,"rot":0.0,"status":"site","thing":"quarry","vorlen_id":1,"x":1.5,"z":-2.0})"},
      {"construction without a spot", construction_json(waiting),
       R"({"cost":[["hay",12]],"placement":null,"plan_id":null,"progress":{},"thing":"quarry","waiting":"place it in the village first"})"},
      {"village state without festival or next landmark",
       village_state_json({4,
                           5,
                           "Realm",
                           std::nullopt,
                           3,
                           20,
                           0,
                           0,
                           0,
                           0,
                           0,
                           3,
                           0,
                           {{"hens", 1, 2, 6, true}},
                           {{"lighthouse", {{"hay", 5}}}},
                           std::nullopt,
                           {},
                           {{"rowing_skiff", 2}},
                           {"grain", "grain", "flax"}}),
       R"({"boats":{"rowing_skiff":2},"catches":0,"coppice":0,"dock_next":3,"dock_wait":0,"era":5,"era_name":"Realm","felled":0,"festival":null,"finds":[],"flocks":[{"auto":true,"id":"hens","progress":2,"queued":1,"turns":6}],"landmarks":{"lighthouse":{"hay":5}},"next_landmark":null,"patch_plan":["grain","grain","flax"],"plots_total":20,"plots_used":3,"quarried":0,"quarry":0,"vorlen_id":4})"},
      {"plan keeps its detail as a value",
       plan_json({1,
                  2,
                  "building",
                  "quarry",
                  Json{{"why", "stone"}},
                  "",
                  "mira",
                  "planned",
                  std::nullopt,
                  "t",
                  {{"hay", 12}, {"lumber", 3}}}),
       R"({"by":"mira","cost":[["hay",12],["lumber",3]],"created_at":"t","detail":{"why":"stone"},"id":1,"kind":"building","note":"","status":"planned","vorlen_id":2,"waiting":null,"what":"quarry"})"},
      {"pantry", pantry_json({1, 2.5, false, {"chicken", "chicken", "sheep"}, 4, 0}),
       R"({"animals":["chicken","chicken","sheep"],"hungry":false,"library_notes":0,"rations":2.5,"turns_today":4,"vorlen_id":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(value_text(c.record), c.value);
  }
}

TEST(Views, CatalogueThingsInOrderWithNullsForNeedsAndCoins) {
  auto things = catalog_entries();
  ASSERT_EQ(things.size(), 48u);
  EXPECT_EQ(things.front().id, "mayors_cottage");
  EXPECT_EQ(things.back().id, "handcart");
  EXPECT_EQ(
      value_text(thing_json(*thing_by_name("quarry"))),
      R"({"coins":null,"cost":[["hay",12],["lumber",3]],"does":"A hillside stone yard: 1 stone every 3 finished turns.","era":1,"id":"quarry","kind":"building","max":1,"name":"Quarry","needs":null,"plots":0})");
  // A goods list of one good is still an array of one pair; a fixed coin price shows.
  EXPECT_EQ(to_value(thing_json(*thing_by_name("village_banner")))["cost"],
            Json::parse(R"([["cloth",4]])"));
  EXPECT_EQ(to_value(thing_json(*thing_by_name("village_banner")))["coins"], 40);
  EXPECT_EQ(to_value(thing_json(*thing_by_name("castle_keep")))["needs"], "harbor");
  EXPECT_EQ(thing_by_name("Meeting Hall"), nullptr);
  EXPECT_EQ(thing_by_name("MEETING_HALL"), nullptr);

  // The sum of plots of the land things and the kinds of the era landmarks.
  for (std::string_view id : kEraLandmarks) EXPECT_EQ(thing_by_name(id)->kind, Kind::landmark);
  EXPECT_EQ(thing_by_name("marsh_garden")->plots, 4);
  EXPECT_EQ(thing_by_name("pier_extension")->max, 0);
}

TEST(Views, RecipesFlocksFestivalsAndMaterials) {
  ASSERT_EQ(recipe_catalogue().size(), 8u);
  EXPECT_EQ(
      value_text(recipe_json(recipe_catalogue()[5])),
      R"({"at":"weavers_cottage","gives":[["cloth",1]],"id":"linen","name":"Weave linen","takes":[["flax",2]]})");
  ASSERT_EQ(flock_kinds().size(), 2u);
  EXPECT_EQ(
      value_text(flock_json(flock_kinds()[0])),
      R"({"at":"henhouse","feed":[["wheat",1]],"gives":[["egg",2],["feather",1]],"id":"hens","turns":6})");
  ASSERT_EQ(festival_kinds().size(), 2u);
  EXPECT_EQ(
      value_text(festival_kind_json(festival_kinds()[1])),
      R"({"cost":[["bread",20],["fish",12],["cloth",6],["barrel",2]],"id":"harbour_fair","name":"Harbour fair","needs":["festival_green","harbor"]})");
  ASSERT_EQ(materials().size(), 17u);
  EXPECT_EQ(materials()[1].shown, "logs");
  EXPECT_EQ(materials()[16].shown, "smoked fish");
  ASSERT_EQ(market_goods().size(), 15u);
  EXPECT_EQ(market_goods()[14].id, "bread");
}

TEST(Views, MarketPricesStayNearTheBaseWithTwoDecimals) {
  EXPECT_FALSE(market_price("fish", 20000));
  EXPECT_FALSE(market_price("smoked_fish", 20000));
  for (std::int64_t day = -40; day < 3000; ++day) {
    double p = *market_price("rope", day);
    ASSERT_GE(p, 21.12) << day;
    ASSERT_LE(p, 26.88) << day;
    EXPECT_NEAR(p * 100, std::round(p * 100), 1e-6) << day;
  }
  // The same arguments give the same price; noise stays in [-1, 1).
  EXPECT_EQ(market_price("hay", 20000), market_price("hay", 20000));
  for (std::int64_t i = -50; i < 50; ++i) {
    double n = price_noise("plank", "knot", i);
    EXPECT_GE(n, -1.0);
    EXPECT_LT(n, 1.0);
  }
  EXPECT_NE(price_noise("hay", "knot", 1), price_noise("hay", "day", 1));
}

TEST(Views, StateLabels) {
  const std::pair<AgentState, const char*> cases[] = {
      {AgentState::at_rest, "At rest"},        {AgentState::thinking, "Thinking"},
      {AgentState::working, "Working"},        {AgentState::waiting_on_you, "Waiting on you"},
      {AgentState::halted, "Halted (budget)"},
  };
  for (auto [state, label] : cases) EXPECT_EQ(state_label(state), label) << label;
}

TEST(Views, TradingKeepsOnlyOffersWhoseStatusIsExactlyOpen) {
  Json offers = Json::parse(
      R"([{"id":1,"status":"open","give":{"hay":2}},{"id":2,"status":"done"},{"id":3},{"id":4,"status":"Open"},"open",{"id":5,"status":"open"}])");
  EXPECT_EQ(json_text(open_offers(offers)),
            R"([{"give":{"hay":2},"id":1,"status":"open"},{"id":5,"status":"open"}])");
  EXPECT_EQ(open_offers(Json()), Json::array());
}

}  // namespace
}  // namespace vorlen::rpc
