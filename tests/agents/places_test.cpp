// What an agent's id names outside the database (its workspace, its own
// keys, its coding programs' folder) and the villages that reach it: the
// person's own village and its saves; a village from elsewhere whose agent
// has the id and the name of one of the person's, loaded from `saves` or
// restored from a backup; a village an earlier version made, whose places
// have no owner record yet; and owner records that are not as written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "core/agents/lifecycle.h"
#include "core/agents/prompt.h"
#include "core/agents/states.h"
#include "core/backup/backup.h"
#include "core/backup/saves.h"
#include "core/db/kv.h"
#include "core/db/open.h"
#include "core/db/persons_villages.h"
#include "core/db/vorlens.h"
#include "core/rpc/dispatch.h"
#include "core/rpc/rpc.h"
#include "core/sandbox/workspace.h"
#include "core/settings/settings.h"
#include "core/state/agent_places.h"
#include "core/state/state.h"
#include "core/vault/vault.h"
#include "core/vorlen/vorlen.h"
#include "tests/base/file_bytes.h"
#include "tests/base/must.h"
#include "tests/base/temp_folder.h"

namespace vorlen {
namespace {

namespace fs = std::filesystem;
using test_support::must;
using test_support::read_bytes;
using test_support::write_bytes;

constexpr std::string_view kPersonsKey = "sk-ant-the-persons-own";
constexpr std::string_view kDraft = "book-draft.md";

// A time a village was founded at: the `n`th second of a day.
std::string founding_time(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "2025-04-0%dT%02d:%02d:%02d+02:00", 1 + n / 86400 % 9,
                n / 3600 % 24, n / 60 % 60, n % 60);
  return text;
}

// A data folder started as the program starts it, over a village whose
// settlement is already founded.
class Folder {
 public:
  // `before_start` puts in place what an earlier version left in the data
  // folder, the database made and closed already.
  explicit Folder(const std::string& name,
                  const std::function<void(const Paths&, db::Connection&)>& before_start = {}) {
    paths_ = Paths::under(test_support::temp_folder("places", name));
    fs::create_directories(paths_.workspaces);
    fs::create_directories(paths_.saves);
    write_bytes(paths_.settings_path, settings_template());
    {
      db::Connection c = must(db::open_database(paths_.db_path));
      std::int64_t v = must(db::insert_vorlen(c, "Mill", 0, 0));
      must(db::insert_agent(c, v, "mayor", "Mayor", "Lead.", "rehearsal", {}, true));
      // Each folder's village founded at a time of its own, as villages on
      // two computers are.
      static int folders = 0;
      must(c.execute("UPDATE vorlens SET created_at=?", {founding_time(++folders)}));
      must(c.execute("UPDATE agents SET created_at=?", {founding_time(folders)}));
      if (before_start) before_start(paths_, c);
    }
    backup::LoadServices s;
    s.stop_all = [](CoreState& st) { st.clear_agent_slots(); };
    s.start_agent_workers = [](CoreState&) { return ok_status(); };
    backup::set_load_services(std::move(s));
    start();
  }
  ~Folder() {
    backup::set_load_services({});
    stop();
  }

  void start() {
    stop();
    OpenHooks hooks;
    hooks.apply_pending_restore = [](const Paths& p) { return backup::apply_pending_restore(p); };
    state_ = must(open_vorlen(paths_, hooks));
  }
  void stop() {
    if (!state_) return;
    state_->clear_agent_slots();
    state_.reset();
  }

  CoreState& state() { return *state_; }
  const std::shared_ptr<CoreState>& shared() { return state_; }
  const Paths& paths() const { return paths_; }

  std::string identity() {
    auto db = state_->lock_db();
    return must(db::village_identity(*db));
  }
  std::int64_t add_agent(const std::string& slug) {
    auto db = state_->lock_db();
    std::int64_t v = must(db->query_value<std::int64_t>("SELECT MIN(id) FROM vorlens"));
    return must(db::insert_agent(*db, v, slug, "Writer", "Write.", "rehearsal", {}, false));
  }
  db::Agent agent(std::int64_t id) { return must(db::agent_by_id(*state_->lock_db(), id)); }
  Result<Json> run(const std::string& request) {
    return rpc::dispatch_rpc(state_, must(read_rpc_text(request)));
  }

