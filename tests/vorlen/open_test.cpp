// Opening the settlement at start: a first start in an empty data folder,
// later starts that found nothing, turns left by a killed run, a damaged
// database with and without a sound daily copy, a held lock, a failed daily
// copy, outdated texts and tools, the order and failures of the hooks, and
// the search index that an older database gets beside the run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/time.h"
#include "core/db/kv.h"
#include "core/db/persons_villages.h"
#include "core/db/search.h"
#include "core/db/search_index.h"
#include "core/db/sessions.h"
#include "core/db/vorlens.h"
#include "core/http/http.h"
#include "core/platform/files.h"
#include "core/platform/instance_lock.h"
#include "core/providers/probe.h"
#include "core/settings/settings.h"
#include "core/state/state.h"
#include "core/vorlen/vorlen.h"
#include "core/work/records.h"
#include "tests/base/file_bytes.h"
#include "tests/fakes/fake_server.h"
#include "tests/vorlen/vorlen_fixture.h"

using namespace vorlen;
using namespace std::chrono_literals;
using vorlen::db::testing::count;
using vorlen::db::testing::must;
using vorlen::db::testing::temp_folder;
using vorlen::db::testing::write_file;
using vorlen::fixture::EnvGuard;
namespace fs = std::filesystem;

namespace {

using test_support::read_bytes;

// A data folder of its own, found the way the program finds it, with the
// environment of a computer that has nothing set up.
struct Home {
  EnvGuard env;
  fs::path root = temp_folder("home") / "Vorlen";
  Paths paths;
  OpenHooks hooks;

  Home() {
    fixture::clear_starter_environment(env);
    env.set("VORLEN_HOME", root.string());
    paths = must(data_dir());
    hooks.starters.probe_limit = 300ms;
  }

  // A settings file whose local model server cannot be reached.
  void settings_without_local_server() {
    write_file(paths.settings_path, "[ollama]\nbase_url = \"" + fakes::unreachable_url() + "\"\n");
  }

  std::shared_ptr<CoreState> open() {
    auto r = open_vorlen(paths, hooks);
    if (!r.ok()) throw std::runtime_error(r.error().render());
    return r.take();
  }
};

TEST(OpenVorlen, FirstStartInAnEmptyFolder) {
  Home h;
  {
    HttpClient client;
    if (providers::probe_local_models(client, kDefaultOllamaUrl, 300ms)) {
      GTEST_SKIP() << "a local model server answers on this computer";
    }
  }
  ::testing::internal::CaptureStderr();
  auto state = h.open();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  for (const char* name : {"workspaces", "saves"}) EXPECT_TRUE(fs::is_directory(h.root / name));
  EXPECT_TRUE(fs::is_regular_file(h.root / "settings.toml"));
  EXPECT_TRUE(fs::is_regular_file(h.root / "vorlen.sqlite"));
  EXPECT_TRUE(fs::is_regular_file(h.root / "backups" / ("daily-" + today() + ".sqlite")));
  EXPECT_EQ(read_bytes(h.root / "vorlen.lock"), std::to_string(::getpid()));

  auto db = state->lock_db();
  auto vorlens = must(db::list_vorlens(*db));
  ASSERT_EQ(vorlens.size(), 1u);
  EXPECT_EQ(vorlens[0].name, "Ostrivanne");
  auto agents = must(db::list_agents(*db, true));
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].slug, "mayor");
  EXPECT_EQ(agents[0].plot, 0);
  EXPECT_TRUE(agents[0].is_mayor);
  EXPECT_EQ(agents[0].model, "rehearsal");
  EXPECT_EQ(agents[0].tools, seed::mayor_tools());

  struct Marker {
    const char* key;
    std::string want;
  } markers[] = {{"current_vorlen", std::to_string(vorlens[0].id)},
                 {"migrated:web-for-all", "1"},
                 {"migrated:mayor-files", "1"},
                 {"work", "work-v1"}};
  for (const Marker& m : markers) {
    EXPECT_EQ(must(db::kv_get(*db, m.key)), std::optional<std::string>(m.want)) << m.key;
  }
  EXPECT_EQ(must(load_settings(h.paths.settings_path)).default_model, "rehearsal");
  EXPECT_EQ(state->boot_id.size(), 16u);
}

