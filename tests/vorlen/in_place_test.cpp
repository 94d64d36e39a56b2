// The village in place at a start when this program did not leave it: an
// earlier version took in a crafted file whole, then the person updated.
// Started through the program's own open, each village starts with the
// program's schema, the person's rows (those still in the log too) and,
// from plain tables, their phone; the stranger's phone never signs in; a
// second start reads nothing again. A village that can't be read as rows
// gives way to the daily copy, or fails the start untouched. A kill at each
// step of the swap leaves one whole village to the next start. The
// villages earlier versions made keep every row and their phones.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/backup/backup.h"
#include "core/backup/backup_internal.h"
#include "core/backup/village_in_place.h"
#include "core/base/time.h"
#include "core/db/devices.h"
#include "core/db/kv.h"
#include "core/db/open.h"
#include "core/db/persons_villages.h"
#include "core/db/sessions.h"
#include "core/db/village_file.h"
#include "core/db/vorlens.h"
#include "core/platform/files.h"
#include "core/state/state.h"
#include "core/vorlen/vorlen.h"
#include "tests/backup/crafted_villages.h"
#include "tests/base/file_bytes.h"
#include "tests/db/fault_vfs.h"
#include "tests/db/row_text.h"
#include "tests/fakes/fake_server.h"
#include "tests/vorlen/open_again.h"
#include "tests/vorlen/vorlen_fixture.h"

namespace vorlen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using backup::testing::crafted_schemas;
using backup::testing::CraftedSchema;
using backup::testing::foreign_schema_on;
using backup::testing::kStrangerCode;
using backup::testing::kStrangerHash;
using backup::testing::schema_of;
using backup::testing::stranger_code_row;
using backup::testing::stranger_phone_row;
using db::testing::count;
using db::testing::must;
using db::testing::row_text;
using db::testing::temp_folder;
using db::testing::write_file;
using fixture::EnvGuard;
using test_support::read_bytes;

constexpr const char* kMineHash = "aa11";
constexpr const char* kWords = "the person's words";
constexpr const char* kLogged = "written just before the stop";
constexpr const char* kRebuilt = "the village was read as rows into a new database in ";

struct Crafted {
  std::string what;
  std::string sql;  // run on the village in place, as an earlier version left it
  bool phone_kept;  // the person's phone is carried
};

std::vector<Crafted> crafted_villages() {
  std::vector<Crafted> out;
  // The stranger's code alone beside a plain devices table: the phones of
  // such a table are carried as the person's.
  for (CraftedSchema& c : crafted_schemas(stranger_phone_row(), stranger_code_row())) {
    out.push_back({std::move(c.what), std::move(c.sql), !c.devices_replaced});
  }
  out.push_back({"a CHECK, a collation and an index of the file's on agents, messages and kv",
                 foreign_schema_on("agents", "slug") + foreign_schema_on("messages", "text") +
                     foreign_schema_on("kv", "key"),
                 true});
  return out;
}

// Copies a data folder as a kill would leave it on disk.
void copy_folder(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// The folders in backups/ that keep a village as it was.
std::vector<fs::path> kept_villages(const fs::path& root, std::string_view prefix) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root / "backups", ec)) {
    if (e.path().filename().native().starts_with(prefix)) out.push_back(e.path());
  }
  return out;
}

struct Home {
  EnvGuard env;
  fs::path root;
  Paths paths;
  OpenHooks hooks;

  explicit Home(fs::path folder) : root(std::move(folder)) {
    fixture::clear_starter_environment(env);
    env.set("VORLEN_HOME", root.string());
    paths = must(data_dir());
    hooks.starters.probe_limit = 300ms;
    if (!fs::exists(paths.settings_path)) {
      write_file(paths.settings_path,
                 "[ollama]\nbase_url = \"" + fakes::unreachable_url() + "\"\n");
    }
  }
  Home() : Home(temp_folder("in-place") / "Vorlen") {}
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;
  // The last run's background work lets go of its state before the test
  // goes on (or the program ends under it).
  ~Home() {
    for (auto waited = 0ms; !last.expired() && waited < 60s; waited += 10ms) {
      std::this_thread::sleep_for(10ms);
    }
  }
  std::weak_ptr<CoreState> last;

  // A start; what it said on stderr is kept in `said`.
  std::shared_ptr<CoreState> open() {
    auto r = try_open();
    if (!r.ok()) throw std::runtime_error(r.error().render());
    auto state = r.take();
    last = state;
    return state;
  }
  // The same, answering a start that fails.
  Result<std::shared_ptr<CoreState>> try_open() {
    ::testing::internal::CaptureStderr();
    auto r = testing::open_again(paths, hooks);
    said = ::testing::internal::GetCapturedStderr();
    return r;
  }
  std::string said;

  // A first start, the person's words and phone added.
  void found() {
    auto state = open();
    auto db = state->lock_db();
    must(db->exec("INSERT INTO sessions(agent_id, started_at) SELECT id, 't' FROM agents LIMIT 1"));
    must(db->execute(
        "INSERT INTO messages(session_id, agent_id, role, kind, text, blocks, created_at) "
        "SELECT id, agent_id, 'user', 'text', ?, '[]', 't' FROM sessions LIMIT 1",
        {kWords}));
    must(
        db->execute("INSERT INTO devices (name, token_hash, created_at) VALUES ('mine', ?, "
                    "'2025-01-01T00:00:00+00:00')",
                    {kMineHash}));
  }