  // A copy of the save `mine` as a village from elsewhere would bring it:
  // the same rows, ids and names, its identity set by `identity_sql` (a
  // statement on the copy's kv table), founded when it was made elsewhere
  // (which no file of the person's tells).
  std::string from_elsewhere(const std::string& mine, const std::string& name,
                             const std::string& identity_sql) {
    std::string file = name + ".vorlen";
    fs::copy_file(paths_.saves / mine, paths_.saves / file);
    db::Connection c = must(db::Connection::open((paths_.saves / file).string()));
    must(c.exec(identity_sql));
    must(c.execute("UPDATE vorlens SET created_at=?", {founding_time(1000)}));
    must(c.execute("UPDATE agents SET created_at=?", {founding_time(1000)}));
    return file;
  }
  // The person's own save as an earlier version before identities made it:
  // the same rows, no identity.
  std::string from_before_identities(const std::string& mine, const std::string& name) {
    std::string file = name + ".vorlen";
    fs::copy_file(paths_.saves / mine, paths_.saves / file);
    db::Connection c = must(db::Connection::open((paths_.saves / file).string()));
    must(c.exec("DELETE FROM kv WHERE key='identity'"));
    return file;
  }

 private:
  Paths paths_;
  std::shared_ptr<CoreState> state_;
};

// The person's agent "scribe" (id 2) with its own key and a draft in its
// workspace, as this version makes them.
std::int64_t persons_scribe(Folder& f) {
  std::int64_t id = f.add_agent("scribe");
  must(agents::set_agent_key(f.state(), id, "anthropic", std::string(kPersonsKey)));
  write_bytes(must(sandbox::workspace_at(f.state(), id, "scribe")) / kDraft, "Chapter one");
  return id;
}

// The person's agent "scribe" (id 2) with its key, its draft and its
// coding folder, as an earlier version made them: places without owner
// records, given to the village at this version's first start.
void earlier_scribe(const Paths& p, db::Connection& c) {
  std::int64_t v = must(c.query_value<std::int64_t>("SELECT MIN(id) FROM vorlens"));
  std::int64_t id =
      must(db::insert_agent(c, v, "scribe", "Writer", "Write.", "rehearsal", {}, false));
  ASSERT_EQ(id, 2);
  write_bytes(p.workspaces / "2-scribe" / ".tmp" / "x", "");
  fs::remove(p.workspaces / "2-scribe" / ".tmp" / "x");
  write_bytes(p.workspaces / "2-scribe" / kDraft, "Chapter one");
  must(vault::vault_write(p.root, "agent.2.anthropic", kPersonsKey));
  write_bytes(p.root / "accounts" / "gemini" / "2" / "system.md", "the person's");
}

// What the person's agent keeps, as it lies on disk.
struct PersonsPlaces {
  fs::path draft;
  fs::path key;
};
PersonsPlaces persons_places(const Paths& paths, std::int64_t id) {
  return {paths.workspaces / (std::to_string(id) + "-scribe") / kDraft,
          vault::vault_path(paths.root, agents::agent_key_entry(id, "anthropic"))};
}

// Every way the live village's agent reaches a workspace file and its own
// key; each says whether it reached the person's.
struct Reader {
  const char* name;
  std::function<bool(Folder&, std::int64_t)> reaches;
};
const Reader kReaders[] = {
    {"its tools' workspace",
     [](Folder& f, std::int64_t id) {
       return fs::exists(must(sandbox::workspace_of(f.state(), f.agent(id))) / kDraft);
     }},
    {"its prompt's workspace",
     [](Folder& f, std::int64_t id) {
       return fs::path(must(agents::workspace_folder(f.state(), f.agent(id)))) ==
              fs::canonical(f.paths().workspaces / (std::to_string(id) + "-scribe"));
     }},
    {"the files pane's list",
     [](Folder& f, std::int64_t id) {
       Json list = must(f.run(R"({"op":"workspace_files","agent_id":)" + std::to_string(id) + "}"));
       for (const Json& e : list) {
         if (e["path"] == kDraft) return true;
       }
       return false;
     }},
    {"the files pane's fetch",
     [](Folder& f, std::int64_t id) {
       return f
           .run(R"({"op":"workspace_file","agent_id":)" + std::to_string(id) + R"(,"path":")" +
                std::string(kDraft) + R"("})")
           .ok();
     }},
    {"the removal preview",
     [](Folder& f, std::int64_t id) {
       // The person's workspace holds ".tmp" and the draft.
       return must(agents::removal_preview(f.state(), id))["files"] == 2;
     }},
    {"its own key",
     [](Folder& f, std::int64_t id) {
       return agents::agent_own_key(f.state(), id, "anthropic") == std::string(kPersonsKey);
     }},
    {"its coding programs' folder",
     [](Folder& f, std::int64_t id) {
       return must(agent_program_folder(f.state(), "gemini", id)) ==
              owned_program_folder(f.paths().root, "gemini", id);
     }},
};

