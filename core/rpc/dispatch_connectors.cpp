// The arms of the connector, service-access and allow-rule operations.
//
// Each arm whose subsystem is not built yet answers "not available yet";
// the issue that builds the subsystem replaces its arms here.
#include "core/rpc/dispatch_internal.h"

namespace vorlen::rpc {

Result<Json> Arms::operator()(Rpc::ConnectorSet&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::ConnectorToken&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::ConnectorRemove&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::ConnectorSignIn&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::ConnectorSignOut&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::ConnectorLog&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::ConnectorPresets&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::GrantService&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::RevokeService&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::PurgeCopies&) const { return not_available(); }

// The allow rules forward to their services (`set_control_services`).
Result<Json> Arms::operator()(Rpc::AllowRules&) const {
  auto allow_rules = control_services().allow_rules;
  if (!allow_rules) return not_available();
  return allow_rules(state);
}

Result<Json> Arms::operator()(Rpc::AllowRuleRemove& r) const {
  auto allow_rule_remove = control_services().allow_rule_remove;
  if (!allow_rule_remove) return not_available();
  VORLEN_TRY(allow_rule_remove(state, r.rule, r.project));
  return Json::object();
}

}  // namespace vorlen::rpc
