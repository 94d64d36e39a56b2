// Goods of a trade whose request to the cloud service got no answer, and the
// settling of offers, each move of goods in one transaction.
//
// A trade pays its goods out of the stores and writes a pending record in
// the same transaction; the record goes when the trade's fate is known, in
// the same transaction as the goods' next move: into an escrow row (our
// offer exists), into the stores (a friend's offer we accepted arrived, or
// the trade never happened and the goods come back). So goods are always in
// exactly one place: the stores, a pending record, or an escrow row.
//
// `trade_settled` remembers the offers of ours whose escrow was settled, so
// that a pending offer is never taken for an offer the service still lists
// after it was done.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/db/goods.h"
#include "core/db/roads.h"
#include "core/db/sqlite.h"

namespace vorlen::db {

enum class PendingKind { Offer, Accept };

struct PendingTrade {
  std::int64_t id = 0;
  PendingKind kind = PendingKind::Offer;
  std::int64_t vorlen_id = 0;
  // An accept: the friend's offer it answers.
  std::optional<std::int64_t> offer_id;
  Goods paid;  // what left the stores
  // An offer: what it asks in return. An accept: what the friend's offer
  // gives.
  Goods due;
  std::optional<std::string> project;  // an accept of a contribution
};

// Pays `trade.paid` from the settlement's stores and writes the record, in
// one transaction; the new record's id, or none (nothing written) when the
// stores lack any of it.
Result<std::optional<std::int64_t>> pay_into_pending(Connection& c, const PendingTrade& trade);

// Every record, oldest first. A record that does not read stays in the
// table and is left out, with a line on standard error.
Result<std::vector<PendingTrade>> pending_trades(Connection& c);
Result<std::optional<PendingTrade>> pending_trade(Connection& c, std::int64_t id);

// Deletes the record and gives its goods back to its settlement's stores, in
// one transaction; false when there was no record (moved already).
Result<bool> return_pending(Connection& c, std::int64_t id);

// Deletes the record and writes its goods as the escrow of `offer_id` (with
// its due as the want), in one transaction; false when there was no record.
Result<bool> pending_to_escrow(Connection& c, std::int64_t id, std::int64_t offer_id);

// Deletes the record; false when there was none. For a caller that moves its
// goods in the same transaction.
Result<bool> delete_pending(Connection& c, std::int64_t id);

// Whether the offer has an escrow row, or had one that was settled.
Result<bool> offer_known(Connection& c, std::int64_t offer_id);

// Settles our closed offer in one transaction: takes its escrow row, marks
// the offer settled and credits the row's settlement: the row's want (or
// `listed_want` for a row without one) when `accepted`, else the row's own
// goods. None when the offer had no row.
Result<std::optional<TradeEscrow>> settle_escrow(Connection& c, std::int64_t offer_id,
                                                 bool accepted, const Goods& listed_want);

}  // namespace vorlen::db
