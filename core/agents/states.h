// The live side of the agents: what each is doing and how that is shown,
// STOP ALL and stopping one task, the turn each agent runs, and small
// lookups on the core state (the last model call, milestones, own keys).
//
// The maps and flags live in the core state. Apart from the first state of a
// new slot, the functions here are the only writers of the agents' states,
// and `stop_all` is the only writer of the stop token. Each map's mutex is
// held for one lookup or update; the one nesting is `agent_project`, which
// reads the running turns while it holds the database lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/cancel.h"
#include "core/base/error.h"
#include "core/state/agent_state.h"
#include "core/state/call_info.h"
#include "core/state/state.h"

namespace vorlen::agents {

// "At rest", "Thinking", "Working", "Waiting on you", "Halted (budget)".
std::string_view agent_state_label(AgentState s);

// Sets the slot's state and activity and announces "agent_state" and "run";
// the same state and activity again announce nothing. An agent without a
// slot changes nothing but is still announced.
void set_agent_state(CoreState& state, std::int64_t agent_id, AgentState s,
                     std::string_view activity);
// (at_rest, "") for an agent without a slot.
std::pair<AgentState, std::string> agent_state_of(CoreState& state, std::int64_t agent_id);

// STOP ALL: raises the stop epoch (so every message built before is refused),
// swaps in a fresh stop token and cancels the old one (every running turn
// ends at its next wait), sets the stopped flag, puts every agent in its
// resting state (halted while the budget halts work) and announces "run".
void stop_all(CoreState& state);
// The operation: STOP ALL, failing (after stopping everything) only when the
// messages waiting for their turns could be neither removed nor noted for
// the next start (pending.h).
Status stop_all_request(CoreState& state);
// The same for a load, except that the messages kept waiting for their turns
// stay in the store: when the load fails, the workers started again take
// them in order; when it succeeds they went with the village set aside.
void stop_all_keeping_says(CoreState& state);
// Cancels the turns that run for the task; the number cancelled.
std::int64_t stop_task(CoreState& state, std::int64_t task_id);
// The operation: the given task, else the task of the agent's running turn;
// "that agent isn't working on anything" when the agent runs none.
Result<std::int64_t> stop_task_request(CoreState& state, std::optional<std::int64_t> task_id,
                                       std::optional<std::int64_t> agent_id);

// A copy of the current stop token; each turn derives its own from it.
CancelToken turn_stop_token(CoreState& state);

std::optional<RunningTurn> running_turn_of(CoreState& state, std::int64_t agent_id);
std::optional<std::int64_t> running_task_of(CoreState& state, std::int64_t agent_id);

// The project the agent works in now: its running task's, else its current
// conversation's (made when missing).
Result<std::int64_t> agent_project(CoreState& state, std::int64_t agent_id);

// Records a milestone on the agent's running turn; a store failure only goes
// to standard error.
void note_milestone(CoreState& state, std::int64_t agent_id, std::string_view label);

std::optional<CallInfo> last_call_info(CoreState& state);

// The vault entry of an agent's own key when its village owns the id's keys:
// "agent.<id>.<provider>" (`owned_key_name`).
std::string agent_key_entry(std::int64_t agent_id, std::string_view provider);

// The agent's own key for "anthropic" or "openai" from its vault entry
// (`agent_key_name`: never another village's key under the same id); none
// for any other provider, and when the entry is missing, blank or can't be
// told.
std::optional<std::string> agent_own_key(CoreState& state, std::int64_t agent_id,
                                         std::string_view provider);

}  // namespace vorlen::agents
