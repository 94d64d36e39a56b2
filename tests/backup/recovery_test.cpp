// Recovery of a damaged database: which failures count as damage, which
// daily copy is chosen, where the damaged file and its companions go, and
// that nothing is touched when no copy is sound.
#include "core/backup/recovery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "core/base/time.h"
#include "core/db/open.h"
#include "core/db/sqlite.h"
#include "tests/base/file_bytes.h"
#include "tests/db/db_fixture.h"

using namespace vorlen;
using namespace vorlen::backup;
using vorlen::db::testing::must;
using vorlen::db::testing::temp_folder;
using vorlen::db::testing::write_file;
namespace fs = std::filesystem;

namespace {

using test_support::read_bytes;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A small sound database whose one row says which copy it is.
void write_copy(const fs::path& p, const std::string& label) {
  db::Connection c = must(db::Connection::open(p.string()));
  must(c.exec("CREATE TABLE t (label TEXT)"));
  must(c.execute("INSERT INTO t VALUES (?)", {label}));
}

std::string label_of(const fs::path& p) {
  db::Connection c = must(db::Connection::open(p.string()));
  return must(c.query_value<std::string>("SELECT label FROM t"));
}

// A database that opens but whose index no longer matches its table, so
// "PRAGMA quick_check" reports a problem.
void write_inconsistent_copy(const fs::path& p) {
  db::Connection c = must(db::Connection::open(p.string()));
  must(
      c.exec("CREATE TABLE t (label TEXT); CREATE INDEX t_label ON t(label);"
             "INSERT INTO t VALUES ('a'), ('b'), ('c');"
             "PRAGMA writable_schema=ON;"
             "UPDATE sqlite_master SET sql='CREATE INDEX t_label ON t(rowid)' WHERE name='t_label';"
             "PRAGMA writable_schema=OFF;"));
}

const LocalTime kStampTime = [] {
  LocalTime t;
  t.year = 2025, t.month = 1, t.day = 14, t.hour = 9, t.minute = 5, t.second = 7;
  return t;
}();
constexpr const char* kDamagedName = "damaged-20250114-090507.sqlite";

struct Folder {
  fs::path root = temp_folder("recovery");
  Paths paths = Paths::under(root);
  fs::path backups = root / "backups";
  Folder() { fs::create_directories(backups); }
};

TEST(Damage, WhichFailuresCountAsDamage) {
  auto sqlite_error = [](int primary, int extended) {
    return Error::with("sqlite says no", db::SqliteCode{primary, extended});
  };
  struct Case {
    const char* name;
    Error error;
    bool want;
  } cases[] = {
      {"not a database", sqlite_error(26, 26), true},
      {"corrupt", sqlite_error(11, 11), true},
      {"corrupt, extended code", sqlite_error(11, 11 | (1 << 8)), true},
      {"deep in the chain", Error::wrap("opening", Error::wrap("reading", sqlite_error(26, 26))),
       true},
      {"busy", sqlite_error(5, 5), false},
      {"locked", sqlite_error(6, 6), false},
      {"read-only", sqlite_error(8, 8), false},
      {"I/O", sqlite_error(10, 10), false},
      {"full", sqlite_error(13, 13), false},
      {"cannot open", sqlite_error(14, 14), false},
      {"no SQLite code at all", Error("Permission denied"), false},
      {"a busy failure wrapped twice", Error::wrap("x", sqlite_error(5, 5).context("y")), false},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(is_damaged_database(tc.error), tc.want) << tc.name;
  }
}

TEST(Damage, GarbageFileIsDamageForTheRealOpen) {
  Folder f;
  write_file(f.paths.db_path, std::string(4096, 'x'));
  auto r = db::open_database(f.paths.db_path);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is_damaged_database(r.error())) << r.error().render();

  // A missing folder is not damage.
  auto missing = db::open_database(f.root / "no" / "such" / "vorlen.sqlite");
  ASSERT_FALSE(missing.ok());
  EXPECT_FALSE(is_damaged_database(missing.error())) << missing.error().render();
}

