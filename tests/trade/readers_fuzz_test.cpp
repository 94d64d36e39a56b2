// A seeded random driver for the reading of offers' goods as the service
// lists them: any reply the cloud service's reader accepts ends in goods
// that are all trade goods with counts of at least 1, never in a crash. The
// seed is fixed, so a failure reproduces.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/cloud/cloud.h"
#include "core/trade/goods.h"

namespace vorlen::trade {
namespace {

using Rng = std::mt19937_64;

std::size_t pick(Rng& rng, std::size_t n) {
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

TEST(TradeFuzz, OfferGoods) {
  Rng rng(0x7ade0001);
  const std::vector<std::string> seeds = {
      R"({"wool":2,"fish":1,"coin":5})",
      R"({"hay":9223372036854775807,"egg":-1,"flax":1.5})",
      R"({"cut_stone":{"n":3},"rope":[1],"bread":"2"})",
      R"([{"wool":1}])",
  };
  const std::vector<std::string> atoms = {"{",
                                          "}",
                                          "[",
                                          "]",
                                          ",",
                                          ":",
                                          "\"",
                                          "0",
                                          "-",
                                          "1e3",
                                          "18446744073709551616",
                                          "\"wool\"",
                                          "\"fish\"",
                                          "null",
                                          "\xff"};
  for (int i = 0; i < 20000; ++i) {
    std::string text = seeds[pick(rng, seeds.size())];
    for (std::size_t n = 1 + pick(rng, 4); n > 0; --n) {
      std::size_t at = pick(rng, text.size() + 1);
      if (pick(rng, 2) == 0) {
        text.insert(at, atoms[pick(rng, atoms.size())]);
      } else if (at < text.size()) {
        text.erase(at, 1 + pick(rng, 3));
      }
    }
    Goods goods = goods_from_json(cloud::reply_json(text));
    for (const auto& [name, count] : goods) {
      ASSERT_TRUE(is_tradable_good(name)) << text;
      ASSERT_GE(count, 1) << text;
    }
    (void)goods_to_text(goods);
  }
}

}  // namespace
}  // namespace vorlen::trade
