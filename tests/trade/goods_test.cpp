// The goods maps of trades: reading an offer's goods as the service lists
// them, the text form of a trade link, and the checks of a link's goods.
#include "core/trade/goods.h"

#include <gtest/gtest.h>

namespace vorlen::trade {
namespace {

std::string text_of(const Result<Goods>& r) {
  return r.ok() ? json_text(goods_object(*r)) : "error: " + r.error().render();
}

TEST(TradeGoods, FromJson) {
  struct Case {
    const char* json;
    const char* want;
  };
  const Case cases[] = {
      {R"({"wool":2,"fish":1,"coin":5,"hay":0,"stone":-3,"egg":1.5,"rope":"4"})",
       R"({"fish":1,"wool":2})"},
      {R"({"egg":2.0,"flax":2e1,"plank":null,"cloth":true,"bread":[1]})", "{}"},
      {R"({"hay":9223372036854775807,"wool":9223372036854775808})",
       R"({"hay":9223372036854775807})"},
      {R"({"Wool":3,"seed_grain":4,"cut_stone":1,"smoked_fish":2})",
       R"({"cut_stone":1,"seed_grain":4})"},
      {R"([{"wool":2}])", "{}"},
      {R"("wool:2")", "{}"},
      {"null", "{}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_text(goods_object(goods_from_json(Json::parse(c.json)))), c.want) << c.json;
  }
}

TEST(TradeGoods, LinkTextAndChecks) {
  EXPECT_EQ(goods_to_text({{"wool", 2}, {"hay", 10}}), "hay:10,wool:2");
  EXPECT_EQ(goods_to_text({}), "");

  struct Case {
    Goods goods;
    const char* want;
  };
  const Case cases[] = {
      {{{"hay", 0}}, "error: say which goods, and how many"},
      {{}, "error: say which goods, and how many"},
      {{{"hay", 0}, {"wool", 3}}, R"({"wool":3})"},
      {{{"fish", 2}}, "error: fish can't be traded like that"},
      {{{"wool", 1001}}, "error: wool can't be traded like that"},
      {{{"wool", 1000}}, R"({"wool":1000})"},
      {{{"coin", 5}, {"wool", 2000}}, "error: coin can't be traded like that"},
      {{{"hay", -4}, {"egg", 1}}, R"({"egg":1})"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_of(check_trade_goods(c.goods)), c.want) << c.want;

  EXPECT_FALSE(is_tradable_good("Wool"));
  EXPECT_TRUE(is_tradable_good("fish"));
  EXPECT_FALSE(is_link_good("fish"));
  EXPECT_TRUE(is_link_good("seed_grain"));
}

}  // namespace
}  // namespace vorlen::trade
