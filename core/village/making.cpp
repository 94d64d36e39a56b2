// Making, landmarks and crafting; see making.h.
#include "core/village/making.h"

#include <algorithm>

#include "core/base/text.h"
#include "core/base/time.h"
#include "core/db/stores.h"
#include "core/rpc/events.h"
#include "core/rpc/snapshot_catalog.h"
#include "core/rpc/snapshot_village.h"
#include "core/state/state.h"
#include "core/village/lock.h"
#include "core/village/rules.h"

namespace vorlen::village {

namespace {

constexpr std::int64_t kMaxCraftBatches = 1000;

}  // namespace

Status make_thing(CoreState &state, std::int64_t s, std::string_view kind, bool coins) {
  VillageLock held = lock_village(state, s);
  const rpc::Thing *thing = rpc::thing_by_name(kind);
  if (!thing) return refuse("there's no " + echo_text(kind) + " to build");
  std::string name(thing->name);
  switch (thing->kind) {
    case rpc::Kind::starter: return refuse("every village has its " + name + " already");
    case rpc::Kind::landmark:
      return refuse("the " + name + " is built up a little at a time: contribute goods to it");
    case rpc::Kind::charter: return refuse("a charter is given to one of your other villages");
    default: break;
  }
  if (auto refusal = VORLEN_TRY(check_buildable(state, s, *thing))) return refuse(*refusal);

  rpc::GoodsList price;
  std::string short_text;
  if (coins) {
    if (!thing->coins) return refuse("the " + name + " can't be bought with coins");
    price = {{"coin", *thing->coins}};
    short_text = "that needs " + std::to_string(*thing->coins) + " coins";
  } else {
    if (thing->cost.empty() && thing->coins) {
      return refuse("the " + name + " can only be bought with coins");
    }
    price = thing->cost;
    short_text = "the stores can't pay for the " + name;
  }
  VORLEN_TRY(in_transaction(state, "make_thing", [&](db::Connection &c) -> Status {
    // An open project of this thing would, once finished, build one past
    // the limit this one reaches, and take the goods for it.
    if (thing->max > 0 && VORLEN_TRY(db::building_count(c, s, thing->id)) + 1 >= thing->max &&
        VORLEN_TRY(c.query_opt("SELECT 1 FROM construction WHERE vorlen_id=? AND thing=?",
                               {s, thing->id}))) {
      return refuse("the " + lower_name(name) +
                    " is being built as the current project; contribute to it, or abandon it "
                    "first");
    }
    if (!VORLEN_TRY(db::spend_stock(c, s, price))) return refuse(short_text);
    if (thing->kind == rpc::Kind::item) VORLEN_TRY(db::add_stock(c, s, thing->id, 1));
    return db::add_buildings(c, s, thing->id);
  }));
  state.emit_event(rpc::roads_event());
  return ok_status();
}

Result<bool> contribute_landmark(CoreState &state, std::int64_t s, std::string_view landmark,
                                 const std::optional<db::Goods> &goods, bool coins) {
  if (coins) {
    return refuse(
        "coins are for decorations now and can't go toward "
        "landmarks; coins already put in still "
        "count");
  }
  VillageLock held = lock_village(state, s);
  const rpc::Thing *thing = rpc::thing_by_name(landmark);
  if (!thing || thing->kind != rpc::Kind::landmark) {
    return refuse("there's no landmark called " + echo_text(landmark));
  }
  std::string name(thing->name);
  if (VORLEN_TRY(is_built(state, s, thing->id))) return refuse("the " + name + " is finished");
  if (auto refusal = VORLEN_TRY(check_buildable(state, s, *thing))) return refuse(*refusal);
  rpc::BuildingCounts counts;
  {
    auto db = state.lock_db();
    counts = VORLEN_TRY(rpc::building_counts(*db, s));
  }
  auto [used, total] = rpc::plot_counts(counts);
  if (used >= total) return refuse("every building plot is taken; open more ground first");

  bool finished =
      VORLEN_TRY(in_transaction(state, "contribute", [&](db::Connection &c) -> Result<bool> {
        db::Goods put = VORLEN_TRY(db::landmark_progress(c, s, thing->id));
        db::Stock stock = VORLEN_TRY(db::load_stores(c, s));
        for (const auto &[good, need] : thing->cost) {
          std::int64_t remaining = need - put[good];
          if (remaining < 1) continue;
          std::int64_t amount = remaining;
          if (goods) {
            auto it = goods->find(good);
            amount =
                std::min(remaining, it == goods->end() ? 0 : std::max<std::int64_t>(it->second, 0));
          }
          amount = std::min(amount, db::stock_amount(stock, good));
          if (amount < 1) continue;
          VORLEN_TRY(db::add_stock(c, s, good, -amount));
          VORLEN_TRY(db::add_landmark_progress(c, s, thing->id, good, amount));
          put[good] += amount;
        }
        for (const auto &[good, need] : thing->cost) {
          if (put[good] < need) return false;
        }
        VORLEN_TRY(db::clear_landmark_progress(c, s, thing->id));
        VORLEN_TRY(db::add_buildings(c, s, thing->id));
        // When the landmark was the construction project, the project is
        // done with it: its site stands and its plan is built.
        VORLEN_TRY(close_project(c, s, thing->id));
        return true;
      }));
  state.emit_event(rpc::roads_event());
  return finished;
}

Result<std::optional<db::Goods>> withdraw_landmark_in(db::Connection &c, std::int64_t s,
                                                      std::string_view landmark) {
  db::Goods put = VORLEN_TRY(db::landmark_progress(c, s, landmark));
  if (put.empty()) return std::optional<db::Goods>();
  // The rows go first; what comes back is what this call took out, so a
  // second withdrawal finds nothing to give.
  VORLEN_TRY(db::clear_landmark_progress(c, s, landmark));
  constexpr std::string_view kCover = "coin_cover:";
  db::Goods back;
  for (const auto &[good, amount] : put) {
    if (good.starts_with(kCover)) continue;
    std::int64_t give = amount;
    if (good != "coin") {
      auto cover = put.find(std::string(kCover) + good);
      if (cover != put.end()) give -= cover->second;
    }
    if (give < 1) continue;
    VORLEN_TRY(db::add_stock(c, s, good, give));
    back[good] = give;
  }
  return std::optional<db::Goods>(std::move(back));
}

Status withdraw_landmark(CoreState &state, std::int64_t s, std::string_view landmark) {
  VillageLock held = lock_village(state, s);
  auto back = VORLEN_TRY(in_transaction(
      state, "withdraw", [&](db::Connection &c) { return withdraw_landmark_in(c, s, landmark); }));
  if (!back) return refuse("nothing has gone into that yet");
  state.emit_event(rpc::roads_event());
  return ok_status();
}

Status build_thing(CoreState &state, std::int64_t s, std::string_view kind) {
  const rpc::Thing *thing = rpc::thing_by_name(kind);
  if (thing && thing->kind == rpc::Kind::landmark) {
    VORLEN_TRY(contribute_landmark(state, s, kind, std::nullopt, false));
    return ok_status();
  }
  return make_thing(state, s, kind, false);
}

Result<std::int64_t> craft_recipe(CoreState &state, std::int64_t s, std::string_view recipe_id,
                                  std::int64_t times) {
  const rpc::Recipe *recipe = recipe_by_name(recipe_id);
  if (!recipe) return refuse("there's no recipe for " + echo_text(recipe_id));
  VillageLock held = lock_village(state, s);
  if (!VORLEN_TRY(is_built(state, s, recipe->at))) {
    return refuse("that's made at a " + thing_name(recipe->at));
  }
  times = std::clamp<std::int64_t>(times, 1, kMaxCraftBatches);
  VORLEN_TRY(in_transaction(state, "craft", [&](db::Connection &c) -> Status {
    if (!VORLEN_TRY(craft_in(c, s, recipe->id, times)))
      return refuse("the stores haven't enough for that");
    return ok_status();
  }));
  state.emit_event(rpc::roads_event());
  return times * recipe->gives.front().second;
}

Result<bool> craft_in(db::Connection &c, std::int64_t s, std::string_view recipe_id,
                      std::int64_t times) {
  const rpc::Recipe *recipe = recipe_by_name(recipe_id);
  if (!recipe) return refuse("there's no recipe for " + echo_text(recipe_id));
  if (!VORLEN_TRY(db::spend_stock(c, s, times_list(recipe->takes, times)))) return false;
  for (const auto &[good, n] : times_list(recipe->gives, times))
    VORLEN_TRY(db::add_stock(c, s, good, n));
  return true;
}

Result<bool> close_project(db::Connection &c, std::int64_t s, std::string_view thing) {
  auto row =
      VORLEN_TRY(c.query_opt("SELECT placement_id, plan_id FROM "
                             "construction WHERE vorlen_id=? AND thing=?",
                             {s, std::string(thing)}));
  if (!row) return false;
  auto placement = VORLEN_TRY(row->get<std::optional<std::int64_t>>(0));
  auto plan = VORLEN_TRY(row->get<std::optional<std::int64_t>>(1));
  VORLEN_TRY(c.execute("DELETE FROM construction WHERE vorlen_id=?", {s}));
  if (placement) {
    VORLEN_TRY(c.execute("UPDATE placements SET status='built' WHERE id=?", {*placement}));
  }
  if (plan) {
    VORLEN_TRY(
        c.execute("UPDATE plans SET status='built', waiting=NULL, "
                  "done_at=? WHERE id=?",
                  {now_rfc3339(), *plan}));
  }
  return true;
}

}  // namespace vorlen::village
