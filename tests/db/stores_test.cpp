// The village stores: how `Stock` is assembled and written out, the
// all-or-nothing payment, crops, and the smaller tables.
#include "core/db/stores.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/base/time.h"
#include "core/db/open.h"

using namespace vorlen;
using namespace vorlen::db;

namespace {

using Cost = std::vector<std::pair<std::string, std::int64_t>>;

class StoresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = open_memory_database();
    ASSERT_TRUE(c.ok()) << c.error().render();
    c_ = std::move(c).value();
  }

  void hold(const Goods& goods, std::int64_t vorlen = 1) {
    for (const auto& [r, n] : goods) ASSERT_TRUE(add_stock(c_, vorlen, r, n).ok());
  }
  Goods held(std::int64_t vorlen = 1) { return stock_of(c_, vorlen).value(); }

  Connection c_ = std::move(Connection::open_memory()).value();
};

TEST_F(StoresTest, EmptySettlementLoadsAsZeros) {
  auto s = load_stores(c_, 7);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(json_text(s->to_json()),
            "{\"vorlen_id\":7,\"lumber\":0,\"stone\":0,\"hay\":0,\"wheat\":0,\"seed_grain\":0,"
            "\"seed_tree\":0,\"grain\":0,\"tree\":0,\"prompt\":0,\"fish\":0,\"coin\":0,"
            "\"saved_today\":0.0,\"saved_total\":0.0}");
}

TEST_F(StoresTest, StockFieldsOtherResourcesAndTheirJson) {
  hold({{"lumber", 0}, {"stone", 4}, {"coin", -3}, {"rope", 5}, {"flax", 0}, {"ale", -2}});
  hold({{"lumber", 9}}, 2);
  for (const char* k : {"grain", "grain", "meadow", "meadow", "meadow", "tree"}) {
    ASSERT_TRUE(insert_planting(c_, 1, k).ok());
  }
  auto s = load_stores(c_, 1).value();
  EXPECT_EQ(s.lumber, 0);
  EXPECT_EQ(s.stone, 4);
  EXPECT_EQ(s.coin, -3);
  EXPECT_EQ(s.grain, 2);  // meadow plantings do not count
  EXPECT_EQ(s.tree, 1);
  EXPECT_EQ(s.other, (Goods{{"ale", -2}, {"rope", 5}}));
  std::string text = json_text(s.to_json());
  EXPECT_EQ(text.substr(text.find("\"saved_total\"")),
            "\"saved_total\":0.0,\"ale\":-2,\"rope\":5}");
  EXPECT_EQ(held().at("lumber"), 0);  // stock_of keeps zero rows
  EXPECT_EQ(held().at("flax"), 0);
}

// A stock row named like one of Stock's own keys must not write that key a
// second time: the field wins and the row stays out of the flattened keys,
// while payments still see it.
TEST_F(StoresTest, AStockRowNamedLikeAFieldKeyDoesNotRepeatTheKey) {
  hold({{"grain", 8}, {"tree", 2}, {"saved_total", 1}, {"vorlen_id", 3}, {"rope", 1}});
  ASSERT_TRUE(insert_planting(c_, 1, "grain").ok());
  auto s = load_stores(c_, 1).value();
  EXPECT_EQ(s.other.at("grain"), 8);
  OrderedJson j = s.to_json();
  std::size_t keys = 0;
  for (auto it = j.begin(); it != j.end(); ++it) ++keys;
  EXPECT_EQ(keys, 15u);  // 14 fields and "rope"
  EXPECT_EQ(j["grain"], 1);
  EXPECT_EQ(j["tree"], 0);
  EXPECT_EQ(j["vorlen_id"], 1);
  EXPECT_EQ(j["rope"], 1);
  std::string text = json_text(j);
  EXPECT_EQ(text.find("\"grain\""), text.rfind("\"grain\""));
  EXPECT_EQ(stock_amount(s, "grain"), 8);  // never the planting count
  EXPECT_EQ(stock_amount(s, "tree"), 2);
  EXPECT_EQ(stock_amount(s, "stone"), 0);
}

