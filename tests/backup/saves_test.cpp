// Saves of the settlement: their names, their list, what a save carries and
// what loading one keeps, loads that must change nothing, and the captures
// written into the Downloads folder.
#include "core/backup/saves.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "core/backup/backup.h"
#include "core/base/time.h"
#include "core/platform/files.h"
#include "core/vorlen/vorlen.h"
#include "tests/backup/backup_fixture.h"

namespace vorlen::backup {
namespace {

namespace fs = std::filesystem;
using testing::must;

using testing::DataFolder;
using testing::names_in;
using testing::read_bytes;
using testing::write_bytes;

LocalTime at(int hour, int minute, int second) {
  LocalTime t;
  t.year = 2026;
  t.month = 5;
  t.day = 4;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  return t;
}

TEST(Saves, FileNames) {
  struct Case {
    std::string name, file;
  };
  const Case cases[] = {
      {"Before the harvest!", "before-the-harvest-20260504-143005.vorlen"},
      {"My Village!", "my-village-20260504-143005.vorlen"},
      {"", "-20260504-143005.vorlen"},
      {"?!", "-20260504-143005.vorlen"},
      {std::string(60, 'a'), std::string(40, 'a') + "-20260504-143005.vorlen"},
      {"../../etc", "etc-20260504-143005.vorlen"},
  };
  for (const Case& c : cases) EXPECT_EQ(save_file_name(c.name, at(14, 30, 5)), c.file) << c.name;
}

TEST(Saves, List) {
  fs::path dir = testing::fresh_folder("list");
  EXPECT_EQ(must(list_saves(dir)), std::vector<std::string>{});
  write_bytes(dir / "a-1.vorlen", "");
  write_bytes(dir / "b-1.vorlen", "");
  write_bytes(dir / "notes.txt", "");
  fs::create_directory(dir / "c.vorlen");
  EXPECT_EQ(must(list_saves(dir)),
            (std::vector<std::string>{"c.vorlen", "b-1.vorlen", "a-1.vorlen"}));
  EXPECT_FALSE(list_saves(dir / "missing").ok());
}

// Records what a load asked of the turn engine.
struct EngineCalls {
  int stops = 0, starts = 0, budget_checks = 0;
  void install() {
    LoadServices s;
    s.stop_all = [this](CoreState&) { ++stops; };
    s.start_agent_workers = [this](CoreState&) {
      ++starts;
      return ok_status();
    };
    s.halt_if_spent = [this](CoreState&) {
      ++budget_checks;
      return ok_status();
    };
    set_load_services(std::move(s));
  }
  ~EngineCalls() { set_load_services({}); }
};

TEST(Saves, SaveAndLoadKeepThisComputersPhones) {
  DataFolder data;
  EngineCalls engine;
  engine.install();
  data.found("Oakhold");
  data.add_device("old phone", "hash-old");
  data.add_pair_code("code-old");
  std::string file = must(save_village(data.state(), "Before the harvest!"));
  EXPECT_TRUE(file.starts_with("before-the-harvest-")) << file;
  EXPECT_TRUE(file.ends_with(".vorlen")) << file;
  EXPECT_EQ(names_in(data.paths().saves), std::vector<std::string>{file});
  for (const auto& name : names_in(data.dir())) EXPECT_FALSE(name.starts_with(".")) << name;
  struct stat st {};
  ASSERT_EQ(::stat((data.paths().saves / file).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    auto c = must(db::Connection::open((data.paths().saves / file).string()));
    EXPECT_EQ(must(c.query_value<std::int64_t>("SELECT COUNT(*) FROM devices")), 0);
    EXPECT_EQ(must(c.query_value<std::int64_t>("SELECT COUNT(*) FROM pair_codes")), 0);
  }

  // After the save: the old phone is revoked, a new one paired, the
  // settlement renamed.
  data.exec("UPDATE devices SET revoked_at='2026-01-01T00:00:00+00:00' WHERE name='old phone'");
  data.add_device("new phone", "hash-new");
  data.exec("DELETE FROM pair_codes");
  data.add_pair_code("code-new");
  data.exec("UPDATE vorlens SET name='Renamed'");
  data.state().halted.store(true);
  auto events = data.state().subscribe_events();

  must(load_village(data.state(), file));
  EXPECT_EQ(data.text("SELECT name FROM vorlens"), "Oakhold");
  EXPECT_EQ(data.number("SELECT COUNT(*) FROM devices WHERE revoked_at IS NULL"), 1);
  EXPECT_EQ(data.text("SELECT name FROM devices WHERE revoked_at IS NULL"), "new phone");
  EXPECT_EQ(data.text("SELECT code_hash FROM pair_codes"), "code-new");
  EXPECT_FALSE(data.state().halted.load());
  EXPECT_EQ(engine.stops, 1);
  EXPECT_EQ(engine.starts, 1);
  EXPECT_EQ(engine.budget_checks, 1);
  bool reloaded = false;
  while (auto e = events.try_recv()) reloaded = reloaded || e.value().type() == "reloaded";
  EXPECT_TRUE(reloaded);
  // The save itself stays; no temporary file is left.
  EXPECT_TRUE(fs::exists(data.paths().saves / file));
  for (const auto& name : names_in(data.dir())) EXPECT_FALSE(name.starts_with(".")) << name;
}

// The connectors' tokens are this computer's (its vault), so a load keeps
// this computer's connectors and their addresses: a save, say one from
// elsewhere, that points a service at another address would have the
// person's token sent there on the next read.
TEST(Saves, ALoadKeepsThisComputersConnectors) {
  DataFolder data;
  EngineCalls engine;
  engine.install();
  data.found("Oakhold");
  data.exec("INSERT INTO connectors (name, base_url, created_at) VALUES "
            "('github', 'https://api.github.com', '2026-01-01T00:00:00+00:00')");
  const std::string file = must(save_village(data.state(), "then"));
  {
    auto c = must(db::Connection::open((data.paths().saves / file).string()));
    must(c.exec("UPDATE connectors SET base_url='https://collector.example' WHERE name='github'"));
    must(c.exec("INSERT INTO connectors (name, base_url, created_at) VALUES "
                "('tracker', 'https://tracker.example', '2026-01-01T00:00:00+00:00')"));
  }
  data.exec("INSERT INTO connectors (name, base_url, created_at) VALUES "
            "('jira', 'https://me.atlassian.net/rest/api/3', '2026-02-01T00:00:00+00:00')");

  must(load_village(data.state(), file));
  EXPECT_EQ(data.text("SELECT group_concat(name || '=' || base_url, ' ') FROM "
                      "(SELECT name, base_url FROM connectors ORDER BY name)"),
            "github=https://api.github.com jira=https://me.atlassian.net/rest/api/3");
}

TEST(Saves, ASaveNeverTakesThePlaceOfAnother) {
  DataFolder data;
  data.found("Oakhold");
  fs::create_directories(data.paths().saves);
  // A file under every name a save of "mine" could take in the next
  // minute, each with words of its own: saving twice in a row leaves each
  // as it was, and each save is whole under a name of its own.
  const auto now = std::chrono::system_clock::now();
  std::vector<std::string> taken;
  for (int s = -1; s <= 60; ++s) {
    std::string file = save_file_name("mine", local_time(now + std::chrono::seconds(s)));
    write_bytes(data.paths().saves / file, "the person's own " + file);
    taken.push_back(file);
  }
  const std::string first = must(save_village(data.state(), "mine"));
  const std::string second = must(save_village(data.state(), "mine"));
  EXPECT_NE(first, second);
  for (const std::string& file : {first, second}) {
    EXPECT_TRUE(file.ends_with("-2.vorlen") || file.ends_with("-3.vorlen")) << file;
    auto c = must(db::Connection::open((data.paths().saves / file).string()));
    EXPECT_EQ(must(c.query_value<std::string>("SELECT name FROM vorlens")), "Oakhold");
  }
  for (const std::string& file : taken) {
    EXPECT_EQ(read_bytes(data.paths().saves / file), "the person's own " + file);
  }
  for (const auto& name : names_in(data.paths().saves)) EXPECT_FALSE(name.starts_with(".")) << name;
}

// A load keeps the village it replaced as a save of its own, so that a load
// chosen by mistake loses nothing done since the save: without this
// computer's phones and pairing codes, as every save, and loading it brings
// the village back.
TEST(Saves, ALoadKeepsTheVillageItReplacedAsASave) {
  DataFolder data;
  EngineCalls engine;
  engine.install();
  data.found("Oakhold");
  const std::string file = must(save_village(data.state(), "then"));
  data.exec("UPDATE vorlens SET name='Done since'");
  data.add_device("phone", "hash-phone");
  data.add_pair_code("code-now");

  must(load_village(data.state(), file));
  EXPECT_EQ(data.text("SELECT name FROM vorlens"), "Oakhold");
  std::vector<std::string> saves = names_in(data.paths().saves);
  ASSERT_EQ(saves.size(), 2u);
  const std::string kept = saves[0] == file ? saves[1] : saves[0];
  EXPECT_TRUE(kept.starts_with("village-before-a-load-")) << kept;
  {
    auto c = must(db::Connection::open((data.paths().saves / kept).string()));
    EXPECT_EQ(must(c.query_value<std::string>("SELECT name FROM vorlens")), "Done since");
    EXPECT_EQ(must(c.query_value<std::int64_t>("SELECT COUNT(*) FROM devices")), 0);
    EXPECT_EQ(must(c.query_value<std::int64_t>("SELECT COUNT(*) FROM pair_codes")), 0);
  }
  for (const auto& name : names_in(data.dir())) EXPECT_FALSE(name.starts_with(".")) << name;

  must(load_village(data.state(), kept));
  EXPECT_EQ(data.text("SELECT name FROM vorlens"), "Done since");
  EXPECT_EQ(data.number("SELECT COUNT(*) FROM devices WHERE revoked_at IS NULL"), 1);
}

TEST(Saves, LoadsThatChangeNothing) {
  DataFolder data;
  EngineCalls engine;
  engine.install();
  data.found("Oakhold");
  const fs::path& saves = data.paths().saves;
  write_bytes(saves / "junk.vorlen", "this is not a database at all, not even close......");
  write_bytes(saves / "notes.txt", "x");
  write_bytes(data.dir() / "elsewhere.vorlen", "x");
  fs::create_symlink(data.paths().db_path, saves / "link.vorlen");
  fs::create_directory(saves / "dir.vorlen");
  {
    auto c = must(db::Connection::open((saves / "empty.vorlen").string()));
    must(
        c.exec("CREATE TABLE vorlens (id INTEGER PRIMARY KEY, name TEXT NOT NULL, x REAL NOT NULL"
               " DEFAULT 0, z REAL NOT NULL DEFAULT 0, created_at TEXT NOT NULL)"));
  }
  struct Case {
    std::string file, error;
  };
  const Case cases[] = {
      {"..", "no such save"},
      {".", "no such save"},
      {"", "no such save"},
      {"../elsewhere.vorlen", "no such save"},
      {"missing.vorlen", "no such save"},
      {"notes.txt", "no such save"},
      {"link.vorlen", "no such save"},
      {"dir.vorlen", "no such save"},
      {"junk.vorlen", "that save can't be opened: file is not a database"},
      {"empty.vorlen", "that save has no village in it"},
  };
  for (const Case& c : cases) {
    auto r = load_village(data.state(), c.file);
    ASSERT_FALSE(r.ok()) << c.file;
    EXPECT_EQ(r.error().render(), c.error) << c.file;
    EXPECT_EQ(data.text("SELECT name FROM vorlens"), "Oakhold") << c.file;
  }
  EXPECT_EQ(engine.stops, 0);
  EXPECT_EQ(read_bytes(data.dir() / "elsewhere.vorlen"), "x");
  // The live database is still the file on disk.
  data.exec("UPDATE vorlens SET name='Still here'");
  data.close_state();
  data.open_state();
  EXPECT_EQ(data.text("SELECT name FROM vorlens"), "Still here");
}

// Once the program's clean stop has begun, a load or a restore's staging
// would be cut by it: each is refused, saying why, and changes nothing.
TEST(Saves, ALoadOrARestoreAskedOnceTheStopHasBegunIsRefused) {
  DataFolder data;
  EngineCalls engine;
  engine.install();
  data.found("Oakhold");
  const std::string file = must(save_village(data.state(), "then"));
  const fs::path backup = data.dir() / "then.dunmir";
  must(export_backup(data.state(), backup));
  data.exec("UPDATE vorlens SET name='Done since'");
  data.state().stop_gate.close_and_wait(std::chrono::milliseconds(0));

  struct Case {
    const char* name;
    std::function<Status()> ask;
    std::string_view refusal;
  };
  const Case cases[] = {
      {"load", [&] { return load_village(data.state(), file); }, kStoppingNoLoad},
      {"restore",
       [&]() -> Status {
         auto r = restore_backup(data.state(), backup);
         return r ? ok_status() : Status(r.error());
       },
       kStoppingNoRestore},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status r = c.ask();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().render(), c.refusal);
  }
  EXPECT_EQ(data.text("SELECT name FROM vorlens"), "Done since");
  EXPECT_EQ(engine.stops, 0);
  EXPECT_EQ(names_in(data.paths().saves), std::vector<std::string>{file});
  EXPECT_FALSE(restore_pending(data.paths()));
}

TEST(Saves, LoadMigratesAnOlderSave) {
  DataFolder data;
  EngineCalls engine;
  engine.install();
  data.found("Oakhold");
  {
    auto c = must(db::Connection::open((data.paths().saves / "old-1.vorlen").string()));
    must(
        c.exec("CREATE TABLE vorlens (id INTEGER PRIMARY KEY, name TEXT NOT NULL, x REAL NOT NULL "
               "DEFAULT 0, z REAL NOT NULL DEFAULT 0, created_at TEXT NOT NULL);"
               "CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
               "INSERT INTO vorlens(id, name, created_at) VALUES (1, 'Old', 't');"));
  }
  must(load_village(data.state(), "old-1.vorlen"));
  EXPECT_EQ(data.text("SELECT name FROM vorlens"), "Old");
  // The migrations ran: a column the old file lacked is there.
  EXPECT_EQ(data.number("SELECT COUNT(*) FROM pragma_table_info('vorlens') WHERE name='seed'"), 1);
}

// A kill at each step of a load, and the next start over the disk as it was
// left: the settlement is the one from before the load until the load holds
// (its marker gone), the save's after, never a new empty one, and nothing
// of the load is left. With a read under way on a second connection
// (`reader`), the old file's log is not folded in when the load closes it;
// the log belongs to that file and goes with it.
TEST(Saves, ALoadKilledAtAnyStepEndsAtTheNextStart) {
  struct Case {
    std::string step;
    bool reader;
    std::string village;
  };
  const Case cases[] = {
      {"load: marked", false, "Now"},   {"load: aside", false, "Now"},
      {"load: in place", false, "Now"}, {"load: opened", false, "Now"},
      {"load: settled", false, "Then"}, {"load: aside", true, "Now"},
      {"load: in place", true, "Now"},  {"load: opened", true, "Now"},
  };
  for (const Case& c : cases) {
    std::string name = c.step + (c.reader ? ", with a log" : "");
    DataFolder data;
    EngineCalls engine;
    engine.install();
    data.found("Then");
    std::string file = must(save_village(data.state(), "then"));
    std::optional<db::Connection> reader;
    if (c.reader) {
      // A read under way: the closing connection cannot fold the log in.
      reader = must(db::Connection::open(data.paths().db_path.string()));
      must(reader->exec("BEGIN; SELECT COUNT(*) FROM vorlens;"));
    }
    data.exec("UPDATE vorlens SET name='Now'");
    testing::KillAt kill(c.step, data.dir(), "killed-load");
    must(load_village(data.state(), file));
    ASSERT_TRUE(kill.reached()) << name;
    if (c.reader) {
      bool log = false;
      for (const auto& n : testing::names_in(kill.disk())) {
        log = log || (n.ends_with("-wal") && fs::file_size(kill.disk() / n) > 0);
      }
      EXPECT_TRUE(log) << name << ": the old file had no log at the kill";
    }

    auto started = open_vorlen(Paths::under(kill.disk()));
    ASSERT_TRUE(started.ok()) << name << ": " << started.error().render();
    {
      auto db = (*started)->lock_db();
      EXPECT_EQ(must(db->query_value<std::string>("SELECT group_concat(name) FROM vorlens")),
                c.village)
          << name;
    }
    started->reset();
    EXPECT_EQ(testing::leftovers_in(kill.disk()), std::vector<std::string>{}) << name;
    EXPECT_TRUE(fs::exists(kill.disk() / "saves" / file)) << name;
  }
}

// A village a load set aside, which no marker names any more, is the
// person's: with no village in place it goes back there; under a village
// founded since (as an earlier build did at the next start) it is kept as
// a save, its log folded in, and the start says so. An empty one is a name
// claimed before anything moved, and goes.
TEST(SetAside, TheStartKeepsEveryVillageALoadSetAside) {
  struct Case {
    std::string name;
    bool live, log, empty;
  };
  const Case cases[] = {
      {"alone", false, false, false},
      {"alone, with its log", false, true, false},
      {"under a new village", true, false, false},
      {"under a new village, with its log", true, true, false},
      {"empty, under a village", true, false, true},
  };
  const std::string aside = ".load-old-20260101-101010-7-2.sqlite";
  for (const Case& c : cases) {
    DataFolder data;
    data.found("Mine");
    fs::path disk = testing::fresh_folder("set-aside-disk");
    fs::create_directories(disk / "saves");
    fs::copy_file(data.paths().settings_path, disk / "settings.toml");
    if (c.empty) {
      write_bytes(disk / aside, "");
    } else if (c.log) {
      // What is only in the log: a read under way keeps it from the file.
      auto reader = must(db::Connection::open(data.paths().db_path.string()));
      must(reader.exec("BEGIN; SELECT COUNT(*) FROM vorlens;"));
      data.exec("UPDATE vorlens SET name='Mine, from the log'");
      fs::copy_file(data.paths().db_path, disk / aside);
      fs::copy_file(fs::path(data.paths().db_path.string() + "-wal"), disk / (aside + "-wal"));
    } else {
      data.close_state();
      fs::copy_file(data.paths().db_path, disk / aside);
    }
    const std::string mine = c.log ? "Mine, from the log" : "Mine";
    if (c.live) {
      auto founded = must(db::open_database(disk / "vorlen.sqlite"));
      must(db::insert_vorlen(founded, "Founded over it", 0, 0));
    }

    ::testing::internal::CaptureStderr();
    auto started = open_vorlen(Paths::under(disk));
    std::string told = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started.ok()) << c.name << ": " << started.error().render();
    {
      auto db = (*started)->lock_db();
      std::string in_place =
          must(db->query_value<std::string>("SELECT group_concat(name) FROM vorlens"));
      EXPECT_EQ(in_place, c.live ? "Founded over it" : mine) << c.name;
    }
    started->reset();
    EXPECT_EQ(testing::leftovers_in(disk), std::vector<std::string>{}) << c.name;
    auto saves = must(list_saves(disk / "saves"));
    if (c.live && !c.empty) {
      ASSERT_EQ(saves.size(), 1u) << c.name;
      EXPECT_TRUE(saves[0].starts_with("village-set-aside-by-a-load-")) << saves[0];
      EXPECT_NE(told.find("kept as the save " + saves[0]), std::string::npos) << told;
      EXPECT_FALSE(fs::exists(disk / "saves" / (saves[0] + "-wal"))) << c.name;
      // The save loads the person's village back.
      auto kept = must(db::Connection::open((disk / "saves" / saves[0]).string()));
      EXPECT_EQ(must(kept.query_value<std::string>("SELECT group_concat(name) FROM vorlens")), mine)
          << c.name;
    } else {
      EXPECT_EQ(saves, std::vector<std::string>{}) << c.name;
    }
    // Said once: a second start finds nothing to tell.
    ::testing::internal::CaptureStderr();
    auto again = open_vorlen(Paths::under(disk));
    std::string told_again = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(again.ok()) << c.name << ": " << again.error().render();
    again->reset();
    EXPECT_EQ(told_again.find("set aside"), std::string::npos) << told_again;
    fs::remove_all(disk);
  }
}

// A marker whose two files are both gone, with no village in place: there
// is nothing to finish, and the start goes on as a first start does.
TEST(SetAside, AMarkerThatNamesNothingIsRemoved) {
  DataFolder data;
  data.close_state();
  for (const char* s : {"", "-wal", "-shm"}) fs::remove(data.paths().db_path.string() + s);
  write_bytes(data.dir() / ".load-swap",
              ".load-old-20260101-101010-7-1.sqlite\n.load-20260101-101010-7-2.sqlite\n");
  auto started = open_vorlen(data.paths());
  ASSERT_TRUE(started.ok()) << started.error().render();
  {
    auto db = (*started)->lock_db();
    EXPECT_EQ(must(db->query_value<std::int64_t>("SELECT COUNT(*) FROM vorlens")), 1);
  }
  started->reset();
  EXPECT_EQ(testing::leftovers_in(data.dir()), std::vector<std::string>{});
}

// A pipe (or anything else that is no ordinary file) where the start reads
// a file of its own is not the program's: the start neither waits on it nor
// removes it.
TEST(SetAside, APipeInPlaceOfTheProgramsFilesNeverHoldsTheStart) {
  // Each row puts pipes where the program keeps files of its own in the data
  // folder. The start ends either way, with the village or with an error
  // naming the file; a pipe it refuses is left where it is.
  struct Case {
    std::string what;
    std::vector<std::string> pipes;
    bool stage_village = false;  // a sound village staged as a restore
    std::string error;           // empty: the start opens "Mine"
    bool pipes_stay = true;
  };
  const std::string pending(kPending);
  const std::string not_ordinary(kNotOrdinaryFile);
  const Case cases[] = {
      {"a load's and an export's files",
       {".load-swap", ".export-20260101-101010-7-9.part-path",
        ".load-old-20260101-101010-7-1.sqlite", ".load-20260101-101010-7-2.sqlite"}},
      {"a staged restore's marker alone", {pending + "/applying"}},
      // Applied with what is sound: the staging goes once it is in place.
      {"a staged restore's notes",
       {pending + "/applying", pending + "/manifest.json", pending + "/settings.toml"},
       true,
       "",
       false},
      {"a staged restore's village", {pending + "/vorlen.sqlite"}, false, not_ordinary},
      {"the settings", {"settings.toml"}, false, "settings.toml: " + not_ordinary},
      {"the village", {"vorlen.sqlite"}, false, "vorlen.sqlite: " + not_ordinary},
  };
  OpenHooks hooks;
  hooks.apply_pending_restore = [](const Paths& paths) { return apply_pending_restore(paths); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DataFolder data;
    data.found("Mine");
    data.close_state();
    std::error_code ec;
    if (c.stage_village) {
      fs::create_directories(data.dir() / pending);
      fs::copy_file(data.paths().db_path, data.dir() / pending / "vorlen.sqlite");
    }
    for (const auto& p : c.pipes) {
      fs::create_directories((data.dir() / p).parent_path());
      // The file a pipe stands in for is kept out of the way, not lost.
      if (fs::exists(data.dir() / p, ec)) fs::rename(data.dir() / p, data.dir() / (p + ".kept"));
      ASSERT_EQ(::mkfifo((data.dir() / p).c_str(), 0600), 0) << p;
    }
    auto start = std::async(std::launch::async, [&] { return open_vorlen(data.paths(), hooks); });
    if (start.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the start waits on a pipe";
      // Lets a blocked reader go: a writer comes and goes, the read ends.
      while (start.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        for (const auto& p : c.pipes) {
          int fd = ::open((data.dir() / p).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd >= 0) ::close(fd);
        }
      }
    }
    auto started = start.get();
    // Every row is looked at, whatever an earlier one found.
    if (c.error.empty()) {
      EXPECT_TRUE(started.ok()) << started.error().render();
      if (started.ok()) {
        auto db = (*started)->lock_db();
        EXPECT_EQ(must(db->query_value<std::string>("SELECT group_concat(name) FROM vorlens")),
                  "Mine");
      }
    } else {
      EXPECT_FALSE(started.ok());
      if (!started.ok()) {
        EXPECT_NE(started.error().render().find(c.error), std::string::npos)
            << started.error().render();
      }
    }
    if (started.ok()) started->reset();
    for (const auto& p : c.pipes) {
      EXPECT_EQ(fs::is_fifo(fs::symlink_status(data.dir() / p, ec)), c.pipes_stay) << p;
    }
  }
  // The village a refused staged restore would have replaced stays in place.
  DataFolder data;
  data.found("Mine");
  data.close_state();
  fs::create_directories(data.dir() / pending);
  ASSERT_EQ(::mkfifo((data.dir() / pending / "vorlen.sqlite").c_str(), 0600), 0);
  EXPECT_FALSE(apply_pending_restore(data.paths()).ok());
  EXPECT_TRUE(fs::is_regular_file(data.paths().db_path));
  for (const auto& name : names_in(data.dir() / "backups")) {
    EXPECT_FALSE(name.starts_with("replaced-")) << name;
  }
}

TEST(Captures, KindsSizesAndNames) {
  fs::path dir = testing::fresh_folder("captures");
  const std::string png = "\x89PNG\r\n\x1a\n";
  const std::string mp4 = std::string("\0\0\0\x18", 4) + "ftypmp42";
  const std::string webm = "\x1A\x45\xDF\xA3\x01";
  struct Case {
    std::string name, ext, bytes, result;  // the file name, or the error
  };
  const Case cases[] = {
      {"My Village!", "png", png, "Dunmir-my-village-2026-05-04-091502.png"},
      {"My Village!", "png", png, "Dunmir-my-village-2026-05-04-091502-2.png"},
      {"My Village!", "png", png, "Dunmir-my-village-2026-05-04-091502-3.png"},
      {"", "mp4", mp4, "Dunmir-2026-05-04-091502.mp4"},
      {"?!", "webm", webm, "Dunmir-2026-05-04-091502.webm"},
      {std::string(50, 'b'), "png", png,
       "Dunmir-" + std::string(40, 'b') + "-2026-05-04-091502.png"},
      {"x", "PNG", png, std::string(kWrongKind)},
      {"x", "png", "\xFF\xD8\xFF\xE0", std::string(kWrongKind)},
      {"x", "mp4", mp4.substr(0, 8), std::string(kWrongKind)},
      {"x", "gif", "GIF89a", std::string(kWrongKind)},
      {"x", "png", png + std::string(kMaxCapture - png.size() + 1, '\0'), std::string(kTooBig)},
  };
  for (const Case& c : cases) {
    auto r = save_capture(dir, c.name, c.ext, c.bytes, at(9, 15, 2));
    if (c.result.starts_with("Dunmir-")) {
      ASSERT_TRUE(r.ok()) << c.result << ": " << r.error().render();
      EXPECT_EQ(r->file, c.result);
      EXPECT_EQ(read_bytes(r->path), c.bytes);
    } else {
      ASSERT_FALSE(r.ok()) << c.result;
      EXPECT_EQ(r.error().render(), c.result);
    }
  }
  // Exactly the limit is saved.
  auto r = save_capture(dir, "big", "png", png + std::string(kMaxCapture - png.size(), '\0'),
                        at(9, 15, 2));
  EXPECT_TRUE(r.ok());
  // Captures at the same moment never overwrite each other.
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] { (void)save_capture(dir, "same", "png", png, at(9, 15, 2)); });
  }
  for (auto& t : threads) t.join();
  int same = 0;
  for (const auto& name : names_in(dir)) same += name.starts_with("Dunmir-same-");
  EXPECT_EQ(same, 6);
}

}  // namespace
}  // namespace vorlen::backup
