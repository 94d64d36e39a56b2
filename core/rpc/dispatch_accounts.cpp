// The arms of the API keys and coding-agent account operations.
//
// Each arm whose subsystem is not built yet answers "not available yet".
#include "core/base/unicode.h"
#include "core/db/vorlens.h"
#include "core/rpc/account_ops.h"
#include "core/rpc/agent_services.h"
#include "core/rpc/dispatch_internal.h"
#include "core/rpc/events.h"
#include "core/settings/keycheck.h"
#include "core/settings/settings.h"
#include "core/state/state.h"
#include "core/vorlen/starter_model.h"

namespace vorlen::rpc {

// Stores or removes the settlement-wide key of a provider. A present key is
// first tried against the provider unless `check` is false; a failed check
// stores nothing. A stored key moves agents still on "rehearsal" to a real
// model; the switch's failure changes neither the answer nor the file.
Result<Json> Arms::operator()(Rpc::SetKey& r) const {
  std::optional<std::string> key;
  if (r.key) {
    std::string trimmed(trim(*r.key));
    if (!trimmed.empty()) key = std::move(trimmed);
  }
  if (key && r.check.value_or(true)) VORLEN_TRY(check_api_key(*state, r.provider, *key));
  VORLEN_TRY(set_api_key(state->paths.settings_path, r.provider, key));
  reload_settings(*state);
  if (key) {
    auto checks = account_ops().starter_checks;
    (void)replace_rehearsal_models(*state, checks ? checks() : StarterChecks{});
  }
  return Json{{"stored", key.has_value()}};
}

// Stores or removes an agent's own key. The agent must exist (a removed one
// counts); a present key is tried against the provider first unless `check`
// is false, and a failed check stores and removes nothing.
Result<Json> Arms::operator()(Rpc::AgentKey& r) const {
  VORLEN_TRY(db::agent_by_id(*state->lock_db(), r.agent_id));
  std::optional<std::string> key;
  if (r.key) {
    std::string trimmed(trim(*r.key));
    if (!trimmed.empty()) key = std::move(trimmed);
  }
  if (key && r.check.value_or(true)) VORLEN_TRY(check_api_key(*state, r.provider, *key));
  AgentServices agents = agent_services();
  if (!agents.set_agent_key) return not_available();
  VORLEN_TRY(agents.set_agent_key(*state, r.agent_id, r.provider, key));
  state->emit_event(agents_event());
  return Json{{"stored", key.has_value()}};
}

// The coding-agent account arms: the providers' own operations, registered
// at start (account_ops.h).
Result<Json> Arms::operator()(Rpc::AccountSignIn& r) const {
  auto op = account_ops().sign_in;
  return op ? op(state, r.provider) : Result<Json>(not_available());
}
Result<Json> Arms::operator()(Rpc::AccountConnect& r) const {
  auto op = account_ops().connect;
  return op ? op(state, r.provider) : Result<Json>(not_available());
}
Result<Json> Arms::operator()(Rpc::AccountConnectCode& r) const {
  auto op = account_ops().connect_code;
  return op ? op(r.provider, r.code) : Result<Json>(not_available());
}
Result<Json> Arms::operator()(Rpc::AccountConnectState&) const {
  auto op = account_ops().connect_state;
  return op ? op() : Result<Json>(not_available());
}

}  // namespace vorlen::rpc
