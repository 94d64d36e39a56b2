// What the tool bodies use of their neighbours, in one place.
//
// The bodies call the turn engine (running turns, agent states, milestones,
// cost accounting, the cheaper-model rule), the petition records and the chat
// through these functions only, so the bodies read the same whichever
// component answers them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/db/records.h"
#include "core/providers/providers.h"
#include "core/state/agent_state.h"
#include "core/state/state.h"

namespace vorlen::tools::detail {

// The (task, turn) the agent is running now, or none.
std::optional<RunningTurn> running_turn_of(CoreState& core, std::int64_t agent_id);
// Adds the milestone to the agent's running turn; nothing without one. A
// store failure is only written to standard error.
void note_milestone(CoreState& core, std::int64_t agent_id, std::string_view label);
// Sets the agent's slot state and activity and announces them.
void set_agent_state(CoreState& core, std::int64_t agent_id, AgentState state,
                     std::string activity);
// Stores an open petition, links it to the agent's running turn and
// announces the open petitions. `detail` is written with its keys sorted.
Result<db::Petition> file_petition(CoreState& core, std::int64_t vorlen_id,
                                   std::optional<std::int64_t> agent_id, std::string_view kind,
                                   std::string_view ask, const Json& detail);
// Whether the agent's current chat is temporary, or the chat of the call
// this thread runs was one and closed; false when that cannot be read.
bool chat_is_temporary(CoreState& core, std::int64_t agent_id);
// Accounts one model call made for the agent against its running turn and
// the day.
Status record_turn_cost(CoreState& core, const db::Agent& agent, std::string_view model,
                        const providers::Usage& usage, std::int64_t elapsed_ms);
// None when an agent on `own` may run an errand on `other`; else why not.
std::optional<std::string> check_cheaper_model(CoreState& core, std::string_view own,
                                               std::string_view other);

// At most n characters of the text; when cut, the first n and " …".
using ::vorlen::clip_chars;

}  // namespace vorlen::tools::detail
