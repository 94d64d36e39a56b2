// The village's vocabulary and the small tests every village operation asks:
// refusals, recipes and market prices by id, the goods of a map worth
// collecting, whether a thing stands, the era that stands, and whether a
// thing may be made or built now.
//
// The fixed tables themselves (catalogue, recipes, flocks, festivals, the
// market list, era names) are the ones the snapshot shows
// (core/rpc/snapshot_catalog.h); nothing here copies them. The tests take
// the database lock for one query at a time and never hold it across a call
// that locks again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/db/goods.h"
#include "core/db/sqlite.h"
#include "core/rpc/snapshot_catalog.h"
#include "core/rpc/views_village.h"
#include "core/state/state.h"

namespace vorlen::village {

// ---- Refusals ----

// The mark of a refusal: an answer the human reads ("the stores can't pay
// for the Quarry"), as opposed to a store failure. Both travel as errors; the
// build tool and the plans board tell them apart.
struct Refusal {};
Error refuse(std::string text);
bool is_refusal(const Error &e);

// ---- Lookups ----

// The recipe whose id is exactly `id`, or null.
const rpc::Recipe *recipe_by_name(std::string_view id);
// The market base price of one of the 15 market goods, or none.
std::optional<double> base_price(std::string_view good);
// The entries of a goods map worth moving: amount at least 1, in name order.
rpc::GoodsList collect_goods(const db::Goods &goods);
// Every amount of a cost list times n (a batch of crafts, a feed for many
// days); n is small and the amounts are the catalogue's, so nothing overflows.
rpc::GoodsList times_list(const rpc::GoodsList &list, std::int64_t n);
// The catalogue name of a thing, or the id itself when the catalogue lacks it.
std::string thing_name(std::string_view id);
// A name in lower case, as it stands inside a sentence ("the meeting hall").
std::string lower_name(std::string_view name);

// ---- Tests ----

// Whether the thing stands: a starter always; anything else (a name the
// catalogue lacks included) when its buildings count is above 0.
Result<bool> is_built(CoreState &state, std::int64_t vorlen_id, std::string_view thing);
Result<bool> is_built(db::Connection &c, std::int64_t vorlen_id, std::string_view thing);

// The era of the landmarks that stand; a count that cannot be read counts
// as a landmark not standing.
std::uint8_t standing_era(CoreState &state, std::int64_t vorlen_id);

// None when the thing may be made or built now; else the refusal text: its
// era still ahead, the thing it needs missing, its count at its most, or
// (buildings only) no free building plot. Store failures are errors.
Result<std::optional<std::string>> check_buildable(CoreState &state, std::int64_t vorlen_id,
                                                   const rpc::Thing &thing);

// ---- One change, one transaction ----

// Runs `body` on the connection inside a savepoint under one hold of the
// database lock: what it wrote stays only when it returns success. `name` is
// a fixed identifier. Refusals found inside roll back like failures.
template <class F>
auto in_transaction(CoreState &state, const char *name, F &&body)
    -> decltype(body(std::declval<db::Connection &>())) {
  using R = decltype(body(std::declval<db::Connection &>()));
  auto db = state.lock_db();
  auto sp = db::Savepoint::begin(*db, name);
  if (!sp.ok()) return R(sp.error());
  R r = body(*db);
  if (r.ok()) {
    Status kept = sp->release();
    if (!kept.ok()) return R(kept.error());
  }
  return r;
}

}  // namespace vorlen::village
