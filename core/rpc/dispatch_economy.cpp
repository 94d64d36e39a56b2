// The arms of the village economy operations: crafting, flocks, fields,
// celebrations, outings, charters, landscapes, carts and the growth record.
//
// Each forwards to the village's registered services (village_services.h)
// with the settlement shown now, unless the request names one (`charter`'s
// target, `new_landscape`, `send_cart`), and shapes the answer. A service
// not registered answers "not available yet". `new_landscape` and `growth`
// have no service of their own: their steps are here.
#include "core/db/stores.h"
#include "core/db/vorlens.h"
#include "core/rpc/dispatch_internal.h"
#include "core/rpc/events.h"
#include "core/rpc/views_json.h"
#include "core/rpc/village_services.h"

namespace vorlen::rpc {

namespace {

// The newest days the growth record answers.
constexpr std::int64_t kGrowthDays = 365;

// The growth days of a settlement, read newest first, as rows oldest first;
// a day whose data does not read as JSON keeps its row with null.
Json growth_rows(const std::vector<std::pair<std::string, std::string>> &newest_first) {
  Json rows = Json::array();
  for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) {
    Json row = Json::object();
    row["data"] = try_parse_json(it->second).value_or(Json(nullptr));
    row["day"] = it->first;
    rows.push_back(std::move(row));
  }
  return rows;
}

db::Goods goods_of(const Rpc::Goods &goods) { return db::Goods(goods.begin(), goods.end()); }

}  // namespace

Result<Json> Arms::operator()(Rpc::Craft &r) const {
  auto craft = village_services().craft_recipe;
  if (!craft) return not_available();
  std::int64_t made =
      VORLEN_TRY(craft(*state, state->current_vorlen_id(), r.recipe, r.times.value_or(1)));
  return Json{{"made", made}};
}

Result<Json> Arms::operator()(Rpc::FeedFlock &r) const {
  auto feed = village_services().feed_flock;
  if (!feed) return not_available();
  VORLEN_TRY(feed(*state, state->current_vorlen_id(), r.flock, r.times.value_or(1)));
  return Json{{"fed", r.flock}};
}

Result<Json> Arms::operator()(Rpc::FlockAuto &r) const {
  auto set_auto = village_services().flock_auto;
  if (!set_auto) return not_available();
  VORLEN_TRY(set_auto(*state, state->current_vorlen_id(), r.flock, r.on));
  return Json{{"auto", r.on}};
}

Result<Json> Arms::operator()(Rpc::PatchPlan &r) const {
  auto set_plan = village_services().set_patch_plan;
  if (!set_plan) return not_available();
  VORLEN_TRY(set_plan(*state, state->current_vorlen_id(), r.crops));
  return Json{{"plan", r.crops}};
}

Result<Json> Arms::operator()(Rpc::Festival &r) const {
  auto hold = village_services().hold_festival;
  if (!hold) return not_available();
  VORLEN_TRY(hold(*state, state->current_vorlen_id(), r.id));
  return Json{{"festival", r.id}};
}

Result<Json> Arms::operator()(Rpc::EndFestival &) const {
  auto end = village_services().end_festival;
  if (!end) return not_available();
  VORLEN_TRY(end(*state, state->current_vorlen_id()));
  return Json{{"ended", true}};
}

Result<Json> Arms::operator()(Rpc::Outing &r) const {
  auto outing = village_services().go_on_outing;
  if (!outing) return not_available();
  std::string found = VORLEN_TRY(outing(*state, state->current_vorlen_id(), r.boat));
  return Json{{"found", found}};
}

Result<Json> Arms::operator()(Rpc::Charter &r) const {
  auto charter = village_services().grant_charter;
  if (!charter) return not_available();
  VORLEN_TRY(charter(*state, state->current_vorlen_id(), r.vorlen_id));
  return Json{{"chartered", r.vorlen_id}};
}

Result<Json> Arms::operator()(Rpc::NewLandscape &r) const {
  auto draw = village_services().random_landscape_seed;
  if (!draw) return not_available();
  {
    auto db = state->lock_db();
    bool known = false;
    for (const db::Vorlen &v : VORLEN_TRY(db::list_vorlens(*db)))
      known = known || v.id == r.vorlen_id;
    if (!known) return Error("no such dunmir");
  }
  std::int64_t seed = VORLEN_TRY(draw());
  {
    auto db = state->lock_db();
    VORLEN_TRY(db::set_vorlen_seed(*db, r.vorlen_id, seed));
  }
  state->emit_event(agents_event());
  return Json{{"seed", seed}};
}

Result<Json> Arms::operator()(Rpc::SendCart &r) const {
  auto send = village_services().send_cart;
  if (!send) return not_available();
  db::Cart cart = VORLEN_TRY(send(*state, r.from, r.to, goods_of(r.goods)));
  return to_value(cart.to_json());
}

Result<Json> Arms::operator()(Rpc::Growth &) const {
  std::int64_t vorlen_id = state->current_vorlen_id();  // takes the database lock itself
  std::vector<std::pair<std::string, std::string>> days;
  {
    auto db = state->lock_db();
    days = VORLEN_TRY(db::growth_days(*db, vorlen_id, kGrowthDays));
  }
  return growth_rows(days);
}

}  // namespace vorlen::rpc
