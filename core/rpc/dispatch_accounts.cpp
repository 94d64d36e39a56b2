// The arms of the API keys and coding-agent account operations.
//
// Each arm whose subsystem is not built yet answers "not available yet";
// the issue that builds the subsystem replaces its arms here.
#include "core/rpc/dispatch_internal.h"

namespace vorlen::rpc {

Result<Json> Arms::operator()(Rpc::SetKey&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::AgentKey&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::AccountSignIn&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::AccountConnect&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::AccountConnectCode&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::AccountConnectState&) const { return not_available(); }

}  // namespace vorlen::rpc
