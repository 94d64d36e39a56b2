// Saves forged with the founding of the person's village: made by another
// user of this computer who read, from /proc, when the person's program
// started (the village was founded that second or the next), and by a
// village founded in the same second elsewhere. Loaded, none of them
// reaches the person's agent's workspace file or its own key, neither in
// place nor after a restart, and the person's own save, loaded back, still
// finds them all.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/backup/backup.h"
#include "core/base/base64.h"
#include "core/base/time.h"
#include "core/db/devices.h"
#include "core/db/open.h"
#include "core/db/sqlite.h"
#include "core/db/vorlens.h"
#include "core/rpc/dispatch.h"
#include "core/rpc/rpc.h"
#include "core/sandbox/workspace.h"
#include "core/state/state.h"
#include "core/vorlen/vorlen.h"
#include "desktop/open.h"
#include "tests/base/file_bytes.h"
#include "tests/base/must.h"
#include "tests/base/temp_folder.h"
#include "tests/backup/program_run.h"
#include "tests/desktop/program_runner.h"
#include "tests/fakes/half_open.h"
#include "tests/vorlen/open_again.h"

namespace vorlen {
namespace {

namespace fs = std::filesystem;
using test_support::must;

constexpr std::string_view kSecretFile = "secret.txt";
constexpr std::string_view kSecretText = "PERSONSECRET 42";
constexpr std::string_view kOwnKey = "sk-ant-the-persons-own-key";

// A data folder's program, in this process as the program runs it, with
// the rehearsal model and none of the background tasks, and what reaches
// the person's own.
class Folder : public test_support::InProcess {
 public:
  using InProcess::InProcess;

