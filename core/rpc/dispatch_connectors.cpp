// The arms of the connector, service-access and allow-rule operations.
//
// The connector operations forward to the connectors' handlers
// (connector_services.h). Service access needs only the `connectors` table
// and the project grants: its arms take the database lock around single
// store calls.
#include "core/base/text.h"
#include "core/db/connectors.h"
#include "core/rpc/connector_services.h"
#include "core/rpc/dispatch_internal.h"
#include "core/work/connector_copies.h"
#include "core/work/grants.h"
#include "core/work/records.h"

namespace vorlen::rpc {

namespace {

// The connectors' own handler of the operation (`set_connector_services`).
template <class Op>
Result<Json> forward(const std::shared_ptr<CoreState>& state,
                     ConnectorOp<Op> ConnectorServices::*member, const Op& r) {
  auto handler = connector_services().*member;
  if (!handler) return not_available();
  return handler(state, r);
}

// Service access: project grants of kind "service" and the copies.
constexpr std::string_view kServiceGrant = "service";

// The project a service grant is for: the one named, else the settlement's
// general project (made when it has none open).
Result<std::int64_t> grant_project(CoreState& state, const std::optional<std::int64_t>& named) {
  if (named) return *named;
  std::int64_t vorlen_id = state.current_vorlen_id();
  auto db = state.lock_db();
  return work::general_project(*db, vorlen_id);
}

}  // namespace

Result<Json> Arms::operator()(Rpc::ConnectorSet& r) const {
  return forward(state, &ConnectorServices::set, r);
}
Result<Json> Arms::operator()(Rpc::ConnectorToken& r) const {
  return forward(state, &ConnectorServices::token, r);
}
Result<Json> Arms::operator()(Rpc::ConnectorRemove& r) const {
  return forward(state, &ConnectorServices::remove, r);
}
Result<Json> Arms::operator()(Rpc::ConnectorSignIn& r) const {
  return forward(state, &ConnectorServices::sign_in, r);
}
Result<Json> Arms::operator()(Rpc::ConnectorSignOut& r) const {
  return forward(state, &ConnectorServices::sign_out, r);
}
Result<Json> Arms::operator()(Rpc::ConnectorLog& r) const {
  return forward(state, &ConnectorServices::log, r);
}
Result<Json> Arms::operator()(Rpc::ConnectorPresets& r) const {
  return forward(state, &ConnectorServices::presets, r);
}

Result<Json> Arms::operator()(Rpc::GrantService& r) const {
  {
    auto db = state->lock_db();
    if (!VORLEN_TRY(db::connector_base_url(*db, r.connector))) {
      return Error("no connector called " + echo_text(r.connector));
    }
  }
  std::int64_t project = VORLEN_TRY(grant_project(*state, r.project_id));
  auto db = state->lock_db();
  // A grant names an open project: one that is missing or archived would be
  // stored and reported as given while no agent could ever use it.
  if (r.project_id &&
      !VORLEN_TRY(
          db->query_opt("SELECT 1 FROM projects WHERE id=? AND archived_at IS NULL", {project}))) {
    return Error("no project #" + std::to_string(project));
  }
  VORLEN_TRY(work::add_grant(*db, project, kServiceGrant, r.connector, state->boot_id));
  return Json{{"project_id", project}};
}

Result<Json> Arms::operator()(Rpc::RevokeService& r) const {
  std::int64_t project = VORLEN_TRY(grant_project(*state, r.project_id));
  {
    auto db = state->lock_db();
    VORLEN_TRY(work::delete_grant(*db, project, kServiceGrant, r.connector));
  }
  auto db = state->lock_db();
  auto kept = VORLEN_TRY(work::connector_copies(*db, r.connector));
  return Json{{"kept", kept.to_json()}};
}

Result<Json> Arms::operator()(Rpc::PurgeCopies& r) const {
  auto db = state->lock_db();
  std::int64_t removed = VORLEN_TRY(work::purge_connector_copies(*db, r.connector));
  return Json{{"removed", removed}};
}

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
