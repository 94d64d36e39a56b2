// Villages that real builds of earlier versions of the program made, kept as
// fixtures (tests/fixtures/earlier/<commit>/, see its README): the person's
// own village, its save "mine" and its exported backup. After the update,
// however the village comes back (the folder started in place, its save
// loaded once or twice, a restart after the load, its backup restored into
// the same folder or into a fresh one, its save loaded after the earlier
// version had put the person's other data folder's village in place), the
// Mayor's photo is served whole and sent to the model as a picture, the
// file the person's terminal wrote is still in the Mayor's workspace, and
// the Mayor's own key is the key its requests go out under, with no key of
// the program's own set. (A backup carries no keys: restored into a fresh
// folder, the Mayor has none.)
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/agents/seams.h"
#include "core/backup/backup.h"
#include "core/base/base64.h"
#include "core/db/sqlite.h"
#include "core/providers/providers.h"
#include "core/rpc/dispatch.h"
#include "core/rpc/rpc.h"
#include "core/state/state.h"
#include "core/vorlen/vorlen.h"
#include "desktop/open.h"
#include "tests/backup/program_run.h"
#include "tests/base/file_bytes.h"
#include "tests/base/must.h"
#include "tests/base/temp_folder.h"
#include "tests/vorlen/open_again.h"

namespace vorlen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::must;
using test_support::read_bytes;

// What the fixtures' script gave the Mayor (drive.mjs).
constexpr std::string_view kMayorsKey = "sk-ant-fixture-mayor-own-key-0001";
constexpr std::string_view kWsText = "written by the person's terminal\n";
// A turn on a crowded machine may wait long for its worker; this bounds a
// hang, not a speed.
constexpr auto kTurnPatience = 60s;

fs::path fixtures_of(const std::string& commit) {
  return fs::path(VORLEN_EARLIER_FIXTURES) / commit;
}

// The earlier data folder as the person's disk holds it: folders 0700, files
// 0600, as the program made them (git keeps neither mode).
void copy_data_folder(const fs::path& from, const fs::path& to) {
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  ::chmod(to.c_str(), 0700);
  for (const auto& e : fs::recursive_directory_iterator(to)) {
    ::chmod(e.path().c_str(), e.is_directory() ? 0700 : 0600);
  }
  for (const char* folder : {"workspaces", "saves", "backups"}) {
    fs::create_directories(to / folder);
  }
}

// What a model call was given: the key it went out under and the files of
// the pictures it was given (the model client reads each when it sends it,
// and tells the model a picture it can't read is gone).
struct SeenCall {
  std::optional<std::string> key;
  std::vector<std::string> pictures;
};

// Records the first model call of a turn and answers it. What it records
// is shared with the caller, which a turn may still hold after the watch.
class ModelWatch {
 public:
  ModelWatch() {
    agents::set_model_caller([seen = seen_](const Settings& settings,
                                            const providers::ModelRequest& req,
                                            const CancelToken&) -> Result<providers::ModelReply> {
      SeenCall call;
      call.key = settings.anthropic.api_key;
      for (const auto& m : req.messages) {
        for (const Block& b : m.blocks) {
          if (const auto* image = b.as<Block::Image>()) call.pictures.push_back(image->path);
        }
      }
      {
        std::lock_guard<std::mutex> lock(seen->m);
        if (!seen->first) seen->first = call;
      }
      seen->cv.notify_all();
      providers::ModelReply r;
      r.blocks.push_back(Block::Text{"A small picture."});
      r.stop_reason = "end_turn";
      return r;
    });
  }
  ~ModelWatch() { agents::set_model_caller({}); }
  ModelWatch(const ModelWatch&) = delete;
  ModelWatch& operator=(const ModelWatch&) = delete;

  // The first call, or none when no call came in time (the turn failed
  // before it, for want of a key).
  std::optional<SeenCall> first() {
    std::unique_lock<std::mutex> lock(seen_->m);
    seen_->cv.wait_for(lock, kTurnPatience, [&] { return seen_->first.has_value(); });
    return seen_->first;
  }

