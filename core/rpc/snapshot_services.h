// Services of other subsystems that the snapshot needs and cannot call from
// here: the day's budget figures, an agent's live state and own API keys,
// and the connector entries.
//
// The turn engine and the connectors build on the events and records of this
// component, so the snapshot reads what they keep (the same tables, the same
// secret files, the core state's slots) instead of calling them. Nothing
// here invents a value: what cannot be known yet is said in the function's
// note.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/agent_state.h"
#include "core/base/error.h"
#include "core/db/connectors.h"
#include "core/db/sqlite.h"
#include "core/rpc/snapshot.h"
#include "core/settings.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::rpc {

// (dollars spent since the budget day began, the day's allowance): the
// allowance is the "budget:<day>" entry when it reads as a number, else the
// settings' daily budget. A failed read of the spend counts as 0. Never fails.
std::pair<double, double> budget_today(CoreState& state, const Settings& settings);

// An agent's live state and activity; (at_rest, "") without a slot.
std::pair<AgentState, std::string> agent_state_of(CoreState& state, std::int64_t agent_id);

// The providers an agent may hold a key of its own for, in order.
inline constexpr std::string_view kOwnKeyProviders[] = {"anthropic", "openai"};
// The agent's own API key for "anthropic" or "openai", from the secret file
// "agent.<id>.<provider>.token" of the data folder's `connectors` folder;
// none for other providers and when the file is missing or blank.
std::optional<std::string> agent_own_key(CoreState& state, std::int64_t agent_id,
                                         std::string_view provider);
// The settings with the agent's own keys in place of the shared ones.
Settings agent_settings(CoreState& state, const Settings& settings, std::int64_t agent_id);

// A stored connector as the interface lists it. Whether a pasted token is
// stored is read from the secret files; the catalogue's title, sign-in
// provider and write support come with the connectors component, and until
// then an entry shows none of them (title and sign-in null, no sign-in
// token, not writable), which is what a connector without a template shows.
ConnectorEntry connector_entry(CoreState& state, const db::SavedConnector& saved);


}  // namespace vorlen::rpc
