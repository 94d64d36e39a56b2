// Errors of operating-system calls: the system's own text ("Permission
// denied"), with the errno value as a payload so callers can test for a
// particular failure without parsing text.
#pragma once

#include <string>
#include <system_error>

#include "core/base/error.h"

namespace vorlen {

struct OsErrorCode {
  int value = 0;  // errno
};

// The error for `err` (an errno value): its text as strerror gives it.
Error os_error(int err);
// The same, as the cause of `what` ("creating /x/y: Permission denied").
Error os_error(std::string what, int err);
// The same for a std::filesystem failure.
Error os_error(std::string what, const std::error_code& ec);

// The errno behind an error, if the chain holds one.
int os_error_code(const Error& e);

}  // namespace vorlen
