// Time stamps, day keys and the budget day under several time zones,
// daylight-saving changes included. Each case sets TZ for itself.
#include "core/base/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "core/base/rfc3339.h"

namespace vorlen {
namespace {

using namespace std::chrono;

// Sets TZ for one scope and puts the old value back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

SysTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
  return SysTime(sys_days(year_month_day(year(y), month(mo), day(d))) + hours(h) + minutes(mi) +
                 seconds(s) + milliseconds(ms));
}

LocalTime wall(int y, int mo, int d, int h, int mi = 0, int s = 0) {
  LocalTime t;
  t.year = y;
  t.month = mo;
  t.day = d;
  t.hour = h;
  t.minute = mi;
  t.second = s;
  return t;
}

struct StampCase {
  const char* tz;
  SysTime instant;
  const char* stamp;
  const char* day;
  const char* file;
};

TEST(TimeStamps, LocalFormsUnderSeveralZones) {
  const StampCase cases[] = {
      {"UTC", utc(2025, 3, 4, 9, 5, 7, 999), "2025-03-04T09:05:07+00:00", "2025-03-04",
       "20250304-090507"},
      {"America/New_York", utc(2025, 1, 15, 14, 5, 7), "2025-01-15T09:05:07-05:00", "2025-01-15",
       "20250115-090507"},
      {"America/New_York", utc(2025, 7, 1, 3, 0, 0), "2025-06-30T23:00:00-04:00", "2025-06-30",
       "20250630-230000"},
      {"Europe/Berlin", utc(2025, 12, 31, 23, 30, 0), "2026-01-01T00:30:00+01:00", "2026-01-01",
       "20260101-003000"},
      {"Asia/Kolkata", utc(2025, 3, 4, 0, 0, 0), "2025-03-04T05:30:00+05:30", "2025-03-04",
       "20250304-053000"},
      // Half a second before the epoch still belongs to the second before.
      {"UTC", utc(1970, 1, 1, 0, 0, 0, -500), "1969-12-31T23:59:59+00:00", "1969-12-31",
       "19691231-235959"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.stamp);
    ScopedTz tz(c.tz);
    LocalTime t = local_time(c.instant);
    EXPECT_EQ(rfc3339(t), c.stamp);
    EXPECT_EQ(rfc3339(t).size(), 25u);
    EXPECT_EQ(day_key(t), c.day);
    EXPECT_EQ(file_stamp(t), c.file);
  }
}

TEST(TimeStamps, NowIsWholeSecondsWithANumericOffset) {
  ScopedTz tz("UTC");
  std::string s = now_rfc3339();
  ASSERT_EQ(s.size(), 25u);
  EXPECT_EQ(s.substr(19), "+00:00");
  EXPECT_EQ(s.find('.'), std::string::npos);
  EXPECT_EQ(today(), s.substr(0, 10));
}

struct BudgetCase {
  const char* tz;
  LocalTime at;
  unsigned hour;
  const char* start;
};

TEST(BudgetDay, StartsAtTheResetHour) {
  const BudgetCase cases[] = {
      // Before and at the reset hour.
      {"UTC", wall(2025, 3, 4, 5, 59, 59), 6, "2025-03-03T06:00:00+00:00"},
      {"UTC", wall(2025, 3, 4, 6, 0, 0), 6, "2025-03-04T06:00:00+00:00"},
      // Hour 0 is the calendar day.
      {"UTC", wall(2025, 3, 4, 0, 0, 0), 0, "2025-03-04T00:00:00+00:00"},
      {"UTC", wall(2025, 3, 4, 23, 59, 59), 0, "2025-03-04T00:00:00+00:00"},
      // Above 23 every time is before the hour: 23:00 of the day before.
      {"UTC", wall(2025, 3, 4, 12, 0, 0), 30, "2025-03-03T23:00:00+00:00"},
      {"UTC", wall(2025, 3, 4, 23, 30, 0), 24, "2025-03-03T23:00:00+00:00"},
      {"UTC", wall(2025, 3, 4, 23, 30, 0), 23, "2025-03-04T23:00:00+00:00"},
      {"UTC", wall(2025, 3, 4, 12, 0, 0), 255, "2025-03-03T23:00:00+00:00"},
      // Across month, year and leap-day boundaries.
      {"UTC", wall(2025, 3, 1, 5, 0, 0), 6, "2025-02-28T06:00:00+00:00"},
      {"UTC", wall(2024, 3, 1, 5, 0, 0), 6, "2024-02-29T06:00:00+00:00"},
      {"UTC", wall(2025, 1, 1, 5, 0, 0), 6, "2024-12-31T06:00:00+00:00"},
      // The offset in force at the start, not at the given time.
      {"Asia/Kolkata", wall(2025, 3, 4, 5, 59, 59), 6, "2025-03-03T06:00:00+05:30"},
      {"America/New_York", wall(2025, 7, 4, 4, 0, 0), 5, "2025-07-03T05:00:00-04:00"},
      {"Europe/Berlin", wall(2025, 3, 30, 12, 0, 0), 1, "2025-03-30T01:00:00+01:00"},
      {"Europe/Berlin", wall(2025, 10, 26, 12, 0, 0), 4, "2025-10-26T04:00:00+01:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " hour " + std::to_string(c.hour) + " at " + rfc3339(c.at));
    ScopedTz tz(c.tz);
    LocalTime start = budget_day_start(c.at, c.hour);
    EXPECT_EQ(rfc3339(start), c.start);
    // The instant and the fields describe the same moment.
    EXPECT_EQ(rfc3339(local_time(start.instant)), c.start);
  }
}

TEST(BudgetDay, DaylightSavingChanges) {
  const BudgetCase cases[] = {
      // Clocks turned back: the reset time happens twice; the earlier counts.
      {"Europe/Berlin", wall(2025, 10, 26, 12, 0, 0), 2, "2025-10-26T02:00:00+02:00"},
      {"Europe/Berlin", wall(2025, 10, 26, 2, 30, 0), 2, "2025-10-26T02:00:00+02:00"},
      {"America/New_York", wall(2025, 11, 2, 12, 0, 0), 1, "2025-11-02T01:00:00-04:00"},
      // Clocks turned forward over the reset time: the budget day starts
      // at the first moment after the jump, so the day's spend still counts.
      {"Europe/Berlin", wall(2025, 3, 30, 10, 0, 0), 2, "2025-03-30T03:00:00+02:00"},
      {"Europe/Berlin", wall(2025, 3, 31, 1, 0, 0), 2, "2025-03-30T03:00:00+02:00"},
      {"America/New_York", wall(2025, 3, 9, 12, 0, 0), 2, "2025-03-09T03:00:00-04:00"},
      // Before the reset hour on the day of the jump: yesterday's start.
      {"Europe/Berlin", wall(2025, 3, 30, 1, 30, 0), 2, "2025-03-29T02:00:00+01:00"},
      // A half-hour change, and a zone that skips midnight itself.
      {"Australia/Lord_Howe", wall(2025, 10, 5, 12, 0, 0), 2, "2025-10-05T02:30:00+11:00"},
      {"America/Santiago", wall(2025, 9, 7, 12, 0, 0), 0, "2025-09-07T01:00:00-03:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " hour " + std::to_string(c.hour) + " at " + rfc3339(c.at));
    ScopedTz tz(c.tz);
    LocalTime start = budget_day_start(c.at, c.hour);
    EXPECT_EQ(rfc3339(start), c.start);
    EXPECT_EQ(rfc3339(local_time(start.instant)), c.start);
  }
}

TEST(BudgetDay, DayKeyIsTheDateTheBudgetDayBegan) {
  ScopedTz tz("Europe/Berlin");
  LocalTime five = wall(2025, 3, 4, 5, 0, 0);
  EXPECT_EQ(day_key(budget_day_start(five, 6)), "2025-03-03");
  EXPECT_EQ(day_key(five), "2025-03-04");
  // Over a jump the budget day still carries the given time's date.
  EXPECT_EQ(day_key(budget_day_start(wall(2025, 3, 30, 10, 0, 0), 2)), "2025-03-30");
  // budget_day is the same rule applied to now: hour 0 gives today's date
  // unless midnight passes between the two reads.
  std::string before = today();
  std::string bd = budget_day(0);
  std::string after = today();
  EXPECT_TRUE(bd == before || bd == after) << bd;
}

// The one reader of RFC 3339 date-times: the space in place of "T" only
// where the caller allows it, the day checked against its month, and the
// two texts a refusal can have.
TEST(Rfc3339, FieldsAndRefusals) {
  struct Case {
    const char* text;
    bool space_for_t;
    std::string want;  // "y-m-d h:m:s offset", or the error's text
  };
  const Case cases[] = {
      {"2025-03-04T09:15:02.5+01:30", false, "2025-3-4 9:15:2 5400"},
      {"2025-03-04t09:15:02z", false, "2025-3-4 9:15:2 0"},
      {"2016-12-31T23:59:60-05:00", false, "2016-12-31 23:59:60 -18000"},
      {"2025-03-04 09:15:02Z", true, "2025-3-4 9:15:2 0"},
      {"2025-03-04 09:15:02Z", false, "input is not an RFC 3339 date-time"},
      {"2024-02-29T00:00:00Z", false, "2024-2-29 0:0:0 0"},
      {"2025-02-29T00:00:00Z", false, "input is out of range"},
      {"2025-03-04T09:15:02+24:00", false, "input is out of range"},
      {"2025-03-04T09:15:02", false, "input is not an RFC 3339 date-time"},
      {"2025-03-04T09:15:02.Z", false, "input is not an RFC 3339 date-time"},
      {"2025-03-04T09:15:02Z ", false, "input is not an RFC 3339 date-time"},
      {"", false, "input is not an RFC 3339 date-time"},
  };
  for (const Case& c : cases) {
    auto t = read_rfc3339(c.text, c.space_for_t);
    std::string got = !t ? t.error().render()
                         : std::to_string(t->year) + "-" + std::to_string(t->month) + "-" +
                               std::to_string(t->day) + " " + std::to_string(t->hour) + ":" +
                               std::to_string(t->minute) + ":" + std::to_string(t->second) + " " +
                               std::to_string(t->offset_seconds);
    EXPECT_EQ(got, c.want) << c.text;
  }
}

}  // namespace
}  // namespace vorlen
