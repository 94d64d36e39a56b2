// The entries of the projects, ledger and live-visit lists: the villager's
// look from the whole digest of the slug (letter case and spacing aside),
// a usage line's cost when it is no number, and the time of day of a live
// frame by the hour.
#include "core/rpc/list_entries.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vorlen::rpc {
namespace {

TEST(ListEntries, VillagerLooks) {
  struct Case {
    const char* slug;
    std::int64_t look;
  };
  // Folded from all 64 hexadecimal digits of the SHA-256; a shorter
  // fingerprint gives other numbers (634649 for "mayor").
  const Case cases[] = {
      {"mayor", 550140}, {"Mayor", 550140},           {"MAYOR", 550140},
      {"scout", 467304}, {"  the   Scribe ", 327760}, {"the scribe", 327760},
  };
  for (const Case& c : cases) EXPECT_EQ(villager_look(c.slug), c.look) << c.slug;

  db::Agent a;
  a.slug = "Scout";
  a.plot = 4;
  EXPECT_EQ(json_text(villager_entry(a, false)), R"({"home":true,"look":467304,"plot":4})");
  EXPECT_EQ(json_text(villager_entry(a, true)), R"({"home":false,"look":467304,"plot":4})");
}

TEST(ListEntries, UsageAndProjects) {
  db::UsageLine line{"mayor", "claude-sonnet-4-6", 3, 1200, 0.25};
  EXPECT_EQ(json_text(usage_entry(line)),
            R"({"agent":"mayor","calls":3,"cost":0.25,"model":"claude-sonnet-4-6","tokens":1200})");
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    line.cost = bad;
    EXPECT_EQ(usage_entry(line)["cost"], Json(nullptr));
  }
  EXPECT_EQ(json_text(project_entry(7, "General")), R"({"id":7,"name":"General"})");
}

TEST(ListEntries, TimeOfDay) {
  const std::pair<int, const char*> cases[] = {
      {0, "night"}, {4, "night"}, {5, "dawn"},  {7, "dawn"},   {8, "day"},
      {17, "day"},  {18, "dusk"}, {20, "dusk"}, {21, "night"}, {23, "night"},
  };
  for (const auto& [hour, want] : cases) EXPECT_EQ(time_of_day(hour), want) << hour;
}

}  // namespace
}  // namespace vorlen::rpc
