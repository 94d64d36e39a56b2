// Local time stamps and day keys; see time.h. Local time follows the
// process's time zone (TZ) through localtime_r and mktime.
#include "core/base/time.h"

#include <cstdio>
#include <ctime>

namespace vorlen {

LocalTime local_time(SysTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // to_time_t may round; keep whole seconds towards the past.
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;
  std::tm tm{};
  localtime_r(&secs, &tm);
  LocalTime lt;
  lt.year = tm.tm_year + 1900;
  lt.month = tm.tm_mon + 1;
  lt.day = tm.tm_mday;
  lt.hour = tm.tm_hour;
  lt.minute = tm.tm_min;
  lt.second = tm.tm_sec;
  lt.offset_seconds = static_cast<int>(tm.tm_gmtoff);
  lt.instant = std::chrono::system_clock::from_time_t(secs);
  return lt;
}

LocalTime local_now() { return local_time(std::chrono::system_clock::now()); }

std::string rfc3339(const LocalTime& t) {
  int off = t.offset_seconds;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", t.year, t.month, t.day,
                t.hour, t.minute, t.second, sign, off / 3600, (off % 3600) / 60);
  return buf;
}

std::string now_rfc3339() { return rfc3339(local_now()); }

std::string day_key(const LocalTime& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.year, t.month, t.day);
  return buf;
}

std::string today() { return day_key(local_now()); }

std::string file_stamp(const LocalTime& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buf;
}

std::string file_stamp_dashed(const LocalTime& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buf;
}

std::int64_t unix_millis(SysTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
std::int64_t unix_seconds(SysTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
std::int64_t now_millis() { return unix_millis(std::chrono::system_clock::now()); }
std::int64_t now_seconds() { return unix_seconds(std::chrono::system_clock::now()); }

// budget_day_start and budget_day: see time_budget.cpp.

}  // namespace vorlen