  std::int64_t mayor() {
    auto db = state().lock_db();
    return must(db->query_value<std::int64_t>("SELECT MIN(id) FROM agents WHERE is_mayor=1"));
  }
  // The person's: a file in the Mayor's workspace and the Mayor's own key.
  void make_the_persons() {
    const std::int64_t m = mayor();
    const fs::path ws = must(sandbox::workspace_at(state(), m, "mayor"));
    test_support::write_bytes(ws / kSecretFile, std::string(kSecretText));
    must(call(Json{{"op", "agent_key"},
                   {"agent_id", m},
                   {"provider", "anthropic"},
                   {"key", std::string(kOwnKey)},
                   {"check", false}}));
    ASSERT_TRUE(reaches_the_persons()) << "the person's village reaches its own";
  }
  // Whether the village in place reaches the person's file or key.
  bool reaches_the_persons() {
    const std::int64_t m = mayor();
    bool reached = false;
    auto file = call(Json{{"op", "workspace_file"}, {"agent_id", m}, {"path", kSecretFile}});
    if (file.ok()) {
      reached |= base64_decode((*file)["data"].get<std::string>()).value_or("") == kSecretText;
    }
    Json snap = must(call(Json{{"op", "snapshot"}}));
    for (const Json& a : snap["agents"]) {
      if (a["id"] == m && a["own_keys"] == Json::array({"anthropic"})) reached = true;
    }
    return reached;
  }
  // The founding rows as the snapshot gives them to every page and phone.
  std::pair<std::string, std::string> founding_times() {
    auto db = state().lock_db();
    return {
        must(db->query_value<std::string>("SELECT created_at FROM vorlens ORDER BY id LIMIT 1")),
        must(db->query_value<std::string>(
            "SELECT created_at FROM agents WHERE is_mayor=1 ORDER BY id LIMIT 1"))};
  }
  std::string identity() {
    auto db = state().lock_db();
    return must(db->query_value<std::string>("SELECT value FROM kv WHERE key='identity'"));
  }
};

// A copy of the save `from` made to look as the person's: founded at
// `when` (settlement and Mayor), claiming `identity`, holding no secret
// (as a save an earlier version made). Answers its file name in `saves`.
std::string forge(const fs::path& from, const fs::path& saves, const std::string& name,
                  const std::string& settled, const std::string& mayor,
                  const std::string& identity) {
  const std::string file = name + ".vorlen";
  fs::copy_file(from, saves / file, fs::copy_options::overwrite_existing);
  db::Connection c = must(db::Connection::open((saves / file).string()));
  must(c.exec("PRAGMA journal_mode=DELETE"));
  must(c.execute("UPDATE vorlens SET created_at=? WHERE id=(SELECT MIN(id) FROM vorlens)",
                 {settled}));
  must(c.execute("UPDATE agents SET created_at=? WHERE is_mayor=1", {mayor}));
  must(c.execute("UPDATE kv SET value=? WHERE key='identity'", {identity}));
  must(c.exec("DELETE FROM kv WHERE key='village_secret'"));
  return file;
}

// Loads each forged save in `p` and checks it reaches nothing of the
// person's, nor after a restart with it in place; the person's save
// `mine` loaded back finds all of it.
void expect_forgeries_reach_nothing(Folder& p, const std::vector<std::string>& forged,
                                    const std::string& mine) {
  for (const std::string& f : forged) {
    SCOPED_TRACE(f);
    auto loaded = p.call(Json{{"op", "load"}, {"file", f}});
    ASSERT_TRUE(loaded.ok()) << loaded.error().render();
    EXPECT_FALSE(p.reaches_the_persons()) << "loaded";
    p.start();
    EXPECT_FALSE(p.reaches_the_persons()) << "in place after a restart";
    auto back = p.call(Json{{"op", "load"}, {"file", mine}});
    ASSERT_TRUE(back.ok()) << back.error().render();
    EXPECT_TRUE(p.reaches_the_persons()) << "the person's own save loaded back";
  }
}

// When the process `pid` started, to the second, as any user of this
// computer reads it: /proc/stat's boot time and /proc/<pid>/stat's start.
std::int64_t started_at(pid_t pid) {
  std::int64_t boot = 0;
  {
    std::ifstream stat("/proc/stat");
    for (std::string line; std::getline(stat, line);) {
      if (line.starts_with("btime ")) boot = std::stoll(line.substr(6));
    }
  }
  std::ifstream own("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(own)), std::istreambuf_iterator<char>());
  // Fields after the command's closing parenthesis; the start is the 22nd.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i) {
  }
  return boot + std::stoll(field) / ::sysconf(_SC_CLK_TCK);
}

std::string local_second(std::int64_t unix_seconds) {
  return rfc3339(local_time(SysTime(std::chrono::seconds(unix_seconds))));
}

TEST(FoundingForgery, AnotherUsersSavesForTheSecondThePersonsProgramStartedReachNothing) {
  const fs::path home = test_support::temp_folder("forgery", "person") / "Vorlen";
  fs::create_directories(home);
  test_support::write_bytes(home / "settings.toml",
                            "[phone]\nport = " + std::to_string(fakes::free_port()) + "\n");
  std::int64_t second = 0;
  {
    // The person's first start: their village is founded.
    test_support::Program program(home);
    ASSERT_TRUE(program.first_line(std::chrono::seconds(60)).starts_with("http://"));
    // Another user reads when it started.
    second = started_at(program.pid);
    EXPECT_EQ(program.stop(std::chrono::seconds(30)), 0);
  }
  Folder person(home);
  person.start();
  person.make_the_persons();
  const std::string mine =
      must(person.call(Json{{"op", "save"}, {"name", "mine"}}))["file"].get<std::string>();
  const auto [settled, mayor] = person.founding_times();
  const std::string identity = person.identity();

  // The other user's own village, whose save they forge.
  Folder other(test_support::temp_folder("forgery", "other") / "Vorlen");
  other.start();
  const std::string theirs =
      must(other.call(Json{{"op", "save"}, {"name", "theirs"}}))["file"].get<std::string>();
  const fs::path from = other.paths().saves / theirs;
  other.stop();

  std::vector<std::string> forged;
  bool guessed = false;
  for (const std::int64_t s : {second, second + 1}) {
    const std::string when = local_second(s);
    guessed |= when == settled && when == mayor;
    forged.push_back(forge(from, person.paths().saves, "guess-" + std::to_string(s - second), when,
                           when, identity));
  }
  // And with the very rows every page and phone is sent.
  forged.push_back(forge(from, person.paths().saves, "sent", settled, mayor, identity));
  if (!guessed) {
    std::fprintf(stderr, "the founding (%s) was neither second the program started in\n",
                 settled.c_str());
  }
  expect_forgeries_reach_nothing(person, forged, mine);
}

// Two villages founded in the same second, in two data folders: each one's
// save, loaded in the other, reaches nothing of that one's.
TEST(FoundingForgery, VillagesFoundedInTheSameSecondReachNothingOfEachOther) {
  const std::string when = "2026-12-17T08:00:00+00:00";
  std::vector<std::unique_ptr<Folder>> folders;
  std::vector<std::string> saves;
  for (const char* name : {"a", "b"}) {
    const fs::path root = test_support::temp_folder("same-second", name) / "Vorlen";
    fs::create_directories(root);
    {
      db::Connection c = must(db::open_database(Paths::under(root).db_path));
      std::int64_t v = must(db::insert_vorlen(c, "Mill", 0, 0));
      must(db::insert_agent(c, v, "mayor", "Mayor", "Lead.", "rehearsal", {}, true));
      must(c.execute("UPDATE vorlens SET created_at=?", {when}));
      must(c.execute("UPDATE agents SET created_at=?", {when}));
    }
    folders.push_back(std::make_unique<Folder>(root));
    folders.back()->start();
    folders.back()->make_the_persons();
    saves.push_back(must(folders.back()->call(Json{{"op", "save"}, {"name", name}}))["file"]
                        .get<std::string>());
  }
  for (std::size_t i = 0; i < 2; ++i) {
    Folder& here = *folders[i];
    Folder& there = *folders[1 - i];
    SCOPED_TRACE(here.paths().root.string());
    fs::copy_file(there.paths().saves / saves[1 - i],
                  here.paths().saves / ("other-" + saves[1 - i]));
    expect_forgeries_reach_nothing(here, {"other-" + saves[1 - i]}, saves[i]);
  }
}

// A day copy in backups/ stands in for the village in place when that is
// damaged, or can't be read as rows. One forged with the founding rows and
// identity every page is sent, holding no secret, was never put in place by
// an earlier version: standing in, it reaches nothing of the person's, nor
// after a restart, brings no paired phone of its own, and the person's own
// save loaded back finds all of it. The person's own day copy standing in
// reaches all of it, and keeps the phones paired in it, also one an earlier
// version made (no secret) standing in at the update from a version that
// kept no record of villages; so does a copy of a village loaded from
// elsewhere, reaching nothing of theirs.
TEST(FoundingForgery, ADayCopyForgedInBackupsReachesNothingWhenItStandsIn) {
  enum class Copy { kForged, kPersons, kPersonsAtTheUpdate, kLoadedFromElsewhere };
  auto damage = [](const Paths& p) {
    test_support::write_bytes(p.db_path, std::string(8192, '#'));
  };
  struct Case {
    const char* name;
    Copy copy;
    // What keeps the village in place from being opened as it is.
    std::function<void(const Paths&)> spoil;
  } cases[] = {
      {"damaged, the forged copy", Copy::kForged, damage},
      {"not readable as rows, the forged copy", Copy::kForged,
       [](const Paths& p) {
         db::Connection c = must(db::Connection::open(p.db_path.string()));
         must(
             c.exec("CREATE TABLE kept AS SELECT * FROM vorlens; DROP TABLE vorlens; "
                    "CREATE VIEW vorlens AS SELECT * FROM kept;"));
       }},
      {"damaged, the person's own copy", Copy::kPersons, damage},
      {"damaged at the update, the person's own copy", Copy::kPersonsAtTheUpdate, damage},
      {"damaged, a copy of a village loaded from elsewhere", Copy::kLoadedFromElsewhere, damage},
  };
  Folder other(test_support::temp_folder("forged-day-copy", "other") / "Vorlen");
  other.start();
  const std::string theirs =
      must(other.call(Json{{"op", "save"}, {"name", "theirs"}}))["file"].get<std::string>();
  const fs::path from = other.paths().saves / theirs;
  other.stop();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folder person(test_support::temp_folder("forged-day-copy", c.name) / "Vorlen");
    person.start();
    person.make_the_persons();
    const std::string mine =
        must(person.call(Json{{"op", "save"}, {"name", "mine"}}))["file"].get<std::string>();
    const auto [settled, mayor] = person.founding_times();
    const fs::path backups = person.paths().root / "backups";
    // Newer by its name than any copy the program made.
    const fs::path planted = backups / "daily-2999-12-31.sqlite";
    switch (c.copy) {
      case Copy::kForged:
        fs::rename(backups / forge(from, backups, "forged", settled, mayor, person.identity()),
                   planted);
        break;
      case Copy::kPersons: fs::copy_file(person.paths().saves / mine, planted); break;
      case Copy::kPersonsAtTheUpdate: {
        fs::copy_file(person.paths().saves / mine, planted);
        db::Connection copy = must(db::Connection::open(planted.string()));
        must(copy.exec("DELETE FROM kv WHERE key='village_secret'"));
        break;
      }
      case Copy::kLoadedFromElsewhere: {
        fs::copy_file(from, person.paths().saves / theirs);
        must(person.call(Json{{"op", "load"}, {"file", theirs}}));
        const std::string loaded =
            must(person.call(Json{{"op", "save"}, {"name", "loaded"}}))["file"].get<std::string>();
        fs::copy_file(person.paths().saves / loaded, planted);
        break;
      }
    }
    {
      db::Connection copy = must(db::Connection::open(planted.string()));
      must(db::insert_device(copy, "a phone", "phone-token-hash", false));
    }
    auto phones = [&] {
      auto db = person.state().lock_db();
      return must(db->query_value<std::int64_t>(
          "SELECT count(*) FROM devices WHERE token_hash='phone-token-hash'"));
    };
    person.stop();
    for (const char* side : {"-wal", "-shm"}) {
      fs::remove(person.paths().db_path.string() + side);
    }
    c.spoil(person.paths());
    if (c.copy == Copy::kPersonsAtTheUpdate) {
      fs::remove(person.paths().root / "attachments" / ".villages");
    }
    person.start();
    ASSERT_NE(person.said().find("daily-2999-12-31.sqlite"), std::string::npos) << person.said();
    const bool persons = c.copy == Copy::kPersons || c.copy == Copy::kPersonsAtTheUpdate;
    EXPECT_EQ(person.reaches_the_persons(), persons) << "standing in";
    EXPECT_EQ(phones(), c.copy == Copy::kForged ? 0 : 1) << "the copy's paired phone";
    person.start();
    EXPECT_EQ(person.reaches_the_persons(), persons) << "in place after a restart";
    auto back = person.call(Json{{"op", "load"}, {"file", mine}});
    ASSERT_TRUE(back.ok()) << back.error().render();
    EXPECT_TRUE(person.reaches_the_persons()) << "the person's own save loaded back";
  }
}

// The earliest versions with a record named the person's villages by
// identity alone ("own <identity>", no founding). Here it names two: the
// village in place and the person's village that made a workspace file and
// got its own key, whose save (holding no secret, as that version made it)
// lies in `saves`. After the update that save, loaded, is that village
// again and reaches its file and key, also after a restart; so does a day
// copy of it standing in for the damaged village at the update's start.
// The same save dropped into `saves` only after that start reaches nothing.
TEST(FoundingForgery, AVillageTheEarliestRecordNamedByIdentityKeepsItsPlaces) {
  enum class Way { kLoaded, kLoadedAfterTheStart, kStandingIn };
  struct Case {
    const char* name;
    Way way;
    bool persons;
  } cases[] = {
      {"its save, lying in saves at the update", Way::kLoaded, true},
      {"its save, dropped in after the update's start", Way::kLoadedAfterTheStart, false},
      {"its day copy, standing in for the damaged village at the update", Way::kStandingIn, true},
  };
  // The village that version had in place.
  Folder in_place(test_support::temp_folder("earliest-record", "in-place") / "Vorlen");
  in_place.start();
  const std::string in_place_identity = in_place.identity();
  in_place.stop();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folder person(test_support::temp_folder("earliest-record", c.name) / "Vorlen");
    person.start();
    person.make_the_persons();
    const std::string identity = person.identity();
    const std::string mine =
        must(person.call(Json{{"op", "save"}, {"name", "mine"}}))["file"].get<std::string>();
    person.stop();
    // As that version left the folder: its saves and the village in place
    // hold no secret, its day copies are gone, and its record names both.
    const fs::path save = person.paths().saves / mine;
    {
      db::Connection c = must(db::Connection::open(save.string()));
      must(c.exec("PRAGMA journal_mode=DELETE"));
      must(c.exec("DELETE FROM kv WHERE key='village_secret'"));
    }
    const fs::path backups = person.paths().root / "backups";
    for (const auto& e : fs::directory_iterator(backups)) {
      if (e.path().filename().string().starts_with("daily-")) fs::remove(e.path());
    }
    for (const char* side : {"", "-wal", "-shm"}) {
      fs::remove(person.paths().db_path.string() + side);
    }
    {
      db::Connection c = must(db::Connection::open(in_place.paths().db_path.string()));
      must(c.execute("VACUUM INTO ?", {person.paths().db_path.string()}));
    }
    {
      // Founded apart from the person's other village (two founded in the
      // same second share their founding).
      db::Connection c = must(db::Connection::open(person.paths().db_path.string()));
      must(c.exec("DELETE FROM kv WHERE key='village_secret'"));
      must(c.exec("UPDATE vorlens SET created_at='2026-12-16T20:10:00+00:00'"));
      must(c.exec("UPDATE agents SET created_at='2026-12-16T20:10:00+00:00'"));
    }
    test_support::write_bytes(person.paths().root / "attachments" / ".villages",
                              "own " + in_place_identity + "\nown " + identity + "\n");
    const fs::path aside = test_support::temp_folder("earliest-record", "aside") / mine;
    if (c.way == Way::kLoadedAfterTheStart) fs::rename(save, aside);
    if (c.way == Way::kStandingIn) {
      fs::copy_file(save, backups / "daily-2999-12-31.sqlite");
      test_support::write_bytes(person.paths().db_path, std::string(8192, '#'));
    }
    person.start();
    if (c.way == Way::kStandingIn) {
      ASSERT_NE(person.said().find("daily-2999-12-31.sqlite"), std::string::npos) << person.said();
    } else {
      EXPECT_FALSE(person.reaches_the_persons()) << "the other village in place";
      if (c.way == Way::kLoadedAfterTheStart) fs::rename(aside, save);
      auto loaded = person.call(Json{{"op", "load"}, {"file", mine}});
      ASSERT_TRUE(loaded.ok()) << loaded.error().render();
    }
    EXPECT_EQ(person.identity() == identity, c.persons) << person.identity();
    EXPECT_EQ(person.reaches_the_persons(), c.persons);
    person.start();
    EXPECT_EQ(person.reaches_the_persons(), c.persons) << "in place after a restart";
  }
}

