// The goods maps of trades; see goods.h.
#include "core/trade/goods.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "core/base/text.h"

namespace vorlen::trade {

namespace {

// The goods of offers; every one but fish also travels in trade links.
constexpr std::string_view kTradeGoods[] = {
    "hay",   "egg",   "flax",  "rope",  "wool",   "fish",    "stone",     "wheat",
    "plank", "flour", "cloth", "bread", "lumber", "feather", "cut_stone", "seed_grain"};

constexpr std::int64_t kMostInALink = 1000;

}  // namespace

bool is_tradable_good(std::string_view name) {
  return std::find(std::begin(kTradeGoods), std::end(kTradeGoods), name) != std::end(kTradeGoods);
}

bool is_link_good(std::string_view name) { return name != "fish" && is_tradable_good(name); }

Goods goods_from_json(const Json& value) {
  Goods out;
  if (!value.is_object()) return out;
  for (const auto& [name, v] : value.items()) {
    // Whole numbers as written: the reader keeps 3.0 and 2e1 as floats, and
    // a number beyond the signed range as unsigned.
    if (!v.is_number_integer()) continue;
    std::int64_t n = 0;
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) continue;
      n = static_cast<std::int64_t>(u);
    } else {
      n = v.get<std::int64_t>();
    }
    if (n < 1 || !is_tradable_good(name)) continue;
    out[name] = n;
  }
  return out;
}

std::vector<std::pair<std::string, std::int64_t>> goods_pairs(const Goods& goods) {
  return {goods.begin(), goods.end()};
}

std::string goods_to_text(const Goods& goods) {
  std::string out;
  for (const auto& [name, count] : goods) {
    if (!out.empty()) out += ',';
    out += name + ":" + std::to_string(count);
  }
  return out;
}

Goods positive_goods(const Goods& goods) {
  Goods out;
  for (const auto& [name, count] : goods) {
    if (count >= 1) out[name] = count;
  }
  return out;
}

Result<Goods> check_trade_goods(const Goods& goods) {
  Goods kept = positive_goods(goods);
  if (kept.empty()) return Error("say which goods, and how many");
  for (const auto& [name, count] : kept) {
    if (!is_link_good(name) || count > kMostInALink) {
      return Error(echo_text(name) + " can't be traded like that");
    }
  }
  return kept;
}

Json goods_object(const Goods& goods) {
  Json out = Json::object();
  for (const auto& [name, count] : goods) out[name] = count;
  return out;
}

}  // namespace vorlen::trade