TEST(OpenVorlen, StartersOnlyForExactlyOne) {
  struct Case {
    std::optional<std::string> starters;
    std::vector<std::string> want_slugs;
  } cases[] = {
      {"1", {"mayor", "typewriter", "news-watcher", "newsmaker"}},
      {"true", {"mayor"}},
      {std::nullopt, {"mayor"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.starters.value_or("(unset)"));
    Home h;
    h.settings_without_local_server();
    h.env.set("VORLEN_STARTERS", tc.starters);
    auto state = h.open();
    auto db = state->lock_db();
    auto agents = must(db::list_agents(*db, true));
    std::vector<std::string> slugs;
    for (std::size_t i = 0; i < agents.size(); ++i) {
      slugs.push_back(agents[i].slug);
      EXPECT_EQ(agents[i].plot, std::int64_t(i));
    }
    EXPECT_EQ(slugs, tc.want_slugs);
  }
}

TEST(OpenVorlen, ASecondStartFoundsNothingAndUpdatesOldTexts) {
  Home h;
  h.settings_without_local_server();
  std::int64_t mayor_id = 0;
  {
    auto state = h.open();
    auto db = state->lock_db();
    auto mayor = must(db::list_agents(*db, false))[0];
    mayor_id = mayor.id;
    // As an older version left it: an outdated role, tools from before both
    // migrations, and markers not yet written.
    mayor.role = std::string(seed::STOCK_TEXT_PAIRS[0].old_text);
    mayor.prompt = "a prompt of the human's own";
    mayor.tools = {"web", "notes"};
    must(db::update_agent(*db, mayor));
    must(db::kv_delete(*db, "migrated:web-for-all"));
    must(db::kv_delete(*db, "migrated:mayor-files"));
  }
  h.env.set("VORLEN_STARTERS", "1");
  auto state = h.open();
  auto db = state->lock_db();
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM vorlens"), 1);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM agents"), 1);
  auto mayor = must(db::agent_by_id(*db, mayor_id));
  EXPECT_EQ(mayor.role, seed::MAYOR_ROLE);
  EXPECT_EQ(mayor.prompt, "a prompt of the human's own");
  EXPECT_EQ(mayor.tools, (std::vector<std::string>{"web", "notes", "files", "shell"}));
}

// A start that finds no record of the person's villages (the first with
// this version, or one after a restore that left it out) names the village
// in place, and reads none of the saves beside it: one whose attachments
// are a view that never ends, or rows of paths of many megabytes, neither
// holds the start nor is changed; a village loaded from elsewhere is never
// named.
TEST(OpenVorlen, AStartNamesTheVillageInPlaceAndReadsNoSave) {
  Home h;
  h.settings_without_local_server();
  std::string identity;
  {
    auto state = h.open();
    auto db = state->lock_db();
    identity = must(db::kv_get(*db, db::kVillageIdentityKey)).value_or("");
  }
  const fs::path record = h.paths.root / "attachments" / std::string(db::kPersonsVillagesName);
  ASSERT_TRUE(fs::exists(record));
  EXPECT_TRUE(db::is_persons_village(h.paths.root, identity));
  fs::remove(record);
  const std::vector<std::string> hostile = {
      "DROP TABLE IF EXISTS attachments; CREATE VIEW attachments AS WITH RECURSIVE r(i) AS "
      "(SELECT 1 UNION ALL SELECT i + 1 FROM r) SELECT i AS id, 'attachments/1/1-a.txt' AS path, "
      "1 AS size, 't' AS created_at FROM r",
      "CREATE TABLE attachments(id INTEGER PRIMARY KEY, path TEXT, size INTEGER, created_at "
      "TEXT); INSERT INTO attachments(path, size, created_at) SELECT replace(hex(zeroblob(" +
          std::to_string(8 << 20) + ")), '0', 'x'), 1, 't' FROM (SELECT 1 UNION ALL SELECT 2)",
  };
  std::vector<std::string> before;
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    const fs::path save = h.paths.saves / ("hostile-" + std::to_string(i) + ".vorlen");
    {
      auto c = must(db::Connection::open(save.string()));
      must(
          c.exec("CREATE TABLE kv(key TEXT PRIMARY KEY, value TEXT); INSERT INTO kv "
                 "VALUES('identity', '5ca1ab1e5ca1ab1e5ca1ab1e5ca1ab1e');" +
                 hostile[i]));
    }
    before.push_back(read_bytes(save));
  }
  { auto state = h.open(); }
  EXPECT_TRUE(db::is_persons_village(h.paths.root, identity));
  EXPECT_FALSE(db::is_persons_village(h.paths.root, "5ca1ab1e5ca1ab1e5ca1ab1e5ca1ab1e"));
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    EXPECT_EQ(read_bytes(h.paths.saves / ("hostile-" + std::to_string(i) + ".vorlen")), before[i]);
  }
}