TEST_F(StoresTest, SavingsOfTodayAndOfAllDays) {
  ASSERT_TRUE(add_savings(c_, 1, 0.25).ok());
  ASSERT_TRUE(add_savings(c_, 1, 0.5).ok());
  ASSERT_TRUE(
      c_.execute("INSERT INTO savings(vorlen_id,day,saved) VALUES(1,'2001-01-01',1.0)").ok());
  for (double nothing : {0.0, -1.0, std::nan("")}) ASSERT_TRUE(add_savings(c_, 2, nothing).ok());
  auto s = load_stores(c_, 1).value();
  EXPECT_DOUBLE_EQ(s.saved_today, 0.75);
  EXPECT_DOUBLE_EQ(s.saved_total, 1.75);
  EXPECT_EQ(c_.query_value<std::int64_t>("SELECT count(*) FROM savings WHERE vorlen_id=2").value(),
            0);
  EXPECT_EQ(c_.query_value<std::string>("SELECT day FROM savings WHERE saved=0.75").value(),
            today());
}

TEST_F(StoresTest, SpendingPaysEverythingOrNothing) {
  struct Case {
    const char* name;
    Goods before;
    Cost cost;
    bool paid;
    Goods after;
  } cases[] = {
      {"too little stone",
       {{"lumber", 5}, {"stone", 1}},
       {{"lumber", 3}, {"stone", 2}},
       false,
       {{"lumber", 5}, {"stone", 1}}},
      {"enough of both",
       {{"lumber", 5}, {"stone", 2}},
       {{"lumber", 3}, {"stone", 2}},
       true,
       {{"lumber", 2}, {"stone", 0}}},
      {"no row, amount 1", {}, {{"rope", 1}}, false, {}},
      {"no row, amount 0", {}, {{"rope", 0}}, true, {{"rope", 0}}},
      {"empty list", {{"coin", 1}}, {}, true, {{"coin", 1}}},
      // Entries of one resource are added up before the check.
      {"twice within stock",
       {{"lumber", 6}},
       {{"lumber", 3}, {"lumber", 3}},
       true,
       {{"lumber", 0}}},
      {"twice beyond stock",
       {{"lumber", 5}},
       {{"lumber", 3}, {"lumber", 3}},
       false,
       {{"lumber", 5}}},
      {"other resources too", {{"rope", 2}}, {{"rope", 1}, {"rope", 2}}, false, {{"rope", 2}}},
      {"a total past the integer range",
       {{"coin", INT64_MAX}},
       {{"coin", INT64_MAX}, {"coin", 1}},
       false,
       {{"coin", INT64_MAX}}},
      {"a stock row named grain", {{"grain", 2}}, {{"grain", 2}}, true, {{"grain", 0}}},
      {"planting counts are not stock", {}, {{"grain", 1}}, false, {}},
      {"already below zero", {{"coin", -2}}, {{"coin", 0}}, false, {{"coin", -2}}},
  };
  std::int64_t vorlen = 100;
  for (const auto& k : cases) {
    ++vorlen;
    hold(k.before, vorlen);
    if (std::string(k.name) == "planting counts are not stock") {
      ASSERT_TRUE(insert_planting(c_, vorlen, "grain").ok());
    }
    auto r = spend_stock(c_, vorlen, k.cost);
    ASSERT_TRUE(r.ok()) << k.name << ": " << r.error().render();
    EXPECT_EQ(r.value(), k.paid) << k.name;
    EXPECT_EQ(held(vorlen), k.after) << k.name;
  }
}

