// Reserves: the part of each good that construction leaves in the stores, a
// fixed count, a share of what the stores hold, or the larger of the two.
// Construction and the crafting it sets off take only what the stores can
// spare above the reserve; nothing else (trades, festivals, crafting by
// hand) looks at reserves.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/base/error.h"
#include "core/db/sqlite.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::construction {

// Keeps `fixed` (at least 0) or `percent` (0 to 100) of the good, whichever
// is more; both at or below 0 remove the good's reserve. Any good name is
// taken, also one the village has never held.
Status set_reserve(CoreState& state, std::int64_t vorlen_id, std::string_view resource,
                   std::int64_t fixed, double percent);

// What the stores can give of the good above its reserve, never below 0.
// Runs inside the caller's hold of the database lock, so that what it reads
// is what the caller then takes.
Result<std::int64_t> spare_amount(db::Connection& c, std::int64_t vorlen_id, std::string_view good);

// Crafts up to `amount` of a crafted good a project lacks (plank, cut_stone,
// flour, rope, cloth from wool, bread, smoked_fish) from spare inputs, first
// crafting what the inputs lack, at most `depth` levels deep. Does nothing
// for other goods, at depth 0, or where the recipe's workshop does not
// stand. The caller holds the settlement's village lock.
Status craft_for_need(CoreState& state, std::int64_t vorlen_id, std::string_view good,
                      std::int64_t amount, int depth);

}  // namespace vorlen::construction
