// Opening the database file: the connection's settings, the markers of a new
// file, the copy taken before the work-records migration, files that are not
// databases, and in-memory databases.
#include "core/db/open.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>

#include "core/base/time.h"
#include "core/db/copies.h"
#include "core/db/kv.h"
#include "core/db/read_pool.h"
#include "tests/base/file_bytes.h"
#include "tests/db/db_fixture.h"

using namespace vorlen;
using namespace vorlen::db;
using namespace vorlen::db::testing;
namespace fs = std::filesystem;

namespace {

using vorlen::test_support::files_in;

// The markers in kv, without the village's identity (drawn at random).
std::string kv_dump(Connection& c) {
  return must(c.query_value<std::string>(
      "SELECT COALESCE(group_concat(key || '=' || value, ';'), '') FROM (SELECT * FROM kv WHERE "
      "key NOT IN ('identity', 'village_secret') ORDER BY key)"));
}

std::string identity_of(Connection& c) {
  return must(c.query_value<std::string>("SELECT value FROM kv WHERE key='identity'"));
}

TEST(OpenDatabase, NewFileGetsTheSchemaTheMarkersAndNoCopy) {
  fs::path dir = temp_folder("new");
  Connection c = must(open_database(dir / "vorlen.sqlite"));
  EXPECT_EQ(kv_dump(c),
            "chat_ends=v1;economy=v2;growth_units=tends;try_again_rows=v1;"
            "word_split=words-v2;work=work-v1");
  // A village made now gets its secret, which no later open changes.
  const std::string secret =
      must(c.query_value<std::string>("SELECT value FROM kv WHERE key='village_secret'"));
  EXPECT_EQ(secret.size(), 64u);
  c = must(open_database(dir / "vorlen.sqlite"));
  EXPECT_EQ(must(c.query_value<std::string>("SELECT value FROM kv WHERE key='village_secret'")),
            secret);
  EXPECT_EQ(count(c,
                  "SELECT count(*) FROM sqlite_master WHERE type='table' AND name NOT GLOB "
                  "'library_fts_*' AND name NOT GLOB '*_trigram_*' AND name NOT GLOB "
                  "'*_words_*'"),
            59);
  EXPECT_EQ(must(c.query_value<std::string>("PRAGMA journal_mode")), "wal");
  EXPECT_EQ(must(c.query_value<std::int64_t>("PRAGMA foreign_keys")), 1);
  EXPECT_EQ(must(c.query_value<std::int64_t>("PRAGMA busy_timeout")), 5000);
  EXPECT_EQ(must(c.query_value<std::string>("PRAGMA integrity_check")), "ok");
  EXPECT_FALSE(fs::exists(dir / "backups"));
}

// The identity a page keeps a village's held messages under: drawn when the
// database is first opened, the same at every later open, carried by a copy
// of the file (a save, a backup), and drawn for an older file that has none.
TEST(OpenDatabase, AVillageKeepsOneIdentityWhereverItsFileGoes) {
  fs::path dir = temp_folder("identity");
  std::string first;
  {
    Connection c = must(open_database(dir / "vorlen.sqlite"));
    first = identity_of(c);
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
    must(c.execute("VACUUM INTO ?", {(dir / "copy.sqlite").string()}));
  }
  {
    Connection again = must(open_database(dir / "vorlen.sqlite"));
    EXPECT_EQ(identity_of(again), first);
    Connection copy = must(open_database(dir / "copy.sqlite"));
    EXPECT_EQ(identity_of(copy), first);
  }
  // Another village has another.
  Connection other = must(open_database(dir / "other.sqlite"));
  EXPECT_NE(identity_of(other), first);
  // A file from before identities, or with an empty one, gets one of its own.
  for (const char* before :
       {"DELETE FROM kv WHERE key='identity'", "UPDATE kv SET value='' WHERE key='identity'"}) {
    SCOPED_TRACE(before);
    {
      Connection c = must(open_database(dir / "copy.sqlite"));
      must(c.execute(before));
    }
    Connection c = must(open_database(dir / "copy.sqlite"));
    EXPECT_EQ(identity_of(c).size(), 32u);
    EXPECT_NE(identity_of(c), first);
  }
}

TEST(OpenDatabase, ReopeningACurrentFileWritesNoCopyAndKeepsRows) {
  fs::path dir = temp_folder("reopen");
  {
    Connection c = must(open_database(dir / "vorlen.sqlite"));
    must(c.execute("INSERT INTO vorlens(name,created_at) VALUES('Ostrivanne','t')"));
    must(c.execute("INSERT INTO buildings(vorlen_id,kind,count) VALUES(1,'castle',9)"));
  }
  Connection c = must(open_database(dir / "vorlen.sqlite"));
  EXPECT_EQ(must(c.query_value<std::string>("SELECT name FROM vorlens")), "Ostrivanne");
  EXPECT_EQ(count(c, "SELECT count FROM buildings"), 9);
  EXPECT_EQ(kv_dump(c),
            "chat_ends=v1;economy=v2;growth_units=tends;try_again_rows=v1;"
            "word_split=words-v2;work=work-v1");
  EXPECT_FALSE(fs::exists(dir / "backups"));
}

unsigned mode_of(const fs::path& p) {
  return static_cast<unsigned>(fs::status(p).permissions()) & 0777u;
}

// Messages can hold keys: whatever made the files before (an older version,
// a umask of 022, a folder made by hand), each open leaves the database, its
// companions and its copies to the owner alone. A link is not followed.
TEST(OpenDatabase, TheFileItsCompanionsAndItsCopiesAreTheOwnersAlone) {
  fs::path dir = temp_folder("modes");
  fs::path db = dir / "vorlen.sqlite";
  fs::path elsewhere = dir / "elsewhere.txt";
  {
    ::umask(022);
    Connection c = must(open_database(db));
    EXPECT_EQ(mode_of(db), 0600u) << "a new file";
    must(c.execute("INSERT INTO vorlens(name,created_at) VALUES('Ostrivanne','t')"));
    EXPECT_EQ(mode_of(dir / "vorlen.sqlite-wal"), 0600u) << "the log takes the file's mode";
    auto copy = must(daily_backup(c, db, kDailyCopiesKept));
    ASSERT_TRUE(copy);
    EXPECT_EQ(mode_of(*copy), 0600u);
    EXPECT_EQ(mode_of(dir / "backups"), 0700u);
  }
  std::ofstream(dir / "backups" / "old-copy.sqlite") << "x";
  std::ofstream(elsewhere) << "x";
  fs::create_symlink(elsewhere, dir / "backups" / "link.sqlite");
  for (const fs::path& p : {db, fs::path(db.native() + "-wal"), fs::path(db.native() + "-shm"),
                            dir / "backups" / "old-copy.sqlite", elsewhere}) {
    if (fs::exists(p)) fs::permissions(p, fs::perms(0644));
  }
  fs::permissions(dir / "backups", fs::perms(0755));

  Connection c = must(open_database(db));
  for (const fs::path& p :
       {db, fs::path(db.native() + "-wal"), fs::path(db.native() + "-shm"),
        dir / "backups" / "old-copy.sqlite", dir / "backups" / ("daily-" + today() + ".sqlite")}) {
    if (fs::exists(p)) {
      EXPECT_EQ(mode_of(p), 0600u) << p;
    }
  }
  EXPECT_EQ(mode_of(dir / "backups"), 0700u);
  EXPECT_EQ(mode_of(elsewhere), 0644u) << "a link in backups/ is left alone";
  EXPECT_EQ(must(c.query_value<std::string>("SELECT name FROM vorlens")), "Ostrivanne");
}

// After the checkpoint the file alone holds every table and row, as a copy
// of it taken after a clean stop must; before it, the rows sit in the log.
TEST(OpenDatabase, CheckpointFoldsTheLogIntoTheFile) {
  fs::path dir = temp_folder("checkpoint");
  fs::path db = dir / "vorlen.sqlite";
  Connection c = must(open_database(db));
  must(c.execute("INSERT INTO vorlens(name,created_at) VALUES('Ostrivanne','t')"));
  auto copy_alone = [&](const std::string& name) {
    fs::path copy = dir / name;
    fs::copy_file(db, copy);
    Connection opened = must(Connection::open(copy.string()));
    return opened.query_value<std::string>("SELECT name FROM vorlens");
  };
  EXPECT_FALSE(copy_alone("before.sqlite").ok()) << "the rows are still in the log";
  must(checkpoint_database(c));
  EXPECT_EQ(fs::file_size(dir / "vorlen.sqlite-wal"), 0u);
  auto after = copy_alone("after.sqlite");
  ASSERT_TRUE(after.ok()) << after.error().render();
  EXPECT_EQ(*after, "Ostrivanne");
}

// An older file: settlements and kv, but not yet the work records.
void make_pre_work_file(const fs::path& path, bool with_settlement, bool with_kv) {
  Connection c = must(Connection::open(path.string()));
  must(
      c.exec("CREATE TABLE vorlens (id INTEGER PRIMARY KEY, name TEXT NOT NULL, x REAL NOT NULL "
             "DEFAULT 0, z REAL NOT NULL DEFAULT 0, created_at TEXT NOT NULL)"));
  if (with_kv) {
    must(c.exec("CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT NOT NULL)"));
    must(c.exec("INSERT INTO kv VALUES('work','work-v0')"));
  }
  if (with_settlement) must(c.exec("INSERT INTO vorlens(name,created_at) VALUES('Old','t')"));
}

TEST(OpenDatabase, OlderFileWithSettlementsIsCopiedOnceBeforeMigrating) {
  fs::path dir = temp_folder("prework");
  fs::path db = dir / "vorlen.sqlite";
  make_pre_work_file(db, true, true);
  must(open_database(db));

  auto copies = files_in(dir / "backups");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].rfind("before-work-v1-", 0), 0u) << copies[0];
  EXPECT_EQ(copies[0].size(), std::string("before-work-v1-20250304-091502.sqlite").size());
  // The copy holds the file as it was: the old table only, untouched.
  Connection copy = must(Connection::open((dir / "backups" / copies[0]).string()));
  EXPECT_EQ(count(copy, "SELECT count(*) FROM sqlite_master WHERE type='table'"), 2);
  EXPECT_EQ(must(copy.query_value<std::string>("SELECT value FROM kv WHERE key='work'")),
            "work-v0");
  EXPECT_EQ(count(copy, "SELECT count(*) FROM pragma_table_info('vorlens')"), 5);

  Connection again = must(open_database(db));
  EXPECT_EQ(files_in(dir / "backups").size(), 1u);
  EXPECT_EQ(must(again.query_value<std::string>("SELECT value FROM kv WHERE key='work'")),
            "work-v1");
  // The migration gave the old settlement its general project, and the
  // file gained the tables it lacked, the kept messages' among them.
  EXPECT_EQ(count(again, "SELECT count(*) FROM projects WHERE name='General'"), 1);
  EXPECT_EQ(count(again, "SELECT count(*) FROM pending_says"), 0);
}

