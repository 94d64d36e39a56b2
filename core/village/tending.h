// Tending a village: feeding flocks and their automatic feeding, the Grain
// Patch's crop plan, celebrations, boat outings, charters for another of
// the human's villages, and new landscape seeds.
//
// Each operation takes the village lock of the settlement it changes (a
// charter both, lower id first) and makes its change of goods in one
// transaction with the checks that depend on the stores, so two requests at
// once never both pass a test that only one may pass (two festivals, two
// outings on one ready boat, two charters to one village). "roads" follows
// every change.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::village {

// Pays the feed of `times` feedings (1 to 100) and queues them for the tick.
Status feed_flock(CoreState &state, std::int64_t vorlen_id, std::string_view flock,
                  std::int64_t times);
Status flock_auto(CoreState &state, std::int64_t vorlen_id, std::string_view flock, bool on);
// Stores the patch's three crops and sows by them at once.
Status set_patch_plan(CoreState &state, std::int64_t vorlen_id,
                      const std::vector<std::string> &crops);
Status hold_festival(CoreState &state, std::int64_t vorlen_id, std::string_view festival);
Status end_festival(CoreState &state, std::int64_t vorlen_id);
// Sends a ready boat out; the text of what it brought home.
Result<std::string> go_on_outing(CoreState &state, std::int64_t vorlen_id, std::string_view boat);
// The current settlement charters `target`: its Meeting Hall stands at once.
Status grant_charter(CoreState &state, std::int64_t vorlen_id, std::int64_t target);
// A landscape seed from 1 to 999,999, from the system's random source.
Result<std::int64_t> random_landscape_seed();

// "7 March 2025": a keepsake's date, from Unix seconds in UTC.
std::string keepsake_date(std::int64_t unix_seconds);

}  // namespace vorlen::village
