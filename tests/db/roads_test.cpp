// Traffic between agents, roads between settlements, carts and trade escrow:
// unordered pairs stored once, the hand-over of traffic on a merge, and what
// unreadable goods read as.
#include "core/db/roads.h"

#include <gtest/gtest.h>

#include "core/db/open.h"

using namespace vorlen;
using namespace vorlen::db;

namespace {

using Triple = std::tuple<std::int64_t, std::int64_t, std::int64_t>;

class RoadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = open_memory_database();
    ASSERT_TRUE(c.ok()) << c.error().render();
    c_ = std::move(c).value();
  }

  void put_traffic(const std::vector<Triple>& rows) {
    for (const auto& [a, b, uses] : rows) {
      ASSERT_TRUE(c_.execute("INSERT INTO traffic(a,b,uses) VALUES(?,?,?)", {a, b, uses}).ok());
    }
  }
  std::vector<Triple> traffic() {
    std::vector<Triple> out;
    auto rows = c_.query_all("SELECT a,b,uses FROM traffic ORDER BY a,b");
    EXPECT_TRUE(rows.ok());
    if (!rows.ok()) return out;
    for (const auto& r : *rows) {
      out.emplace_back(r.get<std::int64_t>(0).value(), r.get<std::int64_t>(1).value(),
                       r.get<std::int64_t>(2).value());
    }
    return out;
  }

  Connection c_ = std::move(Connection::open_memory()).value();
};

TEST_F(RoadsTest, TrafficPairsAreStoredOnceLowerIdFirst) {
  struct Case {
    std::vector<std::pair<std::int64_t, std::int64_t>> noted;
    std::vector<Triple> want;
  } cases[] = {
      {{{7, 3}, {3, 7}}, {{3, 7, 2}}},
      {{{5, 5}}, {}},
      {{{1, 2}, {2, 1}, {2, 1}, {4, 2}}, {{1, 2, 3}, {2, 4, 1}}},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(c_.exec("DELETE FROM traffic").ok());
    for (const auto& [x, y] : k.noted) ASSERT_TRUE(note_traffic(c_, x, y).ok());
    EXPECT_EQ(traffic(), k.want);
  }
}

TEST_F(RoadsTest, BusiestTrafficFirst) {
  put_traffic({{1, 2, 4}, {3, 4, 9}, {5, 6, 1}});
  auto top = busiest_traffic(c_, 1).value();
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(json_text(top[0].to_json()), "{\"a\":3,\"b\":4,\"uses\":9}");
  EXPECT_EQ(busiest_traffic(c_, 200).value().size(), 3u);
}

TEST_F(RoadsTest, MergingHandsTrafficToTheKeptAgent) {
  struct Case {
    std::vector<Triple> before;
    std::int64_t given_up, kept;
    std::vector<Triple> after;
  } cases[] = {
      {{{2, 5, 4}, {1, 5, 3}, {1, 2, 6}}, 5, 2, {{1, 2, 9}}},
      {{{3, 5, 2}}, 5, 9, {{3, 9, 2}}},
      {{{5, 12, 1}}, 5, 9, {{9, 12, 1}}},
      {{{1, 4, 1}}, 5, 9, {{1, 4, 1}}},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(c_.exec("DELETE FROM traffic").ok());
    put_traffic(k.before);
    ASSERT_TRUE(move_traffic(c_, k.given_up, k.kept).ok());
    EXPECT_EQ(traffic(), k.after);
  }
}

// A failure while re-adding must not leave the given-up agent's pairs
// deleted.
TEST_F(RoadsTest, AFailedHandOverLosesNoTraffic) {
  put_traffic({{1, 5, 3}, {5, 8, 2}});
  ASSERT_TRUE(c_.exec("CREATE TEMP TRIGGER full BEFORE INSERT ON traffic WHEN new.b=8 "
                      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END")
                  .ok());
  ASSERT_FALSE(move_traffic(c_, 5, 2).ok());
  EXPECT_EQ(traffic(), (std::vector<Triple>{{1, 5, 3}, {5, 8, 2}}));
  EXPECT_FALSE(c_.in_transaction());
}

TEST_F(RoadsTest, RoadsAndLevelsTakeThePairInEitherOrder) {
  using UL = std::pair<std::int64_t, std::int64_t>;
  EXPECT_EQ(road_between(c_, 8, 2).value(), UL(0, 0));
  ASSERT_TRUE(c_.exec("INSERT INTO roads(a,b,uses) VALUES(2,8,5),(1,3,2)").ok());
  EXPECT_EQ(road_between(c_, 8, 2).value(), UL(5, 0));
  ASSERT_TRUE(set_road_level(c_, 8, 2, 1).ok());
  ASSERT_TRUE(set_road_level(c_, 2, 8, 2).ok());
  ASSERT_TRUE(set_road_level(c_, 4, 6, 3).ok());  // a level without a road
  EXPECT_EQ(road_between(c_, 2, 8).value(), UL(5, 2));
  EXPECT_EQ(
      c_.query_value<std::int64_t>("SELECT count(*) FROM road_levels WHERE a=2 AND b=8").value(),
      1);

  auto roads = all_roads(c_).value();
  std::vector<std::string> got;
  for (const auto& r : roads) got.push_back(json_text(r.to_json()));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"{\"a\":1,\"b\":3,\"uses\":2,\"level\":0}",
                                           "{\"a\":2,\"b\":8,\"uses\":5,\"level\":2}"}));
}