  // The village changed by `sql` as an earlier version would have taken it
  // in, with one more message still in the log when it stopped.
  void craft(const std::string& sql) {
    const fs::path held = root.parent_path() / "held";
    {
      auto c = must(db::Connection::open(paths.db_path.string()));
      must(c.exec(sql));
      must(c.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"));
      must(c.execute(
          "INSERT INTO messages(session_id, agent_id, role, kind, text, blocks, created_at) "
          "SELECT id, agent_id, 'user', 'text', ?, '[]', 't' FROM sessions LIMIT 1",
          {kLogged}));
      // The files as a stop leaves them, log and all.
      copy_folder(root, held);
    }
    copy_folder(held, root);
    fs::remove_all(held);
  }
};

// What a fresh village's database looks like.
std::vector<std::string> own_schema() {
  Home fresh;
  auto state = fresh.open();
  return schema_of(*state->lock_db());
}

std::int64_t words(db::Connection& c, const char* text) {
  return must(c.query_value<std::int64_t>("SELECT count(*) FROM messages WHERE text=?", {text}));
}

// The village in place after a start: the program's schema, the person's
// rows, no stranger; whether the person's phone signs in.
bool check_village(CoreState& state, const std::vector<std::string>& own, const std::string& what) {
  auto db = state.lock_db();
  EXPECT_EQ(schema_of(*db), own) << what;
  for (const char* text : {kWords, kLogged}) {
    EXPECT_EQ(words(*db, text), 1) << what << ": " << text;
  }
  EXPECT_EQ(count(*db, "SELECT count(*) FROM vorlens"), 1) << what;
  // Every table takes writes again, the start's markers among them.
  must(db->execute("INSERT OR REPLACE INTO kv(key, value) VALUES('migrated:web-for-all', '1')"));
  EXPECT_FALSE(must(db::device_by_token(*db, kStrangerHash)).has_value()) << what;
  EXPECT_FALSE(must(db::use_pair_code(*db, kStrangerCode)).has_value()) << what;
  return must(db::device_by_token(*db, kMineHash)).has_value();
}

TEST(VillageInPlace, ACraftedVillageStartsWithTheProgramsSchemaAndNoStranger) {
  const std::vector<std::string> own = own_schema();
  for (const Crafted& c : crafted_villages()) {
    SCOPED_TRACE(c.what);
    Home h;
    h.found();
    h.craft(c.sql);
    {
      auto state = h.open();
      EXPECT_NE(h.said.find(kRebuilt), std::string::npos) << h.said;
      EXPECT_EQ(check_village(*state, own, c.what), c.phone_kept);
    }
    // The village as it was is kept, log folded in.
    auto kept = kept_villages(h.root, backup::kAsItWasPrefix);
    ASSERT_EQ(kept.size(), 1u);
    {
      auto old = must(db::Connection::open((kept[0] / "vorlen.sqlite").string(),
                                           db::OpenOptions{.read_only = true}));
      EXPECT_EQ(count(old, "SELECT count(*) FROM sqlite_master WHERE name='messages'"), 1);
    }
    // The next start opens it as it is.
    auto state = h.open();
    EXPECT_EQ(h.said.find(kRebuilt), std::string::npos) << h.said;
    EXPECT_EQ(check_village(*state, own, c.what), c.phone_kept);
    EXPECT_EQ(kept_villages(h.root, backup::kAsItWasPrefix).size(), 1u);
  }
}

TEST(VillageInPlace, ANormalStartReadsNothingAndAFirstStartOfThisVersionReadsOnce) {
  Home h;
  h.found();
  { auto state = h.open(); }
  EXPECT_EQ(h.said.find(kRebuilt), std::string::npos) << h.said;
  // No record: a folder an earlier version left.
  fs::remove(h.root / backup::kSchemaRecord);
  { auto state = h.open(); }
  EXPECT_NE(h.said.find(kRebuilt), std::string::npos) << h.said;
  auto state = h.open();
  EXPECT_EQ(h.said.find(kRebuilt), std::string::npos) << h.said;
  auto db = state->lock_db();
  EXPECT_TRUE(must(db::device_by_token(*db, kMineHash)).has_value());
  EXPECT_EQ(words(*db, kWords), 1);
}

// The newest restore's folder in backups/, named for `stamp` (local time,
// as a restore names it) and last changed at `changed` (seconds since the
// epoch): an earlier version restored a backup whole then.
void restored_at(const fs::path& root, const std::string& stamp, std::time_t changed) {
  const fs::path aside = root / "backups" / ("replaced-" + stamp);
  fs::create_directories(aside);
  const timeval times[2] = {{changed, 0}, {changed, 0}};
  ASSERT_EQ(::utimes(aside.c_str(), times), 0);
}

// The moment of a local time, as a restore's folder names it.
std::time_t local_moment(int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// The village in place needs the rebuild, with a second phone and a
// pairing code in its plain tables: the phones and codes this folder gave
// since its newest restore come along (all of them when no restore was
// made: no load ever brought one, whatever the record of its villages says
// of the village), the rest stay behind and the start says how many; a
// trigger of the village's own that names them carries none. A phone
// paired after the update stays paired through a later rebuild.
TEST(VillageInPlace, PhonesComeAlongWhenThisFolderPairedThemSinceItsNewestRestore) {
  const std::string stranger = std::string(32, 'e');
  const fs::path record_name = fs::path("attachments") / std::string(db::kPersonsVillagesName);
  // The person's phone paired in 2026, the other's row says 2025.
  const std::string mine_later =
      "UPDATE devices SET created_at='2026-01-01T00:00:00+00:00' WHERE token_hash='aa11';";
  const std::time_t mid_2025 = local_moment(2025, 6, 1);
  struct Case {
    std::string what;
    std::string sql;                               // run on the village in place
    std::function<void(const fs::path&)> history;  // what the data folder recorded
    bool mine, other, code;                        // what comes along
    std::string said;                              // what the start says of it; empty: nothing
  };
  const std::vector<Case> cases = {
      {"no restore", "", {}, true, true, true, ""},
      {"loaded by an earlier version, named as from elsewhere",
       "UPDATE vorlens SET created_at='2020-02-02T02:02:02+00:00'; UPDATE kv SET value='" +
           stranger + "' WHERE key='identity';",
       [&](const fs::path& root) {
         write_file(root / record_name,
                    read_bytes(root / record_name) + "elsewhere " + stranger + "\n");
       },
       true, true, true, ""},
      {"restored in mid-2025, the person's phone paired since", mine_later,
       [&](const fs::path& root) { restored_at(root, "20250601-000000", mid_2025); }, true, false,
       false,
       "1 paired phone and 1 pairing code were not carried: this data folder did not give them "
       "since the restore that set aside backups/replaced-20250601-000000/"},
      {"restored after both were paired", mine_later,
       [&](const fs::path& root) { restored_at(root, "20260601-000000", mid_2025 + 400 * 86400); },
       false, false, false, "2 paired phones and 1 pairing code were not carried"},
      {"a folder name later than its own time (the time zone changed since)", mine_later,
       [&](const fs::path& root) { restored_at(root, "20991231-000000", mid_2025); }, true, false,
       false, "1 paired phone and 1 pairing code were not carried"},
      {"the other's row paired at a word the clock answers to",
       mine_later + "UPDATE devices SET created_at='now' WHERE token_hash='" +
           std::string(kStrangerHash) + "';",
       [&](const fs::path& root) { restored_at(root, "20250601-000000", mid_2025); }, true, false,
       false, "1 paired phone and 1 pairing code were not carried"},
      {"the other's row paired after now",
       mine_later + "UPDATE devices SET created_at='2999-01-01T00:00:00+00:00' WHERE token_hash='" +
           std::string(kStrangerHash) + "';",
       [&](const fs::path& root) { restored_at(root, "20250601-000000", mid_2025); }, true, false,
       false, "1 paired phone and 1 pairing code were not carried"},
      {"a code given since the restore",
       mine_later + "UPDATE pair_codes SET expires_at=unixepoch('now') + 60;",
       [&](const fs::path& root) { restored_at(root, "20250601-000000", mid_2025); }, true, false,
       true, "1 paired phone and 0 pairing codes were not carried"},
      {"a trigger that keeps the phones from being emptied",
       "CREATE TRIGGER kept BEFORE DELETE ON devices BEGIN SELECT RAISE(IGNORE); END;",
       {},
       false,
       false,
       false,
       "its paired phones and pairing codes were not carried (a trigger of the village's own "
       "names them): pair each phone again"},
      {"a trigger that pairs a phone at every message",
       "CREATE TRIGGER paired AFTER INSERT ON messages BEGIN INSERT INTO \"DEVICES\"(name, "
       "token_hash, created_at) VALUES ('more', 'dd44', '2025-01-01T00:00:00+00:00'); END;",
       {},
       false,
       false,
       false,
       "a trigger of the village's own names them"},
      {"a phone's name as a blob",
       "UPDATE devices SET name=CAST(name AS BLOB);",
       {},
       false,
       false,
       false,
       "its devices.name holds a blob value where Dunmir keeps text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Home h;
    h.found();
    // A later start notes the founding the first one had not yet made.
    { auto state = h.open(); }
    h.craft(stranger_phone_row() + stranger_code_row() + c.sql);
    if (c.history) c.history(h.root);
    auto check = [&](CoreState& state) {
      auto db = state.lock_db();
      EXPECT_EQ(words(*db, kWords), 1);
      EXPECT_EQ(must(db::device_by_token(*db, kMineHash)).has_value(), c.mine);
      EXPECT_EQ(must(db::device_by_token(*db, kStrangerHash)).has_value(), c.other);
    };
    // The first start after an update.
    fs::remove(h.root / backup::kSchemaRecord);
    {
      auto state = h.open();
      EXPECT_NE(h.said.find(kRebuilt), std::string::npos) << h.said;
      EXPECT_EQ(h.said.find("were not carried") != std::string::npos, !c.said.empty()) << h.said;
      EXPECT_NE(h.said.find(c.said), std::string::npos) << h.said;
      check(*state);
      EXPECT_EQ(must(db::use_pair_code(*state->lock_db(), kStrangerCode)).has_value(), c.code);
      // A phone paired now.
      must(db::insert_device(*state->lock_db(), "new", "ee55", false));
    }
    // A later start that reads the village again keeps what the first kept
    // and what was paired since.
    fs::remove(h.root / backup::kSchemaRecord);
    auto state = h.open();
    EXPECT_NE(h.said.find(kRebuilt), std::string::npos) << h.said;
    EXPECT_EQ(h.said.find("were not carried"), std::string::npos) << h.said;
    check(*state);
    EXPECT_TRUE(must(db::device_by_token(*state->lock_db(), "ee55")).has_value());
  }
}

// A restore puts in place a village this program read as rows: the start
// that applies it opens it as it is.
TEST(VillageInPlace, ARestoredVillageIsNotReadAgain) {
  Home h;
  h.found();
  h.hooks.apply_pending_restore = [](const Paths& p) { return backup::apply_pending_restore(p); };
  const fs::path archive = h.root.parent_path() / "b.dunmir";
  {
    auto state = h.open();
    must(backup::export_backup(*state, archive));
    must(backup::restore_backup(*state, archive));
  }
  auto state = h.open();
  EXPECT_NE(h.said.find(kRestoredLine), std::string::npos) << h.said;
  EXPECT_EQ(h.said.find(kRebuilt), std::string::npos) << h.said;
  EXPECT_EQ(words(*state->lock_db(), kWords), 1);
}

// A view where a table of the program's stands can't be read as rows: the
// daily copy stands in and the village is kept; without one the start
// fails and nothing moves.
TEST(VillageInPlace, AVillageThatCantBeReadGivesWayToTheDailyCopyOrFailsUntouched) {
  const std::string view =
      "CREATE TABLE messages_kept AS SELECT * FROM messages; DROP TABLE messages; CREATE VIEW "
      "messages AS SELECT * FROM messages_kept;";
  for (bool copy : {true, false}) {
    SCOPED_TRACE(copy ? "a daily copy" : "no daily copy");
    Home h;
    h.found();
    {
      auto c = must(db::Connection::open(h.paths.db_path.string()));
      must(c.exec(view));
    }
    if (!copy) {
      for (const auto& e : fs::directory_iterator(h.root / "backups")) fs::remove(e.path());
    }
    const std::string before = read_bytes(h.paths.db_path);
    if (!copy) {
      auto r = h.try_open();
      ASSERT_FALSE(r.ok());
      const std::string text = r.error().render();
      EXPECT_NE(text.find("can't be read as rows and no daily copy in backups/ can stand in"),
                std::string::npos)
          << text;
      EXPECT_NE(text.find("it holds a view, messages"), std::string::npos) << text;
      EXPECT_EQ(read_bytes(h.paths.db_path), before);
      EXPECT_FALSE(fs::exists(h.root / backup::kRowsFile));
      continue;
    }
    auto state = h.open();
    const std::string daily = "daily-" + today() + ".sqlite";
    EXPECT_NE(h.said.find("the daily copy " + daily + " stands in for it"), std::string::npos)
        << h.said;
    {
      auto db = state->lock_db();
      EXPECT_EQ(must(db::kv_get(*db, "recovered_from")), std::optional<std::string>(daily));
      EXPECT_EQ(count(*db, "SELECT count(*) FROM vorlens"), 1);
    }
    auto kept = kept_villages(h.root, backup::kUnreadablePrefix);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_bytes(kept[0] / "vorlen.sqlite"), before);
  }
}

// A village an earlier version took in whole under this program's own
// schema, holding a value of a type its column never holds: the start that
// fails on it is followed by a reading of the village as rows, which
// refuses it and says why; the daily copy stands in and the village is kept
// in backups/. Without a daily copy the start fails saying why, and the
// village stays in place.
TEST(VillageInPlace, AVillageOfValuesNoColumnHoldsGivesWayToTheDailyCopy) {
  struct Case {
    std::string sql;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"UPDATE vorlens SET created_at=CAST(created_at AS BLOB)",
       "its vorlens.created_at holds a blob value where Dunmir keeps text"},
      {"UPDATE agents SET plot='by the river' WHERE is_mayor=1",
       "its agents.plot holds a text value where Dunmir keeps whole numbers"},
      {"UPDATE agents SET slug=CAST(slug AS BLOB)",
       "its agents.slug holds a blob value where Dunmir keeps text"},
  };
  for (const Case& c : cases) {
    for (bool copy : {true, false}) {
      SCOPED_TRACE(c.sql + (copy ? ", a daily copy" : ", no daily copy"));
      Home h;
      // As the program's workers do, the start reads every agent.
      h.hooks.start_agent_workers = [](CoreState& state) -> Status {
        auto db = state.lock_db();
        VORLEN_TRY(db::list_agents(*db, true));
        return ok_status();
      };
      h.found();
      const std::string daily = "daily-" + today() + ".sqlite";
      ASSERT_TRUE(fs::exists(h.root / "backups" / daily));
      if (!copy) fs::remove(h.root / "backups" / daily);
      {
        auto db = must(db::Connection::open(h.paths.db_path.string()));
        must(db.exec(c.sql));
      }
      {
        auto state = h.open();
        auto db = state->lock_db();
        if (copy) {
          EXPECT_NE(h.said.find(c.why + "); the daily copy " + daily + " stands in for it"),
                    std::string::npos)
              << h.said;
          EXPECT_EQ(must(db::kv_get(*db, "recovered_from")), std::optional<std::string>(daily));
          EXPECT_EQ(count(*db, "SELECT count(*) FROM vorlens"), 1);
        } else {
          // No copy to stand in: a new village starts, and the page says
          // where the one set aside is kept, so the person can load a save.
          EXPECT_NE(h.said.find(c.why + ") and no daily copy in backups/ can stand in for it; "
                                        "it is kept in backups/" +
                                std::string(backup::kUnreadablePrefix)),
                    std::string::npos)
              << h.said;
          EXPECT_NE(h.said.find("a new village starts in its place"), std::string::npos) << h.said;
          auto notice = must(db::kv_get(*db, db::kVillageSetAsideKey));
          ASSERT_TRUE(notice.has_value());
          EXPECT_NE(notice->find("load a save of yours"), std::string::npos) << *notice;
          EXPECT_EQ(must(db::kv_get(*db, "recovered_from")), std::nullopt);
          EXPECT_EQ(words(*db, kWords), 0);
        }
      }
      // The village as it was, its value and the person's words, is kept.
      auto kept = kept_villages(h.root, backup::kUnreadablePrefix);
      ASSERT_EQ(kept.size(), 1u);
      {
        auto old = must(db::Connection::open((kept[0] / "vorlen.sqlite").string(),
                                             db::OpenOptions{.read_only = true}));
        EXPECT_EQ(words(old, kWords), 1);
      }
      // The next start opens the village in place as it is.
      auto state = h.open();
      EXPECT_EQ(h.said.find("read as rows"), std::string::npos) << h.said;
    }
  }
}

// The daily copy that stands in for a village that can't be read brings
// the person's own large values whole: an upload's text of 25 MiB, past any
// bound meant for strangers' files.
TEST(VillageInPlace, ADailyCopyStandingInBringsItsLargeValuesWhole) {
  constexpr std::int64_t kText = 26'214'400;
  Home h;
  h.found();
  const fs::path daily = h.root / "backups" / ("daily-" + today() + ".sqlite");
  ASSERT_TRUE(fs::exists(daily));
  {
    auto c = must(db::Connection::open(daily.string()));
    must(c.execute(
        "INSERT INTO attachments(conversation_id, agent_id, name, kind, path, size, text, "
        "created_at) VALUES(1, 1, 'big.txt', 'text', 'attachments/1/9-big.txt', ?1, "
        "replace(hex(zeroblob(?1 / 2)), '0', 'b'), 't')",
        {kText}));
  }
  {
    auto c = must(db::Connection::open(h.paths.db_path.string()));
    must(
        c.exec("CREATE TABLE messages_kept AS SELECT * FROM messages; DROP TABLE messages; "
               "CREATE VIEW messages AS SELECT * FROM messages_kept;"));
  }
  auto state = h.open();
  EXPECT_NE(h.said.find("stands in for it"), std::string::npos) << h.said;
  auto db = state->lock_db();
  EXPECT_EQ(count(*db, "SELECT count(*) FROM attachments WHERE name='big.txt' AND length(text) = " +
                           std::to_string(kText)),
            1);
}

// A village refused only for a value past its column's bound (no version
// writes one: an earlier version took in a stranger's file whole) is not
// damaged: the daily copy beside it never stands in, which would lose the
// village's newest rows; the start fails saying which table, and nothing
// moves.
TEST(VillageInPlace, AVillageOnlyTooLargeNeverGivesWayToTheDailyCopy) {
  Home h;
  h.found();
  ASSERT_TRUE(fs::exists(h.root / "backups" / ("daily-" + today() + ".sqlite")))
      << "the daily copy that could stand in";
  {
    auto c = must(db::Connection::open(h.paths.db_path.string()));
    must(c.exec("UPDATE vorlens SET name=replace(hex(zeroblob(38000000)), '0', 'x')"));
  }
  must(db::fold_log_and_digest_schema(h.paths.db_path));
  fs::remove(h.root / backup::kSchemaRecord);
  const std::string before = read_bytes(h.paths.db_path);
  auto r = h.try_open();
  ASSERT_FALSE(r.ok());
  const std::string text = r.error().render();
  EXPECT_NE(text.find("could not be read into a new one; it is left as it was: " +
                      std::string(db::kNotAsDunmirWrites) +
                      ": it holds a value larger than 72 MB in its table vorlens"),
            std::string::npos)
      << text;
  EXPECT_EQ(read_bytes(h.paths.db_path), before);
  EXPECT_FALSE(fs::exists(h.root / backup::kRowsFile));
  EXPECT_TRUE(kept_villages(h.root, backup::kUnreadablePrefix).empty());
}

// A damaged village whose daily copy an earlier version made of a crafted
// one: the copy takes its place read as rows, never opened whole.
TEST(VillageInPlace, TheDailyCopyARecoveryPutsInPlaceIsReadAsRows) {
  const std::vector<std::string> own = own_schema();
  Home h;
  h.found();
  const fs::path daily = h.root / "backups" / ("daily-" + today() + ".sqlite");
  {
    auto c = must(db::Connection::open(daily.string()));
    must(c.exec(crafted_villages()[0].sql));
  }
  write_file(h.paths.db_path, std::string(8192, '#'));
  for (const char* side : {"-wal", "-shm"}) fs::remove(h.paths.db_path.string() + side);
  auto state = h.open();
  EXPECT_NE(h.said.find("the database was damaged; restored from"), std::string::npos) << h.said;
  EXPECT_NE(h.said.find(kRebuilt), std::string::npos) << h.said;
  auto db = state->lock_db();
  EXPECT_EQ(schema_of(*db), own);
  EXPECT_EQ(count(*db, "SELECT count(*) FROM vorlens"), 1);
  must(db->execute("INSERT OR REPLACE INTO kv(key, value) VALUES('migrated:web-for-all', '1')"));
}

// A kill at each step of the swap: the next start ends with one whole
// village, the person's rows in it and the village as it was kept.
TEST(VillageInPlace, AKillBetweenTheStepsLeavesOneWholeVillage) {
  const std::vector<std::string> own = own_schema();
  const Crafted c = crafted_villages()[0];
  for (std::string_view step :
       {"rows: read", "rows: marked", "rows: aside", "rows: in place", "rows: settled"}) {
    SCOPED_TRACE(std::string(step));
    Home h;
    h.found();
    h.craft(c.sql);
    const fs::path killed = h.root.parent_path() / "killed" / "Vorlen";
    bool reached = false;
    backup::detail::set_step_hook([&](std::string_view at) {
      if (at != step) return;
      reached = true;
      copy_folder(h.root, killed);
    });
    { auto state = h.open(); }
    backup::detail::set_step_hook({});
    ASSERT_TRUE(reached);

    Home after(killed);
    auto state = after.open();
    EXPECT_TRUE(check_village(*state, own, std::string(step)));
    EXPECT_EQ(kept_villages(after.root, backup::kAsItWasPrefix).size(), 1u);
    for (const auto& e : fs::directory_iterator(after.root)) {
      const std::string name = e.path().filename().string();
      EXPECT_FALSE(name.starts_with(".village-rows")) << name;
    }
  }
}

// What a start that could not rebuild the village must leave: the village
// in place byte for byte, its record, and nothing of the new database.
struct AsItWas {
  std::string db, record;
  explicit AsItWas(const Home& h)
      : db(read_bytes(h.paths.db_path)), record(read_bytes(h.root / backup::kSchemaRecord)) {}
  void expect_same(const Home& h) const {
    EXPECT_EQ(read_bytes(h.paths.db_path), db);
    EXPECT_EQ(read_bytes(h.root / backup::kSchemaRecord), record);
    for (const auto& e : fs::directory_iterator(h.root)) {
      const std::string name = e.path().filename().string();
      EXPECT_FALSE(name.starts_with(".village-rows")) << name;
    }
    EXPECT_TRUE(kept_villages(h.root, backup::kAsItWasPrefix).empty());
    EXPECT_TRUE(kept_villages(h.root, backup::kUnreadablePrefix).empty());
  }
};

// A crafted village due for the rebuild, its log folded in as every start
// folds it first, so that a start that changes nothing leaves its bytes.
void crafted_and_folded(Home& h) {
  h.found();
  h.craft(crafted_villages()[0].sql);
  must(db::fold_log_and_digest_schema(h.paths.db_path));
}

// Clears the test's seams however the test ends.
struct Seams {
  ~Seams() {
    backup::detail::set_free_bytes_probe({});
    backup::detail::set_step_hook({});
    test_support::set_disk_fault(test_support::DiskFault::none);
    db::detail::set_rows_time_limit(std::nullopt);
  }
};

// The rebuild writes a second copy of the village beside it. Without room
// for it the start fails before writing anything and says how much is
// needed where; a disk that fills during the reading (another program
// wrote) leaves nothing of the new database. Either way the village in
// place is as it was, and a start with room rebuilds it.
TEST(VillageInPlace, WithoutRoomTheStartFailsSayingWhatIsNeededAndChangesNothing) {
  const std::vector<std::string> own = own_schema();
  struct Case {
    std::string what;
    bool short_before;  // the disk is short before the reading
    std::string says;   // after "...: it needs N MB free in <folder>"
  };
  const std::vector<Case> cases = {
      {"short before the reading", true,
       " and only 1 MB are free there; nothing was changed, and the next start does it once "
       "there is room"},
      {"filled during the reading", false,
       " MB are free there; the new database was removed and nothing was changed, and the next "
       "start does it once there is room: database or disk is full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Seams seams;
    Home h;
    crafted_and_folded(h);
    const AsItWas before(h);
    const std::uint64_t size = fs::file_size(h.paths.db_path);
    const std::uint64_t needed = size + std::max<std::uint64_t>(size / 10, 64ull << 20);
    if (c.short_before) {
      backup::detail::set_free_bytes_probe(
          [](const fs::path&) -> Result<std::uint64_t> { return std::uint64_t{1'500'000}; });
    } else {
      backup::detail::set_step_hook([](std::string_view at) {
        if (at == "rows: reading") test_support::set_disk_fault(test_support::DiskFault::full);
      });
    }
    auto r = h.try_open();
    test_support::set_disk_fault(test_support::DiskFault::none);
    backup::detail::set_step_hook({});
    backup::detail::set_free_bytes_probe({});
    ASSERT_FALSE(r.ok());
    const std::string text = r.error().render();
    const std::string head = c.short_before ? "there isn't room to read the village into a new "
                                              "database, which is done once"
                                            : "the disk filled while the village was read into a "
                                              "new database, which is done once";
    EXPECT_NE(text.find(head + ": it needs " + std::to_string((needed + 999'999) / 1'000'000) +
                        " MB free in " + h.root.string()),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    before.expect_same(h);

    auto state = h.open();
    EXPECT_NE(h.said.find(kRebuilt), std::string::npos) << h.said;
    EXPECT_TRUE(check_village(*state, own, c.what));
    EXPECT_EQ(kept_villages(h.root, backup::kAsItWasPrefix).size(), 1u);
  }
}

// On a small disk the rebuild takes no more room than it asks for: a
// village of 130 MB (five uploads' texts of 25 MiB each, past any bound
// meant for strangers' files) on a disk with just above what the check asks
// free is rebuilt whole; with just below, the start fails before writing
// anything, telling the room needed and the room free as they are, and the
// village in place is as it was. The disk's room is the faulty file
// system's, which fails a write past it as a full disk does; the room
// counts the rebuild only (the start's daily copy after it needs its own).
TEST(VillageInPlace, OnASmallDiskTheRebuildFitsTheRoomItAsksFor) {
  const std::vector<std::string> own = own_schema();
  constexpr std::int64_t kText = 26'214'400;
  struct Case {
    std::string what;
    std::int64_t beyond;  // the room free past what the check asks
  };
  for (const Case& c :
       {Case{"just above what it asks", 1'000'000}, Case{"just below what it asks", -1'000'000}}) {
    SCOPED_TRACE(c.what);
    Seams seams;
    Home h;
    h.found();
    {
      auto conn = must(db::Connection::open(h.paths.db_path.string()));
      must(conn.execute(
          "INSERT INTO attachments(conversation_id, agent_id, name, kind, path, size, text, "
          "created_at) WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < "
          "5) SELECT 1, 1, 'big-' || i || '.csv', 'text', 'attachments/1/' || i || '-big.csv', "
          "?1, replace(hex(zeroblob(?1 / 2)), '0', char(96 + i)), 't' FROM r",
          {kText}));
    }
    h.craft(crafted_villages()[0].sql);
    must(db::fold_log_and_digest_schema(h.paths.db_path));
    const AsItWas before(h);
    const std::uint64_t needed = backup::detail::room_for_rows(h.paths.db_path);
    const std::uint64_t room = needed + c.beyond;
    backup::detail::set_free_bytes_probe(
        [](const fs::path&) -> Result<std::uint64_t> { return test_support::disk_room_left(); });
    std::uint64_t used = 0;
    backup::detail::set_step_hook([&](std::string_view at) {
      if (at != "rows: settled") return;
      used = test_support::disk_room_most_used();
      test_support::set_disk_room(std::nullopt);
    });
    test_support::set_disk_room(room);
    const long refused = test_support::refused_writes();
    auto r = h.try_open();
    test_support::set_disk_room(std::nullopt);
    backup::detail::set_step_hook({});
    backup::detail::set_free_bytes_probe({});
    EXPECT_EQ(test_support::refused_writes(), refused) << "a write met the full disk";
    if (c.beyond < 0) {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().render().find(
                    "there isn't room to read the village into a new database, which is done "
                    "once: it needs " +
                    std::to_string((needed + 999'999) / 1'000'000) + " MB free in " +
                    h.root.string() + " and only " + std::to_string(room / 1'000'000) +
                    " MB are free there; nothing was changed"),
                std::string::npos)
          << r.error().render();
      before.expect_same(h);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().render();
    h.last = *r;
    EXPECT_NE(h.said.find(kRebuilt), std::string::npos) << h.said;
    EXPECT_LE(used, room);
    auto state = r.take();
    check_village(*state, own, c.what);
    auto db = state->lock_db();
    EXPECT_EQ(count(*db, "SELECT count(*) FROM attachments WHERE length(text) = " +
                             std::to_string(kText)),
              5);
    EXPECT_EQ(must(db->query_value<std::string>(
                  "SELECT substr(text, 1, 3) || substr(text, -3) FROM attachments WHERE name = "
                  "'big-5.csv'")),
              "eeeeee");
  }
}

// A reading past its time limit met a slow disk, not a damaged file: the
// village in place is never replaced by the daily copy for it (which would
// lose its newest rows). The start fails, changing nothing, and the next
// one reads it.
TEST(VillageInPlace, AReadingPastItsTimeKeepsTheVillageRatherThanTheDailyCopy) {
  const std::vector<std::string> own = own_schema();
  Seams seams;
  Home h;
  h.found();
  {
    // Enough rows that a reading runs long enough to be asked the time.
    auto c = must(db::Connection::open(h.paths.db_path.string()));
    must(c.exec(
        "INSERT INTO kv(key, value) WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM "
        "r WHERE i < 5000) SELECT 'filler:' || i, 'x' FROM r"));
  }
  h.craft(crafted_villages()[0].sql);
  must(db::fold_log_and_digest_schema(h.paths.db_path));
  const AsItWas before(h);
  ASSERT_TRUE(fs::exists(h.root / "backups" / ("daily-" + today() + ".sqlite")))
      << "the daily copy that could stand in";
  // The village's reading runs out of time; a daily copy's would not.
  int readings = 0;
  backup::detail::set_step_hook([&](std::string_view at) {
    if (at != "rows: reading") return;
    db::detail::set_rows_time_limit(++readings == 1 ? std::optional(0ms) : std::nullopt);
  });
  auto r = h.try_open();
  backup::detail::set_step_hook({});
  db::detail::set_rows_time_limit(std::nullopt);
  ASSERT_FALSE(r.ok());
  const std::string text = r.error().render();
  EXPECT_NE(text.find("could not be read into a new one; it is left as it was: " +
                      std::string(db::kReadTookTooLong)),
            std::string::npos)
      << text;
  EXPECT_EQ(readings, 1);
  before.expect_same(h);

  auto state = h.open();
  EXPECT_NE(h.said.find(kRebuilt), std::string::npos) << h.said;
  EXPECT_TRUE(check_village(*state, own, "after the slow start"));
  auto db = state->lock_db();
  EXPECT_EQ(must(db::kv_get(*db, "recovered_from")), std::nullopt);
  EXPECT_EQ(count(*db, "SELECT count(*) FROM kv WHERE key LIKE 'filler:%'"), 5000);
}

// A village that can't be read gives way to the daily copy, but not when
// the disk fills while the copy is read: that is this computer's state,
// and an older copy would lose the newer one's rows. The start fails and
// nothing moves.
TEST(VillageInPlace, ADailyCopyReadShortOfRoomMovesNothing) {
  Seams seams;
  Home h;
  h.found();
  {
    auto c = must(db::Connection::open(h.paths.db_path.string()));
    must(
        c.exec("CREATE TABLE messages_kept AS SELECT * FROM messages; DROP TABLE messages; "
               "CREATE VIEW messages AS SELECT * FROM messages_kept;"));
  }
  must(db::fold_log_and_digest_schema(h.paths.db_path));
  const AsItWas before(h);
  int readings = 0;
  backup::detail::set_step_hook([&](std::string_view at) {
    if (at == "rows: reading" && ++readings == 2) {
      test_support::set_disk_fault(test_support::DiskFault::full);
    }
  });
  auto r = h.try_open();
  test_support::set_disk_fault(test_support::DiskFault::none);
  backup::detail::set_step_hook({});
  ASSERT_FALSE(r.ok());
  const std::string text = r.error().render();
  const std::string daily = "daily-" + today() + ".sqlite";
  EXPECT_NE(text.find("it holds a view, messages), and the daily copy " + daily +
                      " could not be read in its place; both are left as they were: the disk "
                      "filled while the village was read into a new database"),
            std::string::npos)
      << text;
  before.expect_same(h);

  auto state = h.open();
  EXPECT_NE(h.said.find("the daily copy " + daily + " stands in for it"), std::string::npos)
      << h.said;
  EXPECT_EQ(kept_villages(h.root, backup::kUnreadablePrefix).size(), 1u);
}

// Every row of a table, as text, in one order.
std::vector<std::string> rows_of(db::Connection& c) {
  std::vector<std::string> out;
  for (const db::Row& t : must(c.query_all(
           "SELECT name FROM pragma_table_list WHERE schema='main' AND type='table' AND name NOT "
           "LIKE 'sqlite%' AND name NOT LIKE '%\\_trigram\\_%' ESCAPE '\\' AND name NOT LIKE "
           "'%\\_words\\_%' ESCAPE '\\' AND name <> 'search_index' ORDER BY name"))) {
    const std::string table = must(t.get<std::string>(0));
    // When a phone was last seen is the start's own time.
    std::string columns;
    for (const db::Row& col : must(c.query_all(
             "SELECT name FROM pragma_table_info(?) WHERE name <> 'last_seen'", {table}))) {
      columns += (columns.empty() ? "\"" : ", \"") + must(col.get<std::string>(0)) + "\"";
    }
    for (const db::Row& r : must(c.query_all("SELECT " + columns + " FROM \"" + table + "\""))) {
      // Drawn at each open when the file holds none (the identity, the
      // person's village's secret); and the largest session id given,
      // which the reading of the sessions notes.
      if (table == "kv" && (must(r.get<std::string>(0)) == "identity" ||
                            must(r.get<std::string>(0)) == "village_secret" ||
                            must(r.get<std::string>(0)) == "session_ids")) {
        continue;
      }
      out.push_back(row_text(table, r));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The data folders of earlier versions, started in place: the same rows as
// the start that opens the file as it is (the one that knows its schema),
// phones included.
TEST(VillageInPlace, EarlierVersionsFoldersKeepEveryRowAndTheirPhones) {
  for (const char* version : {"1607e5b", "dd695aa"}) {
    SCOPED_TRACE(version);
    const fs::path fixture = fs::path(VORLEN_EARLIER_FIXTURES) / version / "village";
    auto start = [&](bool known) {
      Home h;
      fs::remove_all(h.root);
      copy_folder(fixture, h.root);
      fs::permissions(h.root, fs::perms::owner_all, fs::perm_options::replace);
      {
        // The person's phone, paired under the earlier version.
        auto c = must(db::Connection::open(h.paths.db_path.string()));
        must(
            c.execute("INSERT INTO devices (name, token_hash, created_at) VALUES ('mine', ?, "
                      "'2025-01-01T00:00:00+00:00')",
                      {kMineHash}));
      }
      if (known) {
        // The record says this program left it: opened whole, as before.
        must(write_file_atomic(h.root / backup::kSchemaRecord,
                               must(db::fold_log_and_digest_schema(h.paths.db_path)) + "\n"));
      }
      auto state = h.open();
      EXPECT_EQ(h.said.find(kRebuilt) != std::string::npos, !known) << h.said;
      auto db = state->lock_db();
      EXPECT_GT(count(*db, "SELECT count(*) FROM messages"), 0);
      EXPECT_TRUE(must(db::device_by_token(*db, kMineHash)).has_value());
      return std::make_pair(rows_of(*db), count(*db, "SELECT count(*) FROM devices"));
    };
    auto whole = start(true);
    auto rows = start(false);
    EXPECT_GT(whole.second, 0);
    EXPECT_EQ(rows.second, whole.second);
    std::vector<std::string> lost, added;
    std::set_difference(whole.first.begin(), whole.first.end(), rows.first.begin(),
                        rows.first.end(), std::back_inserter(lost));
    std::set_difference(rows.first.begin(), rows.first.end(), whole.first.begin(),
                        whole.first.end(), std::back_inserter(added));
    EXPECT_EQ(lost, std::vector<std::string>{});
    EXPECT_EQ(added, std::vector<std::string>{});
  }
}

// An earlier version took any name for a village and a project, line
// breaks, escapes and megabytes included. Its folder still starts: opened
// whole, the person's names stay as they are; read as rows, they are mended
// to names the person could give now, and nothing else changes.
TEST(VillageInPlace, EarlierVersionsOddNamesStillStart) {
  const std::string odd_village =
      " North\nMill\x1b[31m\xe2\x80\xa8" + std::string(200'000, 'x') + "\xff";
  const std::string odd_project = "Garden\r\n\x07";
  const fs::path fixture = fs::path(VORLEN_EARLIER_FIXTURES) / "dd695aa" / "village";
  for (bool known : {true, false}) {
    SCOPED_TRACE(known ? "opened whole" : "read as rows");
    Home h;
    fs::remove_all(h.root);
    copy_folder(fixture, h.root);
    fs::permissions(h.root, fs::perms::owner_all, fs::perm_options::replace);
    {
      auto c = must(db::Connection::open(h.paths.db_path.string()));
      must(c.execute("UPDATE vorlens SET name=?", {odd_village}));
      must(c.execute("UPDATE projects SET name=?", {odd_project}));
    }
    if (known) {
      must(write_file_atomic(h.root / backup::kSchemaRecord,
                             must(db::fold_log_and_digest_schema(h.paths.db_path)) + "\n"));
    }
    auto state = h.open();
    auto db = state->lock_db();
    EXPECT_EQ(must(db->query_value<std::string>("SELECT name FROM vorlens")),
              known ? odd_village : "NorthMill[31m" + std::string(1000 - 13, 'x'));
    EXPECT_EQ(must(db->query_value<std::string>("SELECT name FROM projects")),
              known ? odd_project : "Garden");
    EXPECT_GT(count(*db, "SELECT count(*) FROM messages"), 0);
  }
}

}  // namespace
}  // namespace vorlen