// A Mayor stored by an earlier build was told it lives on a Mac; the start
// tells it which computer it really runs on.
TEST(OpenVorlen, AMayorPromptNamingAMacIsReplacedAtStart) {
  const std::string mac_prompt =
      "You keep the dunmir running for the human. Break requests into errands, give each to "
      "the neighbour who fits best at the lowest cost, and stitch their answers together. "
      "For a writing job: ask @news-watcher for the facts, wait for them, then ask "
      "@typewriter for the draft and pass the facts along. Answer the human directly and "
      "briefly. You can read and write files: your workspace freely, and anywhere else on "
      "this Mac once the human approves (use the full path, or ~/ for their home folder), so "
      "when they ask about their files, look rather than saying you can't. You can also "
      "write and run code: read and edit files, and build, test and run them with the shell, "
      "in your workspace or in a project folder the human approves.";
  Home h;
  h.settings_without_local_server();
  std::int64_t mayor_id = 0;
  {
    auto state = h.open();
    auto db = state->lock_db();
    auto mayor = must(db::list_agents(*db, false))[0];
    mayor_id = mayor.id;
    mayor.prompt = mac_prompt;
    must(db::update_agent(*db, mayor));
  }
  auto state = h.open();
  auto db = state->lock_db();
  std::string prompt = must(db::agent_by_id(*db, mayor_id)).prompt;
  EXPECT_EQ(prompt, seed::MAYOR_PROMPT);
  EXPECT_EQ(prompt.find("Mac"), std::string::npos);
  EXPECT_NE(prompt.find("anywhere else on this Linux computer once the human approves"),
            std::string::npos);
}

TEST(OpenVorlen, TurnsOfAKilledRunAreClosed) {
  Home h;
  h.settings_without_local_server();
  std::int64_t old_turn = 0, task = 0, vorlen_id = 0;
  {
    auto state = h.open();
    auto db = state->lock_db();
    auto mayor = must(db::list_agents(*db, false))[0];
    vorlen_id = mayor.vorlen_id;
    task = must(work::insert_task(*db, vorlen_id, std::nullopt, mayor.id, work::TaskOrigin::human));
    old_turn = must(work::insert_turn(*db, task, mayor.id, std::nullopt, state->boot_id));
    must(work::add_milestone(*db, old_turn, "note filed"));
    must(work::add_milestone(*db, old_turn, "file written"));
    // The run ends without closing anything, as a killed process would.
  }
  auto state = h.open();
  auto db = state->lock_db();
  auto turn = must(work::turn_row(*db, old_turn));
  EXPECT_EQ(turn.status, "interrupted");
  EXPECT_DOUBLE_EQ(turn.credited, 0.5);
  EXPECT_EQ(must(db->query_value<std::string>("SELECT status FROM tasks WHERE id=?", {task})),
            "interrupted");
  auto reward =
      must(db->query_one("SELECT vorlen_id, resource, amount FROM rewards WHERE source_key=?",
                         {"turn:" + std::to_string(old_turn) + ":hay"}));
  EXPECT_EQ(must(reward.get<std::int64_t>(0)), vorlen_id);
  EXPECT_EQ(must(reward.get<std::string>(1)), "hay");
  EXPECT_DOUBLE_EQ(must(reward.get<double>(2)), 0.5);
}

