// Sending carts; see carts.h.
#include "core/village/carts.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "core/base/text.h"
#include "core/base/time.h"
#include "core/db/stores.h"
#include "core/db/vorlens.h"
#include "core/rpc/events.h"
#include "core/state/state.h"
#include "core/village/lock.h"
#include "core/village/rules.h"

namespace vorlen::village {

namespace {

constexpr std::string_view kCartGoods[] = {
    "hay",    "egg",     "flax",      "fish",       "rope",       "wool",
    "stone",  "wheat",   "plank",     "flour",      "cloth",      "bread",
    "lumber", "feather", "cut_stone", "seed_grain", "smoked_fish"};

}  // namespace

std::int64_t cart_travel_ms(double x1, double z1, double x2, double z2) {
  double d = std::sqrt((x1 - x2) * (x1 - x2) + (z1 - z2) * (z1 - z2));
  double ms = d * 1.06;
  ms = ms / 6.0;
  ms = ms * 1000.0;
  if (std::isnan(ms)) return 0;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  if (ms >= static_cast<double>(kMax)) return kMax;
  return static_cast<std::int64_t>(ms);
}

Result<db::Cart> send_cart(CoreState &state, std::int64_t from, std::int64_t to,
                           const db::Goods &goods) {
  std::vector<db::Vorlen> all;
  std::vector<db::Road> roads;
  {
    auto db = state.lock_db();
    all = VORLEN_TRY(db::list_vorlens(*db));
  }
  auto at = [&](std::int64_t id) {
    return std::find_if(all.begin(), all.end(), [&](const db::Vorlen &v) { return v.id == id; });
  };
  auto src = at(from);
  auto dst = at(to);
  if (src == all.end() || dst == all.end()) return refuse("there's no such dunmir");
  if (from == to) return refuse("a cart needs somewhere else to go");
  // Settlements are never deleted: both still stand once the lock is held.
  VillageLock held = lock_village(state, from);
  {
    auto db = state.lock_db();
    roads = VORLEN_TRY(db::all_roads(*db));
  }
  std::int64_t lo = std::min(from, to);
  std::int64_t hi = std::max(from, to);
  bool road = std::any_of(roads.begin(), roads.end(),
                          [&](const db::Road &r) { return r.a == lo && r.b == hi; });
  bool neighbours = std::abs(static_cast<long>(src - dst)) == 1;
  if (!road && !neighbours) {
    return refuse("there's no road from " + src->name + " to " + dst->name + " yet");
  }
  {
    auto db = state.lock_db();
    if (VORLEN_TRY(db::building_count(*db, from, "market_square")) == 0) {
      return refuse("carts leave from a market square; " + src->name + " has none");
    }
  }
  rpc::GoodsList load = collect_goods(goods);
  if (load.empty()) return refuse("load the cart first");
  for (const auto &[good, n] : load) {
    if (std::find(std::begin(kCartGoods), std::end(kCartGoods), good) == std::end(kCartGoods)) {
      return refuse("a cart can't carry " + echo_text(good));
    }
  }
  // Every count is at least 1, so the sum is checked before it can overflow.
  std::int64_t total = 0;
  for (const auto &[good, n] : load) {
    if (n > kCartLoad - total)
      return refuse("a cart carries " + std::to_string(kCartLoad) + " goods at most");
    total += n;
  }

  db::Cart cart;
  cart.from = from;
  cart.to = to;
  for (const auto &[good, n] : load) cart.goods[good] = n;
  cart.left_at = now_millis();
  std::int64_t travel = cart_travel_ms(src->x, src->z, dst->x, dst->z);
  if (__builtin_add_overflow(cart.left_at, travel, &cart.arrives_at)) {
    cart.arrives_at = std::numeric_limits<std::int64_t>::max();
  }
  cart.id =
      VORLEN_TRY(in_transaction(state, "send_cart", [&](db::Connection &c) -> Result<std::int64_t> {
        if (!VORLEN_TRY(db::spend_stock(c, from, load)))
          return refuse(src->name + " hasn't that much in store");
        return db::insert_cart(c, from, to, db::goods_text(cart.goods), cart.left_at,
                               cart.arrives_at);
      }));
  state.emit_event(rpc::roads_event());
  return cart;
}

}  // namespace vorlen::village