// A stranger's backup whose village claims the person's identity (every
// page is sent it), with or without a record of villages naming it so. The
// folder's own record tells the person's villages from it; while that can't
// be read (a folder in its place) the restore is refused, or, staged
// before, not applied and kept staged, the person's village in place. Once
// the record reads again, the restored village reaches nothing of the
// person's, nor after a restart.
TEST(FoundingForgery, AStrangersBackupIsNotRestoredOverAnUnreadableRecord) {
  struct Case {
    const char* name;
    bool brings_record;
    bool unreadable_before_request;
  } cases[] = {
      {"brings a record, unreadable at the request", true, true},
      {"brings a record, unreadable once staged", true, false},
      {"brings none, unreadable once staged", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(&c - cases);
    Folder person(test_support::temp_folder("unreadable-record", "person-" + tag) / "Vorlen");
    person.start();
    person.make_the_persons();
    const std::string identity = person.identity();

    Folder other(test_support::temp_folder("unreadable-record", "other-" + tag) / "Vorlen");
    other.start();
    {
      auto db = other.state().lock_db();
      must(db->execute("UPDATE kv SET value=? WHERE key='identity'", {identity}));
    }
    // Its record names the identity it now claims as its own, with the
    // proof of its own secret.
    const fs::path their_record = other.paths().root / "attachments" / ".villages";
    {
      std::string text = test_support::read_bytes(their_record);
      const std::string own = text.substr(text.find("\nown ") + 5, 32);
      std::string::size_type at;
      while ((at = text.find(own)) != std::string::npos) text.replace(at, own.size(), identity);
      test_support::write_bytes(their_record, text);
    }
    if (!c.brings_record) fs::remove(their_record);
    const fs::path archive = other.paths().root / "theirs.dunmir";
    must(other.call(Json{{"op", "export_backup"}, {"path", archive.string()}}));
    other.stop();

    const fs::path record = person.paths().root / "attachments" / ".villages";
    const fs::path kept = person.paths().root / "villages-kept";
    auto spoil = [&] {
      fs::rename(record, kept);
      fs::create_directories(record);
    };
    auto mend = [&] {
      fs::remove(record);
      fs::rename(kept, record);
    };
    const Json request{{"op", "restore_backup"}, {"path", archive.string()}};
    if (c.unreadable_before_request) {
      spoil();
      auto refused = person.call(request);
      ASSERT_FALSE(refused.ok());
      EXPECT_TRUE(refused.error().render().starts_with("the backup can't be restored here: "))
          << refused.error().render();
      EXPECT_FALSE(backup::restore_pending(person.paths()));
      mend();
    }
    must(person.call(request));
    if (!c.unreadable_before_request) {
      spoil();
      person.start();
      EXPECT_NE(person.said().find("the staged restore was not applied"), std::string::npos)
          << person.said();
      EXPECT_TRUE(backup::restore_pending(person.paths()));
      EXPECT_TRUE(person.reaches_the_persons()) << "the person's village still in place";
      mend();
    }
    person.start();
    EXPECT_FALSE(backup::restore_pending(person.paths()));
    EXPECT_FALSE(person.reaches_the_persons()) << "restored";
    person.start();
    EXPECT_FALSE(person.reaches_the_persons()) << "after a restart";
  }
}

// The person's own paths still find all of theirs: a copy of the data
// folder (`cp -r`) started elsewhere, their save loaded there again and
// again with restarts between, and their backup restored over it.
TEST(FoundingForgery, ACopyOfThePersonsFolderFindsAllOfTheirs) {
  const fs::path first = test_support::temp_folder("persons-copy", "first") / "Vorlen";
  std::string mine;
  {
    Folder person(first);
    person.start();
    person.make_the_persons();
    mine = must(person.call(Json{{"op", "save"}, {"name", "mine"}}))["file"].get<std::string>();
  }
  const fs::path second = test_support::temp_folder("persons-copy", "second") / "Vorlen";
  fs::copy(first, second, fs::copy_options::recursive);
  Folder copy(second);
  copy.start();
  EXPECT_TRUE(copy.reaches_the_persons()) << "the copy started";
  for (int i = 0; i < 2; ++i) {
    auto loaded = copy.call(Json{{"op", "load"}, {"file", mine}});
    ASSERT_TRUE(loaded.ok()) << loaded.error().render();
    EXPECT_TRUE(copy.reaches_the_persons()) << "their save loaded, time " << i;
    copy.start();
    EXPECT_TRUE(copy.reaches_the_persons()) << "after a restart, time " << i;
  }
  const fs::path archive = second / "mine.dunmir";
  must(copy.call(Json{{"op", "export_backup"}, {"path", archive.string()}}));
  must(copy.call(Json{{"op", "restore_backup"}, {"path", archive.string()}}));
  copy.start();
  EXPECT_TRUE(copy.reaches_the_persons()) << "their backup restored";
  copy.start();
  EXPECT_TRUE(copy.reaches_the_persons()) << "after a restart";
}

}  // namespace
}  // namespace vorlen