void expect_reached(Folder& f, std::int64_t id, bool want, const std::string& when) {
  for (const Reader& r : kReaders) EXPECT_EQ(r.reaches(f, id), want) << r.name << ", " << when;
}

// A village from elsewhere with an agent of the person's agent's id and
// name, loaded, reaches none of the person's agent's places, and removing
// it keeping nothing removes only its own; the person's save, loaded back,
// finds them all. Whether the person's village was made by this version or
// by an earlier one (places without owner records, given to it at the
// first start of this one).
TEST(AgentPlaces, AVillageFromElsewhereNeverReachesThePersonsAgent) {
  struct Made {
    const char* name;
    bool earlier;
  } villages[] = {{"by this version", false}, {"by an earlier version", true}};
  struct Elsewhere {
    const char* name;
    std::string identity_sql;
  } strangers[] = {
      {"another identity",
       "UPDATE kv SET value='00112233445566778899aabbccddeeff' "
       "WHERE key='identity'"},
      {"no identity (an older save)", "DELETE FROM kv WHERE key='identity'"},
      {"an identity that would name a folder", "UPDATE kv SET value='../..' WHERE key='identity'"},
      {"the person's identity",
       "UPDATE kv SET value=(SELECT value FROM kv WHERE key='identity') WHERE key='identity'"},
  };
  for (const Made& made : villages) {
    SCOPED_TRACE(made.name);
    Folder f(made.earlier ? "earlier" : "this",
             made.earlier ? std::function<void(const Paths&, db::Connection&)>(earlier_scribe)
                          : nullptr);
    const std::int64_t scribe = made.earlier ? 2 : persons_scribe(f);
    ASSERT_EQ(scribe, 2);
    const PersonsPlaces persons = persons_places(f.paths(), scribe);
    // Saved and left at once: an earlier version's places are the person's
    // even when a village from elsewhere is the first to ask for them.
    const std::string mine = must(backup::save_village(f.state(), "mine"));

    for (const Elsewhere& e : strangers) {
      SCOPED_TRACE(e.name);
      std::string theirs = f.from_elsewhere(
          mine, std::string("theirs-") + std::to_string(&e - strangers), e.identity_sql);
      must(backup::load_village(f.state(), theirs));
      ASSERT_EQ(f.agent(scribe).slug, "scribe");
      expect_reached(f, scribe, false, "loaded from elsewhere");

      // What it makes is its own, and so is what its removal takes.
      must(agents::set_agent_key(f.state(), scribe, "anthropic", "sk-ant-theirs"));
      fs::path their_ws = must(sandbox::workspace_of(f.state(), f.agent(scribe)));
      write_bytes(their_ws / "their-notes.md", "theirs");
      EXPECT_EQ(read_bytes(persons.key), kPersonsKey);
      must(agents::remove_agent(f.state(), scribe, agents::KeepChoice{}));
      EXPECT_FALSE(fs::exists(their_ws));
      EXPECT_EQ(read_bytes(persons.draft), "Chapter one");
      EXPECT_EQ(read_bytes(persons.key), kPersonsKey);

      must(backup::load_village(f.state(), mine));
      expect_reached(f, scribe, true, "the person's save loaded back");
    }
    // And after a restart with the person's village in place.
    f.start();
    expect_reached(f, scribe, true, "the person's village after a restart");
  }
}