TEST_F(RoadsTest, CartsUnderWaySoonestFirstWithUnreadableGoodsEmpty) {
  auto late = insert_cart(c_, 1, 2, "{\"fish\":3}", 100, 2000).value();
  auto soon = insert_cart(c_, 2, 1, "{\"stone\":1,\"coin\":-2}", 100, 1000).value();
  auto done = insert_cart(c_, 1, 3, "{}", 100, 500).value();
  auto odd = insert_cart(c_, 3, 1, "{\"fish\":1.5}", 100, 3000).value();
  EXPECT_LT(late, soon);
  EXPECT_LT(soon, done);
  ASSERT_TRUE(c_.execute("UPDATE carts SET delivered=1 WHERE id=?", {done}).ok());

  auto carts = carts_under_way(c_).value();
  ASSERT_EQ(carts.size(), 3u);
  EXPECT_EQ(carts[0].id, soon);
  EXPECT_EQ(carts[1].id, late);
  EXPECT_EQ(carts[2].id, odd);
  EXPECT_TRUE(carts[2].goods.empty());
  EXPECT_EQ(json_text(carts[0].to_json()),
            "{\"id\":" + std::to_string(soon) +
                ",\"from\":2,\"to\":1,\"goods\":{\"coin\":-2,\"stone\":1},\"left_at\":100,"
                "\"arrives_at\":1000}");
}

TEST_F(RoadsTest, EscrowIsHeldReplacedAndTakenOnce) {
  ASSERT_TRUE(hold_trade_escrow(c_, 42, 1, {{"fish", 2}}, {{"coin", 5}}).ok());
  ASSERT_TRUE(hold_trade_escrow(c_, 42, 1, {{"fish", 3}}, {{"coin", 6}}).ok());
  auto first = take_trade_escrow(c_, 42).value();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->vorlen_id, 1);
  EXPECT_EQ(first->goods, (Goods{{"fish", 3}}));
  EXPECT_EQ(first->want, std::optional<Goods>(Goods{{"coin", 6}}));
  EXPECT_FALSE(take_trade_escrow(c_, 42).value().has_value());
  EXPECT_FALSE(take_trade_escrow(c_, 7).value().has_value());
}

TEST_F(RoadsTest, EscrowRowsOfOlderFilesAndUnreadableGoods) {
  struct Case {
    const char* goods;
    const char* want;
    Goods read_goods;
    std::optional<Goods> read_want;
  } cases[] = {
      {"{\"fish\":2}", "", {{"fish", 2}}, std::nullopt},
      {"not json", "{\"coin\":1}", {}, Goods{{"coin", 1}}},
      {"[1,2]", "{\"coin\":\"one\"}", {}, std::nullopt},
      {"{}", "{}", {}, Goods{}},
  };
  std::int64_t offer = 0;
  for (const auto& k : cases) {
    ++offer;
    ASSERT_TRUE(c_.execute("INSERT INTO trade_escrow(offer_id,vorlen_id,goods,want) "
                           "VALUES(?,3,?,?)",
                           {offer, k.goods, k.want})
                    .ok());
    auto e = take_trade_escrow(c_, offer).value();
    ASSERT_TRUE(e.has_value()) << k.goods;
    EXPECT_EQ(e->goods, k.read_goods) << k.goods;
    EXPECT_EQ(e->want, k.read_want) << k.want;
  }
}

TEST_F(RoadsTest, AnUnreadableEscrowRowStaysInTheTable) {
  ASSERT_TRUE(c_.exec("INSERT INTO trade_escrow(offer_id,vorlen_id,goods,want) "
                      "VALUES(9,'nine','{}','{}')")
                  .ok());
  EXPECT_FALSE(take_trade_escrow(c_, 9).ok());
  EXPECT_EQ(
      c_.query_value<std::int64_t>("SELECT count(*) FROM trade_escrow WHERE offer_id=9").value(),
      1);
}

}  // namespace
