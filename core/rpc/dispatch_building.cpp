// The arms of the village building operations: making, landmarks, construction,
// placements, reserves, terrain zones and the plans board.
//
// The arms forward to the village's registered services
// (village_services.h) with the settlement shown now and shape the answer;
// a service not registered answers "not available yet". Each arm whose
// subsystem is not built yet answers "not available yet" as well; the issue
// that builds the subsystem replaces its arms here.
#include "core/rpc/dispatch_internal.h"
#include "core/rpc/village_services.h"

namespace vorlen::rpc {

Result<Json> Arms::operator()(Rpc::Build &r) const {
  auto build = village_services().build_thing;
  if (!build)
    return not_available();
  VORLEN_TRY(build(*state, state->current_vorlen_id(), r.kind));
  return Json{{"built", r.kind}};
}

Result<Json> Arms::operator()(Rpc::Make &r) const {
  auto make = village_services().make_thing;
  if (!make)
    return not_available();
  VORLEN_TRY(make(*state, state->current_vorlen_id(), r.kind,
                  r.coins.value_or(false)));
  return Json{{"made", r.kind}};
}

Result<Json> Arms::operator()(Rpc::Contribute &r) const {
  auto contribute = village_services().contribute_landmark;
  if (!contribute)
    return not_available();
  std::optional<db::Goods> goods;
  if (r.goods)
    goods.emplace(r.goods->begin(), r.goods->end());
  bool finished =
      VORLEN_TRY(contribute(*state, state->current_vorlen_id(), r.landmark,
                            goods, r.coins.value_or(false)));
  return Json{{"finished", finished}};
}

Result<Json> Arms::operator()(Rpc::Withdraw &r) const {
  auto withdraw = village_services().withdraw_landmark;
  if (!withdraw)
    return not_available();
  VORLEN_TRY(withdraw(*state, state->current_vorlen_id(), r.landmark));
  return Json{{"withdrawn", r.landmark}};
}
Result<Json> Arms::operator()(Rpc::ChooseConstruction &) const {
  return not_available();
}
Result<Json> Arms::operator()(Rpc::ContributeConstruction &) const {
  return not_available();
}
Result<Json> Arms::operator()(Rpc::AbandonConstruction &) const {
  return not_available();
}
Result<Json> Arms::operator()(Rpc::PlaceConstruction &) const {
  return not_available();
}
Result<Json> Arms::operator()(Rpc::Relocate &) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::PlaceCottage &) const {
  return not_available();
}
Result<Json> Arms::operator()(Rpc::Dismantle &) const {
  return not_available();
}
Result<Json> Arms::operator()(Rpc::SetReserve &) const {
  return not_available();
}
Result<Json> Arms::operator()(Rpc::PlaceExisting &) const {
  return not_available();
}
Result<Json> Arms::operator()(Rpc::SetTerrainZones &) const {
  return not_available();
}
Result<Json> Arms::operator()(Rpc::Plans &) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::PlanAdd &) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::PlanApprove &) const {
  return not_available();
}
Result<Json> Arms::operator()(Rpc::PlanDrop &) const { return not_available(); }

} // namespace vorlen::rpc
