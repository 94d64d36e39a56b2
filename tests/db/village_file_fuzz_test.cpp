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
#include <set>
#include <string>
#include <vector>

#include "core/base/text.h"
#include "core/base/unicode.h"
#include "core/db/goods.h"
#include "core/db/open.h"
#include "core/db/records.h"
#include "core/db/village_file.h"
#include "core/db/vorlens.h"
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

// A value of another type in each column of the program's tables (each
// kind of column meets every other type), and whole numbers past their
// ends: each file is read, every value then of a type and range its column
// holds, or refused, saying which column. Only tables no file brings (the
// tables of rights, those the open makes afresh) read past any value.
struct WrongValue {
  std::string sql;
  const char* for_type;  // the declared types it is wrong for
};
const std::vector<WrongValue>& wrong_values() {
  static const std::vector<WrongValue> all = {
      {"x'00ff'", "INTEGER TEXT REAL"},    {"'by the river'", "INTEGER REAL"}, {"1.5", "INTEGER"},
      {"9007199254740992", "INTEGER"},      // 2^53
      {"-9223372036854775808", "INTEGER"},  // the least 64-bit number
      {"9223372036854775807", "INTEGER"},   // the largest
  };
  return all;
}

// Every value of `made` is of a type and range its column holds.
void expect_own_types(Connection& made, const std::string& what) {
  for (const Row& t : must(made.query_all(
           "SELECT name FROM pragma_table_list WHERE schema='main' AND type='table' AND name NOT "
           "LIKE 'sqlite%'"))) {
    const std::string table = must(t.get<std::string>(0));
    for (const Row& c : must(made.query_all(
             "SELECT name, upper(type) FROM pragma_table_info(?1, 'main')", {table}))) {
      const std::string col = must(c.get<std::string>(0));
      const std::string type = must(c.get<std::string>(1));
      const std::string most =
          village_wide_count(table, col) ? "9223372036854775807" : "9007199254740991";
      std::string allowed = type == "INTEGER" ? "'integer'"
                            : type == "TEXT"  ? "'text'"
                            : type == "REAL"  ? "'real', 'integer'"
                                              : "";
      if (allowed.empty()) continue;
      EXPECT_EQ(
          must(made.query_value<std::int64_t>(
              "SELECT count(*) FROM \"" + table + "\" WHERE typeof(\"" + col +
              "\") NOT IN ('null', " + allowed + ") OR (typeof(\"" + col + "\")='integer' AND (\"" +
              col + "\" > " + most + " OR \"" + col + "\" < -9007199254740991))")),
          0)
          << what << ": " << table << "." << col;
    }
  }
}

