// Reserves, spare amounts and crafting for a project; see reserves.h.
#include "core/construction/reserves.h"

#include <algorithm>
#include <cmath>

#include "core/db/stores.h"
#include "core/state/state.h"
#include "core/village/making.h"
#include "core/village/rules.h"

namespace vorlen::construction {

namespace {

// The goods construction crafts when it lacks them, each by the recipe of
// the same id (so cloth always from wool, never from flax).
constexpr std::string_view kCraftedForNeed[] = {"rope",  "plank",     "flour",      "cloth",
                                                "bread", "cut_stone", "smoked_fish"};

}  // namespace

Status set_reserve(CoreState& state, std::int64_t vorlen_id, std::string_view resource,
                   std::int64_t fixed, double percent) {
  auto db = state.lock_db();
  // NaN compares false both ways: it counts as no share at all.
  if (!(percent > 0)) percent = 0;
  if (fixed <= 0 && percent <= 0) {
    VORLEN_TRY(db->execute("DELETE FROM reserves WHERE vorlen_id=? AND resource=?",
                           {vorlen_id, resource}));
    return ok_status();
  }
  VORLEN_TRY(db->execute(
      "INSERT INTO reserves(vorlen_id, resource, fixed, percent) VALUES(?,?,?,?) "
      "ON CONFLICT(vorlen_id, resource) DO UPDATE SET fixed=excluded.fixed, "
      "percent=excluded.percent",
      {vorlen_id, resource, std::max<std::int64_t>(fixed, 0), std::min(percent, 100.0)}));
  return ok_status();
}

Result<std::int64_t> spare_amount(db::Connection& c, std::int64_t vorlen_id,
                                  std::string_view good) {
  db::Stock stock = VORLEN_TRY(db::load_stores(c, vorlen_id));
  std::int64_t amount = db::stock_amount(stock, good);
  auto row = VORLEN_TRY(c.query_opt(
      "SELECT fixed, percent FROM reserves WHERE vorlen_id=? AND resource=?", {vorlen_id, good}));
  std::int64_t kept = 0;
  if (row) {
    std::int64_t fixed = VORLEN_TRY(row->get<std::int64_t>(0));
    double percent = std::clamp(VORLEN_TRY(row->get<double>(1)), 0.0, 100.0);
    double share =
        std::ceil(percent * static_cast<double>(std::max<std::int64_t>(amount, 0)) / 100);
    kept = std::max(fixed, static_cast<std::int64_t>(share));
  }
  return amount - kept >= 1 ? amount - kept : 0;
}

Status craft_for_need(CoreState& state, std::int64_t vorlen_id, std::string_view good,
                      std::int64_t amount, int depth) {
  if (depth <= 0 || amount < 1) return ok_status();
  if (std::find(std::begin(kCraftedForNeed), std::end(kCraftedForNeed), good) ==
      std::end(kCraftedForNeed)) {
    return ok_status();
  }
  const rpc::Recipe* recipe = village::recipe_by_name(good);
  if (!recipe || recipe->gives.empty()) return ok_status();
  if (!VORLEN_TRY(village::is_built(state, vorlen_id, recipe->at))) return ok_status();

  std::int64_t yield = std::max<std::int64_t>(recipe->gives.front().second, 1);
  std::int64_t batches = (amount + yield - 1) / yield;
  for (const auto& [input, n] : recipe->takes) {
    std::int64_t spare = 0;
    {
      auto db = state.lock_db();
      spare = VORLEN_TRY(spare_amount(*db, vorlen_id, input));
    }
    if (batches * n - spare > 0) {
      VORLEN_TRY(craft_for_need(state, vorlen_id, input, batches * n - spare, depth - 1));
    }
  }
  // What the inputs can spare now decides, read and spent in one hold.
  return village::in_transaction(state, "craft_for_need", [&](db::Connection& c) -> Status {
    std::int64_t can = batches;
    for (const auto& [input, n] : recipe->takes) {
      can = std::min(can,
                     VORLEN_TRY(spare_amount(c, vorlen_id, input)) / std::max<std::int64_t>(n, 1));
    }
    if (can > 0) VORLEN_TRY(village::craft_in(c, vorlen_id, recipe->id, can));
    return ok_status();
  });
}

}  // namespace vorlen::construction