TEST(OpenDatabase, OlderFileWithoutSettlementsOrKvIsNotCopied) {
  struct Case {
    const char* name;
    bool with_settlement;
    bool with_kv;
  } cases[] = {{"no settlement", false, true}, {"no kv table", true, false}};
  for (const Case& k : cases) {
    fs::path dir = temp_folder("nocopy");
    make_pre_work_file(dir / "vorlen.sqlite", k.with_settlement, k.with_kv);
    must(open_database(dir / "vorlen.sqlite"));
    EXPECT_FALSE(fs::exists(dir / "backups")) << k.name;
  }
}

TEST(OpenDatabase, FilesThatAreNotDatabasesFailAsDamageAndWriteNothing) {
  struct Case {
    const char* name;
    std::string bytes;
    int primary;
  } cases[] = {
      {"plain text", "hello, this is not a database\n" + std::string(4096, 'x'), kSqliteNotADb},
      {"a header and garbage", std::string("SQLite format 3\0", 16) + std::string(8192, '\x7f'),
       -1},
  };
  for (const Case& k : cases) {
    fs::path dir = temp_folder("notadb");
    fs::path db = dir / "vorlen.sqlite";
    write_file(db, k.bytes);
    auto c = open_database(db);
    ASSERT_FALSE(c.ok()) << k.name;
    auto code = sqlite_code(c.error());
    ASSERT_TRUE(code.has_value()) << k.name << ": " << c.error().render();
    if (k.primary >= 0) {
      EXPECT_EQ(code->primary, k.primary) << k.name;
    } else {
      EXPECT_TRUE(code->primary == kSqliteNotADb || code->primary == kSqliteCorrupt)
          << k.name << ": " << c.error().render();
    }
    EXPECT_FALSE(fs::exists(dir / "backups")) << k.name;
    EXPECT_EQ(files_in(dir), std::vector<std::string>{"vorlen.sqlite"}) << k.name;
  }
}

