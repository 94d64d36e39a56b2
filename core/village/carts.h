// Carts: goods sent from one settlement to another along a road, arriving
// after the time the map distance takes. Delivery happens when the snapshot
// is read (core/rpc/snapshot_village.h).
//
// Sending takes the sending settlement's village lock; the payment and the
// cart row are one transaction, so goods never leave without a cart.
#pragma once

#include <cstdint>

#include "core/base/error.h"
#include "core/db/goods.h"
#include "core/db/roads.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::village {

// A cart carries at most this many goods in all.
inline constexpr std::int64_t kCartLoad = 20;

// Loads a cart at `from` with `goods` (entries below 1 are dropped) and
// sends it to `to`; the new cart.
Result<db::Cart> send_cart(CoreState &state, std::int64_t from, std::int64_t to,
                           const db::Goods &goods);

// Milliseconds a cart needs between two map positions (1.06 / 6 seconds per
// map unit), truncated; a time beyond the integer range is its largest value.
std::int64_t cart_travel_ms(double x1, double z1, double x2, double z2);

}  // namespace vorlen::village
