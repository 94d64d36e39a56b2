// The forms of stored times: local RFC 3339 stamps with whole seconds and a
// numeric offset ("2025-03-04T09:15:02+01:00", never "Z"), local day keys
// ("%Y-%m-%d"), file-name stamps ("%Y%m%d-%H%M%S") and the budget day, which
// starts at the configured reset hour rather than at midnight. Stored texts
// are compared as texts, so every writer uses exactly these forms.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vorlen {

using SysTime = std::chrono::system_clock::time_point;

// A local time: the wall clock and the offset from UTC in force then.
struct LocalTime {
  int year = 1970, month = 1, day = 1;  // month 1-12, day 1-31
  int hour = 0, minute = 0, second = 0;
  int offset_seconds = 0;  // local minus UTC
  SysTime instant;         // the same moment as a point on the system clock
};

// The local time of an instant, as the process's time zone (TZ) has it.
LocalTime local_time(SysTime t);
LocalTime local_now();

// "2025-03-04T09:15:02+01:00".
std::string rfc3339(const LocalTime& t);
std::string now_rfc3339();
// "2025-03-04".
std::string day_key(const LocalTime& t);
std::string today();
// "20250304-091502".
std::string file_stamp(const LocalTime& t);
// "2025-03-04-091502".
std::string file_stamp_dashed(const LocalTime& t);

// The moment the budget day holding `t` began, for reset hour `hour`
// (0-255 as the settings hold it; above 23 counts as 23 on the previous day).
// Only t's date and hour are read. When the clocks are turned back over the
// reset time, the earlier of the two moments counts; when they jump forward
// over it, the first moment after the jump does (taking `t` itself would
// leave that day's earlier spend uncounted).
LocalTime budget_day_start(const LocalTime& t, unsigned hour);
// The day key of the budget day holding now.
std::string budget_day(unsigned hour);

// Milliseconds / seconds since the epoch.
std::int64_t unix_millis(SysTime t);
std::int64_t unix_seconds(SysTime t);
std::int64_t now_millis();
std::int64_t now_seconds();

}  // namespace vorlen
