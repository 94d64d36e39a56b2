// The settling of pending trades and answered offers from the friends list,
// and the bookkeeping that keeps a trade whose request is still on its way
// out of it. Internal to the trade component.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "core/base/error.h"
#include "core/base/json.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::trade {

// A member of a reply that is an object; null when missing.
const Json& member(const Json& object, const char* key);
// A whole JSON number within the signed 64-bit range.
std::optional<std::int64_t> whole_number(const Json& value);

// Marks a pending record as one whose request is still awaited: no
// settlement touches it until the guard goes (or is reset). Taken under the
// database lock in the same hold that wrote the record, so that no settling
// can see the record unmarked.
class InFlight {
 public:
  InFlight(CoreState& state, std::int64_t pending_id);
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() { reset(); }
  void reset();

 private:
  const CoreState* state_;
  std::int64_t id_;
  bool held_ = true;
};
// Whether the record is marked; read under the database lock.
bool in_flight(const CoreState& state, std::int64_t pending_id);

// What became of a pending record in one settling.
struct PendingFate {
  enum Kind { Escrowed, Delivered, Returned } kind = Returned;
  std::int64_t offer_id = 0;  // Escrowed: the offer that took the goods
};

struct Settled {
  Json reply;                                 // GET /v1/friends as the service answered it
  std::map<std::int64_t, PendingFate> fates;  // by pending record
};
Result<Settled> settle_from_list(CoreState& state);

// Moves a pending accept's goods: into the shared project as far as it
// lacks them when the offer is a contribution to it, the rest into the
// stores, in one transaction with the record's removal; then lets a
// contribution advance the project. False when the record was gone, or
// when `village` is given and another village came in since (its
// `village_swaps`): the id then names nothing of this trade.
Result<bool> deliver_accept(CoreState& state, std::int64_t pending_id,
                            std::optional<std::uint64_t> village = std::nullopt);

}  // namespace vorlen::trade
