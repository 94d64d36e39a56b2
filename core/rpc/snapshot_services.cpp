// The snapshot's readers of other subsystems; see snapshot_services.h.
#include "core/rpc/snapshot_services.h"

#include "core/base/registered.h"
#include "core/rpc/connector_services.h"
#include "core/rpc/dispatch.h"
#include "core/state/state.h"
#include "core/vault/vault.h"

namespace vorlen::rpc {

namespace {

constinit Registered<SnapshotServices> installed_snapshot;

}  // namespace

void set_snapshot_services(SnapshotServices services) {
  installed_snapshot.set(std::move(services));
}

Result<SnapshotServices> snapshot_services() {
  SnapshotServices s = installed_snapshot.get();
  if (!s.budget_today || !s.agent_state_of || !s.agent_own_key || !s.agent_settings ||
      !s.agent_spends) {
    return not_available();
  }
  return s;
}

ConnectorEntry connector_entry(CoreState& state, const db::SavedConnector& saved) {
  if (auto entry = connector_services().entry) return entry(state, saved);
  ConnectorEntry e;
  e.name = saved.name;
  e.base_url = saved.base_url;
  // The vault refuses a name it could not hold without touching the disk.
  e.token = vault::vault_has(state.paths.root, saved.name);
  return e;
}

}  // namespace vorlen::rpc
