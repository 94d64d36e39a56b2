// The village's lookups and build tests; see rules.h.
#include "core/village/rules.h"

#include "core/db/stores.h"
#include "core/rpc/snapshot_village.h"

namespace vorlen::village {

Error refuse(std::string text) { return Error::with(std::move(text), Refusal{}); }

bool is_refusal(const Error &e) { return e.find<Refusal>() != nullptr; }

const rpc::Recipe *recipe_by_name(std::string_view id) {
  for (const rpc::Recipe &r : rpc::recipe_catalogue()) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

std::optional<double> base_price(std::string_view good) {
  for (const rpc::MarketGood &m : rpc::market_goods()) {
    if (m.id == good) return m.base_price;
  }
  return std::nullopt;
}

rpc::GoodsList collect_goods(const db::Goods &goods) {
  rpc::GoodsList out;
  for (const auto &[good, amount] : goods) {
    if (amount >= 1) out.emplace_back(good, amount);
  }
  return out;
}

rpc::GoodsList times_list(const rpc::GoodsList &list, std::int64_t n) {
  rpc::GoodsList out;
  for (const auto &[good, amount] : list) out.emplace_back(good, amount * n);
  return out;
}

std::string thing_name(std::string_view id) {
  const rpc::Thing *t = rpc::thing_by_name(id);
  return std::string(t ? t->name : id);
}

std::string lower_name(std::string_view name) {
  std::string lower;
  for (char ch : name) lower += (ch >= 'A' && ch <= 'Z') ? char(ch - 'A' + 'a') : ch;
  return lower;
}

Result<bool> is_built(db::Connection &c, std::int64_t vorlen_id, std::string_view thing) {
  const rpc::Thing *t = rpc::thing_by_name(thing);
  if (t && t->kind == rpc::Kind::starter) return true;
  return VORLEN_TRY(db::building_count(c, vorlen_id, thing)) > 0;
}

Result<bool> is_built(CoreState &state, std::int64_t vorlen_id, std::string_view thing) {
  auto db = state.lock_db();
  return is_built(*db, vorlen_id, thing);
}

std::uint8_t standing_era(CoreState &state, std::int64_t vorlen_id) {
  std::vector<std::string> standing;
  for (std::string_view landmark : rpc::kEraLandmarks) {
    auto db = state.lock_db();
    auto count = db::building_count(*db, vorlen_id, landmark);
    if (count.ok() && *count > 0) standing.emplace_back(landmark);
  }
  return rpc::era_of(standing);
}

Result<std::optional<std::string>> check_buildable(CoreState &state, std::int64_t vorlen_id,
                                                   const rpc::Thing &thing) {
  using Answer = std::optional<std::string>;
  std::string name(thing.name);
  if (thing.era > standing_era(state, vorlen_id)) {
    return Answer("the " + name + " comes with the " + std::string(rpc::kEraNames[thing.era - 1]) +
                  " era");
  }
  if (thing.needs && !VORLEN_TRY(is_built(state, vorlen_id, *thing.needs))) {
    return Answer("the " + name + " needs a " + thing_name(*thing.needs));
  }
  std::int64_t count = 0;
  {
    auto db = state.lock_db();
    count = VORLEN_TRY(db::building_count(*db, vorlen_id, thing.id));
  }
  if (thing.max > 0 && count >= thing.max) {
    if (thing.max == 1) return Answer("the village has its " + name + " already");
    return Answer("the village has " + std::to_string(thing.max) + " " + lower_name(name) +
                  "s, the most it can place");
  }
  if (thing.kind == rpc::Kind::building) {
    rpc::BuildingCounts counts;
    {
      auto db = state.lock_db();
      counts = VORLEN_TRY(rpc::building_counts(*db, vorlen_id));
    }
    auto [used, total] = rpc::plot_counts(counts);
    if (used >= total) {
      return Answer(
          "every building plot is taken; open more ground with a "
          "marsh garden, footbridge or pier");
    }
  }
  return Answer();
}

}  // namespace vorlen::village