 private:
  struct Seen {
    std::mutex m;
    std::condition_variable cv;
    std::optional<SeenCall> first;
  };
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

using Program = test_support::InProcess;

// One earlier version's fixtures.
struct Earlier {
  std::string commit;
  fs::path dir;
  std::int64_t mayor = 0;
  std::int64_t photo = 0;
  std::string save;   // the file name of the save "mine"
  std::string other;  // the file name of the other data folder's save
  std::string photo_bytes;

  explicit Earlier(const std::string& c) : commit(c), dir(fixtures_of(c)) {
    Json ids = Json::parse(read_bytes(dir / "ids.json"));
    mayor = ids.at("mayor").get<std::int64_t>();
    photo = ids.at("photo").get<std::int64_t>();
    photo_bytes = read_bytes(dir / "photo.png");
    for (const auto& e : fs::directory_iterator(dir / "village" / "saves")) {
      if (e.path().filename().string().starts_with("mine")) save = e.path().filename().string();
    }
    for (const auto& e : fs::directory_iterator(dir / "other" / "saves")) {
      if (e.path().filename().string().starts_with("other")) other = e.path().filename().string();
    }
  }
};

// What the person finds of their village: each check's failure says what
// was lost.
void expect_whole(Program& p, const Earlier& e, bool key_here) {
  auto file = p.call(Json{{"op", "attachment_file"}, {"id", e.photo}});
  if (file.ok()) {
    EXPECT_EQ(base64_decode((*file)["data"].get<std::string>()).value_or("<not base64>"),
              e.photo_bytes)
        << "the photo is served whole";
  } else {
    ADD_FAILURE() << "attachment_file of the photo: " << file.error().render();
  }

  auto listed = p.call(Json{{"op", "workspace_files"}, {"agent_id", e.mayor}});
  bool has_ws = false;
  if (listed.ok()) {
    for (const Json& f : *listed) has_ws |= f.value("path", "") == "ws.txt";
  }
  EXPECT_TRUE(has_ws) << "workspace_files of the Mayor: "
                      << (listed.ok() ? listed->dump() : listed.error().render());
  auto ws = p.call(Json{{"op", "workspace_file"}, {"agent_id", e.mayor}, {"path", "ws.txt"}});
  if (ws.ok()) {
    EXPECT_EQ(base64_decode((*ws)["data"].get<std::string>()).value_or("<not base64>"), kWsText)
        << "workspace_file ws.txt";
  } else {
    ADD_FAILURE() << "workspace_file ws.txt: " << ws.error().render();
  }

  Json snap = must(p.call(Json{{"op", "snapshot"}}));
  Json own = Json::array();
  for (const Json& a : snap["agents"]) {
    if (a["id"] == e.mayor) own = a["own_keys"];
  }
  EXPECT_EQ(own, key_here ? Json::array({"anthropic"}) : Json::array()) << "the Mayor's own keys";

  // The Mayor's next message goes out under its own key, the photo with it
  // as a picture; there is no key of the program's own to fall back on.
  ModelWatch watch;
  auto said = p.call(Json{{"op", "say"}, {"agent_id", e.mayor}, {"text", "What is in the photo?"}});
  ASSERT_TRUE(said.ok()) << said.error().render();
  std::optional<SeenCall> seen = watch.first();
  ASSERT_TRUE(seen.has_value()) << "the Mayor's message reached no model";
  EXPECT_EQ(seen->key, key_here ? std::optional<std::string>(kMayorsKey) : std::nullopt)
      << "the key the Mayor's call used";
  ASSERT_EQ(seen->pictures.size(), 1u) << "the photo went to the model as a picture";
  const fs::path picture = seen->pictures[0];
  EXPECT_TRUE(picture.string().starts_with(p.paths().root.string()) && fs::is_regular_file(picture))
      << "the model is sent a picture it can read, in this data folder: " << picture;
}

// How the village comes back after the update.
struct Way {
  const char* name;
  // Whether the Mayor's own key is on this computer: a backup carries no
  // keys (they never leave the computer), so a fresh folder has none for a
  // restored Mayor, and its call goes out under no key of anyone's.
  bool key_here;
  // Brings the earlier village into the program `p` (its folder made by the
  // way itself); false, the failure said, when it could not.
  std::function<bool(Program& p, const Earlier& e)> bring;
};

bool load_mine(Program& p, const Earlier& e) {
  auto loaded = p.call(Json{{"op", "load"}, {"file", e.save}});
  EXPECT_TRUE(loaded.ok()) << "load " << e.save << ": " << loaded.error().render();
  return loaded.ok();
}

bool load_other(Program& p, const Earlier& e) {
  auto loaded = p.call(Json{{"op", "load"}, {"file", e.other}});
  EXPECT_TRUE(loaded.ok()) << "load " << e.other << ": " << loaded.error().render();
  return loaded.ok();
}

// The person had loaded the save of their other data folder when the
// update came: the earlier version's load left that village in place of
// the folder's own (its file over the database, no write-ahead log beside
// it) and its save in `saves` beside "mine".
void other_in_place(Program& p, const Earlier& e) {
  copy_data_folder(e.dir / "village", p.paths().root);
  const fs::path save = e.dir / "other" / "saves" / e.other;
  fs::copy_file(save, p.paths().saves / e.other);
  fs::copy_file(save, p.paths().db_path, fs::copy_options::overwrite_existing);
  for (const char* side : {"-wal", "-shm"}) fs::remove(p.paths().db_path.string() + side);
  ::chmod(p.paths().db_path.c_str(), 0600);
}

// What the other village's Mayor finds of the places the earlier version
// made, which it reached under that version too: the workspace with the
// file the terminal wrote and the Mayor's own key.
void expect_places(Program& p, const Earlier& e) {
  auto listed = p.call(Json{{"op", "workspace_files"}, {"agent_id", e.mayor}});
  bool has_ws = false;
  if (listed.ok()) {
    for (const Json& f : *listed) has_ws |= f.value("path", "") == "ws.txt";
  }
  EXPECT_TRUE(has_ws) << "workspace_files of the other village's Mayor: "
                      << (listed.ok() ? listed->dump() : listed.error().render());
  Json snap = must(p.call(Json{{"op", "snapshot"}}));
  Json own = Json::array();
  for (const Json& a : snap["agents"]) {
    if (a["id"] == e.mayor) own = a["own_keys"];
  }
  EXPECT_EQ(own, Json::array({"anthropic"})) << "the other village's Mayor's own keys";
}

// A stranger's save made to look older than identities, dropped into
// `saves/`: a copy of "mine" with no identity and a founding of its own.
// Answers its name.
std::string forge_save(Program& p, const Earlier& e) {
  const std::string forged = "forged-20261216-232400.vorlen";
  fs::copy_file(e.dir / "village" / "saves" / e.save, p.paths().saves / forged);
  db::Connection c = must(db::Connection::open((p.paths().saves / forged).string()));
  must(c.exec("PRAGMA journal_mode=DELETE"));
  must(c.exec("DELETE FROM kv WHERE key='identity'"));
  must(c.exec("UPDATE vorlens SET created_at='2026-12-16T23:20:00+00:00'"));
  must(c.exec("UPDATE agents SET created_at='2026-12-16T23:20:00+00:00'"));
  return forged;
}

// The stranger's save `forged`, loaded, reaches nothing of the person's:
// not the untagged photo (a tagged one is reached by whoever knows its tag,
// which a copy of the dd695aa save does), not the Mayor's workspace, not its
// own key; and the person's own save, loaded after it, is still theirs whole.
void expect_stranger_reaches_nothing(Program& p, const Earlier& e, std::string_view commit,
                                     const std::string& forged) {
  auto loaded = p.call(Json{{"op", "load"}, {"file", forged}});
  ASSERT_TRUE(loaded.ok()) << loaded.error().render();
  if (commit == "1607e5b") {
    EXPECT_FALSE(p.call(Json{{"op", "attachment_file"}, {"id", e.photo}}).ok())
        << "the person's photo is served to the stranger's row";
  }
  auto listed = must(p.call(Json{{"op", "workspace_files"}, {"agent_id", e.mayor}}));
  for (const Json& f : listed) EXPECT_NE(f.value("path", ""), "ws.txt") << listed.dump();
  Json snap = must(p.call(Json{{"op", "snapshot"}}));
  for (const Json& a : snap["agents"]) {
    if (a["id"] == e.mayor) {
      EXPECT_EQ(a["own_keys"], Json::array()) << "the stranger's Mayor";
    }
  }
  if (load_mine(p, e)) expect_whole(p, e, true);
}

bool restore(Program& p, const Earlier& e) {
  fs::path archive = test_support::temp_folder("earlier", "archive") / "backup.dunmir";
  fs::copy_file(e.dir / "backup.dunmir", archive);
  auto restored = p.call(Json{{"op", "restore_backup"}, {"path", archive.string()}});
  EXPECT_TRUE(restored.ok()) << "restore_backup: " << restored.error().render();
  if (!restored.ok()) return false;
  p.start();  // the restore is finished by the next start
  return true;
}

const Way kWays[] = {
    {"the folder started in place", true,
     [](Program& p, const Earlier& e) {
       copy_data_folder(e.dir / "village", p.paths().root);
       p.start();
       return true;
     }},
    {"its save loaded", true,
     [](Program& p, const Earlier& e) {
       copy_data_folder(e.dir / "village", p.paths().root);
       p.start();
       return load_mine(p, e);
     }},
    {"a restart after the load", true,
     [](Program& p, const Earlier& e) {
       copy_data_folder(e.dir / "village", p.paths().root);
       p.start();
       if (!load_mine(p, e)) return false;
       p.start();
       return true;
     }},
    {"its save loaded a second time", true,
     [](Program& p, const Earlier& e) {
       copy_data_folder(e.dir / "village", p.paths().root);
       p.start();
       return load_mine(p, e) && load_mine(p, e);
     }},
    {"its backup restored into the same folder", true,
     [](Program& p, const Earlier& e) {
       copy_data_folder(e.dir / "village", p.paths().root);
       p.start();
       return restore(p, e);
     }},
    {"the other folder's village in place at the update, this one's save loaded", true,
     [](Program& p, const Earlier& e) {
       other_in_place(p, e);
       p.start();
       return load_mine(p, e);
     }},
    {"the other folder's village in place at the update, a restart after the load", true,
     [](Program& p, const Earlier& e) {
       other_in_place(p, e);
       p.start();
       if (!load_mine(p, e)) return false;
       p.start();
       return true;
     }},
    {"the other folder's village in place at the update, each loaded back in turn", true,
     [](Program& p, const Earlier& e) {
       other_in_place(p, e);
       p.start();
       if (!load_mine(p, e) || !load_other(p, e)) return false;
       expect_places(p, e);
       p.start();
       expect_places(p, e);
       return load_mine(p, e);
     }},
    // The update's first start stopped after it wrote the record of the
    // folder's villages, before the places got their owner records.
    {"the other folder's village in place at an update cut short", true,
     [](Program& p, const Earlier& e) {
       other_in_place(p, e);
       p.start();
       p.stop();
       fs::remove_all(p.paths().workspaces / ".owners");
       fs::remove_all(p.paths().root / "owners");
       p.start();
       return load_mine(p, e);
     }},
    {"its backup restored into a fresh folder", false,
     [](Program& p, const Earlier& e) {
       p.start();
       return restore(p, e);
     }},
};

TEST(EarlierVersions, ThePersonsVillageKeepsItsFilesWorkspaceAndKey) {
  for (const char* commit : {"1607e5b", "dd695aa"}) {
    Earlier e(commit);
    ASSERT_FALSE(e.save.empty()) << commit << ": the fixture has no save \"mine\"";
    ASSERT_FALSE(e.other.empty()) << commit << ": the fixture has no other folder's save";
    for (const Way& way : kWays) {
      SCOPED_TRACE(std::string(commit) + ": " + way.name);
      Program p(test_support::temp_folder("earlier", commit) / "data");
      if (way.bring(p, e)) expect_whole(p, e, way.key_here);
    }
  }
}

// A stranger's save made to look as if this folder's earlier version had
// made it: the person's own save "mine" (the Mayor's id and name, the
// photo's row) without an identity, founded at another time. Dropped into
// `saves` after the update's first start, it is none of the villages the
// folder held then, and reaches nothing of the person's: not the photo,
// not the Mayor's workspace, not its key.
TEST(EarlierVersions, AStrangersSaveMadeToLookOlderReachesNothing) {
  for (const char* commit : {"1607e5b", "dd695aa"}) {
    SCOPED_TRACE(commit);
    Earlier e(commit);
    Program p(test_support::temp_folder("earlier", commit) / "data");
    other_in_place(p, e);
    p.start();
    const std::string forged = forge_save(p, e);
    expect_stranger_reaches_nothing(p, e, commit, forged);
  }
}

// The record of villages as a version that kept one, but no villages held
// at the update, left it: the lines this version's update noted of the
// villages the folder held are gone, and the village that version loaded
// from this folder's save "mine" is in place, taken for one from elsewhere
// under the identity the save had (one drawn for it when it had none).
constexpr std::string_view kDrawnForMine = "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";
constexpr std::string_view kMeanwhile = "written while taken for another\n";
constexpr std::string_view kStrangersIdentity = "3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c";

// The identity that version took "mine" for one from elsewhere under.
std::string taken_under(const Earlier& e) {
  const fs::path save = e.dir / "village" / "saves" / e.save;
  db::Connection c = must(db::Connection::open("file:" + save.string() + "?immutable=1",
                                               db::OpenOptions{.read_only = true}));
  auto row = must(c.query_opt("SELECT CAST(value AS TEXT) FROM kv WHERE key='identity'"));
  return row ? must(row->get<std::string>(0)) : std::string(kDrawnForMine);
}

// The record of the folder's villages as a version that kept one, but no
// villages held at the update, wrote it, with `more` added.
void as_an_earlier_record_wrote_it(Program& p, const std::string& more) {
  const fs::path record = p.paths().root / "attachments" / ".villages";
  std::string kept;
  {
    std::istringstream lines(read_bytes(record));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("held ") || line.starts_with("adopted ")) continue;
      kept += line + "\n";
    }
  }
  test_support::write_bytes(record, kept + more);
}

