// The person's own villages of earlier versions (their data folder's
// database, their save, their exported backup, and a save of a second
// folder), read as rows, come out as the same village the earlier way of
// loading made of them: the file opened as the database and migrated. Every
// table, every row, every value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/text.h"
#include "core/db/open.h"
#include "core/db/village_file.h"
#include "tests/backup/backup_fixture.h"
#include "tests/db/row_text.h"

namespace vorlen::backup::earlier_rows_test {
namespace {

using testing::must;
using testing::read_bytes;
using testing::write_bytes;
namespace fs = std::filesystem;

// The files of one version's fixtures, each as its bytes.
std::vector<std::pair<std::string, std::string>> villages_of(const fs::path& version) {
  std::vector<std::pair<std::string, std::string>> out;
  out.emplace_back("village/vorlen.sqlite", read_bytes(version / "village" / "vorlen.sqlite"));
  for (const char* folder : {"village/saves", "other/saves"}) {
    for (const auto& e : fs::directory_iterator(version / folder)) {
      out.emplace_back(std::string(folder) + "/" + e.path().filename().string(),
                       read_bytes(e.path()));
    }
  }
  for (const auto& [name, bytes] : testing::archive_entries(version / "backup.dunmir")) {
    if (name == "vorlen.sqlite") out.emplace_back("backup.dunmir", bytes);
  }
  return out;
}

// Every plain table of the program's (its rights left out), each row as
// text, in one order.
std::vector<std::string> rows_of(db::Connection& c, db::Connection& names) {
  std::vector<std::string> out;
  for (const db::Row& t : must(names.query_all(
           "SELECT name FROM pragma_table_list WHERE schema='main' AND type='table' AND name NOT "
           "LIKE 'sqlite%' AND name NOT IN ('devices', 'pair_codes', 'search_index') ORDER BY "
           "name"))) {
    const std::string table = must(t.get<std::string>(0));
    std::string columns;
    for (const db::Row& col :
         must(names.query_all("SELECT name FROM pragma_table_info(?)", {table}))) {
      columns += (columns.empty() ? "\"" : ", \"") + must(col.get<std::string>(0)) + "\"";
    }
    for (const db::Row& r :
         must(c.query_all("SELECT " + columns + " FROM \"" + table + "\" ORDER BY " + columns))) {
      // Drawn at each open when the file holds none; the largest session
      // id given, which the copy of the sessions notes; and the digest of
      // the file the village was read from, which the reading adds.
      if (table == "kv" && (must(r.get<std::string>(0)) == "identity" ||
                            must(r.get<std::string>(0)) == "session_ids" ||
                            must(r.get<std::string>(0)) == "read_from_file")) {
        continue;
      }
      out.push_back(db::testing::row_text(table, r));
    }
  }
  return out;
}

TEST(EarlierVillages, ReadAsRowsTheyAreTheVillageTheyWere) {
  const fs::path dir = testing::fresh_folder("earlier-rows");
  fs::create_directories(dir);
  int n = 0;
  for (const char* version : {"1607e5b", "dd695aa"}) {
    for (const auto& [what, bytes] : villages_of(fs::path(VORLEN_EARLIER_FIXTURES) / version)) {
      SCOPED_TRACE(std::string(version) + " " + what);
      const fs::path file = dir / ("f-" + std::to_string(n) + ".sqlite");
      const fs::path opened = dir / ("o-" + std::to_string(n) + ".sqlite");
      const fs::path read = dir / ("r-" + std::to_string(n++) + ".sqlite");
      write_bytes(file, bytes);
      write_bytes(opened, bytes);
      must(db::read_village_rows(file, read));
      auto before = must(db::open_database(opened));
      auto now = must(db::open_database(read));
      EXPECT_GT(must(now.query_value<std::int64_t>("SELECT count(*) FROM vorlens")), 0);
      EXPECT_GT(must(now.query_value<std::int64_t>("SELECT count(*) FROM messages")), 0);
      EXPECT_EQ(rows_of(now, now), rows_of(before, now));
      // The village's identity is the file's own when it holds one.
      auto own = must(db::Connection::open(file.string()))
                     .query_opt("SELECT value FROM kv WHERE key='identity'");
      if (own && *own) {
        EXPECT_EQ(must(now.query_value<std::string>("SELECT value FROM kv WHERE key='identity'")),
                  must((*own)->get<std::string>(0)));
      }
    }
  }
  EXPECT_EQ(n, 8);
  fs::remove_all(dir);
}

// A save or a backup, the person's or from elsewhere, whose village and
// project names no page could show in one line (an earlier version took
// any): read as rows, each name is mended to one line, a village's of at
// most 1,000 characters and a project's of 80, and the file is never
// refused for it; every other value is as it was.
TEST(EarlierVillages, OddNamesAreMendedNotRefused) {
  const fs::path dir = testing::fresh_folder("earlier-names");
  fs::create_directories(dir);
  struct Case {
    std::string village, project;  // as the file holds them
    std::string village_kept, project_kept;
  };
  const Case cases[] = {
      {"Mill\nTown", "Garden\r\n", "MillTown", "Garden"},
      {"\x1b]0;owned\x07\x1b[2J Mill",
       "\xe2\x80\xa8"
       "Books\xc2\x85",
       "]0;owned[2J Mill", "Books"},
      {std::string(3'000'000, 'v'), std::string(500, 'p') + "\n", std::string(1000, 'v'),
       std::string(80, 'p')},
      // An earlier version took a village's name of any length: a long one of
      // the person's stays whole.
      {"The Dunmir of " + std::string(186, 'n'), "Plans", "The Dunmir of " + std::string(186, 'n'),
       "Plans"},
      {"Caf\xc3\xa9 \xff", "\x01\x02", "Caf\xc3\xa9 \xef\xbf\xbd", ""},
      {"M\xc3\xbchlbach \xf0\x9f\x8c\xb2", "Plans", "M\xc3\xbchlbach \xf0\x9f\x8c\xb2", "Plans"},
  };
  const auto villages = villages_of(fs::path(VORLEN_EARLIER_FIXTURES) / "dd695aa");
  int n = 0;
  for (const Case& c : cases) {
    for (const auto& [what, bytes] : villages) {
      SCOPED_TRACE(what + " " + echo_text(c.village));
      const fs::path file = dir / ("f-" + std::to_string(n) + ".sqlite");
      const fs::path opened = dir / ("o-" + std::to_string(n) + ".sqlite");
      const fs::path read = dir / ("r-" + std::to_string(n++) + ".sqlite");
      write_bytes(file, bytes);
      {
        auto f = must(db::Connection::open(file.string()));
        must(f.execute("UPDATE vorlens SET name=?", {c.village}));
        must(f.execute("UPDATE projects SET name=?", {c.project}));
      }
      fs::copy_file(file, opened);
      must(db::read_village_rows(file, read));
      auto now = must(db::open_database(read));
      EXPECT_EQ(must(now.query_value<std::string>("SELECT name FROM vorlens")), c.village_kept);
      EXPECT_EQ(must(now.query_value<std::string>("SELECT name FROM projects")), c.project_kept);
      // Opened whole, the file keeps its names; with them set as the
      // reading mended them, every row is the same.
      auto before = must(db::open_database(opened));
      EXPECT_EQ(must(before.query_value<std::string>("SELECT name FROM vorlens")), c.village);
      must(before.execute("UPDATE vorlens SET name=?", {c.village_kept}));
      must(before.execute("UPDATE projects SET name=?", {c.project_kept}));
      EXPECT_EQ(rows_of(now, now), rows_of(before, now));
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vorlen::backup::earlier_rows_test
