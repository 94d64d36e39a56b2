// See os_error.h.
#include "core/platform/os_error.h"

#include <cstring>

namespace vorlen {

Error os_error(int err) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not live in `buf`.
  const char* text = strerror_r(err, buf, sizeof buf);
  return Error::with(text, OsErrorCode{err});
}

Error os_error(std::string what, int err) { return Error::wrap(std::move(what), os_error(err)); }

Error os_error(std::string what, const std::error_code& ec) {
  return os_error(std::move(what), ec.value());
}

int os_error_code(const Error& e) {
  const OsErrorCode* c = e.find<OsErrorCode>();
  return c ? c->value : 0;
}

}  // namespace vorlen