TEST(Recovery, NewestSoundCopyTakesThePlace) {
  Folder f;
  write_file(f.paths.db_path, "garbage over the database");
  write_file(f.paths.db_path.string() + "-wal", "old log");
  write_copy(f.backups / "daily-2025-01-11.sqlite", "eleventh");
  write_copy(f.backups / "daily-2025-01-12.sqlite", "twelfth");
  write_file(f.backups / "daily-2025-01-13.sqlite", "a damaged newest copy");
  write_copy(f.backups / "before-work-v1-20250113-000000.sqlite", "never a candidate");
  write_copy(f.backups / "replaced-20250113-000000", "never a candidate");
  std::string newest_before = read_bytes(f.backups / "daily-2025-01-13.sqlite");

  auto r = recover_damaged_database(f.paths, kStampTime);
  ASSERT_TRUE(r.ok()) << r.error().render();
  EXPECT_EQ(*r, std::optional<std::string>("daily-2025-01-12.sqlite"));

  EXPECT_EQ(label_of(f.paths.db_path), "twelfth");
  EXPECT_EQ(read_bytes(f.backups / kDamagedName), "garbage over the database");
  // The log came along under the same name; there was no shared-memory file.
  EXPECT_EQ(read_bytes(f.backups / (std::string(kDamagedName) + "-wal")), "old log");
  EXPECT_FALSE(fs::exists(f.backups / (std::string(kDamagedName) + "-shm")));
  EXPECT_FALSE(fs::exists(f.paths.db_path.string() + "-wal"));
  // The copies stay as they were.
  EXPECT_EQ(label_of(f.backups / "daily-2025-01-12.sqlite"), "twelfth");
  EXPECT_EQ(read_bytes(f.backups / "daily-2025-01-13.sqlite"), newest_before);
}

TEST(Recovery, CopiesThatFailTheCheckAreSkipped) {
  struct Case {
    const char* name;
    void (*write_newest)(const fs::path&);
  } cases[] = {
      {"not a database", [](const fs::path& p) { write_file(p, std::string(8192, '\x7f')); }},
      {"quick check reports a problem", write_inconsistent_copy},
      {"a folder with a copy's name",
       [](const fs::path& p) { fs::create_directories(p / "inside"); }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Folder f;
    write_file(f.paths.db_path, "garbage");
    write_copy(f.backups / "daily-2025-01-01.sqlite", "first");
    tc.write_newest(f.backups / "daily-2025-01-02.sqlite");
    EXPECT_FALSE(is_sound_copy((f.backups / "daily-2025-01-02.sqlite").string()));

    auto r = recover_damaged_database(f.paths, kStampTime);
    ASSERT_TRUE(r.ok()) << r.error().render();
    EXPECT_EQ(*r, std::optional<std::string>("daily-2025-01-01.sqlite"));
    EXPECT_EQ(label_of(f.paths.db_path), "first");
  }
}

TEST(Recovery, NoSoundCopyTouchesNothing) {
  struct Case {
    const char* name;
    bool make_backups;
    bool bad_copy;
  } cases[] = {
      {"no backups folder", false, false},
      {"a folder without daily copies", true, false},
      {"only a bad daily copy", true, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::path root = temp_folder("nocopy");
    Paths paths = Paths::under(root);
    write_file(paths.db_path, "garbage");
    write_file(paths.db_path.string() + "-shm", "shm");
    if (tc.make_backups) {
      fs::create_directories(root / "backups");
      write_copy(root / "backups" / "before-restore-x.sqlite", "not a daily copy");
      if (tc.bad_copy) write_file(root / "backups" / "daily-2025-01-01.sqlite", "bad");
    }
    auto before = names_in(root / "backups");

    auto r = recover_damaged_database(paths, kStampTime);
    ASSERT_TRUE(r.ok()) << r.error().render();
    EXPECT_EQ(*r, std::nullopt);
    EXPECT_EQ(read_bytes(paths.db_path), "garbage");
    EXPECT_EQ(read_bytes(paths.db_path.string() + "-shm"), "shm");
    EXPECT_EQ(names_in(root / "backups"), before);
  }
}

TEST(Recovery, AFailedMoveIsReturnedAndKeepsTheFile) {
  Folder f;
  // The damaged copy's name is taken by a folder that is not empty, so the
  // database cannot be moved there.
  write_file(f.paths.db_path, "garbage");
  write_copy(f.backups / "daily-2025-01-01.sqlite", "first");
  fs::path blocked = f.backups / kDamagedName;
  fs::create_directories(blocked / "occupied");  // a non-empty folder cannot be replaced

  auto r = recover_damaged_database(f.paths, kStampTime);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().render().find(kDamagedName), std::string::npos) << r.error().render();
  EXPECT_EQ(read_bytes(f.paths.db_path), "garbage");
}

}  // namespace
