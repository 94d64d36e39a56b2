// What trading with friends rests on: the gate (a finished Meeting Hall),
// the public card of a settlement that friends see, and which goods of an
// offer as the maker's cloud service returns it are taken.
//
// The trade requests themselves (offers, the friends list, publishing the
// card) build on these; nothing here talks to the service or writes.
#pragma once

#include <cstdint>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/db/goods.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::trade {

// Passes once the settlement's Meeting Hall is finished; else the refusal
// "trading with friends opens with the Meeting Hall; finish it first".
Status require_meeting_hall(CoreState &state, std::int64_t vorlen_id);

// The settlement's card: {"built", "cottages", "era", "festival", "finds",
// "name", "shared"} with "shared" null; keys in ascending order.
Result<Json> make_village_card(CoreState &state, std::int64_t vorlen_id);

// The tradable goods of a JSON object: entries whose value is a whole number
// written without fraction or exponent, within the signed 64-bit range, at
// least 1, and whose name is one of the 16 tradable goods. Anything but an
// object gives no goods.
db::Goods goods_from_json(const Json &value);

} // namespace vorlen::trade
