// A message's trip along the road between two settlements.
//
// An ask or send to an agent of another settlement wears the road between
// the two: one more use, one stone for the sending settlement when the text
// has not travelled that way before and says something beyond courtesy, and
// a new level (up to 3) once the road is used enough and the sender can pay.
// The village's own operations on roads (carts, the listing) live elsewhere;
// this is only the part a message sets off.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/base/error.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::tools {

// Counts one trip of `text` from settlement `from` to settlement `to` (the
// caller makes sure they differ). A store failure is returned; what earlier
// steps wrote stays.
Status travel_road(CoreState& core, std::int64_t from, std::int64_t to, std::string_view text);

}  // namespace vorlen::tools
