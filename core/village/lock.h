// The village lock: one per settlement, so that a change of a village that
// reads, decides and writes in several steps (an operation, the build tool,
// the tick, a sowing) never interleaves with another change of the same
// village.
//
// Order: a settlement's lock is taken before the database lock and never
// while holding it; an entry that changes two settlements takes both at
// once, lower id first (`lock_villages`). The lock is re-entrant on one
// thread, so an operation may call another entry of the village (a charter
// withdrawing a landmark, construction crafting what it lacks) while holding
// it. Writers that only add to a village (cart delivery, trade settlement)
// and payments that check and take in one transaction need no village lock:
// the stores never go below zero through them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace vorlen {
struct CoreState;
}

namespace vorlen::village {

// Held settlement locks; released when it goes.
class VillageLock {
 public:
  VillageLock() = default;
  VillageLock(VillageLock &&) noexcept = default;
  VillageLock &operator=(VillageLock &&) = delete;
  ~VillageLock();

 private:
  friend VillageLock lock_village(CoreState &state, std::int64_t vorlen_id);
  friend VillageLock lock_villages(CoreState &state, std::int64_t a, std::int64_t b);
  // Released in the reverse order of taking.
  std::vector<std::shared_ptr<std::recursive_mutex>> held_;
};

// Waits for the settlement's lock.
VillageLock lock_village(CoreState &state, std::int64_t vorlen_id);
// Both settlements' locks, lower id first; one lock when the ids are equal.
VillageLock lock_villages(CoreState &state, std::int64_t a, std::int64_t b);

}  // namespace vorlen::village
