// Village files from elsewhere, each changed as an attacker would, loaded as
// a save and restored as a backup, then the program started again and the
// person's own save loaded back: every start opens, the village in place
// has the program's own schema and nothing of the file's, the person's
// phone stays paired (a restore starts with none, as the README says) and
// the stranger's phone, pairing code, push subscription and passkey never
// come in.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/backup/backup.h"
#include "core/backup/saves.h"
#include "core/db/devices.h"
#include "core/db/village_file.h"
#include "tests/backup/backup_fixture.h"
#include "tests/backup/crafted_villages.h"

// A namespace of its own: the test files are built as one.
namespace vorlen::backup::rows_test {
namespace {

using testing::crafted_schemas;
using testing::CraftedSchema;
using testing::DataFolder;
using testing::foreign_schema_on;
using testing::kStrangerCode;
using testing::kStrangerHash;
using testing::kStrangerPasskey;
using testing::kStrangerPush;
using testing::must;
using testing::read_bytes;
using testing::schema_of;
using testing::stranger_code_row;
using testing::stranger_phone_row;
namespace fs = std::filesystem;

constexpr const char* kMine = "the person's own phone";
constexpr const char* kMineHash = "aa11";

// The stranger's phone with its push subscription and passkey, and its
// pairing code, as rows of the file's own tables of those names.
const std::string kStrangerRows = stranger_phone_row() + stranger_code_row();

// Each table the program reads, with its columns as the person's save has
// them.
struct Table {
  std::string name;
  std::vector<std::string> columns;
};

std::vector<Table> tables_read(const fs::path& save) {
  auto c = must(db::Connection::open(save.string()));
  std::vector<Table> out;
  for (const db::Row& r : must(c.query_all(
           "SELECT name FROM pragma_table_list WHERE schema='main' AND type='table' AND name NOT "
           "LIKE 'sqlite%' AND name NOT IN ('devices', 'pair_codes', 'search_index') ORDER BY "
           "name"))) {
    Table t{must(r.get<std::string>(0)), {}};
    for (const db::Row& col :
         must(c.query_all("SELECT name FROM pragma_table_info(?)", {t.name}))) {
      t.columns.push_back(must(col.get<std::string>(0)));
    }
    out.push_back(std::move(t));
  }
  return out;
}

struct Crafted {
  std::string what;
  std::string sql;      // run on a copy of the person's save
  std::string refused;  // the reason a load and a restore give; empty: they take it
};

std::vector<Crafted> crafted_villages(const std::vector<Table>& tables) {
  std::vector<Crafted> out;
  for (CraftedSchema& c : crafted_schemas(kStrangerRows, kStrangerRows)) {
    out.push_back({std::move(c.what), std::move(c.sql), ""});
  }
  out.push_back(
      {"the stranger's phone, pairing code, push subscription and passkey", kStrangerRows, ""});
  // A CHECK that fails every write, a missing collation and an index on an
  // expression, on every table the program reads at once.
  Crafted everywhere{"a CHECK, a collation and an index of the file's on every table", "", ""};
  for (const Table& t : tables) everywhere.sql += foreign_schema_on(t.name, t.columns.front());
  out.push_back(std::move(everywhere));
  // A full-text table standing in for each plain one.
  for (const Table& t : tables) {
    std::string columns;
    for (const std::string& c : t.columns) columns += (columns.empty() ? "\"" : ", \"") + c + "\"";
    out.push_back({"a full-text table standing in for " + t.name,
                   "DROP TABLE \"" + t.name + "\"; CREATE VIRTUAL TABLE \"" + t.name +
                       "\" USING fts5(" + columns + ");",
                   "its " + t.name + " is a virtual table, not a plain one"});
  }
  return out;
}

// What a start makes of an empty data folder's database.
std::vector<std::string> own_schema() {
  fs::path folder = testing::fresh_folder("own-schema");
  fs::create_directories(folder);
  auto c = must(db::open_database(folder / "v.sqlite"));
  auto out = schema_of(c);
  fs::remove_all(folder);
  return out;
}

class Village {
 public:
  explicit Village(const std::string& name) : data_(name) {
    set_load_services({});
    data_.found("Oakhold");
    data_.add_device(kMine, kMineHash);
    mine_ = must(save_village(data_.state(), "mine"));
    mine_bytes_ = read_bytes(save(mine_));
  }
  DataFolder& data() { return data_; }
  const std::string& mine() const { return mine_; }
  // The person's save, in its place again after a restore took the saves
  // folder with the rest.
  void keep_mine() {
    if (!fs::exists(save(mine_))) testing::write_bytes(save(mine_), mine_bytes_);
  }
  fs::path save(const std::string& file) const { return data_.paths().saves / file; }

  // A copy of the person's save, changed by `sql`.
  std::string crafted(const Crafted& c, int n) {
    SCOPED_TRACE(c.what);
    std::string file = "crafted-" + std::to_string(n) + ".vorlen";
    fs::copy_file(save(mine_), save(file), fs::copy_options::overwrite_existing);
    auto db = must(db::Connection::open(save(file).string()));
    must(db.exec(c.sql));
    return file;
  }

