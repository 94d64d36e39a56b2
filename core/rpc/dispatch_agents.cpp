// The arms of the agent, settlement and settings operations.
//
// `select_vorlen` refuses an id that names no settlement, so that no later
// operation works on a settlement that does not exist. Each arm whose
// subsystem is not built yet answers "not available yet"; the issue that
// builds the subsystem replaces its arms here.
#include "core/db/kv.h"
#include "core/rpc/dispatch_internal.h"
#include "core/rpc/events.h"

namespace vorlen::rpc {

Result<Json> Arms::operator()(Rpc::SaveSettings&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::CreateAgent&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::RemoveAgent&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::MergePreview&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::UpdateAgent&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::FoundVorlen&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::RenameVorlen&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::SelectVorlen& r) const {
  {
    auto db = state->lock_db();
    auto found = VORLEN_TRY(db->query_opt("SELECT id FROM vorlens WHERE id=?", {r.vorlen_id}));
    if (!found) return Error("there's no such dunmir");
    VORLEN_TRY(db::kv_set(*db, "current_vorlen", std::to_string(r.vorlen_id)));
  }
  state->emit_event(agents_event());
  return Json::object();
}
Result<Json> Arms::operator()(Rpc::MergeAgents&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::Ledger&) const { return not_available(); }

}  // namespace vorlen::rpc