TEST_F(StoresTest, SpendingRefusesNegativeAmountsAndWritesNothing) {
  hold({{"lumber", 5}});
  auto r = spend_stock(c_, 1, {{"lumber", 2}, {"coin", -100}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().render(), "cannot spend a negative amount: -100 coin");
  EXPECT_EQ(held(), (Goods{{"lumber", 5}}));
}

TEST_F(StoresTest, AFailedPaymentLeavesEverythingAsItWas) {
  hold({{"lumber", 5}, {"stone", 5}});
  ASSERT_TRUE(c_.exec("CREATE TEMP TRIGGER full BEFORE UPDATE ON stock WHEN new.resource='stone' "
                      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END")
                  .ok());
  auto r = spend_stock(c_, 1, {{"lumber", 3}, {"stone", 1}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().render(), "database or disk is full");
  EXPECT_EQ(held(), (Goods{{"lumber", 5}, {"stone", 5}}));
  EXPECT_FALSE(c_.in_transaction());
}

TEST_F(StoresTest, SpendingInsideTheCallersTransaction) {
  hold({{"lumber", 5}});
  ASSERT_TRUE(c_.exec("BEGIN").ok());
  EXPECT_TRUE(spend_stock(c_, 1, {{"lumber", 2}}).value());
  EXPECT_FALSE(spend_stock(c_, 1, {{"lumber", 4}}).value());
  EXPECT_TRUE(c_.in_transaction());
  ASSERT_TRUE(c_.exec("COMMIT").ok());
  EXPECT_EQ(held(), (Goods{{"lumber", 3}}));
}

TEST_F(StoresTest, AddingStockAndLumber) {
  ASSERT_TRUE(add_stock(c_, 1, "coin", -4).ok());
  ASSERT_TRUE(add_lumber(c_, 1, 0).ok());
  EXPECT_EQ(held(), (Goods{{"coin", -4}}));
  ASSERT_TRUE(add_lumber(c_, 1, 2).ok());
  ASSERT_TRUE(add_lumber(c_, 1, 3).ok());
  EXPECT_EQ(held(), (Goods{{"coin", -4}, {"lumber", 5}}));
}

// SQLite keeps a sum past the integer range as a float, which no reader of
// the stores takes back: such a sum is refused and the row stays as it was.
TEST_F(StoresTest, AnAmountPastTheIntegerRangeIsRefused) {
  constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kLeast = std::numeric_limits<std::int64_t>::min();
  hold({{"hay", 2}, {"coin", -2}});
  struct Case {
    const char* good;
    std::int64_t amount;
  };
  for (const Case& c : {Case{"hay", kMost}, Case{"coin", kLeast}, Case{"hay", kMost - 1}}) {
    auto added = add_stock(c_, 1, c.good, c.amount);
    ASSERT_FALSE(added.ok()) << c.good;
    EXPECT_EQ(added.error().render(), std::string("the stores can't hold that many ") + c.good);
  }
  EXPECT_EQ(held(), (Goods{{"coin", -2}, {"hay", 2}}));
  ASSERT_TRUE(load_stores(c_, 1).ok());
  // Up to the edge of the range is kept as it is.
  ASSERT_TRUE(add_stock(c_, 1, "hay", kMost - 2).ok());
  EXPECT_EQ(held(), (Goods{{"coin", -2}, {"hay", kMost}}));
}

TEST_F(StoresTest, CropsGrowToTheirCapAndRipeOnesAreHarvested) {
  struct Plant {
    const char* kind;
    std::int64_t growth;
  } plants[] = {{"grain", 55}, {"grain", 49}, {"meadow", 58}, {"meadow", 50},
                {"flax", 75},  {"tree", 140}, {"Grain", 59}};
  for (const auto& p : plants) {
    ASSERT_TRUE(c_.execute("INSERT INTO plantings(vorlen_id,kind,growth,planted_at) "
                           "VALUES(1,?,?,'t')",
                           {p.kind, p.growth})
                    .ok());
  }
  ASSERT_TRUE(insert_planting(c_, 2, "grain").ok());
  ASSERT_TRUE(grow_crops(c_, 1, 10).ok());

  auto all = all_plantings(c_).value();
  std::vector<std::pair<std::int64_t, std::int64_t>> growth_ripe;
  for (const auto& p : all) growth_ripe.emplace_back(p.growth, p.ripe);
  EXPECT_EQ(growth_ripe,
            (std::vector<std::pair<std::int64_t, std::int64_t>>{
                {60, 60}, {59, 60}, {60, 60}, {60, 60}, {80, 80}, {140, 150}, {59, 150}, {0, 60}}));
  EXPECT_EQ(json_text(all[0].to_json()),
            "{\"id\":1,\"vorlen_id\":1,\"kind\":\"grain\",\"growth\":60,\"ripe\":60}");

  auto harvested = harvest_crops(c_, 1).value();
  EXPECT_EQ(harvested, (std::vector<std::pair<std::string, std::int64_t>>{
                           {"grain", 1}, {"meadow", 2}, {"flax", 1}}));
  EXPECT_EQ(planting_count(c_, 1, "grain").value(), 1);
  EXPECT_EQ(planting_count(c_, 1, "tree").value(), 1);
  EXPECT_TRUE(harvest_crops(c_, 1).value().empty());
  EXPECT_EQ(planting_count(c_, 2, "grain").value(), 1);
}

TEST_F(StoresTest, AFailedHarvestRemovesNothing) {
  for (const char* k : {"grain", "flax"}) {
    ASSERT_TRUE(c_.execute("INSERT INTO plantings(vorlen_id,kind,growth,planted_at) "
                           "VALUES(1,?,80,'t')",
                           {k})
                    .ok());
  }
  ASSERT_TRUE(c_.exec("CREATE TEMP TRIGGER stuck BEFORE DELETE ON plantings "
                      "WHEN old.kind='flax' BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END")
                  .ok());
  auto r = harvest_crops(c_, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(planting_count(c_, 1, "grain").value(), 1);
  EXPECT_FALSE(c_.in_transaction());
}

TEST_F(StoresTest, BuildingsLandmarksFindsAndGrowthDays) {
  ASSERT_TRUE(add_buildings(c_, 1, "mill").ok());
  ASSERT_TRUE(add_buildings(c_, 1, "mill").ok());
  ASSERT_TRUE(c_.exec("INSERT INTO buildings(vorlen_id,kind,count) VALUES(1,'ruin',0)").ok());
  EXPECT_EQ(building_count(c_, 1, "mill").value(), 2);
  EXPECT_EQ(building_count(c_, 1, "forge").value(), 0);
  auto all = all_buildings(c_).value();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].kind, "mill");

  ASSERT_TRUE(add_landmark_progress(c_, 1, "tower", "stone", 4).ok());
  ASSERT_TRUE(add_landmark_progress(c_, 1, "tower", "stone", 3).ok());
  ASSERT_TRUE(add_landmark_progress(c_, 1, "tower", "lumber", 0).ok());
  ASSERT_TRUE(add_landmark_progress(c_, 1, "tower", "rope", -1).ok());
  ASSERT_TRUE(add_landmark_progress(c_, 1, "well", "stone", 9).ok());
  EXPECT_EQ(landmark_progress(c_, 1, "tower").value(), (Goods{{"stone", 7}}));
  ASSERT_TRUE(clear_landmark_progress(c_, 1, "tower").ok());
  EXPECT_TRUE(landmark_progress(c_, 1, "tower").value().empty());
  EXPECT_EQ(landmark_progress(c_, 1, "well").value(), (Goods{{"stone", 9}}));

  EXPECT_TRUE(add_find(c_, 1, "amber").value());
  EXPECT_FALSE(add_find(c_, 1, "amber").value());
  EXPECT_TRUE(add_find(c_, 1, "bone").value());
  EXPECT_TRUE(add_find(c_, 2, "amber").value());
  EXPECT_EQ(finds_of(c_, 1).value(), (std::vector<std::string>{"amber", "bone"}));

  for (const char* d : {"2025-01-01", "2025-01-03", "2025-01-02"}) {
    ASSERT_TRUE(save_growth_day(c_, 1, d, std::string("v1 ") + d).ok());
  }
  ASSERT_TRUE(save_growth_day(c_, 1, "2025-01-03", "v2").ok());
  EXPECT_EQ(growth_days(c_, 1, 2).value(),
            (std::vector<std::pair<std::string, std::string>>{{"2025-01-03", "v2"},
                                                              {"2025-01-02", "v1 2025-01-02"}}));
}

TEST_F(StoresTest, AnUnreadableStockRowFailsTheLoad) {
  ASSERT_TRUE(
      c_.exec("INSERT INTO stock(vorlen_id,resource,amount) VALUES(1,'lumber','lots')").ok());
  EXPECT_FALSE(load_stores(c_, 1).ok());
  EXPECT_FALSE(stock_of(c_, 1).ok());
  auto r = spend_stock(c_, 1, {{"lumber", 1}});
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(c_.in_transaction());
}

}  // namespace
