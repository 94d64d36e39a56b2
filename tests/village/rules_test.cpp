// The village's lookups and the trade gate and card.
#include "core/village/rules.h"

#include <gtest/gtest.h>

#include "core/trade/trade.h"
#include "tests/village/village_fixture.h"

namespace vorlen::village {
namespace {

using testing_support::VillageFixture;

TEST(Rules, Lookups) {
  EXPECT_NE(rpc::thing_by_name("meeting_hall"), nullptr);
  EXPECT_EQ(rpc::thing_by_name("Meeting Hall"), nullptr);
  EXPECT_EQ(rpc::thing_by_name("MEETING_HALL"), nullptr);
  ASSERT_NE(recipe_by_name("linen"), nullptr);
  EXPECT_EQ(recipe_by_name("linen")->gives.front().first, "cloth");
  EXPECT_EQ(recipe_by_name("Plank"), nullptr);
  EXPECT_EQ(base_price("rope"), 24.0);
  EXPECT_EQ(base_price("fish"), std::nullopt);
  EXPECT_EQ(base_price("coin"), std::nullopt);
  EXPECT_EQ(collect_goods({{"hay", 0}, {"stone", -3}, {"wool", 2}}), (rpc::GoodsList{{"wool", 2}}));
  EXPECT_EQ(thing_name("harbor"), "Harbour");
  EXPECT_EQ(thing_name("zinc"), "zinc");
}

TEST(Rules, WhatStands) {
  VillageFixture f;
  struct Case {
    const char *thing;
    std::int64_t count;
    bool built;
  };
  const Case cases[] = {{"library", 0, true},
                        {"quarry", 0, false},
                        {"quarry", 1, true},
                        {"zinc", 1, true},
                        {"dock", -1, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.thing);
    if (c.count != 0) f.built(c.thing, c.count);
    auto built = is_built(*f.state(), f.home, c.thing);
    ASSERT_TRUE(built.ok());
    EXPECT_EQ(*built, c.built);
  }
  EXPECT_EQ(standing_era(*f.state(), f.home), 1);
  f.built("meeting_hall");
  f.built("lighthouse");
  EXPECT_EQ(standing_era(*f.state(), f.home), 2);
}

TEST(Trade, GateOpensWithTheMeetingHall) {
  VillageFixture f;
  const std::string refused = "trading with friends opens with the Meeting Hall; finish it first";
  EXPECT_EQ(trade::require_meeting_hall(*f.state(), f.home).error().render(), refused);
  f.built("meeting_hall", 0);
  EXPECT_EQ(trade::require_meeting_hall(*f.state(), f.home).error().render(), refused);
  f.exec(
      "INSERT INTO construction(vorlen_id, thing, started_at) VALUES(1, "
      "'meeting_hall', 'x')");
  EXPECT_FALSE(trade::require_meeting_hall(*f.state(), f.home).ok());
  f.built("meeting_hall", 2);
  EXPECT_TRUE(trade::require_meeting_hall(*f.state(), f.home).ok());
}

TEST(Trade, VillageCard) {
  VillageFixture f;
  auto card = trade::make_village_card(*f.state(), f.home);
  ASSERT_TRUE(card.ok());
  EXPECT_EQ(
      card->dump(),
      R"({"built":{},"cottages":1,"era":1,"festival":null,"finds":0,"name":"Mill","shared":null})");

  f.agent(f.home, "scribe");
  std::int64_t gone = f.agent(f.home, "gone");
  f.exec("UPDATE agents SET removed_at='x' WHERE id=?", {gone});
  f.exec("UPDATE agents SET placed=0 WHERE slug='scribe'");
  f.built("meeting_hall");
  f.built("bench", 3);
  f.built("dock", 0);
  f.built(f.found("Other"), "quarry");
  f.exec("INSERT INTO kv VALUES('festival:1', 'gathering|5')");
  f.exec("INSERT INTO finds VALUES(1, 'a cowrie', 'x')");
  card = trade::make_village_card(*f.state(), f.home);
  ASSERT_TRUE(card.ok());
  EXPECT_EQ(card->dump(),
            R"({"built":{"bench":3,"meeting_hall":1},"cottages":2,"era":2,"festival":"gathering",)"
            R"("finds":1,"name":"Mill","shared":null})");
  (*card)["shared"] = Json{{"thing", "inn"}};
  EXPECT_EQ(card->dump().rfind(R"({"built")", 0), 0u);
  EXPECT_NE(card->dump().find(R"("shared":{"thing":"inn"}})"), std::string::npos);

  auto nowhere = trade::make_village_card(*f.state(), 99);
  ASSERT_TRUE(nowhere.ok());
  EXPECT_EQ(
      nowhere->dump(),
      R"({"built":{},"cottages":0,"era":1,"festival":null,"finds":0,"name":"","shared":null})");
}

TEST(Trade, GoodsOfAnOffer) {
  struct Case {
    const char *json;
    const char *goods;
  };
  const Case cases[] = {
      {R"({"hay":3,"zinc":2,"stone":0,"wheat":2.5,"egg":"4","fish":1})", R"({"fish":1,"hay":3})"},
      {R"({"hay":3.0,"rope":2e1,"cloth":true,"flour":null,"bread":[1],"wool":{"n":1}})", "{}"},
      {R"({"plank":9223372036854775807,"lumber":9223372036854775808,"coin":5,"smoked_fish":2})",
       R"({"plank":9223372036854775807})"},
      {R"([["hay",3]])", "{}"},
      {R"("hay")", "{}"},
      {R"({"seed_grain":1,"cut_stone":-1})", R"({"seed_grain":1})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(db::goods_text(trade::goods_from_json(Json::parse(c.json))), c.goods);
  }
}

}  // namespace
}  // namespace vorlen::village