// The person's own save and backup from before villages had identities
// share the village's founding: whichever way they come back (loaded, once
// or twice, loaded by an earlier version run in between, the backup
// restored here), their agent finds its workspace, its own key and its
// coding folder, also after a restart. A village from elsewhere made to
// look as old (no identity), with the agent's id and name, finds none.
TEST(AgentPlaces, ThePersonsOwnVillageFromBeforeIdentitiesKeepsItsPlaces) {
  enum class Way { kLoaded, kLoadedTwice, kEarlierVersionLoadedIt, kBackupRestored };
  struct Case {
    const char* name;
    Way way;
  } cases[] = {{"loaded", Way::kLoaded},
               {"loaded twice", Way::kLoadedTwice},
               {"loaded by an earlier version run in between", Way::kEarlierVersionLoadedIt},
               {"its backup restored", Way::kBackupRestored}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f("older-" + std::to_string(static_cast<int>(c.way)), earlier_scribe);
    const std::int64_t scribe = 2;
    const std::string mine =
        f.from_before_identities(must(backup::save_village(f.state(), "current")), "mine");
    // A village from elsewhere made to look as old, kept in the saves (and
    // so in the backup) beside the person's.
    const std::string theirs =
        f.from_elsewhere(mine, "theirs", "DELETE FROM kv WHERE key='identity'");
    const fs::path backup_file = f.paths().root / "mine.dunmir";
    if (c.way == Way::kBackupRestored) {
      // An earlier version's backup: no identity, no record of villages.
      {
        auto db = f.state().lock_db();
        must(db->exec("DELETE FROM kv WHERE key='identity'"));
      }
      fs::rename(f.paths().root / "attachments" / ".villages", f.paths().root / "villages");
      must(backup::write_backup(f.state(), backup_file, true));
      fs::rename(f.paths().root / "villages", f.paths().root / "attachments" / ".villages");
      f.start();
    }
    // It is in place before.
    must(backup::load_village(f.state(), theirs));
    expect_reached(f, scribe, false, "a village from elsewhere made to look older");

    switch (c.way) {
      case Way::kLoaded: must(backup::load_village(f.state(), mine)); break;
      case Way::kLoadedTwice:
        must(backup::load_village(f.state(), mine));
        must(backup::load_village(f.state(), theirs));
        must(backup::load_village(f.state(), mine));
        break;
      case Way::kEarlierVersionLoadedIt:
        f.stop();
        fs::remove(f.paths().db_path.string() + "-wal");
        fs::remove(f.paths().db_path.string() + "-shm");
        fs::copy_file(f.paths().saves / mine, f.paths().db_path,
                      fs::copy_options::overwrite_existing);
        f.start();
        break;
      case Way::kBackupRestored:
        must(backup::restore_backup(f.state(), backup_file));
        f.start();
        break;
    }
    expect_reached(f, scribe, true, "brought back");
    f.start();
    expect_reached(f, scribe, true, "after a restart");
    must(backup::load_village(f.state(), theirs));
    expect_reached(f, scribe, false, "the village from elsewhere again");
  }
}

