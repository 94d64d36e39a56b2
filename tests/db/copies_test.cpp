// Copies of the database: VACUUM INTO over an existing file, and the daily
// copies with their pruning to the newest few.
#include "core/db/copies.h"

#include <gtest/gtest.h>

#include "core/base/time.h"
#include "core/db/kv.h"
#include "core/db/sessions.h"
#include "core/db/vorlens.h"
#include "tests/base/file_bytes.h"
#include "tests/db/db_fixture.h"

using namespace vorlen;
using namespace vorlen::db;
using namespace vorlen::db::testing;
namespace fs = std::filesystem;

namespace {

using vorlen::test_support::files_in;

std::string daily(const std::string& date) { return "daily-" + date + ".sqlite"; }

TEST(Copies, FirstDailyCopyOfTheDayThenNone) {
  fs::path dir = temp_folder("daily");
  Connection c = must(open_database(dir / "vorlen.sqlite"));
  must(kv_set(c, "marker", "here"));

  auto made = must(daily_backup(c, dir / "vorlen.sqlite", kDailyCopiesKept));
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(*made, dir / "backups" / daily(today()));
  EXPECT_EQ(files_in(dir / "backups"), std::vector<std::string>{daily(today())});
  Connection copy = must(Connection::open(made->string()));
  EXPECT_EQ(must(copy.query_value<std::string>("SELECT value FROM kv WHERE key='marker'")), "here");

  EXPECT_EQ(must(daily_backup(c, dir / "vorlen.sqlite", kDailyCopiesKept)), std::nullopt);
  EXPECT_EQ(files_in(dir / "backups"), std::vector<std::string>{daily(today())});
}

// Today's copy outlives a temporary chat open at the start: it must hold
// nothing of it, once that chat closes, while an ordinary chat is kept.
TEST(Copies, TodaysCopyLeavesOutAnOpenTemporaryChat) {
  for (bool temporary_open : {true, false}) {
    SCOPED_TRACE(temporary_open ? "a temporary chat open" : "none open");
    fs::path dir = temp_folder(temporary_open ? "daily-temp" : "daily-plain");
    Connection c = must(open_database(dir / "vorlen.sqlite"));
    std::int64_t v = must(insert_vorlen(c, "Ostrivanne", 0, 0));
    std::int64_t mayor = must(insert_agent(c, v, "mayor", "r", "p", "m", {}, true));
    std::int64_t smith = must(insert_agent(c, v, "smith", "r", "p", "m", {}, false));
    auto chat = [&](std::int64_t agent, bool temporary, const std::string& text) {
      std::int64_t s = must(current_session(c, agent));
      must(
          c.execute("INSERT INTO conversations(project_id, agent_id, session_id, temporary, "
                    "created_at) VALUES(1, ?, ?, ?, '2026-01-01T00:00:00Z')",
                    {agent, s, static_cast<std::int64_t>(temporary)}));
      must(insert_message(c, s, agent, "user", "human", std::nullopt, text, {}));
    };
    chat(mayor, false, "ordinary plainword");
    chat(smith, temporary_open, "fleeting quillwort");

    auto made = must(daily_backup(c, dir / "vorlen.sqlite", kDailyCopiesKept));
    ASSERT_TRUE(made.has_value());
    std::string bytes = vorlen::test_support::read_bytes(*made);
    EXPECT_NE(bytes.find("plainword"), std::string::npos);
    EXPECT_EQ(bytes.find("quillwort") != std::string::npos, !temporary_open);
    Connection copy = must(Connection::open(made->string()));
    EXPECT_EQ(count(copy, "SELECT count(*) FROM conversations"), temporary_open ? 1 : 2);
  }
}

TEST(Copies, PruningKeepsTheNewestDailyCopiesOnly) {
  struct Case {
    const char* name;
    std::vector<std::string> present;  // besides the database
    std::size_t keep;
    bool expect_copy;
    std::vector<std::string> left;  // without today's copy
  } cases[] = {
      {"seven older copies: the oldest goes",
       {daily("2020-01-01"), daily("2020-01-02"), daily("2020-01-03"), daily("2020-01-04"),
        daily("2020-01-05"), daily("2020-01-06"), daily("2020-01-07")},
       7,
       true,
       {daily("2020-01-02"), daily("2020-01-03"), daily("2020-01-04"), daily("2020-01-05"),
        daily("2020-01-06"), daily("2020-01-07")}},
      {"ten older and today's: four go, no copy",
       {daily("2020-01-01"), daily("2020-01-02"), daily("2020-01-03"), daily("2020-01-04"),
        daily("2020-01-05"), daily("2020-01-06"), daily("2020-01-07"), daily("2020-01-08"),
        daily("2020-01-09"), daily("2020-01-10"), daily(today())},
       7,
       false,
       {daily("2020-01-05"), daily("2020-01-06"), daily("2020-01-07"), daily("2020-01-08"),
        daily("2020-01-09"), daily("2020-01-10")}},
      {"letters sort after digits and other files never count",
       {daily("someday"), daily("2020-01-01"), daily("2020-01-02"),
        "before-work-v1-20200101-000000.sqlite", "damaged-20200101-000000.sqlite",
        "daily-notes.txt"},
       2,
       true,
       {"before-work-v1-20200101-000000.sqlite", "daily-notes.txt",
        "damaged-20200101-000000.sqlite", daily("someday")}},
      {"keep none: every copy goes, today's too", {daily("2020-01-01")}, 0, true, {}},
  };
  for (const Case& k : cases) {
    fs::path dir = temp_folder("prune");
    Connection c = must(open_database(dir / "vorlen.sqlite"));
    fs::create_directories(dir / "backups");
    for (const std::string& f : k.present) write_file(dir / "backups" / f, "x");

    auto made = must(daily_backup(c, dir / "vorlen.sqlite", k.keep));
    EXPECT_EQ(made.has_value(), k.expect_copy) << k.name;

    std::vector<std::string> want = k.left;
    if (k.keep > 0) want.push_back(daily(today()));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(files_in(dir / "backups"), want) << k.name;
  }
}

TEST(Copies, VacuumIntoReplacesAnExistingFile) {
  fs::path dir = temp_folder("vacuum");
  Connection c = must(open_database(dir / "vorlen.sqlite"));
  must(kv_set(c, "k", "v"));
  fs::path target = dir / "save.sqlite";
  write_file(target, "an old save that is not a database");
  must(vacuum_into(c, target));
  Connection copy = must(Connection::open(target.string()));
  EXPECT_EQ(must(copy.query_value<std::string>("SELECT value FROM kv WHERE key='k'")), "v");
}

TEST(Copies, DailyCopiesAreFoundByName) {
  fs::path dir = temp_folder("list");
  for (const char* f : {"daily-2020-01-01.sqlite", "daily-.sqlite", "daily-x.sqlite-wal",
                        "weekly-2020-01-01.sqlite", "Daily-2020-01-01.sqlite"}) {
    write_file(dir / f, "x");
  }
  auto found = must(daily_backup_files(dir));
  std::vector<std::string> names;
  for (const auto& p : found) names.push_back(p.filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"daily-.sqlite", "daily-2020-01-01.sqlite"}));
  EXPECT_FALSE(daily_backup_files(dir / "missing").ok());
}

}  // namespace
