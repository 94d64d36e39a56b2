// Rewards and coin awards: how finished work is paid into the village.
//
// A turn that finished its work for less than its reference model would have
// charged earns 100 coins per dollar saved. An award priced on actual costs
// is final at once; one resting on an estimated price waits a day as
// "pending" and is made final by `finalize_due_coin_awards` (at start and at
// every snapshot). Making an award final adds the dollars saved to the day's
// savings and pays the coins through the reward ledger.
//
// The ledger (`add_reward`) pays each source key exactly once ("coins:<award
// id>", "turn:<turn id>:hay"), adds only whole units to the stock and carries
// the fraction per settlement and resource until it makes a whole unit.
//
// Every operation takes the open connection; the caller holds the database
// lock for the whole call. Nothing here emits an event or writes to standard
// error. Each multi-statement step runs inside a savepoint, so a failure part
// way leaves nothing half paid.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/db/sqlite.h"

namespace vorlen::work {

// One `coin_awards` row as the interface sees it.
struct CoinAward {
  std::int64_t id = 0;
  std::int64_t vorlen_id = 0;
  std::int64_t task_id = 0;
  std::int64_t turn_id = 0;
  double coins = 0;        // fractional, never rounded
  std::string basis;       // "estimate" or "actual"
  std::string status;      // "pending" or "final"
  std::string created_at;  // local RFC 3339
  std::string final_by;    // created_at plus one day

  // The fields in declaration order.
  OrderedJson to_json() const;
  bool operator==(const CoinAward&) const = default;
};

// Coins per dollar saved.
inline constexpr double kCoinsPerDollar = 100.0;

// Creates the award of a turn closed as done that cost less than its
// reference; none when the turn earns nothing (not done, credit 0, nothing
// saved) or already has an award. A missing turn is the store's not-found
// error.
Result<std::optional<CoinAward>> award_coins(db::Connection& c, std::int64_t turn_id);
// A missing id is the store's not-found error.
Result<CoinAward> coin_award(db::Connection& c, std::int64_t award_id);
// Makes a pending award final and pays it; an award already final is left
// as it is (no second payment).
Status finalize_coin_award(db::Connection& c, std::int64_t award_id);
// Finalises the pending awards whose `final_by` has passed, in id order, and
// returns how many were due. The first failure is returned; the rest wait.
Result<std::int64_t> finalize_due_coin_awards(db::Connection& c);
// The settlement's pending awards, in id order.
Result<std::vector<CoinAward>> pending_coin_awards(db::Connection& c, std::int64_t vorlen_id);

// Pays `amount` of `resource` to the settlement once per `source_key`: an
// amount not above 0, or a key paid before, stores nothing. Whole units go
// to the stock; the fraction is carried.
Status add_reward(db::Connection& c, std::int64_t vorlen_id, std::string_view source_key,
                  std::string_view resource, double amount, std::optional<std::int64_t> turn_id);

}  // namespace vorlen::work