void as_an_earlier_record_left_it(Program& p, const Earlier& e) {
  const std::string taken = taken_under(e);
  as_an_earlier_record_wrote_it(p, "elsewhere " + taken + "\n");
  // What the Mayor wrote meanwhile, in the workspace it had then.
  const fs::path meanwhile = p.paths().workspaces / taken / (std::to_string(e.mayor) + "-mayor");
  fs::create_directories(meanwhile);
  test_support::write_bytes(meanwhile / "meanwhile.txt", kMeanwhile);
  const fs::path save = p.paths().saves / e.save;
  fs::copy_file(save, p.paths().db_path, fs::copy_options::overwrite_existing);
  for (const char* side : {"-wal", "-shm"}) fs::remove(p.paths().db_path.string() + side);
  db::Connection c = must(db::Connection::open(p.paths().db_path.string()));
  // The stopped start's last readers may still be closing on a busy machine.
  must(c.busy_timeout(30'000));
  must(c.exec("PRAGMA journal_mode=DELETE"));
  must(c.execute("INSERT OR REPLACE INTO kv(key, value) VALUES('identity', ?)", {taken}));
}

// A folder whose record an earlier version wrote without the villages held
// at the update, while the person's other data folder's village was in
// place: this folder's own village, which that version then took for one
// from elsewhere (under the identity its save had, when it had one), is
// found for the person's by the day copy the version before it made of it
// in `backups` (a save proves nothing: anyone can drop one there). It
// reaches its photo, workspace and key again, in place, after a restart,
// and with the other village loaded and back. Without that day copy
// nothing changes: the places stay the other village's, and loading it
// back finds them.
TEST(EarlierVersions, AVillageAnEarlierRecordTookForAnotherIsFoundByItsDayCopy) {
  for (const char* commit : {"1607e5b", "dd695aa"})
    for (const bool day_copy : {true, false}) {
      SCOPED_TRACE(std::string(commit) +
                   (day_copy ? ": its day copy kept" : ": no day copy of it"));
      Earlier e(commit);
      Program p(test_support::temp_folder("earlier", "day-copy") / "data");
      other_in_place(p, e);
      if (day_copy) {
        fs::create_directories(p.paths().root / "backups");
        fs::copy_file(e.dir / "village" / "vorlen.sqlite",
                      p.paths().root / "backups" / "daily-2026-12-15.sqlite");
      }
      p.start();
      p.stop();
      as_an_earlier_record_left_it(p, e);
      p.start();
      if (!day_copy) {
        auto listed = must(p.call(Json{{"op", "workspace_files"}, {"agent_id", e.mayor}}));
        for (const Json& f : listed) EXPECT_NE(f.value("path", ""), "ws.txt") << listed.dump();
        if (load_other(p, e)) expect_places(p, e);
        continue;
      }
      expect_whole(p, e, true);
      auto meanwhile =
          p.call(Json{{"op", "workspace_file"}, {"agent_id", e.mayor}, {"path", "meanwhile.txt"}});
      if (meanwhile.ok()) {
        EXPECT_EQ(base64_decode((*meanwhile)["data"].get<std::string>()).value_or(""), kMeanwhile);
      } else {
        ADD_FAILURE() << "what the Mayor wrote while taken for another: "
                      << meanwhile.error().render();
      }
      p.start();
      expect_whole(p, e, true);
      if (!load_other(p, e)) continue;
      expect_places(p, e);
      if (load_mine(p, e)) expect_whole(p, e, true);
    }
}

// Strangers beside it: a save made to look like "mine" (its ids, names and
// photo's row, founded at another time, no identity) dropped into `saves`,
// and a copy of it made to look like a day copy in `backups` of the
// stranger's village as a version with a record loaded it: under an
// identity the record names as from elsewhere, with what that version
// added to the village at its load. Neither is taken for a village the
// folder held, and the stranger's save reaches nothing of the person's,
// while their own village, proven by its day copy, reaches all.
TEST(EarlierVersions, StrangersBesideADayCopyReachNothing) {
  for (const char* commit : {"1607e5b", "dd695aa"}) {
    SCOPED_TRACE(commit);
    Earlier e(commit);
    Program p(test_support::temp_folder("earlier", "day-copy-stranger") / "data");
    other_in_place(p, e);
    fs::create_directories(p.paths().root / "backups");
    fs::copy_file(e.dir / "village" / "vorlen.sqlite",
                  p.paths().root / "backups" / "daily-2026-12-15.sqlite");
    p.start();
    p.stop();
    as_an_earlier_record_left_it(p, e);
    const std::string forged = forge_save(p, e);
    const fs::path looking = p.paths().root / "backups" / "daily-2026-12-14.sqlite";
    fs::copy_file(p.paths().saves / forged, looking);
    {
      db::Connection c = must(db::Connection::open(looking.string()));
      must(c.execute("INSERT INTO kv(key, value) VALUES('identity', ?)",
                     {std::string(kStrangersIdentity)}));
      must(c.exec("ALTER TABLE pending_says ADD COLUMN session_id INTEGER"));
    }
    {
      const fs::path record = p.paths().root / "attachments" / ".villages";
      test_support::write_bytes(
          record, read_bytes(record) + "elsewhere " + std::string(kStrangersIdentity) + "\n");
    }
    p.start();
    expect_whole(p, e, true);
    expect_stranger_reaches_nothing(p, e, commit, forged);
  }
}

// A stranger's file made to look like a day copy from before any record
// (the person's save "mine" founded at another time, with nothing of what
// the versions with a record add at each open), lying in `backups` when
// this version first starts on a folder that an earlier version with a
// record ran, its bytes also handed over as a save. Under an identity the
// record names as from elsewhere (the person loaded the stranger's save
// under that version) or one no record names, it is held for none of the
// person's villages, and its save reaches nothing of theirs.
TEST(EarlierVersions, AStrangersDayCopyMadeToLookOlderReachesNothing) {
  for (const bool named_elsewhere : {true, false}) {
    SCOPED_TRACE(named_elsewhere ? "named from elsewhere" : "named nowhere");
    Earlier e("dd695aa");
    Program p(test_support::temp_folder("earlier", "forged-day-copy") / "data");
    copy_data_folder(e.dir / "village", p.paths().root);
    p.start();
    p.stop();
    as_an_earlier_record_wrote_it(
        p, named_elsewhere ? "elsewhere " + std::string(kStrangersIdentity) + "\n" : "");
    const std::string forged = forge_save(p, e);
    {
      db::Connection c = must(db::Connection::open((p.paths().saves / forged).string()));
      must(c.execute("INSERT OR REPLACE INTO kv(key, value) VALUES('identity', ?)",
                     {std::string(kStrangersIdentity)}));
    }
    fs::create_directories(p.paths().root / "backups");
    fs::copy_file(p.paths().saves / forged, p.paths().root / "backups" / "daily-2026-12-14.sqlite");
    p.start();
    expect_stranger_reaches_nothing(p, e, e.commit, forged);
  }
}

// A file from elsewhere whose settlement's time is a blob (the person's
// own save "mine", changed so), brought by every way a village file comes:
// a load and a restore refuse it in their own words; a restore staged by
// another version is refused at the start and kept, and one that version
// marked as read as rows (it read rows but not their types) gives way at
// the start to the village it replaced. Each time the program starts
// again, its snapshot answers, and the person's own save loads back whole.
TEST(EarlierVersions, AFileOfValuesNoColumnHoldsNeverStopsAStart) {
  Earlier e("dd695aa");
  const std::string refused =
      "that village's database is not as Dunmir writes one: its vorlens.created_at holds a "
      "blob value where Dunmir keeps text";
  auto blob_village = [&](const fs::path& to) {
    fs::copy_file(e.dir / "village" / "saves" / e.save, to);
    db::Connection c = must(db::Connection::open(to.string()));
    must(c.exec("PRAGMA journal_mode=DELETE"));
    must(c.exec("UPDATE vorlens SET created_at=CAST(created_at AS BLOB)"));
  };
  auto stage = [&](Program& p, bool marked_read) {
    p.stop();
    const fs::path pending = p.paths().root / std::string(backup::kPending);
    fs::create_directories(pending);
    blob_village(pending / "vorlen.sqlite");
    if (marked_read) test_support::write_bytes(pending / std::string(backup::kRowsRead), "");
    p.start();
  };
  struct Case {
    const char* way;
    std::function<void(Program&)> bring;
  };
  const Case cases[] = {
      {"loaded",
       [&](Program& p) {
         blob_village(p.paths().saves / "blob-20261216-232400.vorlen");
         auto loaded = p.call(Json{{"op", "load"}, {"file", "blob-20261216-232400.vorlen"}});
         ASSERT_FALSE(loaded.ok());
         EXPECT_EQ(loaded.error().render(), "that save can't be opened: " + refused);
       }},
      {"restored",
       [&](Program& p) {
         const fs::path scratch = test_support::temp_folder("earlier", "blob-archive");
         blob_village(scratch / "vorlen.sqlite");
         const fs::path archive = scratch / "blob.dunmir";
         fs::copy_file(e.dir / "backup.dunmir", archive);
         // The backup's village replaced by the blob one, as unzip and zip
         // would do it.
         const int replaced = std::system(
             ("cd '" + scratch.string() + "' && zip -q blob.dunmir vorlen.sqlite").c_str());
         ASSERT_EQ(replaced, 0);
         auto restored = p.call(Json{{"op", "restore_backup"}, {"path", archive.string()}});
         ASSERT_FALSE(restored.ok());
         EXPECT_EQ(restored.error().render(), "the backup's village can't be read: " + refused);
         EXPECT_FALSE(backup::restore_pending(p.paths()));
       }},
      {"staged by another version", [&](Program& p) { stage(p, false); }},
      {"staged by another version that read it as rows",
       [&](Program& p) {
         stage(p, true);
         Json snap = must(p.call(Json{{"op", "snapshot"}}));
         EXPECT_TRUE(snap["restore_gave_way"].is_string()) << snap["restore_gave_way"];
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.way);
    Program p(test_support::temp_folder("earlier", "blob") / "data");
    copy_data_folder(e.dir / "village", p.paths().root);
    p.start();
    c.bring(p);
    p.start();
    Json snap = must(p.call(Json{{"op", "snapshot"}}));
    EXPECT_FALSE(snap["vorlens"].empty());
    if (load_mine(p, e)) expect_whole(p, e, true);
  }
}

}  // namespace
}  // namespace vorlen
