// The arms of the cloud registration, the background service, diagnostics and phone operations.
//
// Each arm whose subsystem is not built yet answers "not available yet";
// the issue that builds the subsystem replaces its arms here.
#include "core/rpc/diagnostics.h"
#include "core/rpc/dispatch_internal.h"

namespace vorlen::rpc {

Result<Json> Arms::operator()(Rpc::CloudRegister&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::CloudLeave&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::ServiceStatus&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::ServiceInstall&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::ServiceUninstall&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::Diagnostics&) const {
  std::string path = VORLEN_TRY(diagnostics_report(*state));
  return Json{{"path", path}};
}
Result<Json> Arms::operator()(Rpc::Devices&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::PairStart&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::RevokeDevice&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::PasskeyReset&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::PushKey&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::PushSubscribe&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::PushUnsubscribe&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::PushTest&) const { return not_available(); }

}  // namespace vorlen::rpc
