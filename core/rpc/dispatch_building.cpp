// The arms of the village building operations: making, landmarks, construction,
// placements, reserves, terrain zones and the plans board.
//
// The arms forward to the village's registered services
// (village_services.h) with the settlement shown now and shape the answer;
// a service not registered answers "not available yet". The records are
// written by their view writers (views_village.h), keys in ascending order.
#include "core/rpc/dispatch_internal.h"
#include "core/rpc/snapshot_village.h"
#include "core/rpc/views_village.h"
#include "core/rpc/village_services.h"

namespace vorlen::rpc {

Result<Json> Arms::operator()(Rpc::Build &r) const {
  auto build = village_services().build_thing;
  if (!build) return not_available();
  VORLEN_TRY(build(*state, state->current_vorlen_id(), r.kind));
  return Json{{"built", r.kind}};
}

Result<Json> Arms::operator()(Rpc::Make &r) const {
  auto make = village_services().make_thing;
  if (!make) return not_available();
  VORLEN_TRY(make(*state, state->current_vorlen_id(), r.kind, r.coins.value_or(false)));
  return Json{{"made", r.kind}};
}

Result<Json> Arms::operator()(Rpc::Contribute &r) const {
  auto contribute = village_services().contribute_landmark;
  if (!contribute) return not_available();
  std::optional<db::Goods> goods;
  if (r.goods) goods.emplace(r.goods->begin(), r.goods->end());
  bool finished = VORLEN_TRY(
      contribute(*state, state->current_vorlen_id(), r.landmark, goods, r.coins.value_or(false)));
  return Json{{"finished", finished}};
}

Result<Json> Arms::operator()(Rpc::Withdraw &r) const {
  auto withdraw = village_services().withdraw_landmark;
  if (!withdraw) return not_available();
  VORLEN_TRY(withdraw(*state, state->current_vorlen_id(), r.landmark));
  return Json{{"withdrawn", r.landmark}};
}
Result<Json> Arms::operator()(Rpc::ChooseConstruction &r) const {
  auto choose = village_services().choose_construction;
  if (!choose) return not_available();
  auto project = VORLEN_TRY(choose(*state, state->current_vorlen_id(), r.thing));
  if (!project) return Json(nullptr);
  return to_value(construction_json(*project));
}

Result<Json> Arms::operator()(Rpc::ContributeConstruction &) const {
  auto contribute = village_services().contribute_construction;
  if (!contribute) return not_available();
  auto done = VORLEN_TRY(contribute(*state, state->current_vorlen_id()));
  Json added = Json::object();
  for (const auto &[good, n] : done.added) added[good] = n;
  return Json{{"added", added},
              {"finished", done.finished},
              {"waiting", done.waiting ? Json(*done.waiting) : Json(nullptr)}};
}

Result<Json> Arms::operator()(Rpc::AbandonConstruction &) const {
  auto abandon = village_services().abandon_construction;
  if (!abandon) return not_available();
  VORLEN_TRY(abandon(*state, state->current_vorlen_id()));
  return Json::object();
}

Result<Json> Arms::operator()(Rpc::PlaceConstruction &r) const {
  auto place = village_services().place_construction;
  if (!place) return not_available();
  auto project = VORLEN_TRY(place(*state, state->current_vorlen_id(), r.x, r.z, r.rot.value_or(0)));
  return to_value(construction_json(project));
}

Result<Json> Arms::operator()(Rpc::Relocate &r) const {
  auto relocate = village_services().relocate;
  if (!relocate) return not_available();
  auto moved = VORLEN_TRY(
      relocate(*state, state->current_vorlen_id(), r.placement_id, r.x, r.z, r.rot.value_or(0)));
  return to_value(placement_json(moved));
}

Result<Json> Arms::operator()(Rpc::PlaceCottage &r) const {
  auto place = village_services().place_cottage;
  if (!place) return not_available();
  // The cottage goes in the agent's own settlement, whichever is shown.
  auto placed = VORLEN_TRY(place(*state, r.agent_id, r.x, r.z, r.rot.value_or(0)));
  return to_value(placement_json(placed));
}

Result<Json> Arms::operator()(Rpc::Dismantle &r) const {
  auto dismantle = village_services().dismantle;
  if (!dismantle) return not_available();
  db::Goods back = VORLEN_TRY(dismantle(*state, state->current_vorlen_id(), r.placement_id));
  Json returned = Json::object();
  for (const auto &[good, n] : back) returned[good] = n;
  return Json{{"returned", returned}};
}

Result<Json> Arms::operator()(Rpc::SetReserve &r) const {
  auto set = village_services().set_reserve;
  if (!set) return not_available();
  VORLEN_TRY(set(*state, state->current_vorlen_id(), r.resource, r.fixed.value_or(0),
                 r.percent.value_or(0)));
  // The whole list after the change, of the settlement shown now.
  std::int64_t shown = state->current_vorlen_id();
  std::vector<Reserve> reserves;
  {
    auto db = state->lock_db();
    reserves = VORLEN_TRY(list_reserves(*db, shown));
  }
  Json out = Json::array();
  for (const Reserve &v : reserves) out.push_back(to_value(reserve_json(v)));
  return out;
}

Result<Json> Arms::operator()(Rpc::PlaceExisting &r) const {
  auto place = village_services().place_existing;
  if (!place) return not_available();
  std::int64_t placed =
      VORLEN_TRY(place(*state, state->current_vorlen_id(), r.spots, r.auto_.value_or(false)));
  return Json{{"placed", placed}};
}

Result<Json> Arms::operator()(Rpc::SetTerrainZones &r) const {
  auto set = village_services().set_terrain_zones;
  if (!set) return not_available();
  VORLEN_TRY(set(*state, r.zones));
  return Json::object();
}

Result<Json> Arms::operator()(Rpc::Plans &) const {
  std::int64_t shown = state->current_vorlen_id();
  std::vector<Plan> plans;
  {
    auto db = state->read_db();
    plans = VORLEN_TRY(plan_board(*db, shown));
  }
  Json out = Json::array();
  for (const Plan &p : plans) out.push_back(to_value(plan_json(p)));
  return out;
}

Result<Json> Arms::operator()(Rpc::PlanAdd &r) const {
  auto add = village_services().plan_add;
  if (!add) return not_available();
  Json detail = {{"prompt", r.prompt.value_or("")}, {"role", r.role.value_or("")}};
  Plan plan = VORLEN_TRY(
      add(*state, state->current_vorlen_id(), r.kind, r.what, detail, r.note.value_or(""), "you"));
  return to_value(plan_json(plan));
}

Result<Json> Arms::operator()(Rpc::PlanApprove &r) const {
  auto approve = village_services().plan_approve;
  if (!approve) return not_available();
  Plan plan = VORLEN_TRY(approve(*state, r.id));
  return to_value(plan_json(plan));
}

Result<Json> Arms::operator()(Rpc::PlanDrop &r) const {
  auto drop = village_services().plan_drop;
  if (!drop) return not_available();
  VORLEN_TRY(drop(*state, r.id));
  return Json::object();
}

}  // namespace vorlen::rpc
