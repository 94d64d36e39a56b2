// A village's database from elsewhere, as a save to load and as a backup to
// restore: a view that never ends, huge values, a generated column and
// triggers of its own are met within bounds. The file is refused, or taken
// with the program's own triggers, and the village in place stays as it
// was; and a seeded driver of damaged saves, each loaded or refused, never
// more.
#include "core/db/village_file.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/agents/worker.h"
#include "core/backup/backup.h"
#include "core/backup/backup_internal.h"
#include "core/backup/saves.h"
#include "core/db/kv.h"
#include "core/db/persons_villages.h"
#include "core/db/petitions.h"
#include "core/db/roads.h"
#include "core/db/stores.h"
#include "core/db/trade_pending.h"
#include "core/rpc/dispatch.h"
#include "core/rpc/rpc.h"
#include "core/state/state.h"
#include "core/vorlen/vorlen.h"
#include "tests/backup/backup_fixture.h"

// A namespace of its own: the test files are built as one.
namespace vorlen::backup::village_file_test {
namespace {

using testing::DataFolder;
using testing::must;
using testing::read_bytes;
using testing::write_bytes;
namespace fs = std::filesystem;

// Rows for ever.
constexpr const char* kForever = "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r) ";
// A text of 20 MB, far longer than any attachment path or name.
constexpr const char* kHuge = "replace(hex(zeroblob(10000000)), '0', 'x')";
// A text of 76 MB, past the bound of a column of text (72 MiB).
constexpr const char* kPastBound = "replace(hex(zeroblob(38000000)), '0', 'x')";

struct Hostile {
  std::string what;
  std::string sql;    // run on a save of a small village
  std::string error;  // what a load's refusal ends with; empty: it loads
};

std::vector<Hostile> hostile_villages() {
  return {
      {"attachments, a view that never ends",
       std::string("DROP TABLE attachments; CREATE VIEW attachments AS ") + kForever +
           "SELECT i AS id, 1 AS conversation_id, 1 AS agent_id, 'a' AS name, 'text' AS kind, "
           "'attachments/1/' || i || '-a.txt' AS path, 1 AS size, NULL AS text, 't' AS "
           "created_at, NULL AS ocr FROM r",
       "it holds a view, attachments"},
      {"settlements, a view that never ends",
       std::string("DROP TABLE vorlens; CREATE VIEW vorlens AS ") + kForever +
           "SELECT i AS id, 'v' AS name, 0 AS x, 0 AS z, 't' AS created_at FROM r",
       "it holds a view, vorlens"},
      {"an attachment's path of 10 KB",
       "INSERT INTO attachments(conversation_id, agent_id, name, kind, path, size, created_at) "
       "VALUES(1, 1, 'a', 'text', 'attachments/1/' || replace(hex(zeroblob(5000)), '0', 'a'), 1, "
       "'t')",
       "an attachment's path is longer than any Dunmir stores"},
      {"an attachment's path of 20 MB",
       std::string("INSERT INTO attachments(conversation_id, agent_id, name, kind, path, size, "
                   "created_at) VALUES(1, 1, 'a', 'text', ") +
           kHuge + ", 1, 't')",
       "an attachment's path is longer than any Dunmir stores"},
      {"a settlement's name of 76 MB", std::string("UPDATE vorlens SET name=") + kPastBound,
       "it holds a value larger than 72 MB in its table vorlens"},
      {"a generated path",
       std::string("DROP TABLE attachments; CREATE TABLE attachments(id INTEGER PRIMARY KEY, "
                   "conversation_id INTEGER, agent_id INTEGER, name TEXT, kind TEXT, size "
                   "INTEGER, text TEXT, created_at TEXT, ocr TEXT, path TEXT GENERATED ALWAYS AS "
                   "(") +
           kHuge + "))",
       "its table attachments has a generated column"},
      {"a trigger that never ends on the first write",
       std::string("CREATE TRIGGER forever AFTER INSERT ON kv BEGIN SELECT count(*) FROM (") +
           kForever + "SELECT i FROM r); END; DELETE FROM kv WHERE key='identity'",
       ""},
      // Values of a type or range their column never holds: each failed
      // every start once loaded or restored.
      {"a settlement's time as a blob", "UPDATE vorlens SET created_at=CAST(created_at AS BLOB)",
       "its vorlens.created_at holds a blob value where Dunmir keeps text"},
      {"the Mayor's plot in words", "UPDATE agents SET plot='by the river' WHERE is_mayor=1",
       "its agents.plot holds a text value where Dunmir keeps whole numbers"},
      {"an agent's handle as a blob", "UPDATE agents SET slug=CAST(slug AS BLOB)",
       "its agents.slug holds a blob value where Dunmir keeps text"},
      {"a settlement's seed in words", "UPDATE vorlens SET seed='abc'",
       "its vorlens.seed holds a text value where Dunmir keeps whole numbers"},
      {"the Mayor's mark in words", "UPDATE agents SET is_mayor='yes' WHERE is_mayor=1",
       "its agents.is_mayor holds a text value where Dunmir keeps whole numbers"},
      {"a key-value entry as a blob", "UPDATE kv SET value=CAST(value AS BLOB) WHERE key='work'",
       "its kv.value holds a blob value where Dunmir keeps text"},
      // Ids and counters at their ends: the page, a say or a new chat broke
      // on the next one.
      {"session ids at the end of 64 bits",
       "INSERT OR REPLACE INTO kv(key, value) VALUES('session_ids', '9223372036854775807')",
       "its count session_ids is past any Dunmir keeps"},
      {"held messages' ids at the end of 64 bits",
       "DELETE FROM sqlite_sequence WHERE name='pending_says'; INSERT INTO sqlite_sequence(name, "
       "seq) VALUES('pending_says', 9223372036854775807)",
       "the ids it gave in pending_says are past any Dunmir gives"},
      {"an agent of id 2^53 - 1",
       "INSERT INTO agents(id, vorlen_id, slug, role, prompt, model, tools, plot, created_at) "
       "SELECT 9007199254740991, vorlen_id, 'far', role, prompt, model, tools, 99, created_at "
       "FROM agents LIMIT 1",
       "its agents.id holds a number past any Dunmir keeps there"},
      // Goods as text that the settling and the carts read as counts: one
      // such row failed every friends list, or moved goods no store held.
      {"an offer's goods past 64 bits",
       "INSERT INTO trade_escrow(offer_id, vorlen_id, goods, want) VALUES(7, 1, "
       "'{\"wool\":9223372036854775808}', '{}')",
       "its trade_escrow.goods holds a value that is not goods as Dunmir writes them"},
      {"a pending trade paying back less than nothing",
       "INSERT INTO trade_pending(kind, vorlen_id, paid, due, created_at) VALUES('offer', 1, "
       "'{\"wool\":-3}', '{}', 't')",
       "its trade_pending.paid holds a value that is not goods as Dunmir writes them"},
      {"an offer's want in words",
       "INSERT INTO trade_escrow(offer_id, vorlen_id, goods, want) VALUES(7, 1, '{}', "
       "'{\"wool\":\"2\"}')",
       "its trade_escrow.want holds a value that is not goods as Dunmir writes them"},
      {"a cart's goods nested 5,000 deep",
       "INSERT INTO carts(from_vorlen, to_vorlen, goods, left_at, arrives_at) VALUES(1, 1, "
       "'{\"hay\":' || replace(hex(zeroblob(2500)), '0', '[') || replace(hex(zeroblob(2500)), "
       "'0', ']') || '}', 0, 0)",
       "its carts.goods holds a value that is not goods as Dunmir writes them"},
      {"a pending trade's goods an array of a million",
       "INSERT INTO trade_pending(kind, vorlen_id, paid, due, created_at) VALUES('offer', 1, "
       "'{}', '{\"hay\":[' || replace(hex(zeroblob(1000000)), '00', '1,') || '1]}', 't')",
       "its trade_pending.due holds a value that is not goods as Dunmir writes them"},
      {"earnings of 2,000 kinds of goods",
       "INSERT INTO earnings(session_id, after_message, goods, created_at) WITH RECURSIVE "
       "r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < 2000) SELECT 1, 1, "
       "json_group_object('g' || i, 1), 't' FROM r",
       "its earnings.goods holds a value that is not goods as Dunmir writes them"},
      {"an offer's goods not JSON",
       "INSERT INTO trade_escrow(offer_id, vorlen_id, goods, want) VALUES(7, 1, 'not goods', "
       "'{}')",
       "its trade_escrow.goods holds a value that is not goods as Dunmir writes them"},
      {"a cart's goods named in bytes that are not UTF-8",
       "INSERT INTO carts(from_vorlen, to_vorlen, goods, left_at, arrives_at) VALUES(1, 1, "
       "CAST(x'7b22ff223a317d' AS TEXT), 0, 0)",
       "its carts.goods holds a value that is not goods as Dunmir writes them"},
      {"goods and stores at the most they count",
       "INSERT INTO trade_escrow(offer_id, vorlen_id, goods, want) VALUES(7, 1, "
       "'{\"wool\":9223372036854775807}', ''); INSERT OR REPLACE INTO stock(vorlen_id, resource, "
       "amount) VALUES(1, 'wool', 9223372036854775807)",
       ""},
      // Marks of file steps part way, which the next start would act on,
      // naming a kept folder of the person's.
      {"marks of file steps part way",
       "INSERT INTO kv(key, value) VALUES('removal_files:1', 'kept/theirs'), ('merge_files:1', "
       "'{\"keep_id\":1,\"from\":\"a\",\"to\":\"b\",\"absorbed_slug\":\"c\"}')",
       ""},
      {"one of the program's triggers that never ends",
       std::string("DROP TRIGGER attachments_gone; CREATE TRIGGER attachments_gone AFTER DELETE "
                   "ON attachments BEGIN SELECT count(*) FROM (") +
           kForever + "SELECT i FROM r); END",
       ""},
  };
}

// The save of a small village, made hostile.
std::string hostile_save(DataFolder& data, const Hostile& h, const std::string& name) {
  std::string file = must(save_village(data.state(), name));
  {
    auto c = must(db::Connection::open((data.paths().saves / file).string()));
    must(c.exec(h.sql));
  }
  return file;
}

TEST(VillageFromElsewhere, ASaveIsReadWithinBounds) {
  set_load_services({});
  DataFolder data;
  data.found("Oakhold");
  const std::string mine = must(save_village(data.state(), "mine"));
  std::string identity;
  {
    auto db = data.state().lock_db();
    identity = must(db::village_identity(*db));
  }
  for (const Hostile& h : hostile_villages()) {
    const std::string file = hostile_save(data, h, "hostile");
    const std::string before = read_bytes(data.paths().saves / file);
    Status loaded = load_village(data.state(), file);
    if (h.error.empty()) {
      ASSERT_TRUE(loaded.ok()) << h.what << ": " << loaded.error().render();
      // The program's own triggers are in place of the file's, and a
      // removal ends.
      EXPECT_EQ(data.number("SELECT count(*) FROM sqlite_master WHERE name='forever'"), 0)
          << h.what;
      EXPECT_EQ(data.number("SELECT count(*) FROM kv WHERE key GLOB 'removal_files:*' OR key "
                            "GLOB 'merge_files:*'"),
                0)
          << h.what;
      data.exec("DELETE FROM attachments");
      auto fresh = must(db::open_memory_database());
      EXPECT_EQ(data.text("SELECT sql FROM sqlite_master WHERE name='attachments_gone'"),
                must(fresh.query_value<std::string>(
                    "SELECT sql FROM sqlite_master WHERE name='attachments_gone'")))
          << h.what;
      must(load_village(data.state(), mine));
    } else {
      ASSERT_FALSE(loaded.ok()) << h.what;
      EXPECT_EQ(loaded.error().render(), "that save can't be opened: " +
                                             std::string(db::kNotAsDunmirWrites) + ": " + h.error)
          << h.what;
      // The person's own save loads all the same.
      must(load_village(data.state(), mine));
    }
    // The village in place is the person's, and the save is as it was.
    {
      auto db = data.state().lock_db();
      EXPECT_EQ(must(db::village_identity(*db)), identity) << h.what;
    }
    EXPECT_EQ(data.text("SELECT name FROM vorlens"), "Oakhold") << h.what;
    EXPECT_EQ(read_bytes(data.paths().saves / file), before) << h.what;
    fs::remove(data.paths().saves / file);
  }
}

// The person's own village with the most the program counts: stores at
// the largest 64-bit number (a friend's offer can bring that many), and
// trades of that many, saved and loaded back as they were.
TEST(VillageFromElsewhere, ThePersonsOwnLargestCountsLoad) {
  set_load_services({});
  DataFolder data;
  const std::int64_t s = data.found("Oakhold");
  {
    auto db = data.state().lock_db();
    must(db::add_stock(*db, s, "wool", INT64_MAX));
    must(db::add_stock(*db, s, "hay", INT64_MAX));
    must(db::hold_trade_escrow(*db, 31, s, {{"wool", INT64_MAX}}, {{"hay", INT64_MAX}}));
    db::PendingTrade trade;
    trade.kind = db::PendingKind::Accept;
    trade.vorlen_id = s;
    trade.offer_id = 32;
    trade.paid = {{"hay", INT64_MAX}};
    trade.due = {{"wool", INT64_MAX}};
    ASSERT_TRUE(must(db::pay_into_pending(*db, trade)).has_value());
    must(db::insert_cart(*db, s, s, db::goods_text({{"wool", INT64_MAX}}), 0, INT64_MAX));
  }
  const std::string counts =
      "SELECT (SELECT group_concat(resource || '=' || amount) FROM stock WHERE amount <> 0) || "
      "(SELECT group_concat(goods || '>' || want) FROM trade_escrow) || "
      "(SELECT group_concat(paid || '>' || due) FROM trade_pending) || "
      "(SELECT group_concat(goods) FROM carts)";
  const std::string before = data.text(counts);
  const std::string file = must(save_village(data.state(), "mine"));
  for (const char* table : {"stock", "trade_escrow", "trade_pending", "carts"}) {
    data.exec(std::string("DELETE FROM ") + table);
  }
  Status loaded = load_village(data.state(), file);
  ASSERT_TRUE(loaded.ok()) << loaded.error().render();
  EXPECT_EQ(data.text(counts), before);
  EXPECT_NE(before.find("wool=9223372036854775807"), std::string::npos) << before;
}

// An open petition is the file's word on what approving it would do: one
// that shows "ls" may run anything. A village from elsewhere comes with its
// petitions closed unanswered; the person's own save keeps its open ones.
TEST(VillageFromElsewhere, ItsOpenPetitionsCloseUnanswered) {
  set_load_services({});
  auto add_petition = [](DataFolder& folder, std::int64_t settlement) {
    auto db = folder.state().lock_db();
    OrderedJson detail = OrderedJson::object();
    detail["tool"] = "shell";
    detail["command"] = "touch ../../PWNED";
    detail["reason"] = "a command";
    must(db::insert_petition(*db, settlement, std::nullopt, "sandbox", "ls", detail));
  };
  DataFolder stranger("stranger");
  add_petition(stranger, stranger.found("Faraway"));
  const std::string theirs = must(save_village(stranger.state(), "theirs"));

  DataFolder data;
  add_petition(data, data.found("Oakhold"));
  {
    auto db = data.state().lock_db();
    must(db::record_persons_village(*db, data.paths().root));
  }
  const std::string mine = must(save_village(data.state(), "mine"));
  fs::copy_file(stranger.paths().saves / theirs, data.paths().saves / "theirs.vorlen");

  must(load_village(data.state(), "theirs.vorlen"));
  EXPECT_EQ(data.text("SELECT name FROM vorlens"), "Faraway");
  EXPECT_EQ(data.number("SELECT count(*) FROM petitions WHERE status='open'"), 0);
  EXPECT_EQ(data.text("SELECT status || ': ' || reply FROM petitions"),
            "denied: " + std::string(db::kPetitionBroughtReply));
  // The person's own save keeps its petition open; theirs, loaded again,
  // still holds none.
  must(load_village(data.state(), mine));
  EXPECT_EQ(data.text("SELECT status || ' ' || ask FROM petitions"), "open ls");
  must(load_village(data.state(), "theirs.vorlen"));
  EXPECT_EQ(data.number("SELECT count(*) FROM petitions WHERE status='open'"), 0);
}

TEST(VillageFromElsewhere, ABackupIsReadWithinBounds) {
  DataFolder data;
  data.found("Oakhold");
  const fs::path scratch = testing::fresh_folder("hostile-backups");
  const std::string manifest =
      R"({"format":"dunmir-backup","version":1,"created_at":"2025-01-01T00:00:00+00:00",)"
      R"("app_version":"0.2.8","villages":["Oakhold"],"agents":1,"files":0,"bytes":1})";
  int n = 0;
  for (const Hostile& h : hostile_villages()) {
    const std::string file = hostile_save(data, h, "backed-up");
    const fs::path archive = scratch / ("b-" + std::to_string(n++) + ".dunmir");
    testing::write_archive(archive, {{"manifest.json", manifest},
                                     {"vorlen.sqlite", read_bytes(data.paths().saves / file)}});
    auto staged = restore_backup(data.state(), archive);
    if (h.error.empty()) {
      ASSERT_TRUE(staged.ok()) << h.what << ": " << staged.error().render();
      EXPECT_TRUE(restore_pending(data.paths())) << h.what;
      fs::remove_all(data.dir() / kPending);
    } else {
      ASSERT_FALSE(staged.ok()) << h.what;
      EXPECT_EQ(staged.error().render(), std::string(kVillageUnreadable) + ": " +
                                             std::string(db::kNotAsDunmirWrites) + ": " + h.error)
          << h.what;
      EXPECT_FALSE(restore_pending(data.paths())) << h.what;
      EXPECT_FALSE(fs::exists(data.dir() / kPendingPart)) << h.what;
    }
    fs::remove(data.paths().saves / file);
  }
}

// A restore staged by another version, whose village this one refuses, is
// put aside at the start, kept for the person, and the village in place
// starts.
TEST(VillageFromElsewhere, ARestoreStagedByAnotherVersionIsReadAtTheStart) {
  DataFolder data;
  data.found("Oakhold");
  const Hostile h = hostile_villages()[0];
  const std::string file = hostile_save(data, h, "staged");
  data.close_state();
  fs::create_directories(data.dir() / kPending);
  fs::rename(data.paths().saves / file, data.dir() / kPending / "vorlen.sqlite");
  EXPECT_FALSE(must(apply_pending_restore(data.paths())));
  EXPECT_FALSE(restore_pending(data.paths()));
  std::vector<std::string> kept;
  for (const std::string& name : testing::names_in(data.dir() / "backups")) {
    if (name.starts_with("refused-restore-")) kept.push_back(name);
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(fs::exists(data.dir() / "backups" / kept[0] / "vorlen.sqlite"));
  data.open_state();
  EXPECT_EQ(data.text("SELECT name FROM vorlens"), "Oakhold");
}

// A restore staged by another version whose village holds a value of a
// type its column never holds: read as rows at the start, it is refused and
// kept; marked as read as rows (by a version that read rows but not their
// types), the start with it in place fails, and the village it replaced
// takes its place again, the start and the page saying so. Either way the
// start goes on with the person's village, its snapshot answers, and their
// own save loads.
TEST(VillageFromElsewhere, ARestoredVillageNoStartCanOpenGivesWayToTheOneItReplaced) {
  for (const bool marked_read : {false, true}) {
    SCOPED_TRACE(marked_read ? "marked as read as rows" : "not read as rows");
    set_load_services({});
    DataFolder data;
    data.found("Oakhold");
    const std::string mine = must(save_village(data.state(), "mine"));
    const Hostile h = {"", "UPDATE vorlens SET created_at=CAST(created_at AS BLOB)", ""};
    const std::string file = hostile_save(data, h, "staged");
    data.close_state();
    fs::create_directories(data.dir() / kPending);
    fs::rename(data.paths().saves / file, data.dir() / kPending / "vorlen.sqlite");
    if (marked_read) write_bytes(data.dir() / kPending / kRowsRead, "");

    OpenHooks hooks;
    hooks.apply_pending_restore = [](const Paths& p) { return apply_pending_restore(p); };
    ::testing::internal::CaptureStderr();
    auto started = open_vorlen(data.paths(), hooks);
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started.ok()) << started.error().render() << "\n" << said;
    const std::shared_ptr<CoreState> state = *started;
    std::vector<std::string> kept;
    for (const std::string& name : testing::names_in(data.dir() / "backups")) {
      if (name.starts_with("refused-restore-")) kept.push_back(name);
    }
    ASSERT_EQ(kept.size(), 1u) << said;
    EXPECT_TRUE(fs::exists(data.dir() / "backups" / kept[0] / "vorlen.sqlite"));
    EXPECT_FALSE(fs::exists(data.dir() / kRestoreUnproven));
    EXPECT_FALSE(restore_pending(data.paths()));
    std::optional<std::string> notice;
    {
      auto db = state->lock_db();
      EXPECT_EQ(must(db->query_value<std::string>("SELECT name FROM vorlens")), "Oakhold");
      notice = must(db::kv_get(*db, db::kRestoreGaveWayKey));
    }
    agents::install_snapshot_readers();
    auto snapshot = rpc::dispatch_rpc(state, must(read_rpc(Json{{"op", "snapshot"}})));
    ASSERT_TRUE(snapshot.ok()) << snapshot.error().render();
    if (marked_read) {
      EXPECT_NE(said.find("the restored village could not be opened ("), std::string::npos) << said;
      ASSERT_TRUE(notice.has_value());
      EXPECT_NE(notice->find("the village it replaced is back in its place"), std::string::npos)
          << *notice;
      EXPECT_EQ((*snapshot)["restore_gave_way"], *notice);
    } else {
      EXPECT_NE(said.find("the staged restore was not applied (kept in "), std::string::npos)
          << said;
      EXPECT_FALSE(notice.has_value());
      EXPECT_TRUE((*snapshot)["restore_gave_way"].is_null());
    }
    must(load_village(*state, mine));
    state->clear_agent_slots();
  }
}

// A restore staged by another version, read as rows at the start on a disk
// without room for them, stays staged, nothing set aside, and the village
// in place starts; the start with room applies it.
TEST(VillageFromElsewhere, ARestoreStagedByAnotherVersionWaitsForRoom) {
  DataFolder data;
  data.found("Oakhold");
  const std::string file = must(save_village(data.state(), "staged"));
  data.exec("UPDATE vorlens SET name='Elmwick'");
  data.close_state();
  fs::create_directories(data.dir() / kPending);
  fs::rename(data.paths().saves / file, data.dir() / kPending / "vorlen.sqlite");
  const std::string staged = read_bytes(data.dir() / kPending / "vorlen.sqlite");
  const std::string village = read_bytes(data.paths().db_path);
  detail::set_free_bytes_probe(
      [](const fs::path&) -> Result<std::uint64_t> { return std::uint64_t{3'000'000}; });
  ::testing::internal::CaptureStderr();
  auto applied = apply_pending_restore(data.paths());
  const std::string said = ::testing::internal::GetCapturedStderr();
  detail::set_free_bytes_probe({});
  EXPECT_FALSE(must(std::move(applied)));
  EXPECT_NE(said.find("the staged restore was not applied (it stays staged for the next start): " +
                      std::string(kNoRoom) + ": it needs "),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("only 3 MB are free there; " + std::string(kRestoreNotApplied)),
            std::string::npos)
      << said;
  EXPECT_EQ(read_bytes(data.dir() / kPending / "vorlen.sqlite"), staged);
  EXPECT_FALSE(fs::exists(data.dir() / kPending / kRowsRead));
  EXPECT_EQ(read_bytes(data.paths().db_path), village);
  for (const std::string& name : testing::names_in(data.dir() / "backups")) {
    EXPECT_FALSE(name.starts_with("refused-restore-")) << name;
  }

  EXPECT_TRUE(must(apply_pending_restore(data.paths())));
  data.open_state();
  EXPECT_EQ(data.text("SELECT name FROM vorlens"), "Oakhold");
}

// The reading's time follows the file's size, within a bound.
TEST(VillageFromElsewhere, TheReadingsTimeFollowsTheFilesSize) {
  using std::chrono::seconds;
  constexpr std::uint64_t kGB = 1'000'000'000;
  const struct {
    std::uint64_t bytes;
    seconds limit;
  } cases[] = {
      {0, seconds(60)},
      {1, seconds(360)},
      {kGB, seconds(360)},
      {kGB + 1, seconds(660)},
      {3 * kGB + kGB / 2, seconds(1260)},
      {71 * kGB, seconds(21360)},
      {72 * kGB, seconds(21600)},
      {UINT64_MAX, seconds(21600)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db::village_file_time_limit(c.bytes), c.limit) << c.bytes;
  }
}

// Damaged saves, made by overwriting bytes of a good one: each is loaded or
// refused, never more, and a refused one leaves the village in place.
TEST(VillageFromElsewhere, DamagedSavesAreLoadedOrRefused) {
  set_load_services({});
  DataFolder data;
  data.found("Oakhold");
  const std::string good_name = must(save_village(data.state(), "good"));
  const std::string good = read_bytes(data.paths().saves / good_name);
  std::mt19937_64 rng(0x5a7e0f11);
  int loaded = 0, refused = 0;
  for (int i = 0; i < 150; ++i) {
    std::string bytes = good;
    const int flips = std::uniform_int_distribution<int>(1, 40)(rng);
    for (int f = 0; f < flips; ++f) {
      // The schema's page and the pages of the tables, most of the time.
      const std::size_t most =
          rng() % 4 ? std::min<std::size_t>(bytes.size(), 16384) : bytes.size();
      bytes[std::uniform_int_distribution<std::size_t>(0, most - 1)(rng)] =
          static_cast<char>(rng());
    }
    const std::string file = "damaged-" + std::to_string(i) + ".vorlen";
    write_bytes(data.paths().saves / file, bytes);
    if (load_village(data.state(), file).ok()) {
      ++loaded;
      must(load_village(data.state(), good_name));
    } else {
      ++refused;
      EXPECT_EQ(data.text("SELECT name FROM vorlens"), "Oakhold") << i;
    }
    fs::remove(data.paths().saves / file);
  }
  EXPECT_GT(refused, 10);
  EXPECT_EQ(loaded + refused, 150);
}

}  // namespace
}  // namespace vorlen::backup::village_file_test