TEST(VillageFileFuzz, AValueOfAnyOtherTypeOrPastItsRangeIsRefused) {
  const fs::path dir = test_support::temp_folder("db", "village-file-values");
  fs::create_directories(dir);
  const fs::path base = dir / "base.sqlite";
  struct Column {
    std::string table, name, type;
  };
  std::vector<Column> columns;
  {
    auto c = must(open_database(base));
    must(c.exec("PRAGMA foreign_keys=OFF"));
    // One row in each table, of values its columns hold.
    for (const Row& t : must(c.query_all(
             "SELECT name FROM pragma_table_list WHERE schema='main' AND type='table' AND name "
             "NOT LIKE 'sqlite%' ORDER BY name"))) {
      const std::string table = must(t.get<std::string>(0));
      std::string names, values;
      for (const Row& col :
           must(c.query_all("SELECT name, upper(type) FROM pragma_table_info(?1)", {table}))) {
        Column one{table, must(col.get<std::string>(0)), must(col.get<std::string>(1))};
        names += (names.empty() ? "\"" : ", \"") + one.name + "\"";
        values += values.empty() ? "" : ", ";
        // Goods columns hold goods, every other text column a text.
        const bool goods = village_goods_column(table, one.name) != nullptr;
        values += one.type == "TEXT" ? (goods ? "'{}'" : "'1'") : "1";
        columns.push_back(std::move(one));
      }
      must(c.exec("INSERT OR IGNORE INTO \"" + table + "\" (" + names + ") VALUES (" + values +
                  ")"));
    }
    must(checkpoint_database(c));
  }
  const std::string clean = read_bytes(base);
  // The tables a file's rows go into (the tables of rights and those the
  // open makes afresh are never read from a file).
  std::set<std::string> read_tables;
  {
    const fs::path into = dir / "clean-into.sqlite";
    must(read_village_rows(base, into));
    auto c = must(Connection::open(into.string()));
    expect_own_types(c, "clean");
    for (const Row& r : must(c.query_all("SELECT DISTINCT name FROM pragma_table_list"))) {
      read_tables.insert(must(r.get<std::string>(0)));
    }
    read_tables.erase("devices");
    read_tables.erase("pair_codes");
  }

  int n = 0;
  for (std::size_t k = 0; k < columns.size(); ++k) {
    const Column& col = columns[k];
    // Each column meets one wrong value, each kind of column every one in
    // turn: a file each is slow to make and read.
    std::vector<const WrongValue*> wrong;
    for (const WrongValue& v : wrong_values()) {
      if (std::string(v.for_type).find(col.type) != std::string::npos) wrong.push_back(&v);
    }
    if (wrong.empty()) continue;
    {
      const WrongValue& v = *wrong[k % wrong.size()];
      const std::string what = col.table + "." + col.name + " = " + v.sql;
      const fs::path file = dir / ("v-" + std::to_string(n) + ".sqlite");
      const fs::path into = dir / ("v-into-" + std::to_string(n++) + ".sqlite");
      write_bytes(file, clean);
      {
        auto c = must(Connection::open(file.string()));
        // A value SQLite itself keeps out of a table's id makes no file.
        if (!c.exec("PRAGMA synchronous=OFF; PRAGMA foreign_keys=OFF; UPDATE \"" + col.table +
                    "\" SET \"" + col.name + "\" = " + v.sql)) {
          continue;
        }
      }
      Status read = read_village_rows(file, into);
      // The stores hold any 64-bit count.
      const bool own_count = village_wide_count(col.table, col.name) &&
                             (v.sql == "9007199254740992" || v.sql == "9223372036854775807");
      if (!read_tables.contains(col.table) || own_count) {
        EXPECT_TRUE(read.ok()) << what << ": " << read.error().render();
      } else {
        ASSERT_FALSE(read.ok()) << what;
        EXPECT_EQ(read.error().render().rfind(std::string(kNotAsDunmirWrites) + ": ", 0), 0u)
            << what << ": " << read.error().render();
        // The column is named, or the row did not fit its id.
        const std::string said = read.error().render();
        EXPECT_TRUE(said.find(col.table + "." + col.name) != std::string::npos ||
                    said.find("a row of its table " + col.table + " does not fit") !=
                        std::string::npos ||
                    said.find("its count ") != std::string::npos)
            << what << ": " << said;
      }
      if (read.ok()) {
        auto c = must(Connection::open(into.string()));
        expect_own_types(c, what);
      }
      for (const char* side : {"", "-wal", "-shm", "-journal"}) {
        fs::remove(fs::path(file.native() + side));
        fs::remove(fs::path(into.native() + side));
      }
    }
  }
  EXPECT_GT(n, 200);
  fs::remove_all(dir);
}

