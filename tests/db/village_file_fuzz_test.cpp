// A seeded driver of the reader of village files from elsewhere: a small
// village's file, its schema rewritten at random (constraints, collations,
// table kinds, column names and types of the file's own) and its bytes
// damaged, read as rows, and its founding rows read as a start reads those
// of the folder's saves. Each ends read or refused, never more; one read
// opens as the program's database with the program's own schema, and the
// file itself is never changed.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "core/db/open.h"
#include "core/db/village_file.h"
#include "tests/base/file_bytes.h"
#include "tests/base/temp_folder.h"
#include "tests/db/db_fixture.h"

namespace vorlen::db::village_file_fuzz_test {
namespace {

namespace fs = std::filesystem;
using test_support::read_bytes;
using test_support::write_bytes;
using testing::must;

// What a rewrite of one table's declaration may put in: each is valid SQL
// that the reader must never run.
const std::vector<std::string>& table_tails() {
  static const std::vector<std::string> all = {
      ", CHECK (0)",         ", CHECK (length(replace(hex(zeroblob(100000)), ''0'', ''ab'')) > 0)",
      ", UNIQUE (rowid)",    ", x TEXT COLLATE nowhere",
      ", y AS (nowhere(1))", ", z TEXT DEFAULT (nowhere())",
  };
  return all;
}

std::string schema_edit(std::mt19937_64& rng, const std::vector<std::string>& tables) {
  const std::string& t = tables[rng() % tables.size()];
  switch (rng() % 5) {
    case 0:  // a constraint, a collation or a column of the file's own
      return "PRAGMA writable_schema=ON; UPDATE sqlite_master SET sql = substr(sql, 1, "
             "length(sql) - 1) || '" +
             table_tails()[rng() % table_tails().size()] + ")' WHERE name='" + t +
             "'; PRAGMA writable_schema=OFF;";
    case 1:  // another kind of table under the name
      return "DROP TABLE \"" + t + "\"; CREATE VIRTUAL TABLE \"" + t + "\" USING fts5(a, b);";
    case 2:  // a view under the name
      return "DROP TABLE \"" + t + "\"; CREATE VIEW \"" + t + "\" AS SELECT 1 AS id;";
    case 3:  // an index on an expression, then its collation gone
      return "CREATE INDEX IF NOT EXISTS fuzz_" + t + " ON \"" + t +
             "\" ((rowid * 2)); PRAGMA writable_schema=ON; UPDATE sqlite_master SET sql = "
             "replace(sql, '(rowid * 2)', '(rowid * 2) COLLATE nowhere') WHERE name='fuzz_" +
             t + "'; PRAGMA writable_schema=OFF;";
    default:  // a column renamed: its values stay behind
      return "PRAGMA writable_schema=ON; UPDATE sqlite_master SET sql = replace(sql, ' TEXT NOT "
             "NULL', ' BLOB') WHERE name='" +
             t + "'; PRAGMA writable_schema=OFF;";
  }
}

TEST(VillageFileFuzz, EveryFileIsReadOrRefused) {
  const fs::path dir = test_support::temp_folder("db", "village-file-fuzz");
  fs::create_directories(dir);
  const fs::path base = dir / "base.sqlite";
  std::vector<std::string> tables;
  {
    auto c = must(open_database(base));
    must(
        c.exec("INSERT INTO vorlens(id, name, created_at) VALUES (1, 'v', 't');"
               "INSERT INTO agents(vorlen_id, slug, role, prompt, model, tools, plot, created_at) "
               "VALUES (1, 'mayor', 'Mayor', 'p', 'm', '[]', 0, 't');"
               "INSERT INTO library(vorlen_id, title, body, tags, author, created_at) VALUES "
               "(1, 'a', 'b', 'c', 'd', 't');"
               "INSERT INTO kv(key, value) VALUES ('migrated:x', '1');"));
    for (const Row& r : must(c.query_all(
             "SELECT name FROM pragma_table_list WHERE schema='main' AND type='table' AND name "
             "NOT LIKE 'sqlite%' ORDER BY name"))) {
      tables.push_back(must(r.get<std::string>(0)));
    }
    must(checkpoint_database(c));
  }
  const std::string clean = read_bytes(base);
  std::vector<std::string> own;
  {
    auto c = must(open_database(dir / "own.sqlite"));
    for (const Row& r : must(c.query_all("SELECT type || name || coalesce(sql, '') FROM "
                                         "sqlite_master ORDER BY 1"))) {
      own.push_back(must(r.get<std::string>(0)));
    }
  }

  std::mt19937_64 rng(0x7e11a9e5);
  int read = 0, refused = 0, founding_read = 0;
  for (int i = 0; i < 60; ++i) {
    const fs::path file = dir / ("f-" + std::to_string(i) + ".sqlite");
    write_bytes(file, clean);
    {
      auto c = must(Connection::open(file.string()));
      for (int e = 0, edits = 1 + static_cast<int>(rng() % 4); e < edits; ++e) {
        (void)c.exec(schema_edit(rng, tables));  // an edit SQLite itself refuses is skipped
      }
    }
    if (rng() % 3 == 0) {
      std::string bytes = read_bytes(file);
      for (int f = 0, flips = 1 + static_cast<int>(rng() % 20); f < flips; ++f) {
        bytes[rng() % bytes.size()] = static_cast<char>(rng());
      }
      write_bytes(file, bytes);
    }
    const std::string before = read_bytes(file);
    const fs::path into = dir / ("into-" + std::to_string(i) + ".sqlite");
    // Its founding rows, as a start reads those of the folder's saves: read
    // or refused within the time given, the file unchanged.
    auto founding = read_founding_rows(file, std::chrono::seconds(60));
    EXPECT_EQ(read_bytes(file), before) << i;
    if (founding.ok()) {
      ++founding_read;
      EXPECT_LE(founding->settlement_at.size(), std::size_t{kMaxFoundingValueBytes}) << i;
      EXPECT_LE(founding->identity.value_or("").size(), std::size_t{kMaxFoundingValueBytes}) << i;
    }
    Status s = read_village_rows(file, into);
    EXPECT_EQ(read_bytes(file), before) << i;
    if (s.ok()) {
      ++read;
      auto c = must(open_database(into));
      std::vector<std::string> schema;
      for (const Row& r : must(c.query_all("SELECT type || name || coalesce(sql, '') FROM "
                                           "sqlite_master ORDER BY 1"))) {
        schema.push_back(must(r.get<std::string>(0)));
      }
      EXPECT_EQ(schema, own) << i;
    } else {
      ++refused;
    }
    // The same file as the village in place at a start: its schema read
    // and its log folded, then read with its phones (every other one after
    // a restore, which keeps only some); what it reads has the program's
    // own schema.
    const fs::path in_place = dir / ("in-place-" + std::to_string(i) + ".sqlite");
    (void)fold_log_and_digest_schema(file);
    InPlaceHistory history{.now = 1'800'000'000};
    if (i % 2 == 1) {
      history.restored_at = 1'700'000'000;
      history.restore_folder = "backups/replaced-20231114-221320/";
    }
    if (read_village_in_place_rows(file, in_place, history).ok()) {
      auto c = must(open_database(in_place));
      std::vector<std::string> schema;
      for (const Row& r : must(c.query_all("SELECT type || name || coalesce(sql, '') FROM "
                                           "sqlite_master ORDER BY 1"))) {
        schema.push_back(must(r.get<std::string>(0)));
      }
      EXPECT_EQ(schema, own) << i;
    }
    for (const char* side : {"", "-wal", "-shm"}) {
      fs::remove(fs::path(file.native() + side));
      fs::remove(fs::path(into.native() + side));
      fs::remove(fs::path(in_place.native() + side));
    }
  }
  EXPECT_GT(read, 5) << refused;
  EXPECT_GT(refused, 5) << read;
  EXPECT_GT(founding_read, 5);
  EXPECT_LT(founding_read, 60);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vorlen::db::village_file_fuzz_test
