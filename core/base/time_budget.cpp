// The budget day: it begins at the configured reset hour of the local clock.
// Wall-clock times are turned into instants by trying every offset in force
// near that time, so daylight-saving changes are handled the same way on every
// C library (mktime's choice for doubled and missing times is not portable).
#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>
#include <set>

#include "core/base/time.h"

namespace vorlen {
namespace {

using std::chrono::days;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::sys_seconds;
using std::chrono::year_month_day;

bool same_wall_clock(const LocalTime& a, const LocalTime& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
         a.minute == b.minute && a.second == b.second;
}

LocalTime at(sys_seconds s) { return local_time(SysTime(s)); }

// The instant of local wall-clock time `wall`. A time that occurs twice gives
// the earlier one. A time skipped by a jump forward gives the first moment
// after the jump, so the budget day still starts that day.
LocalTime from_wall_clock(const LocalTime& wall) {
  sys_days date = sys_days(year_month_day(std::chrono::year(wall.year),
                                          std::chrono::month(static_cast<unsigned>(wall.month)),
                                          std::chrono::day(static_cast<unsigned>(wall.day))));
  // The wall-clock time read as if it were UTC.
  sys_seconds as_utc = date + std::chrono::hours(wall.hour) + std::chrono::minutes(wall.minute) +
                       seconds(wall.second);

  // Offsets in force within a day either side; a zone changes its offset at
  // most a few times a year, so these hold every one that could apply.
  std::set<int> offsets;
  for (int h = -36; h <= 36; h += 3)
    offsets.insert(at(as_utc + std::chrono::hours(h)).offset_seconds);

  std::optional<LocalTime> best;
  for (int off : offsets) {
    LocalTime cand = at(as_utc - seconds(off));
    if (same_wall_clock(cand, wall) && (!best || cand.instant < best->instant)) best = cand;
  }
  if (best) return *best;

  // Skipped: the jump lies between the instants the offsets suggest. Find the
  // first second whose local time is past the wanted wall-clock time.
  sys_seconds lo = as_utc - seconds(*offsets.rbegin());
  sys_seconds hi = as_utc - seconds(*offsets.begin());
  auto past = [&](sys_seconds s) {
    LocalTime l = at(s);
    return sys_seconds(sys_days(year_month_day(std::chrono::year(l.year),
                                               std::chrono::month(static_cast<unsigned>(l.month)),
                                               std::chrono::day(static_cast<unsigned>(l.day)))) +
                       std::chrono::hours(l.hour) + std::chrono::minutes(l.minute) +
                       seconds(l.second)) > as_utc;
  };
  if (!past(hi)) return at(hi);  // cannot happen with sane zone data
  while (hi - lo > seconds(1)) {
    sys_seconds mid = lo + (hi - lo) / 2;
    if (past(mid))
      hi = mid;
    else
      lo = mid;
  }
  return at(past(lo) ? lo : hi);
}

}  // namespace

LocalTime budget_day_start(const LocalTime& t, unsigned hour) {
  year_month_day date(std::chrono::year(t.year), std::chrono::month(static_cast<unsigned>(t.month)),
                      std::chrono::day(static_cast<unsigned>(t.day)));
  // Compared with the hour as stored, so 24 and above always mean "before".
  if (static_cast<unsigned>(t.hour) < hour) date = year_month_day(sys_days(date) - days(1));
  LocalTime wall;
  wall.year = static_cast<int>(date.year());
  wall.month = static_cast<int>(static_cast<unsigned>(date.month()));
  wall.day = static_cast<int>(static_cast<unsigned>(date.day()));
  wall.hour = static_cast<int>(std::min(hour, 23u));
  return from_wall_clock(wall);
}

std::string budget_day(unsigned hour) { return day_key(budget_day_start(local_now(), hour)); }

}  // namespace vorlen