// Ids, the sequences of ids given and the key-value counters at their ends:
// up to the bound a file is read, and the program's next id is one every
// reader holds exactly; past it the file is refused.
TEST(VillageFileFuzz, IdsSequencesAndCountersAtTheirEnds) {
  const fs::path dir = test_support::temp_folder("db", "village-file-ends");
  fs::create_directories(dir);
  const fs::path base = dir / "base.sqlite";
  {
    auto c = must(open_database(base));
    must(c.exec(
        "INSERT INTO vorlens(id, name, created_at) VALUES (1, 'v', 't');"
        "INSERT INTO agents(id, vorlen_id, slug, role, prompt, model, tools, plot, is_mayor, "
        "created_at) VALUES (1, 1, 'mayor', 'Mayor', 'p', 'm', '[]', 0, 1, 't');"
        "INSERT INTO pending_says(agent_id, text, created_at) VALUES (1, 'hi', 't');"
        "INSERT INTO kv(key, value) VALUES ('catches:1', '3');"));
    must(checkpoint_database(c));
  }
  const std::string clean = read_bytes(base);
  const std::string most = std::to_string(kMaxVillageFileId);
  const std::string past = std::to_string(kMaxVillageFileId + 1);
  const struct {
    std::string what, sql;
    bool read;
  } cases[] = {
      {"an agent's id at the bound", "UPDATE agents SET id=" + most, true},
      {"an agent's id past it", "UPDATE agents SET id=" + past, false},
      {"an agent's id at 2^53 - 1", "UPDATE agents SET id=9007199254740991", false},
      {"a held message's id past it", "UPDATE pending_says SET id=" + past, false},
      {"the held messages' sequence at the bound",
       "UPDATE sqlite_sequence SET seq=" + most + " WHERE name='pending_says'", true},
      {"the held messages' sequence at 2^63 - 1",
       "UPDATE sqlite_sequence SET seq=9223372036854775807 WHERE name='pending_says'", false},
      {"session ids at the bound", "INSERT INTO kv VALUES('session_ids', '" + most + "')", true},
      {"session ids at 2^63 - 1", "INSERT INTO kv VALUES('session_ids', '9223372036854775807')",
       false},
      {"session ids past every 64-bit number",
       "INSERT INTO kv VALUES('session_ids', '99999999999999999999')", false},
      {"session ids as a number", "INSERT INTO kv VALUES('session_ids', 1e300)", true},
      {"session ids as words", "INSERT INTO kv VALUES('session_ids', 'many')", true},
      {"a tally at 2^63 - 1", "UPDATE kv SET value='9223372036854775807' WHERE key='catches:1'",
       false},
      {"a kv value as a blob", "UPDATE kv SET value=x'00' WHERE key='catches:1'", false},
  };
  int i = 0;
  for (const auto& c : cases) {
    const fs::path file = dir / ("e-" + std::to_string(i) + ".sqlite");
    const fs::path into = dir / ("e-into-" + std::to_string(i++) + ".sqlite");
    write_bytes(file, clean);
    {
      auto f = must(Connection::open(file.string()));
      must(f.exec("PRAGMA foreign_keys=OFF; " + c.sql));
    }
    Status read = read_village_rows(file, into);
    ASSERT_EQ(read.ok(), c.read) << c.what << ": " << (read.ok() ? "" : read.error().render());
    if (read.ok()) {
      // The program gives its next ids after the file's, each held exactly.
      auto v = must(open_database(into));
      must(v.exec(
          "INSERT INTO pending_says(agent_id, text, created_at) SELECT max(id), 'x', 't' FROM "
          "agents; INSERT INTO sessions(agent_id, started_at) SELECT max(id), 't' FROM agents"));
      for (const char* table : {"pending_says", "sessions", "agents"}) {
        EXPECT_LE(must(v.query_value<std::int64_t>(std::string("SELECT max(id) FROM ") + table)),
                  kMaxVillageFileId + 1)
            << c.what << ": " << table;
      }
    } else {
      EXPECT_EQ(read.error().render().rfind(std::string(kNotAsDunmirWrites) + ": ", 0), 0u)
          << c.what << ": " << read.error().render();
    }
    for (const char* side : {"", "-wal", "-shm", "-journal"}) {
      fs::remove(fs::path(file.native() + side));
      fs::remove(fs::path(into.native() + side));
    }
  }
  fs::remove_all(dir);
}

