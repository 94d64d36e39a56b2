// The limit of open descriptors, and a listener's queue; see descriptors.h.
#include "core/platform/descriptors.h"

#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <limits>

namespace vorlen {
namespace {

// The soft limit the program was started with, once it has been raised; 0
// while it has not. Read in children between fork and exec, so a lock-free
// atomic.
std::atomic<rlim_t> started_with{0};
static_assert(std::atomic<rlim_t>::is_always_lock_free);

}  // namespace

std::size_t descriptor_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(r.rlim_cur);
}

std::size_t raise_descriptor_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max &&
      r.rlim_cur < (rlim_t{1} << 20)) {
    const rlim_t before = r.rlim_cur;
    // No hard limit: the kernel's own ceiling (nr_open) is commonly this.
    r.rlim_cur = r.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : r.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &r) == 0) {
      rlim_t none = 0;
      started_with.compare_exchange_strong(none, before);
    }
  }
  return descriptor_limit();
}

void restore_children_descriptor_limit() {
  const rlim_t before = started_with.load();
  if (before == 0) return;
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur <= before) return;
  r.rlim_cur = before;
  ::setrlimit(RLIMIT_NOFILE, &r);
}

// A listening socket reads as readable exactly while its queue holds a
// connection.
bool a_connection_waits(int listener) {
  pollfd p{listener, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

}  // namespace vorlen
