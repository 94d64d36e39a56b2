// The village tick after each finished turn, and the sowing of the Grain
// Patch.
//
// The tick counts the turn, grants its hay and runs one cycle of village
// time, or six for the first ten turns of a day: crops grow, ripen and are
// harvested, the patch is sown again, the coppice, quarry and dock produce,
// fed flocks yield and boats get ready. Construction and the plans board then
// catch up (`TickFollowers`, registered by the components that build them)
// and "roads" is announced. There is no timer: the village moves only with
// turns.
//
// The tick holds its settlement's village lock throughout; each change of
// goods (counting and hay, a cycle's crops, a cycle's producers, a sowing) is
// one transaction, so a failure leaves each step either whole or undone, and
// an automatic feeding is paid once and remembered with its payment.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/base/error.h"
#include "core/db/goods.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::village {

// A crop of the Grain Patch: what a ripe planting gives and after how many
// cycles (at growth 10 per cycle) it is ripe.
struct Crop {
  std::string_view id;
  std::string_view name;
  std::string_view product;
  std::int64_t per_planting;
  std::int64_t turns;
};
inline constexpr Crop kCrops[] = {{"grain", "Wheat", "wheat", 2, 6},
                                  {"meadow", "Meadow grass", "hay", 3, 6},
                                  {"flax", "Flax", "flax", 2, 8}};
// The Grain Patch's crop spaces.
inline constexpr std::int64_t kPatchSpaces = 3;
// The tick cycles a boat needs before it can go on an outing.
inline constexpr std::int64_t kBoatReady = 10;

// The steps after the cycles, which belong to construction and the plans
// board; a missing one is skipped. Their failures are written to standard
// error and do not fail the tick.
struct TickFollowers {
  std::function<Status(CoreState &state, std::int64_t vorlen_id)> advance_construction;
  std::function<Status(CoreState &state, std::int64_t vorlen_id)> catch_up_plans;
};
void set_tick_followers(TickFollowers followers);

// Runs the tick for the agent's settlement after a turn (`turn_id`, whose hay
// is granted once however often it ticks) or a run without a turn record,
// worth `credit`; the goods the settlement gained, by name.
Result<db::Goods> village_tick(const std::shared_ptr<CoreState> &state, std::int64_t agent_id,
                               std::optional<std::int64_t> turn_id, double credit);

// Keeps the three crop spaces sown by the patch plan while seed lasts.
Status sow_grain_patch(CoreState &state, std::int64_t vorlen_id);

// The growth of one cycle for a turn of `tokens` tokens worth `credit`.
std::int64_t cycle_growth(std::uint64_t tokens, double credit);

}  // namespace vorlen::village
