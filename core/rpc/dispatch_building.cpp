// The arms of the village building operations: making, landmarks, construction, placements,
// reserves, terrain zones and the plans board.
//
// Each arm whose subsystem is not built yet answers "not available yet";
// the issue that builds the subsystem replaces its arms here.
#include "core/rpc/dispatch_internal.h"

namespace vorlen::rpc {

Result<Json> Arms::operator()(Rpc::Build&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::Make&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::Contribute&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::Withdraw&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::ChooseConstruction&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::ContributeConstruction&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::AbandonConstruction&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::PlaceConstruction&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::Relocate&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::PlaceCottage&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::Dismantle&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::SetReserve&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::PlaceExisting&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::SetTerrainZones&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::Plans&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::PlanAdd&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::PlanApprove&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::PlanDrop&) const { return not_available(); }

}  // namespace vorlen::rpc
