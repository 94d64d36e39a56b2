// The arms of the village economy operations: crafting, flocks, fields, celebrations, outings,
// charters, landscapes, carts and the growth record.
//
// Each arm whose subsystem is not built yet answers "not available yet";
// the issue that builds the subsystem replaces its arms here.
#include "core/rpc/dispatch_internal.h"

namespace vorlen::rpc {

Result<Json> Arms::operator()(Rpc::Craft&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::FeedFlock&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::FlockAuto&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::PatchPlan&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::Festival&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::EndFestival&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::Outing&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::Charter&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::NewLandscape&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::SendCart&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::Growth&) const { return not_available(); }

}  // namespace vorlen::rpc
