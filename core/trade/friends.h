// Friends and the village's side of trading at the maker's cloud service:
// this settlement's friend code, adding a friend by code, the friends list
// with the settling of our answered offers, publishing the village card,
// and making and accepting offers.
//
// Goods of a trade are always in exactly one place: the stores, a pending
// record (the request went out and no answer came), or an escrow row (our
// offer exists at the service). Every move between these is one
// transaction, so a store failure never leaves goods half moved, and a
// request that may have been acted on is never undone on a guess: its
// pending record is settled from the friends list, at once and in every
// later `friends_and_offers` while it stays. A save loaded while a request
// is awaited brings pending records of its own: the answer moves none of
// them, and the record paid into stays in the village that paid.
//
// Everything here blocks the calling thread; no lock is held while a request
// is awaited.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/db/goods.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::trade {

// The friend code of the settlement shown now ("" when the service gave
// none); the service learns the settlement's name with it.
Result<std::string> friend_code(CoreState& state);

// Sends the friend code first, then adds the friend whose code was typed
// (white space at both ends dropped); the service's reply, unchanged.
Result<Json> friend_add(CoreState& state, std::string_view code);

// The service's friends list, unchanged, after settling what it answers:
// pending trades (an own offer with the same give and want and no escrow
// takes their goods as escrow; an accept whose offer is listed "accepted"
// delivers; anything else returns to the stores), then our offers no longer
// open (the wanted goods when accepted, else ours back), each told done.
// "roads" goes out once when any goods moved.
Result<Json> friends_and_offers(CoreState& state);

// Publishes the card of the settlement shown now when it changed since the
// last card sent (and once it has an Inn, a share link or a shared project).
Status share_village_card(CoreState& state);

// Offers `give` to friend `to` for `want` (a gift to `project`, a friend's
// shared construction, asks nothing): the goods leave the stores for the
// offer's escrow. The offer's number.
Result<std::int64_t> trade_offer(CoreState& state, std::string_view to, const db::Goods& give,
                                 const db::Goods& want, const std::optional<std::string>& project);

// Accepts a friend's open offer to this settlement: what it wants leaves the
// stores, what it gives arrives (into the shared project first when it is a
// contribution to it). {"accepted": id}.
Result<Json> trade_accept(CoreState& state, std::int64_t offer_id);

// The thing of the project the settlement shares with friends while it is
// still the current project; none otherwise.
Result<std::optional<std::string>> shared_project(CoreState& state, std::int64_t vorlen_id);

}  // namespace vorlen::trade