// A goods text made at random: goods as the program writes them, such goods
// with a piece put in somewhere, or pieces alone (numbers past 64 bits,
// fractions, words, nesting, text that is not UTF-8).
std::string random_goods(std::mt19937_64& rng) {
  static const std::vector<std::string> pieces = {"{",
                                                  "}",
                                                  "[",
                                                  "]",
                                                  "\"hay\"",
                                                  ":",
                                                  ",",
                                                  "1",
                                                  "-1",
                                                  "0",
                                                  "9223372036854775807",
                                                  "9223372036854775808",
                                                  "-9223372036854775809",
                                                  "1.5",
                                                  "1e3",
                                                  "true",
                                                  "null",
                                                  "\"x\"",
                                                  "\"\\ud800\"",
                                                  "\xff",
                                                  " ",
                                                  "[[[[[[[[",
                                                  "]]]]]]]]",
                                                  "{\"wool\":"};
  static const std::vector<std::string> names = {"hay", "wool", "stone", "égg", "a\\\"b"};
  static const std::vector<std::string> counts = {"0", "1", "7", "9223372036854775807", "-2"};
  std::string text = "{";
  for (int n = static_cast<int>(rng() % 4), i = 0; i < n; ++i) {
    text +=
        (i ? ",\"" : "\"") + names[rng() % names.size()] + "\":" + counts[rng() % counts.size()];
  }
  text += "}";
  switch (rng() % 3) {
    case 0: return text;
    case 1: return text.insert(rng() % (text.size() + 1), pieces[rng() % pieces.size()]);
    default: {
      std::string out;
      for (int n = 1 + static_cast<int>(rng() % 8), i = 0; i < n; ++i) {
        out += pieces[rng() % pieces.size()];
      }
      return out;
    }
  }
}

// Whether the program itself could have written `text` in column `g`: it
// never names a good twice.
bool as_written(const GoodsColumn& g, const std::string& text) {
  if (g.may_be_empty && text.empty()) return true;
  auto goods = parse_goods(text);
  if (!goods || static_cast<std::int64_t>(goods->size()) > kMaxGoodsEntries) return false;
  std::size_t names = 0;
  const Json parsed = Json::parse(
      text,
      [&](int depth, Json::parse_event_t event, Json&) {
        if (event == Json::parse_event_t::key && depth == 1) ++names;
        return true;
      },
      false);
  if (parsed.is_discarded() || names != goods->size()) return false;
  for (const auto& [name, count] : *goods) {
    if (count < g.least) return false;
  }
  return true;
}

// Goods columns of any form: each file is read when the column holds what
// the program could have written there, and otherwise refused naming the
// column; what is read, the settling and the carts read as goods.
TEST(VillageFileFuzz, GoodsOfAnyFormAreReadOrRefused) {
  const fs::path dir = test_support::temp_folder("db", "village-file-goods");
  fs::create_directories(dir);
  const fs::path base = dir / "base.sqlite";
  {
    auto c = must(open_database(base));
    must(c.exec(
        "INSERT INTO vorlens(id, name, created_at) VALUES (1, 'v', 't');"
        "INSERT INTO trade_pending(kind, vorlen_id, paid, due, created_at) VALUES "
        "('offer', 1, '{}', '{}', 't');"
        "INSERT INTO trade_escrow(offer_id, vorlen_id, goods, want) VALUES (1, 1, '{}', '{}');"
        "INSERT INTO carts(from_vorlen, to_vorlen, goods, left_at, arrives_at) VALUES "
        "(1, 1, '{}', 0, 0);"
        "INSERT INTO earnings(session_id, after_message, goods, created_at) VALUES "
        "(1, 1, '{}', 't');"));
    must(checkpoint_database(c));
  }
  const std::string clean = read_bytes(base);
  std::mt19937_64 rng(0x90d5);
  int read_ok = 0, refused = 0;
  for (int i = 0; i < 80; ++i) {
    const GoodsColumn& g = kVillageGoodsColumns[rng() % std::size(kVillageGoodsColumns)];
    const std::string text = random_goods(rng);
    const std::string what = std::string(g.table) + "." + std::string(g.column) + " = " + text;
    const fs::path file = dir / ("g-" + std::to_string(i) + ".sqlite");
    const fs::path into = dir / ("g-into-" + std::to_string(i) + ".sqlite");
    write_bytes(file, clean);
    {
      auto c = must(Connection::open(file.string()));
      must(c.execute(
          "UPDATE \"" + std::string(g.table) + "\" SET \"" + std::string(g.column) + "\" = ?1",
          {text}));
    }
    Status read = read_village_rows(file, into);
    ++(read.ok() ? read_ok : refused);
    ASSERT_EQ(read.ok(), as_written(g, text))
        << what << ": " << (read.ok() ? "" : read.error().render());
    if (!read.ok()) {
      EXPECT_EQ(read.error().render(), std::string(kNotAsDunmirWrites) + ": its " +
                                           what.substr(0, what.find(" = ")) +
                                           " holds a value that is not goods as Dunmir writes them")
          << what;
    } else {
      auto c = must(Connection::open(into.string()));
      EXPECT_EQ(must(c.query_value<std::string>("SELECT \"" + std::string(g.column) + "\" FROM \"" +
                                                std::string(g.table) + "\"")),
                text)
          << what;
    }
    for (const char* side : {"", "-wal", "-shm", "-journal"}) {
      fs::remove(fs::path(file.native() + side));
      fs::remove(fs::path(into.native() + side));
    }
  }
  // The driver makes both kinds.
  EXPECT_GT(read_ok, 10) << refused;
  EXPECT_GT(refused, 10) << read_ok;
  fs::remove_all(dir);
}