TEST(OpenVorlen, AnOlderDatabaseGetsItsSearchIndexBesideTheRun) {
  Home h;
  h.settings_without_local_server();
  {
    auto state = h.open();
    auto db = state->lock_db();
    auto mayor = must(db::list_agents(*db, false))[0];
    // The tables as an earlier version left them, with 5,000 messages.
    for (std::string index :
         {"messages_trigram", "library_trigram", "messages_words", "library_words"}) {
      must(db->exec("DROP TRIGGER " + index + "_ai; DROP TRIGGER " + index + "_ad; DROP TRIGGER " +
                    index + "_au; DROP TABLE " + index + ";"));
    }
    must(db->exec("DROP TABLE search_index;"));
    must(db->execute("INSERT INTO sessions(agent_id, started_at) VALUES(?, 't')", {mayor.id}));
    std::int64_t session = db->last_insert_rowid();
    for (int i = 0; i < 5000; ++i) {
      must(db->execute(
          "INSERT INTO messages(session_id,agent_id,role,kind,text,blocks,created_at)"
          " VALUES(?,?,'user','text',?,'[]','t')",
          {session, mayor.id, "note " + std::to_string(i) + (i % 997 ? "" : " beacon")}));
    }
  }
  auto state = h.open();
  // The run goes on while the index fills a slice at a time; the search
  // answers throughout.
  bool complete = false;
  for (int i = 0; i < 2000 && !complete; ++i) {
    {
      auto db = state->lock_db();
      EXPECT_EQ(must(db::search_messages_and_library(*db, "beacon", 30)).size(), 6u);
      EXPECT_EQ(must(db::search_messages_and_library(*db, "7 beacon", 30)).size(), 1u);
      complete = must(db::every_search_index_complete(*db));
    }
    if (!complete) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(complete);
  auto db = state->lock_db();
  must(db->exec("INSERT INTO messages_trigram(messages_trigram) VALUES('integrity-check')"));
  must(db->exec("INSERT INTO messages_words(messages_words) VALUES('integrity-check')"));
  EXPECT_EQ(must(db::search_messages_and_library(*db, "beacon", 30)).size(), 6u);
  EXPECT_EQ(must(db::search_messages_and_library(*db, "7 beacon", 30)).size(), 1u);
  EXPECT_EQ(
      count(*db,
            "SELECT count(*) FROM messages_trigram WHERE messages_trigram MATCH "
            "'\"bea\" AND \"con\"'"),
      count(*db, "SELECT count(*) FROM messages WHERE text LIKE '%bea%' AND text LIKE '%con%'"));
}

TEST(OpenVorlen, ADamagedDatabaseStartsOnTheDailyCopy) {
  Home h;
  h.settings_without_local_server();
  { auto state = h.open(); }  // leaves today's daily copy
  write_file(h.paths.db_path, std::string(8192, '#'));

  ::testing::internal::CaptureStderr();
  auto state = h.open();
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string copy = "daily-" + today() + ".sqlite";
  EXPECT_EQ(err, "the database was damaged; restored from " + copy +
                     " (the damaged copy is in backups/)\n");

  auto db = state->lock_db();
  EXPECT_EQ(must(db::kv_get(*db, "recovered_from")), std::optional<std::string>(copy));
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM agents WHERE slug='mayor'"), 1);
  bool kept = false;
  for (const auto& e : fs::directory_iterator(h.root / "backups")) {
    std::string name = e.path().filename().string();
    if (name.starts_with("damaged-") && name.ends_with(".sqlite")) {
      kept = read_bytes(e.path()) == std::string(8192, '#');
    }
  }
  EXPECT_TRUE(kept) << "the damaged file is kept in backups/";
}

TEST(OpenVorlen, ADamagedDatabaseWithoutACopyFailsAndChangesNothing) {
  Home h;
  h.settings_without_local_server();
  write_file(h.paths.db_path, std::string(8192, '#'));
  auto r = open_vorlen(h.paths, h.hooks);
  ASSERT_FALSE(r.ok());
  std::string text = r.error().render();
  EXPECT_NE(text.find("is damaged and no daily copy in backups/ is sound"), std::string::npos)
      << text;
  EXPECT_NE(text.find("file is not a database"), std::string::npos) << text;
  EXPECT_EQ(read_bytes(h.paths.db_path), std::string(8192, '#'));
  EXPECT_FALSE(fs::exists(h.root / "backups"));
  // The lock went with the failure.
  EXPECT_TRUE(acquire_instance_lock(h.paths).ok());
}

TEST(OpenVorlen, ASecondCopyFindsTheLockHeldAndTouchesNothing) {
  Home h;
  h.settings_without_local_server();
  auto first = h.open();
  int restores = 0;
  h.hooks.apply_pending_restore = [&](const Paths&) -> Result<bool> {
    ++restores;
    return false;
  };
  fs::remove(h.paths.settings_path);
  auto r = open_vorlen(h.paths, h.hooks);
  ASSERT_FALSE(r.ok());
  const AlreadyRunning* other = r.error().find<AlreadyRunning>();
  ASSERT_NE(other, nullptr) << r.error().render();
  EXPECT_EQ(other->pid, std::optional<std::uint32_t>(::getpid()));
  EXPECT_EQ(restores, 0);
  EXPECT_FALSE(fs::exists(h.paths.settings_path));
}

TEST(OpenVorlen, AFailedDailyCopyIsToldAndTheStartGoesOn) {
  Home h;
  h.settings_without_local_server();
  write_file(h.root / "backups", "a file where the folder should be");
  ::testing::internal::CaptureStderr();
  auto state = h.open();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("daily backup not made: ")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST(OpenVorlen, HooksRunInOrderWithThisRunsBootId) {
  Home h;
  h.settings_without_local_server();
  std::vector<std::string> calls;
  h.hooks.apply_pending_restore = [&](const Paths&) -> Result<bool> {
    calls.push_back("restore");
    return true;
  };
  // A restored village's interrupted work is closed as any other's, before
  // a worker can take a message.
  h.hooks.close_interrupted_turns = [&](CoreState&) { calls.push_back("close"); };
  h.hooks.start_agent_workers = [&](CoreState& s) -> Status {
    // The first settlement exists before any worker starts.
    auto db = s.lock_db();
    calls.push_back("workers:" + std::to_string(count(*db, "SELECT COUNT(*) FROM agents")));
    return ok_status();
  };
  h.hooks.check_allowance_at_start = [&](CoreState&) -> Status {
    calls.push_back("allowance");
    return ok_status();
  };
  h.hooks.start_background_cycle = [&](std::shared_ptr<CoreState>) { calls.push_back("cycle"); };
  h.hooks.start_tunnel = [&](std::shared_ptr<CoreState>) { calls.push_back("tunnel"); };

  ::testing::internal::CaptureStderr();
  auto state = h.open();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "restored a village from a backup; the one it replaced is in backups/\n");
  EXPECT_EQ(calls, (std::vector<std::string>{"restore", "close", "workers:1", "allowance", "cycle",
                                             "tunnel"}));
  // The page hears of the restore too, from the restored database.
  auto db = state->lock_db();
  EXPECT_TRUE(must(db::kv_get(*db, db::kRestoredBackupKey)).has_value());
}

TEST(OpenVorlen, AStartWithoutARestoreLeavesNoRestoreNotice) {
  Home h;
  h.settings_without_local_server();
  h.hooks.apply_pending_restore = [](const Paths&) -> Result<bool> { return false; };
  auto state = h.open();
  auto db = state->lock_db();
  EXPECT_FALSE(must(db::kv_get(*db, db::kRestoredBackupKey)).has_value());
}

// A run killed after a chat's end was kept but before its files went: the
// next start removes them, but only files of the attachments folder, and
// lets go of the note.
TEST(OpenVorlen, AChatEndCutBeforeItsFilesWentIsFinishedAtStart) {
  Home h;
  h.settings_without_local_server();
  const fs::path made = h.paths.root / "attachments" / "3" / "3-0123456789abcdef-t.txt";
  const fs::path other = h.paths.root / "kept.txt";
  {
    auto state = h.open();
    fs::create_directories(made.parent_path());
    write_file(made, "TEMPORARY words");
    ASSERT_TRUE(fs::exists(made));
    write_file(other, "the person's own");
    auto db = state->lock_db();
    auto tx = must(db::Transaction::begin(*db));
    must(db::note_chat_end(
        *db,
        {{"attachments/3/3-0123456789abcdef-t.txt", 15, ""}, {"attachments/../kept.txt", 16, ""}},
        true));
    must(tx.commit());
    // The run ends here, as a killed process would.
  }
  auto state = h.open();
  EXPECT_FALSE(fs::exists(made));
  EXPECT_EQ(read_bytes(other), "the person's own");
  auto db = state->lock_db();
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM kv WHERE key='chat_end_gone'"), 0);
}

TEST(OpenVorlen, EarlierRunsGrantsGoAndDueAwardsAreSettled) {
  Home h;
  h.settings_without_local_server();
  {
    auto state = h.open();
    auto db = state->lock_db();
    std::int64_t v = must(db::list_vorlens(*db))[0].id;
    must(db->execute(
        "INSERT INTO grants(project_id, kind, value, boot, created_at) VALUES(1,'web','*',?,'t')",
        {state->boot_id}));
    must(db->execute(
        "INSERT INTO coin_awards(vorlen_id, task_id, turn_id, coins, basis, status, saved, "
        "created_at, final_by) VALUES(?,1,1,2,'estimate','pending',0.02,?,?)",
        {v, "2020-01-01T00:00:00+00:00", "2020-01-02T00:00:00+00:00"}));
  }
  auto state = h.open();
  auto db = state->lock_db();
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM grants"), 0);
  EXPECT_EQ(must(db->query_value<std::string>("SELECT status FROM coin_awards")), "final");
}

TEST(OpenVorlen, FailingStepsReleaseTheFolder) {
  struct Case {
    const char* name;
    void (*break_it)(OpenHooks&);
    std::string want;
  } cases[] = {
      {"the pending restore",
       [](OpenHooks& k) {
         k.apply_pending_restore = [](const Paths&) -> Result<bool> {
           return Error("restore broke");
         };
       },
       "restore broke"},
      {"the workers",
       [](OpenHooks& k) {
         k.start_agent_workers = [](CoreState&) -> Status { return Error("workers broke"); };
       },
       "workers broke"},
      {"the allowance check",
       [](OpenHooks& k) {
         k.check_allowance_at_start = [](CoreState&) -> Status { return Error("allowance broke"); };
       },
       "allowance broke"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Home h;
    h.settings_without_local_server();
    tc.break_it(h.hooks);
    auto r = open_vorlen(h.paths, h.hooks);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().render(), tc.want);
    // Nothing holds the folder any more: the next start opens it.
    OpenHooks plain;
    plain.starters.probe_limit = 300ms;
    EXPECT_TRUE(open_vorlen(h.paths, plain).ok());
  }
}

TEST(OpenVorlen, RenamePath) {
  fs::path dir = temp_folder("rename");
  write_file(dir / "a", "x");
  must(rename_path(dir / "a", dir / "b"));
  EXPECT_EQ(read_bytes(dir / "b"), "x");
  auto r = rename_path(dir / "missing", dir / "c");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().render(), "No such file or directory");
}

}  // namespace
