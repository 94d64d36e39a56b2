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

// Closes every turn that a run other than `boot_id` left running and
// answers how many were marked interrupted. Stops at the first error; turns
// closed before it keep status "failed" and are not picked up again. The
// caller holds the database lock.
Result<std::int64_t> interrupt_stale_turns(db::Connection& c, std::string_view boot_id);

// The live agents whose turns a run other than `boot_id` left running, each
// once, in id order: read before `interrupt_stale_turns`, so that their
// chats can be closed and told (the turn engine's part). The caller holds
// the database lock.
Result<std::vector<std::int64_t>> stale_turn_agents(db::Connection& c, std::string_view boot_id);

// "turn:<id>:hay".
std::string hay_key(std::int64_t turn_id);

}  // namespace vorlen::work
