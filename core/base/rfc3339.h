// The fields of an RFC 3339 date-time, read strictly: "2025-03-04T09:15:02"
// with "T" or "t" (or a space, where the caller allows it), an optional
// fraction of a second (read and dropped), then "Z", "z" or "+hh:mm" /
// "-hh:mm", and nothing after. The day must exist in its month; a leap
// second (:60) is let through as the standard allows.
#pragma once

#include <string_view>

#include "core/base/error.h"

namespace vorlen {

struct Rfc3339 {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
  int offset_seconds = 0;  // east of UTC
};

// The fields, or "input is not an RFC 3339 date-time" when the form is
// wrong and "input is out of range" when a field is.
Result<Rfc3339> read_rfc3339(std::string_view text, bool space_for_t = false);

}  // namespace vorlen