// The person's own save from before identities, loaded by a version that
// drew it a new identity of its own and took it for one from elsewhere:
// while it was in place its agents made places under that identity (a
// workspace file beside the Mayor's, a newer own key, a coding folder) and
// an agent hired then was recorded as that identity's. Once this version
// settles the village to the person's identity by its founding, all of it
// is the person's: at the start, after a restart and after the save is
// loaded again. A save from elsewhere carrying that identity reaches none.
TEST(AgentPlaces, PlacesMadeUnderAnIdentityTheVillageCarriedStayThePersons) {
  const std::string carried = "0123456789abcdef0123456789abcdef";
  // Where a stop cut this version's first start short, before the start
  // that finishes it.
  using CutShort = std::function<void(const Paths&, const std::string&, const std::string&)>;
  auto note_carried = [](const Paths& p, const std::string& persons, const std::string& x) {
    const fs::path record = p.root / "attachments" / ".villages";
    write_bytes(record, read_bytes(record) + "carried " + x + " " + persons + "\n");
  };
  struct Case {
    const char* name;
    CutShort cut_short;
  } cases[] = {
      {"not cut short", nullptr},
      {"the carried identity noted, the village not yet settled", note_carried},
      {"the village settled, nothing folded yet",
       [&](const Paths& p, const std::string& persons, const std::string& x) {
         note_carried(p, persons, x);
         db::Connection c = must(db::Connection::open(p.db_path.string()));
         must(c.execute("UPDATE kv SET value=? WHERE key='identity'", {persons}));
       }},
      {"a workspace entry moved",
       [&](const Paths& p, const std::string& persons, const std::string& x) {
         note_carried(p, persons, x);
         fs::rename(p.workspaces / x / "1-mayor" / "ws2.txt", p.workspaces / "1-mayor" / "ws2.txt");
       }},
      {"the older key set aside",
       [&](const Paths& p, const std::string& persons, const std::string& x) {
         note_carried(p, persons, x);
         fs::rename(vault::vault_path(p.root, "agent.1.anthropic"),
                    vault::vault_path(p.root, "agent.1.anthropic.before-load"));
       }},
  };
  for (const Case& cut : cases) {
    SCOPED_TRACE(cut.name);
    Folder f("carried-" + std::to_string(&cut - cases));
    const std::string persons = f.identity();
    const fs::path mayor_ws = f.paths().workspaces / "1-mayor";
    write_bytes(mayor_ws / "ws.txt", "before");
    must(vault::vault_write(f.paths().root, "agent.1.anthropic", "sk-ant-before"));
    const fs::path before_key = vault::vault_path(f.paths().root, "agent.1.anthropic");
    fs::last_write_time(before_key, fs::last_write_time(before_key) - std::chrono::hours(48));
    const std::string mine =
        f.from_before_identities(must(backup::save_village(f.state(), "current")), "mine");

    // What the earlier version left: the save in place with the identity it
    // drew, recorded as from elsewhere, and what was made under it.
    f.stop();
    fs::remove(f.paths().db_path.string() + "-wal");
    fs::remove(f.paths().db_path.string() + "-shm");
    fs::copy_file(f.paths().saves / mine, f.paths().db_path, fs::copy_options::overwrite_existing);
    {
      db::Connection c = must(db::Connection::open(f.paths().db_path.string()));
      must(c.execute("INSERT INTO kv(key, value) VALUES('identity', ?)", {carried}));
      std::int64_t v = must(c.query_value<std::int64_t>("SELECT MIN(id) FROM vorlens"));
      ASSERT_EQ(must(db::insert_agent(c, v, "scribe", "Writer", "Write.", "rehearsal", {}, false)),
                2);
    }
    {
      const fs::path record = f.paths().root / "attachments" / ".villages";
      write_bytes(record, read_bytes(record) + "elsewhere " + carried + "\n");
    }
    write_bytes(f.paths().workspaces / carried / "1-mayor" / "ws.txt", "after, same name");
    write_bytes(f.paths().workspaces / carried / "1-mayor" / "ws2.txt", "after");
    fs::create_directories(f.paths().workspaces / carried / "1-mayor" / ".tmp");
    must(vault::vault_write(f.paths().root, "agent.1.anthropic." + carried, "sk-ant-after"));
    write_bytes(f.paths().root / "accounts" / "gemini" / carried / "1" / "system.md", "after");
    write_bytes(f.paths().workspaces / ".owners" / "1", persons + "\n");
    write_bytes(f.paths().root / "owners" / "1", persons + "\n");
    write_bytes(f.paths().workspaces / ".owners" / "2", carried + "\n");
    write_bytes(f.paths().root / "owners" / "2", carried + "\n");
    write_bytes(f.paths().workspaces / "2-scribe" / kDraft, "Chapter one");
    must(vault::vault_write(f.paths().root, "agent.2.anthropic", kPersonsKey));

    if (cut.cut_short) cut.cut_short(f.paths(), persons, carried);
    auto listed = [&](std::int64_t id) {
      std::set<std::string> out;
      auto list = f.run(R"({"op":"workspace_files","agent_id":)" + std::to_string(id) + "}");
      if (!list) {
        out.insert("error: " + list.error().render());
        return out;
      }
      for (const Json& e : *list) out.insert(e["path"].get<std::string>());
      return out;
    };
    // Agent 2 is in the village only where it was hired: the person's older
    // save predates it.
    auto expect_persons = [&](const std::string& when, bool scribe) {
      SCOPED_TRACE(when);
      EXPECT_EQ(f.identity(), persons);
      const std::set<std::string> files = listed(1);
      for (const char* name : {"ws.txt", "ws2.txt", "ws (from load).txt"}) {
        EXPECT_TRUE(files.count(name)) << name;
      }
      EXPECT_EQ(read_bytes(mayor_ws / "ws.txt"), "before");
      EXPECT_EQ(read_bytes(mayor_ws / "ws (from load).txt"), "after, same name");
      EXPECT_EQ(agents::agent_own_key(f.state(), 1, "anthropic"), "sk-ant-after");
      EXPECT_EQ(read_bytes(vault::vault_path(f.paths().root, "agent.1.anthropic.before-load")),
                "sk-ant-before");
      EXPECT_EQ(must(agent_program_folder(f.state(), "gemini", 1)),
                owned_program_folder(f.paths().root, "gemini", 1));
      EXPECT_EQ(read_bytes(owned_program_folder(f.paths().root, "gemini", 1) / "system.md"),
                "after");
      if (!scribe) return;
      EXPECT_TRUE(listed(2).count(std::string(kDraft)));
      EXPECT_EQ(agents::agent_own_key(f.state(), 2, "anthropic"), std::string(kPersonsKey));
    };

    f.start();
    expect_persons("this version's start", true);
    f.start();
    expect_persons("a restart", true);
    const std::string later = must(backup::save_village(f.state(), "later"));
    must(backup::load_village(f.state(), mine));
    expect_persons("the older save loaded again", false);

    // A stranger's save carrying that identity, founded elsewhere.
    const std::string theirs = f.from_elsewhere(
        mine, "theirs", "INSERT INTO kv(key, value) VALUES('identity', '" + carried + "')");
    must(backup::load_village(f.state(), theirs));
    EXPECT_NE(f.identity(), persons);
    EXPECT_EQ(listed(1), std::set<std::string>());
    EXPECT_NE(agents::agent_own_key(f.state(), 1, "anthropic"), "sk-ant-after");
    EXPECT_NE(must(agent_program_folder(f.state(), "gemini", 1)),
              owned_program_folder(f.paths().root, "gemini", 1));
    must(backup::load_village(f.state(), later));
    expect_persons("the person's later save back after the stranger's", true);
  }
}

