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
#include "core/trade/goods.h"  // the goods of offers (goods_from_json)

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

}  // namespace vorlen::trade
