// Turns left running by an earlier run.
//
// When the program ends while agents work, their turns stay "running" in the
// store. When the settlement next opens, before any worker starts, each such
// turn is closed as failed with the partial credit its milestones earned,
// that credit is paid into the village as "hay" under the source key
// "turn:<id>:hay" (the key the village tick uses, so it is paid once
// whichever side pays it), and the turn ends "interrupted". Tasks with no
// running turn left end "interrupted" too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/db/sqlite.h"

namespace vorlen::work {

// Closes every turn that a run other than `boot_id` left running (with an
// empty `boot_id`, every running turn: a village just loaded, none of whose
// turns runs) and answers how many were marked interrupted. All or nothing: at the first
// error (or a stop) every turn stays running, and the next start closes it.
// The caller holds the database lock.
Result<std::int64_t> interrupt_stale_turns(db::Connection& c, std::string_view boot_id);
// The same for the turns of one agent, so that a caller can close them in
// the transaction that closes the agent's chat.
Result<std::int64_t> interrupt_stale_turns_of(db::Connection& c, std::string_view boot_id,
                                              std::int64_t agent_id);
// The same for the turns of every agent but those of `skip`.
Result<std::int64_t> interrupt_stale_turns_except(db::Connection& c, std::string_view boot_id,
                                                  const std::vector<std::int64_t>& skip);

// The live agents whose turns a run other than `boot_id` left running, each
// once, in id order, so that their chats can be closed and told with their
// turns (the turn engine's part). The caller holds the database lock.
Result<std::vector<std::int64_t>> stale_turn_agents(db::Connection& c, std::string_view boot_id);

// "turn:<id>:hay".
std::string hay_key(std::int64_t turn_id);

}  // namespace vorlen::work