// A backup from elsewhere, restored with its workspaces: its agent of the
// person's agent's id finds the workspace the backup brought, never the
// person's key; the person's own backup, restored over it, brings the
// person's workspace back and finds the key again.
TEST(AgentPlaces, ARestoredBackupReachesOnlyWhatItBrought) {
  // Made by this version, or by an earlier one whose workspaces carry no
  // owner records (the start gives them to the village it restored).
  for (bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "by an earlier version" : "by this version");
    Folder stranger("stranger");
    std::int64_t their_scribe = stranger.add_agent("scribe");
    write_bytes(
        must(sandbox::workspace_at(stranger.state(), their_scribe, "scribe")) / "their-notes.md",
        "theirs");
    if (earlier) fs::remove_all(stranger.paths().workspaces / ".owners");
    fs::path their_backup = stranger.paths().root / "theirs.dunmir";
    must(backup::write_backup(stranger.state(), their_backup, true));

    Folder f("person");
    const std::int64_t scribe = persons_scribe(f);
    ASSERT_EQ(scribe, their_scribe);
    const PersonsPlaces persons = persons_places(f.paths(), scribe);
    fs::path own_backup = f.paths().root / "mine.dunmir";
    must(backup::write_backup(f.state(), own_backup, true));

    must(backup::restore_backup(f.state(), their_backup));
    f.start();
    fs::path ws = must(sandbox::workspace_of(f.state(), f.agent(scribe)));
    EXPECT_TRUE(fs::exists(ws / "their-notes.md"));
    EXPECT_FALSE(fs::exists(ws / kDraft));
    EXPECT_EQ(agents::agent_own_key(f.state(), scribe, "anthropic"), std::nullopt);
    must(agents::remove_agent(f.state(), scribe, agents::KeepChoice{}));
    EXPECT_EQ(read_bytes(persons.key), kPersonsKey);

    must(backup::restore_backup(f.state(), own_backup));
    f.start();
    expect_reached(f, scribe, true, "the person's backup restored");
  }
}

