// The arms of the trade operations.
//
// Each arm whose subsystem is not built yet answers "not available yet";
// the issue that builds the subsystem replaces its arms here.
#include "core/rpc/dispatch_internal.h"

namespace vorlen::rpc {

Result<Json> Arms::operator()(Rpc::Trading&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::TradeLink&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::TradeFromLink&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::TradeOffer&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::TradeAccept&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::TradeAnswer&) const { return not_available(); }

}  // namespace vorlen::rpc
