// The settlement locks; see lock.h. The map of locks is behind its own
// mutex, held only to find or make an entry, never while waiting for one.
#include "core/village/lock.h"

#include <algorithm>

#include "core/state/state.h"

namespace vorlen::village {

namespace {

std::shared_ptr<std::recursive_mutex> lock_of(CoreState &state, std::int64_t vorlen_id) {
  auto locks = state.village_locks.lock();
  auto &slot = (*locks)[vorlen_id];
  if (!slot) slot = std::make_shared<std::recursive_mutex>();
  return slot;
}

}  // namespace

VillageLock::~VillageLock() {
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) (*it)->unlock();
}

VillageLock lock_village(CoreState &state, std::int64_t vorlen_id) {
  VillageLock held;
  auto m = lock_of(state, vorlen_id);
  m->lock();
  held.held_.push_back(std::move(m));
  return held;
}

VillageLock lock_villages(CoreState &state, std::int64_t a, std::int64_t b) {
  if (a == b) return lock_village(state, a);
  VillageLock held;
  for (std::int64_t id : {std::min(a, b), std::max(a, b)}) {
    auto m = lock_of(state, id);
    m->lock();
    held.held_.push_back(std::move(m));
  }
  return held;
}

}  // namespace vorlen::village