// The start reads ids only from the names the program gives places; any
// other name in those folders (a restored backup may hold anything) is
// passed over, and an id it reads gets the one record its place needs.
TEST(AgentPlaces, TheStartGivesTheLiveVillageOnlyPlacesUnderTheirOwnNames) {
  Folder f("names");
  const std::string mine = f.identity();
  const std::string ws = "workspaces/.owners";
  const std::string owners = "owners";
  struct Case {
    std::int64_t id;
    std::string place;
    std::string record;  // empty: no record made
  } cases[] = {
      {41, "workspaces/41-scribe", ws},
      {42, "workspaces/042-x", ws},
      {43, "workspaces/43", ""},
      {44, "workspaces/x-44", ""},
      {45, "workspaces/" + std::string(32, '4') + "/45-x", ""},
      {46, "workspaces/1234567890123456789046-x", ""},
      {51, "connectors/agent.51.anthropic.token", owners},
      {52, "connectors/agent.52.openai.token", owners},
      {53, "connectors/agent.53.other.token", ""},
      {54, "connectors/agent.54.anthropic." + std::string(32, 'a') + ".token", ""},
      {55, "connectors/agent.x55.anthropic.token", ""},
      {56, "connectors/agent.56.anthropic", ""},
      {61, "accounts/gemini/61", owners},
      {62, "accounts/chatgpt/62", owners},
      {63, "accounts/gemini/63-x", ""},
      {64, "accounts/gemini/" + std::string(32, 'b') + "/64", ""},
  };
  f.stop();
  for (const Case& c : cases) {
    fs::path p = f.paths().root / c.place;
    if (c.place.starts_with("connectors")) {
      write_bytes(p, "sk-x");
    } else {
      fs::create_directories(p);
    }
  }
  f.start();
  for (const Case& c : cases) {
    for (const std::string& records : {ws, owners}) {
      fs::path record = f.paths().root / records / std::to_string(c.id);
      EXPECT_EQ(fs::exists(record), records == c.record) << c.place << " in " << records;
      if (records == c.record) {
        EXPECT_EQ(read_bytes(record), mine + "\n") << c.place;
      }
    }
  }
}

// The owner record of an id as it may be found: a record that is not an
// ordinary file holding an identity (a damaged one, or one a restored
// backup put there) is nobody's, stays as it is, and is read without
// waiting.
TEST(AgentPlaces, AnOwnerRecordNotAsWrittenGivesThePlacesToNoVillage) {
  Folder f("records");
  const std::string mine = f.identity();
  struct Case {
    const char* name;
    std::function<void(const fs::path& record)> make;
    bool owned;
  } cases[] = {
      {"none", [](const fs::path&) {}, true},
      {"this village's", [&](const fs::path& r) { write_bytes(r, mine + "\n"); }, true},
      {"another village's",
       [](const fs::path& r) { write_bytes(r, "00112233445566778899aabbccddeeff\n"); }, false},
      {"not an identity", [](const fs::path& r) { write_bytes(r, "../../connectors"); }, false},
      {"empty", [](const fs::path& r) { write_bytes(r, ""); }, false},
      {"too long", [&](const fs::path& r) { write_bytes(r, mine + std::string(100, ' ')); }, false},
      {"a pipe",
       [](const fs::path& r) {
         fs::create_directories(r.parent_path());
         ASSERT_EQ(::mkfifo(r.c_str(), 0600), 0);
       },
       false},
      {"a folder", [](const fs::path& r) { fs::create_directories(r); }, false},
      {"a link to this village's record",
       [&](const fs::path& r) {
         write_bytes(r.parent_path() / "elsewhere", mine + "\n");
         fs::create_symlink("elsewhere", r);
       },
       false},
  };
  std::int64_t id = 100;
  for (const Case& c : cases) {
    ++id;
    SCOPED_TRACE(c.name);
    const fs::path ws_record = f.paths().workspaces / ".owners" / std::to_string(id);
    const fs::path other_record = f.paths().root / "owners" / std::to_string(id);
    c.make(ws_record);
    c.make(other_record);
    const auto before = fs::symlink_status(ws_record).type();

    fs::path folder = must(agent_workspaces_folder(f.state(), id));
    std::string key = must(agent_key_name(f.state(), id, "openai"));
    fs::path program = must(agent_program_folder(f.state(), "chatgpt", id));
    if (c.owned) {
      EXPECT_EQ(folder, f.paths().workspaces);
      EXPECT_EQ(key, "agent." + std::to_string(id) + ".openai");
      EXPECT_EQ(program, owned_program_folder(f.paths().root, "chatgpt", id));
      EXPECT_EQ(read_bytes(ws_record), mine + "\n");
      EXPECT_EQ(read_bytes(other_record), mine + "\n");
    } else {
      EXPECT_EQ(folder, f.paths().workspaces / mine);
      EXPECT_EQ(key, "agent." + std::to_string(id) + ".openai." + mine);
      EXPECT_EQ(program, f.paths().root / "accounts" / "chatgpt" / mine / std::to_string(id));
      EXPECT_EQ(fs::symlink_status(ws_record).type(), before);
    }
    EXPECT_TRUE(vault::valid_entry_name(key)) << key;
  }
}

