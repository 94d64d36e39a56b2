// A data folder an earlier version broke: it took a file from elsewhere in
// whole, under this program's own schema, and the village in place holds a
// value of a type its column never holds. The real program's start reads
// it, and the next start reads the village as rows, sets it aside and
// starts from the daily copy, or with none from a new village; nothing of
// the village is lost.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/db/sqlite.h"
#include "tests/desktop/program_runner.h"
#include "tests/fakes/half_open.h"
#include "tests/platform/platform_test_util.h"

// A namespace of its own: the test files are built as one.
namespace vorlen::program_values_in_place_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Program;

std::vector<fs::path> in_backups(const fs::path& home, std::string_view prefix) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(home / "backups", ec)) {
    if (e.path().filename().native().starts_with(prefix)) out.push_back(e.path());
  }
  return out;
}

std::string text_in(const fs::path& db, const std::string& sql) {
  auto c = db::Connection::open(db.string(), db::OpenOptions{.read_only = true, .create = false});
  if (!c) return "(" + c.error().render() + ")";
  auto v = c->query_value<std::string>(sql);
  if (!v) return "(" + v.error().render() + ")";
  return *v;
}

// A start of the real program on `home` that prints its address and stops.
void start_and_stop(const fs::path& home) {
  std::ofstream(home / "settings.toml") << "[phone]\nport = " << fakes::free_port() << "\n";
  Program p(home);
  EXPECT_TRUE(p.first_line(180s).starts_with("http://127.0.0.1:"));
  EXPECT_EQ(p.stop(60s), 0);
}

TEST(ProgramValuesInPlace, AVillageOfValuesNoColumnHoldsStartsFromTheDailyCopyOrANewVillage) {
  struct Case {
    std::string sql;
    std::string type_sql;  // the value's type
    std::string was;       // as the earlier version left it
  };
  const std::vector<Case> cases = {
      {"UPDATE agents SET plot='by the river' WHERE is_mayor=1",
       "SELECT typeof(plot) FROM agents WHERE is_mayor=1", "text"},
      {"UPDATE vorlens SET created_at=CAST(created_at AS BLOB)",
       "SELECT typeof(created_at) FROM vorlens", "blob"},
  };
  for (const Case& c : cases)
    for (const bool copy : {true, false}) {
      SCOPED_TRACE(c.sql + (copy ? ", a daily copy" : ", no daily copy"));
      vorlen::testing::TempFolder tmp;
      const fs::path home = tmp.path() / "home";
      fs::create_directories(home);
      start_and_stop(home);
      ASSERT_EQ(in_backups(home, "daily-").size(), 1u);
      if (!copy) fs::remove(in_backups(home, "daily-")[0]);
      {
        auto db = db::Connection::open((home / "vorlen.sqlite").string());
        ASSERT_TRUE(db.ok()) << db.error().render();
        Status changed = db->exec(c.sql);
        ASSERT_TRUE(changed.ok()) << changed.error().render();
      }

      start_and_stop(home);
      EXPECT_NE(text_in(home / "vorlen.sqlite", c.type_sql), c.was);
      const std::vector<fs::path> kept = in_backups(home, "village-unreadable-");
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_EQ(text_in(kept[0] / "vorlen.sqlite", c.type_sql), c.was);
      // With no copy to stand in, a new village starts, and the page is told
      // where the one set aside is kept.
      EXPECT_EQ(text_in(home / "vorlen.sqlite",
                        "SELECT CAST(count(*) AS TEXT) FROM kv WHERE key='village_set_aside'"),
                copy ? "0" : "1");
      // The start after it opens the village as it is.
      start_and_stop(home);
      EXPECT_EQ(in_backups(home, "village-unreadable-").size(), 1u);
    }
}

}  // namespace
}  // namespace vorlen::program_values_in_place_test