// Village and project names of random bytes (controls, separators, bytes
// that are not UTF-8, letters of any width, any length): every file is
// read, never refused for a name, and each name comes out one the person
// could give, the file's own when it already was one.
TEST(VillageFileFuzz, NamesOfAnyBytesAreReadAndMended) {
  const fs::path dir = test_support::temp_folder("db", "village-file-names");
  fs::create_directories(dir);
  const fs::path base = dir / "base.sqlite";
  {
    auto c = must(open_database(base));
    must(c.exec(
        "INSERT INTO vorlens(id, name, created_at) VALUES (1, 'v', 't'), (2, 'w', 't');"
        "INSERT INTO projects(vorlen_id, name, created_at) VALUES (1, 'p', 't'), (2, 'q', 't');"));
    must(checkpoint_database(c));
  }
  const std::string clean = read_bytes(base);
  const std::string pieces[] = {"a",
                                "Z",
                                " ",
                                "\n",
                                "\r",
                                "\t",
                                "\x1b[",
                                "\x7f",
                                "\xc2\x85",
                                "\xc3\xa9",
                                "\xe2\x80\xa8",
                                "\xe2\x80\xa9",
                                "\xf0\x9f\x8c\xb2",
                                "\xff",
                                "\xc3",
                                "\xed\xa0\x80",
                                std::string(1, '\0')};
  std::mt19937_64 rng(0x4e4d);
  for (int i = 0; i < 60; ++i) {
    std::string names[4];
    for (std::string& name : names) {
      const std::size_t length = rng() % 4 == 0 ? 200 + rng() % 2000 : rng() % 12;
      for (std::size_t k = 0; k < length; ++k) name += pieces[rng() % std::size(pieces)];
    }
    const fs::path file = dir / ("n-" + std::to_string(i) + ".sqlite");
    const fs::path into = dir / ("n-into-" + std::to_string(i) + ".sqlite");
    write_bytes(file, clean);
    {
      auto c = must(Connection::open(file.string()));
      for (int k = 0; k < 2; ++k) {
        must(c.execute("UPDATE vorlens SET name=? WHERE id=?", {names[k], k + 1}));
        must(c.execute("UPDATE projects SET name=? WHERE vorlen_id=?", {names[k + 2], k + 1}));
      }
    }
    Status read = read_village_rows(file, into);
    ASSERT_TRUE(read.ok()) << read.error().render();
    auto c = must(Connection::open(into.string()));
    const std::vector<Row> rows = must(c.query_all(
        "SELECT name FROM (SELECT name, 0 AS t, id AS o FROM vorlens UNION ALL SELECT name, 1, "
        "vorlen_id FROM projects) ORDER BY t, o"));
    ASSERT_EQ(rows.size(), 4u);
    for (std::size_t k = 0; k < 4; ++k) {
      const std::string kept = must(rows[k].get<std::string>(0));
      // Rows 0 and 1 are villages' names, 2 and 3 projects'.
      const std::size_t most = k < 2 ? kVorlenNameReadChars : kProjectNameChars;
      const NameFault fault = name_fault(kept, most);
      EXPECT_TRUE(fault == NameFault::none || fault == NameFault::blank) << echo_text(kept);
      if (trim(names[k]) == names[k] && name_fault(names[k], most) == NameFault::none) {
        EXPECT_EQ(kept, names[k]);
      }
    }
    for (const char* side : {"", "-wal", "-shm", "-journal"}) {
      fs::remove(fs::path(file.native() + side));
      fs::remove(fs::path(into.native() + side));
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vorlen::db::village_file_fuzz_test
