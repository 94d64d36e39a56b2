// The background cycle on an injected clock: when the upload check comes,
// when an upload is due, what a failed one writes, and the budget re-check
// once per turn of the budget day.
#include <gtest/gtest.h>

#include "core/backup/backup.h"
#include "core/cloud_backup/cloud_backup.h"
#include "core/db/kv.h"
#include "tests/cloud_backup/cloud_fixture.h"

namespace vorlen::cloud_backup {
namespace {

using testing::CloudSetup;
using testing::must;

// A cycle whose clock, uploads, budget re-checks and lines the test sees.
struct CycleSetup {
  CycleSetup() {
    world.now = [this] { return now; };
    world.upload = [this](CoreState&) -> Result<Json> {
      ++uploads;
      if (fail_upload) return Error("the Dunmir service refused the backup");
      return Json::object();
    };
    world.recheck_budget = [this](CoreState&) {
      ++rechecks;
      return ok_status();
    };
    world.say = [this](std::string_view l) { lines.emplace_back(l); };
  }
  BackgroundCycle cycle() { return BackgroundCycle(setup.data.shared(), world); }
  void last_upload_ago(std::chrono::seconds ago) {
    std::string text = rfc3339(local_time(now - ago));
    setup.data.exec("INSERT OR REPLACE INTO kv (key, value) VALUES ('cloud_backup:last_at', ?)",
                    {text});
  }

  CloudSetup setup;
  CycleWorld world;
  SysTime now = SysTime(std::chrono::seconds(1'750'000'000));
  int uploads = 0, rechecks = 0;
  bool fail_upload = false;
  std::vector<std::string> lines;
};

TEST(BackgroundCycle, ChecksInTheThirdCycleThenHourly) {
  CycleSetup s;
  must(cloud_backup_enable(s.setup.state()));
  BackgroundCycle cycle = s.cycle();
  std::vector<std::uint64_t> upload_cycles;
  for (int i = 0; i < 400; ++i) {
    int before = s.uploads;
    cycle.step();
    if (s.uploads != before) upload_cycles.push_back(cycle.cycles());
  }
  // Nothing records an upload here, so each check uploads.
  EXPECT_EQ(upload_cycles, (std::vector<std::uint64_t>{3, 183, 363}));
}

TEST(BackgroundCycle, WhenAnUploadIsDue) {
  using S = std::chrono::seconds;
  struct Case {
    const char* name;
    std::function<void(CycleSetup&)> arrange;
    bool due;
  };
  const Case cases[] = {
      {"never uploaded", [](CycleSetup&) {}, true},
      {"82,799 s ago", [](CycleSetup& s) { s.last_upload_ago(S(82'799)); }, false},
      {"exactly 82,800 s ago", [](CycleSetup& s) { s.last_upload_ago(S(82'800)); }, false},
      {"82,801 s ago", [](CycleSetup& s) { s.last_upload_ago(S(82'801)); }, true},
      {"in the future", [](CycleSetup& s) { s.last_upload_ago(S(-3'600)); }, false},
      {"not a time",
       [](CycleSetup& s) {
         s.setup.data.exec("INSERT INTO kv (key, value) VALUES ('cloud_backup:last_at', 'soon')");
       },
       true},
      {"a restore waits for the start",
       [](CycleSetup& s) {
         backup::testing::write_bytes(s.setup.data.dir() / "restore-pending" / "vorlen.sqlite",
                                      "x");
       },
       false},
  };
  for (const Case& c : cases) {
    CycleSetup s;
    must(cloud_backup_enable(s.setup.state()));
    c.arrange(s);
    BackgroundCycle cycle = s.cycle();
    EXPECT_EQ(cycle.upload_due(), c.due) << c.name;
    for (int i = 0; i < 3; ++i) cycle.step();
    EXPECT_EQ(s.uploads, c.due ? 1 : 0) << c.name;
  }
  // Off: never due.
  CycleSetup off;
  EXPECT_FALSE(off.cycle().upload_due());
}

TEST(BackgroundCycle, AFailedUploadIsOneLine) {
  CycleSetup s;
  must(cloud_backup_enable(s.setup.state()));
  s.fail_upload = true;
  BackgroundCycle cycle = s.cycle();
  for (int i = 0; i < 182; ++i) cycle.step();
  EXPECT_EQ(s.lines, std::vector<std::string>{
                         "cloud backup not made: the Dunmir service refused the backup"});
  cycle.step();  // cycle 183: tried again
  EXPECT_EQ(s.uploads, 2);
  EXPECT_EQ(s.lines.size(), 2u);
}

TEST(BackgroundCycle, RechecksTheBudgetOncePerDay) {
  CycleSetup s;
  // The budget day turns at 06:00 local time; start at 05:59:00.
  backup::testing::write_bytes(
      s.setup.data.paths().settings_path,
      "budget_reset_hour = 6\n" + testing::cloud_settings(s.setup.cloud.url()));
  LocalTime start = local_time(s.now);
  s.now += std::chrono::hours(24 + 5 - start.hour) + std::chrono::minutes(59 - start.minute) -
           std::chrono::seconds(start.second);
  BackgroundCycle cycle = s.cycle();
  for (int i = 0; i < 2; ++i) {
    s.now += std::chrono::seconds(20);
    cycle.step();
  }
  EXPECT_EQ(s.rechecks, 0);
  for (int i = 0; i < 10; ++i) {
    s.now += std::chrono::seconds(20);
    cycle.step();
  }
  EXPECT_EQ(s.rechecks, 1);
}

}  // namespace
}  // namespace vorlen::cloud_backup