TEST(OpenDatabase, PathThatIsNotUnicodeIsRefused) {
  fs::path dir = temp_folder("badname");
  auto c = open_database(dir / std::string("bad\xff.sqlite"));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(files_in(dir), std::vector<std::string>{});
}

TEST(OpenDatabase, MemoryDatabasesAreSeparateAndComplete) {
  Connection a = must(open_memory_database());
  Connection b = must(open_memory_database());
  must(kv_set(a, "k", "v"));
  EXPECT_EQ(must(kv_get(a, "k")), std::optional<std::string>("v"));
  EXPECT_EQ(must(kv_get(b, "k")), std::nullopt);
  EXPECT_EQ(kv_dump(b),
            "chat_ends=v1;economy=v2;growth_units=tends;try_again_rows=v1;"
            "word_split=words-v2;work=work-v1");
}

TEST(OpenDatabase, LossyPathString) {
  EXPECT_EQ(lossy_path_string("/home/ann/Vörlen/vorlen.sqlite"), "/home/ann/Vörlen/vorlen.sqlite");
  EXPECT_EQ(lossy_path_string(std::string("/tmp/a\xff"
                                          "b")),
            "/tmp/a\xEF\xBF\xBD"
            "b");
}

// A file several times SQLite's share, read whole by the writer and two
// readers: each connection's cache would hold all of it, and the program's
// memory would grow with the file.
TEST(OpenDatabase, SqlitesMemoryStaysWithinItsShareWhateverTheFileSize) {
  fs::path dir = temp_folder("memory");
  Connection writer = must(open_database(dir / "vorlen.sqlite"));
  const std::int64_t rows = 3 * kSqliteMemoryBytes / 4000;
  must(writer.exec("CREATE TABLE filler(b BLOB)"));
  must(
      writer.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                     "INSERT INTO filler SELECT randomblob(4000) FROM n",
                     {rows}));
  Connection a = must(open_read_connection((dir / "vorlen.sqlite").string()));
  Connection b = must(open_read_connection((dir / "vorlen.sqlite").string()));
  for (Connection* c : {&writer, &a, &b}) {
    EXPECT_EQ(count(*c, "SELECT sum(length(b)) FROM filler"), rows * 4000);
    EXPECT_EQ(count(*c, "SELECT count(*) FROM filler WHERE length(b) = 4000"), rows);
  }
  // A little over: a connection takes a page before it gives one back.
  EXPECT_LT(sqlite3_memory_used(), kSqliteMemoryBytes + (std::int64_t{4} << 20));
}

TEST(OpenDatabase, CopyFolderLiesBesideTheFile) {
  EXPECT_EQ(copy_folder("/data/vorlen.sqlite"), fs::path("/data/backups"));
  EXPECT_EQ(copy_folder("vorlen.sqlite"), fs::path("backups"));
}

}  // namespace
