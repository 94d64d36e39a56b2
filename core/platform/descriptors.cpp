// The limit of open descriptors, and a listener's queue; see descriptors.h.
#include "core/platform/descriptors.h"

#include <poll.h>
#include <sys/resource.h>

#include <limits>

namespace vorlen {

std::size_t descriptor_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(r.rlim_cur);
}

// A listening socket reads as readable exactly while its queue holds a
// connection.
bool a_connection_waits(int listener) {
  pollfd p{listener, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

}  // namespace vorlen