  // A start of the program over the data folder, then what the village in
  // place lets in: its schema is the program's own, every table takes the
  // start's writes, and the stranger's phone, code, subscription and
  // passkey are nowhere. Whether the person's phone signs in is returned.
  bool restart_and_check(const std::string& what) {
    data_.close_state();
    EXPECT_FALSE(must(apply_pending_restore(data_.paths()))) << what;
    data_.open_state();
    auto db = data_.state().lock_db();
    EXPECT_EQ(schema_of(*db), own_) << what;
    must(db->execute("INSERT OR REPLACE INTO kv(key, value) VALUES('migrated:web-for-all', '1')"));
    EXPECT_GE(must(db->query_value<std::int64_t>("SELECT count(*) FROM agents WHERE plot >= 0")), 1)
        << what;
    EXPECT_FALSE(must(db::device_by_token(*db, kStrangerHash)).has_value()) << what;
    EXPECT_FALSE(must(db::use_pair_code(*db, kStrangerCode)).has_value()) << what;
    for (const db::PushSubscription& p : must(db::push_subscriptions(*db))) {
      EXPECT_NE(p.push_endpoint, kStrangerPush) << what;
    }
    EXPECT_EQ(must(db->query_value<std::int64_t>(
                  "SELECT count(*) FROM devices WHERE passkey_id=? OR token_hash=?",
                  {kStrangerPasskey, kStrangerHash})),
              0)
        << what;
    return must(db::device_by_token(*db, kMineHash)).has_value();
  }

 private:
  DataFolder data_;
  std::string mine_;
  std::string mine_bytes_;
  std::vector<std::string> own_ = own_schema();
};

TEST(VillageRows, CraftedSavesBringNoSchemaAndNoRight) {
  Village v("crafted-saves");
  int n = 0;
  for (const Crafted& c : crafted_villages(tables_read(v.save(v.mine())))) {
    const std::string file = v.crafted(c, n++);
    const std::string before = read_bytes(v.save(file));
    Status loaded = load_village(v.data().state(), file);
    if (c.refused.empty()) {
      EXPECT_TRUE(loaded.ok()) << c.what << ": " << loaded.error().render();
    } else {
      ASSERT_FALSE(loaded.ok()) << c.what;
      EXPECT_EQ(loaded.error().render(), "that save can't be opened: " +
                                             std::string(db::kNotAsDunmirWrites) + ": " + c.refused)
          << c.what;
    }
    EXPECT_EQ(read_bytes(v.save(file)), before) << c.what;
    // A load keeps the person's phone, whatever the file held.
    EXPECT_TRUE(v.restart_and_check(c.what)) << c.what;
    EXPECT_TRUE(v.restart_and_check(c.what)) << c.what;
    must(load_village(v.data().state(), v.mine()));
    EXPECT_TRUE(v.restart_and_check(c.what + ", the person's save back")) << c.what;
    EXPECT_EQ(v.data().text("SELECT name FROM vorlens"), "Oakhold") << c.what;
    fs::remove(v.save(file));
  }
}

TEST(VillageRows, CraftedBackupsBringNoSchemaAndNoRight) {
  Village v("crafted-backups");
  const fs::path scratch = testing::fresh_folder("crafted-archives");
  const std::string manifest =
      R"({"format":"dunmir-backup","version":1,"created_at":"2025-01-01T00:00:00+00:00",)"
      R"("app_version":"0.2.8","villages":["Oakhold"],"agents":1,"files":0,"bytes":1})";
  int n = 0;
  for (const Crafted& c : crafted_villages(tables_read(v.save(v.mine())))) {
    const std::string file = v.crafted(c, n);
    const fs::path archive = scratch / ("b-" + std::to_string(n++) + ".dunmir");
    testing::write_archive(
        archive, {{"manifest.json", manifest}, {"vorlen.sqlite", read_bytes(v.save(file))}});
    auto staged = restore_backup(v.data().state(), archive);
    if (c.refused.empty()) {
      ASSERT_TRUE(staged.ok()) << c.what << ": " << staged.error().render();
      // The start applies it: the backup's village with none of its phones,
      // nor the person's (they pair again).
      v.data().close_state();
      ASSERT_TRUE(must(apply_pending_restore(v.data().paths()))) << c.what;
      v.data().open_state();
      EXPECT_FALSE(v.restart_and_check(c.what)) << c.what;
      EXPECT_FALSE(v.restart_and_check(c.what)) << c.what;
      EXPECT_EQ(v.data().number("SELECT count(*) FROM devices"), 0) << c.what;
      // The person pairs again, and loads their own save back.
      v.data().add_device(kMine, kMineHash);
      v.keep_mine();
      must(load_village(v.data().state(), v.mine()));
    } else {
      ASSERT_FALSE(staged.ok()) << c.what;
      EXPECT_EQ(staged.error().render(), std::string(kVillageUnreadable) + ": " +
                                             std::string(db::kNotAsDunmirWrites) + ": " + c.refused)
          << c.what;
      EXPECT_FALSE(restore_pending(v.data().paths())) << c.what;
    }
    EXPECT_TRUE(v.restart_and_check(c.what)) << c.what;
    EXPECT_EQ(v.data().text("SELECT name FROM vorlens"), "Oakhold") << c.what;
    fs::remove(v.save(file));
  }
}

// A restore staged by another version, which never read it as rows, is read
// so at the start: a kv that refuses the start's markers comes in as the
// program's own kv, and the start goes on.
TEST(VillageRows, ARestoreStagedByAnotherVersionIsReadAsRowsAtTheStart) {
  Village v("staged-elsewhere");
  const Crafted c = crafted_villages({})[0];
  const std::string file = v.crafted(c, 0);
  v.data().close_state();
  fs::create_directories(v.data().dir() / kPending);
  fs::rename(v.save(file), v.data().dir() / kPending / "vorlen.sqlite");
  ASSERT_TRUE(must(apply_pending_restore(v.data().paths())));
  v.data().open_state();
  EXPECT_FALSE(v.restart_and_check(c.what));
  EXPECT_EQ(v.data().text("SELECT name FROM vorlens"), "Oakhold");
}

}  // namespace
}  // namespace vorlen::backup::rows_test
