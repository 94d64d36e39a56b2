// The limit of open descriptors; see descriptors.h.
#include "core/platform/descriptors.h"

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

}  // namespace vorlen
