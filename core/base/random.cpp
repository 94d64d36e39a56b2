// Random bytes from the kernel; see random.h.
#include "core/base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace vorlen {

Result<std::string> random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("random source: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(r);
  }
  return out;
}

Result<std::string> random_code(std::size_t n, std::string_view alphabet) {
  if (alphabet.empty() || alphabet.size() > 256) return Error("random code: bad alphabet");
  // Reject bytes at or above the largest multiple of the alphabet's size, so
  // every character is equally likely.
  const unsigned limit = 256 - (256 % alphabet.size());
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    auto bytes = VORLEN_TRY(random_bytes(n - out.size() + 8));
    for (unsigned char b : bytes) {
      if (b >= limit) continue;
      out.push_back(alphabet[b % alphabet.size()]);
      if (out.size() == n) break;
    }
  }
  return out;
}

}  // namespace vorlen
