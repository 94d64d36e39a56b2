// What the turn engine needs of the village: whether an agent's cottage
// stands, and the count of the human's prompts to the Mayor (every third one
// brings a seed, which the village sows at once).
#pragma once

#include <cstdint>

#include "core/base/error.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::agents {

// Whether the agent's cottage is on the map. Any failure, a missing agent
// included, counts as placed: a store hiccup must not silence an agent.
bool agent_placed(CoreState& state, std::int64_t agent_id);

// Counts one prompt to the settlement's Mayor: one "prompt" more in the
// stock and in the day's counts; every third prompt adds a "seed_grain",
// has the village sow it and announces "roads". The first store error is
// returned.
Status count_mayor_prompt(CoreState& state, std::int64_t vorlen_id);

}  // namespace vorlen::agents
