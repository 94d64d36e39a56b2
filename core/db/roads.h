// The tables that connect places: traffic between agents, roads between
// settlements with their paving level, carts under way, and the goods put
// aside for a trade offer until it is settled.
//
// A pair (two agents, two settlements) is unordered and stored once, lower
// id first; every operation here orders the pair itself, so callers may pass
// the ids either way. A goods text that does not read as goods is not an
// error: it reads as empty goods (or an absent `want`).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/db/goods.h"
#include "core/db/sqlite.h"

namespace vorlen::db {

// One traffic row: two agents, lower id first, and how often they dealt.
struct Traffic {
  std::int64_t a = 0;
  std::int64_t b = 0;
  std::int64_t uses = 0;

  OrderedJson to_json() const;
};

// One road between two settlements with its level (0 when never paved).
struct Road {
  std::int64_t a = 0;
  std::int64_t b = 0;
  std::int64_t uses = 0;
  std::int64_t level = 0;

  OrderedJson to_json() const;
};

// One cart under way. Times are milliseconds since the epoch.
struct Cart {
  std::int64_t id = 0;
  std::int64_t from = 0;
  std::int64_t to = 0;
  Goods goods;
  std::int64_t left_at = 0;
  std::int64_t arrives_at = 0;

  OrderedJson to_json() const;
};

// What an offer put aside.
struct TradeEscrow {
  std::int64_t vorlen_id = 0;
  Goods goods;
  std::optional<Goods> want;  // absent in rows from before it was kept

  OrderedJson to_json() const;
};

// Counts one use between two agents; nothing when the ids are equal.
Status note_traffic(Connection& c, std::int64_t agent, std::int64_t other);
// Every pair, most used first, at most `limit`.
Result<std::vector<Traffic>> busiest_traffic(Connection& c, std::int64_t limit);
// Hands the traffic of an agent merged away to the agent kept: its pairs are
// folded into the kept agent's, a pair of the two with each other dropped.
// All or nothing.
Status move_traffic(Connection& c, std::int64_t given_up, std::int64_t kept);

// (uses, level) of the road between two settlements, 0 for a missing row.
Result<std::pair<std::int64_t, std::int64_t>> road_between(Connection& c, std::int64_t vorlen,
                                                           std::int64_t other);
// Every road with its level.
Result<std::vector<Road>> all_roads(Connection& c);
Status set_road_level(Connection& c, std::int64_t vorlen, std::int64_t other, std::int64_t level);

// Sends a cart (under way); returns its id. `goods` is the goods' text form.
Result<std::int64_t> insert_cart(Connection& c, std::int64_t from, std::int64_t to,
                                 std::string_view goods, std::int64_t left_at,
                                 std::int64_t arrives_at);
// Every cart not yet delivered, soonest arrival first.
Result<std::vector<Cart>> carts_under_way(Connection& c);

// Puts goods aside for an offer, replacing an earlier row of the offer.
Status hold_trade_escrow(Connection& c, std::int64_t offer_id, std::int64_t vorlen_id,
                         const Goods& goods, const Goods& want);
// Takes the offer's escrow out of the table, or none when it has none (so
// settling an offer twice gives its goods once).
Result<std::optional<TradeEscrow>> take_trade_escrow(Connection& c, std::int64_t offer_id);

}  // namespace vorlen::db