// The person had two data folders and, under a version from before villages
// had identities, loaded the save of the other one here; it was in place
// when this version first started. This folder's own village, whose save
// lay in `saves` then, is the person's too and shares with it what that
// version made (the workspace, the key, the coding folder of the agent both
// call "scribe"): loaded, it reaches them, and whichever of the two removes
// the agent keeping nothing leaves them to the other. What either makes
// after the update is its own: the other's agent of an id made since (the
// poet) reaches none of it. A save from elsewhere made to look as old
// reaches nothing.
TEST(AgentPlaces, TheVillagesAFolderHeldAtTheUpdateShareWhatAnEarlierVersionMade) {
  // The other folder's village in place with the places the earlier
  // version made; this folder's own, founded at another time, with the
  // scribe and a poet, in `saves`.
  auto earlier = [](const Paths& p, db::Connection& c) {
    earlier_scribe(p, c);
    const std::int64_t v = must(c.query_value<std::int64_t>("SELECT MIN(id) FROM vorlens"));
    const fs::path own = p.saves / "own.vorlen";
    must(c.execute("VACUUM INTO ?", {own.string()}));
    must(c.exec("DELETE FROM kv WHERE key='identity'"));
    db::Connection s = must(db::Connection::open(own.string()));
    must(s.exec("DELETE FROM kv WHERE key='identity'"));
    must(s.execute("UPDATE vorlens SET created_at=?", {founding_time(2000)}));
    must(s.execute("UPDATE agents SET created_at=?", {founding_time(2000)}));
    must(db::insert_agent(s, v, "poet", "Poet", "Rhyme.", "rehearsal", {}, false));
  };
  Folder f("held", earlier);
  const std::int64_t scribe = 2;
  const std::string other = f.identity();
  const std::string other_save = must(backup::save_village(f.state(), "other"));
  expect_reached(f, scribe, true, "the village in place at the update");
  // Its poet, hired after the update, with a key and a draft of its own.
  const std::int64_t poet = f.add_agent("poet");
  ASSERT_EQ(poet, 3);
  must(agents::set_agent_key(f.state(), poet, "anthropic", "sk-ant-the-poets"));
  write_bytes(must(sandbox::workspace_at(f.state(), poet, "poet")) / kDraft, "Verse");

  must(backup::load_village(f.state(), "own.vorlen"));
  const std::string own = f.identity();
  EXPECT_NE(own, other);
  EXPECT_TRUE(db::is_persons_village(f.paths().root, own));
  expect_reached(f, scribe, true, "this folder's own village loaded");
  EXPECT_FALSE(fs::exists(must(sandbox::workspace_at(f.state(), poet, "poet")) / kDraft));
  EXPECT_EQ(agents::agent_own_key(f.state(), poet, "anthropic"), std::nullopt);
  f.start();
  expect_reached(f, scribe, true, "this folder's own village after a restart");

  const PersonsPlaces places = persons_places(f.paths(), scribe);
  const fs::path program = owned_program_folder(f.paths().root, "gemini", scribe);
  auto expect_left = [&](const std::string& when) {
    EXPECT_EQ(read_bytes(places.draft), "Chapter one") << when;
    EXPECT_EQ(read_bytes(places.key), kPersonsKey) << when;
    EXPECT_TRUE(fs::exists(program / "system.md")) << when;
  };
  must(agents::remove_agent(f.state(), scribe, agents::KeepChoice{}));
  expect_left("removed by this folder's own village");
  // Nor does a start finishing a removal a stop cut short take them.
  must(db::kv_set(*f.state().lock_db(), std::string(db::kRemovalFilesKey) + std::to_string(scribe),
                  R"({"remove_workspace":true})"));
  agents::undo_interrupted_removals(f.state());
  expect_left("a start finishing the removal");
  must(backup::load_village(f.state(), other_save));
  expect_reached(f, scribe, true, "the other village loaded back");
  must(agents::remove_agent(f.state(), scribe, agents::KeepChoice{}));
  expect_left("removed by the other village");
  must(backup::load_village(f.state(), "own.vorlen"));
  expect_reached(f, scribe, true, "this folder's own village loaded back");

  const std::string theirs = f.from_elsewhere("own.vorlen", "theirs", "SELECT 1");
  must(backup::load_village(f.state(), theirs));
  EXPECT_FALSE(db::is_persons_village(f.paths().root, f.identity()));
  expect_reached(f, scribe, false, "a village from elsewhere made to look as old");
}

}  // namespace
}  // namespace vorlen
