// What the snapshot shows of other subsystems' state: the day's budget
// figures and the agents' spend, an agent's live state and own API keys, and
// the connector entries.
//
// The turn engine builds on the events and records of this component, so
// the snapshot cannot call it by name. The engine registers its own readers
// here when it starts (`set_snapshot_services`): the budget shown is the one
// the engine enforces, computed by the same code. Until they are registered
// the snapshot answers "not available yet".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/db/connectors.h"
#include "core/db/records.h"
#include "core/rpc/snapshot.h"
#include "core/settings/settings.h"
#include "core/state/agent_state.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::rpc {

// The turn engine's readers.
struct SnapshotServices {
  // (dollars spent since the budget day began, the day's allowance).
  std::function<std::pair<double, double>(CoreState&)> budget_today;
  // An agent's live state and activity.
  std::function<std::pair<AgentState, std::string>(CoreState&, std::int64_t agent_id)>
      agent_state_of;
  // The agent's own API key for a provider; none when it holds none.
  std::function<std::optional<std::string>(CoreState&, std::int64_t agent_id,
                                           std::string_view provider)>
      agent_own_key;
  // The settings a turn of the agent runs with (its own key in place).
  std::function<Settings(CoreState&, const Settings&, const db::Agent&)> agent_settings;
  // Each listed agent's calls today, as the budget keeps them.
  std::function<Result<std::map<std::int64_t, db::AgentSpend>>(
      CoreState&, const std::vector<std::int64_t>& agent_ids)>
      agent_spends;
};
// Installs the readers (all at once).
void set_snapshot_services(SnapshotServices services);
// The readers as they stand; "not available yet" while any is missing.
Result<SnapshotServices> snapshot_services();

// The providers an agent may hold a key of its own for, in order.
inline constexpr std::string_view kOwnKeyProviders[] = {"anthropic", "openai"};

// A stored connector as the interface lists it, by the connectors' own
// reader (`set_connector_services`). Until that is installed, only whether a
// pasted token is stored is read from the secret files; title and sign-in
// are null and the entry is not writable, as for a connector without a
// template.
ConnectorEntry connector_entry(CoreState& state, const db::SavedConnector& saved);

}  // namespace vorlen::rpc
