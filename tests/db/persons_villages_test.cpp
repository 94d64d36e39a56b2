// The person's own villages of a data folder: the village in place at a
// start, never one a load brought from elsewhere, and none at all while the
// record can't be read.
#include "core/db/persons_villages.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/db/kv.h"
#include "tests/base/file_bytes.h"
#include "tests/db/db_fixture.h"

// A namespace of its own: the test files are built as one.
namespace vorlen::db::persons_test {
namespace {

using testing::fresh_db;
using testing::must;
using testing::temp_folder;
using testing::write_file;
namespace fs = std::filesystem;

const std::string kMine = "0123456789abcdef0123456789abcdef";
const std::string kStranger = "fedcba9876543210fedcba9876543210";

Connection village(const std::string& identity) {
  Connection c = fresh_db();
  must(kv_set(c, kVillageIdentityKey, identity));
  return c;
}

fs::path record_of(const fs::path& root) {
  return root / "attachments" / std::string(kPersonsVillagesName);
}

// Which villages a data folder takes for the person's, after the steps of
// each case in order.
TEST(PersonsVillages, TheVillagesInPlaceAtAStartAndNoneFromElsewhere) {
  enum Step { kStartWithMine, kStartWithStranger, kLoadStranger, kLoadMine };
  struct Case {
    std::string what;
    std::vector<Step> steps;
    bool mine, stranger;
  };
  const Case cases[] = {
      {"a first start", {kStartWithMine}, true, false},
      {"a save from elsewhere loaded", {kStartWithMine, kLoadStranger}, true, false},
      {"a start with it in place",
       {kStartWithMine, kLoadStranger, kStartWithStranger},
       true,
       false},
      {"the person's own save loaded", {kStartWithMine, kLoadMine, kStartWithMine}, true, false},
      // An earlier version loaded it, or a restored backup of one brought it.
      {"a start that finds another village in place",
       {kStartWithMine, kStartWithStranger},
       true,
       true},
      {"a load before any start", {kLoadStranger, kStartWithMine}, true, false},
  };
  for (const Case& c : cases) {
    fs::path root = temp_folder("persons");
    Connection mine = village(kMine), stranger = village(kStranger);
    for (Step step : c.steps) {
      switch (step) {
        case kStartWithMine: must(record_persons_village(mine, root)); break;
        case kStartWithStranger: must(record_persons_village(stranger, root)); break;
        case kLoadStranger: must(record_village_from_elsewhere(root, kStranger)); break;
        case kLoadMine: must(record_village_from_elsewhere(root, kMine)); break;
      }
    }
    EXPECT_EQ(is_persons_village(root, kMine), c.mine) << c.what;
    EXPECT_EQ(is_persons_village(root, kStranger), c.stranger) << c.what;
  }
}

// Only a whole identity of the form a village draws is ever the person's;
// a village whose identity has another form is never recorded.
TEST(PersonsVillages, OnlyAWholeIdentityOfItsForm) {
  fs::path root = temp_folder("forms");
  Connection mine = village(kMine);
  must(record_persons_village(mine, root));
  const std::vector<std::string> others = {std::string(),  kMine.substr(1),
                                           kMine + "0",    "0123456789ABCDEF0123456789ABCDEF",
                                           "own " + kMine, kMine.substr(0, 31) + "\n"};
  for (const std::string& other : others) {
    EXPECT_FALSE(is_persons_village(root, other)) << other;
  }
  fs::path other_root = temp_folder("forms-other");
  for (const std::string& identity : std::vector<std::string>{"xyz", kMine.substr(0, 31) + "g"}) {
    Connection odd = village(identity);
    must(record_persons_village(odd, other_root));
    EXPECT_FALSE(fs::exists(record_of(other_root))) << identity;
  }
  Connection none = fresh_db();
  must(none.exec("DELETE FROM kv WHERE key='identity'"));
  must(record_persons_village(none, other_root));
  EXPECT_FALSE(fs::exists(record_of(other_root)));
}

// A record that can't be read names no village, is left as it is, and a
// load from elsewhere is refused rather than left unnamed; one half written
// by a stop goes at the next write.
TEST(PersonsVillages, ARecordThatCantBeReadNamesNone) {
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"a pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"too large",
       [](const fs::path& p) {
         write_file(p, "own " + kMine + "\n" + std::string(kMaxPersonsVillagesBytes, '#'));
       }},
  };
  for (const Case& c : cases) {
    fs::path root = temp_folder("unreadable");
    fs::create_directories(root / "attachments");
    c.make(record_of(root));
    Connection mine = village(kMine);
    EXPECT_FALSE(record_persons_village(mine, root).ok()) << c.what;
    EXPECT_FALSE(is_persons_village(root, kMine)) << c.what;
    EXPECT_FALSE(record_village_from_elsewhere(root, kStranger).ok()) << c.what;
  }
  fs::path root = temp_folder("half");
  fs::create_directories(root / "attachments");
  write_file(root / "attachments" / "..villages.tmp-1-1", "own " + kStranger + "\n");
  Connection mine = village(kMine);
  must(record_persons_village(mine, root));
  EXPECT_FALSE(fs::exists(root / "attachments" / "..villages.tmp-1-1"));
  EXPECT_TRUE(is_persons_village(root, kMine));
  EXPECT_FALSE(is_persons_village(root, kStranger));
}

// A village founded at `when`: its first settlement and Mayor made then.
Connection founded(const std::string& identity, const std::string& when) {
  Connection c = village(identity);
  must(c.execute("INSERT INTO vorlens(name,x,z,created_at) VALUES('Mill',0,0,?)", {when}));
  must(c.execute(
      "INSERT INTO agents(vorlen_id,slug,role,prompt,model,tools,plot,is_mayor,created_at) "
      "VALUES(1,'mayor','Mayor','Lead.','rehearsal','[]',0,1,?)",
      {when}));
  if (identity.empty()) must(c.exec("DELETE FROM kv WHERE key='identity'"));
  return c;
}

std::string identity_of(Connection& c) { return must(village_identity(c)); }

// A village as a version before any record of villages kept it: its held
// messages and paused work without their session, and no table of a
// temporary chat's earlier sessions.
Connection before_any_record(Connection c) {
  must(
      c.exec("ALTER TABLE pending_says DROP COLUMN session_id; "
             "ALTER TABLE paused_work DROP COLUMN session_id; "
             "DROP TRIGGER earlier_sessions_gone; DROP TABLE earlier_sessions"));
  return c;
}

// A village read from `file` as a load reads it: its rows, with the digest
// of the file's bytes.
Connection loaded_from(const fs::path& file) {
  const fs::path copy = temp_folder("loaded") / "copy.sqlite";
  fs::copy_file(file, copy);
  Connection c = must(Connection::open(copy.string()));
  must(kv_set(c, kReadFromKey, must(file_digest(file))));
  return c;
}

// A copy of the village `c` holds, as a save of it is.
Connection copy_of(Connection& c) {
  const fs::path file = temp_folder("copy") / "copy.sqlite";
  must(c.execute("VACUUM INTO ?", {file.string()}));
  return must(Connection::open(file.string()));
}

// Whose a village is, by the secret a copy of it holds: a copy of the
// person's village, whatever identity it says it has (one drawn by an
// earlier load, one no record names, their own), is theirs and takes their
// identity. Their founding and identity without their secret (a save forged
// by whoever learnt the second it was founded), or with another's, prove
// nothing, nor does their secret with another founding; such a village
// loses the person's identity. In place at a start, a village without a
// secret is one an earlier version left, and is told by its founding.
TEST(PersonsVillages, AVillageIsThePersonsByTheSecretItsCopiesHold) {
  const std::string when = "2025-06-01T09:30:00+02:00";
  const std::string drawn = "00112233445566778899aabbccddeeff";
  struct Case {
    std::string what;
    std::string sql;        // run on a copy of the person's village
    bool elsewhere_before;  // the drawn identity already named as from elsewhere
    bool persons;           // loaded: the person's, with their identity
    bool in_place;          // the same in place at a start
  };
  const Case cases[] = {
      {"the person's own save", "", false, true, true},
      {"their save given an identity by an earlier load",
       "UPDATE kv SET value='" + drawn + "' WHERE key='identity'", true, true, true},
      {"their save under an identity no record names",
       "UPDATE kv SET value='" + kStranger + "' WHERE key='identity'", false, true, true},
      {"their founding and identity without their secret",
       "DELETE FROM kv WHERE key='village_secret'", false, false, true},
      {"their founding and identity with another secret",
       "UPDATE kv SET value='" + std::string(64, 'a') + "' WHERE key='village_secret'", false,
       false, false},
      {"their secret with another founding",
       "UPDATE vorlens SET created_at='2025-06-01T09:30:01+02:00'", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path root = temp_folder("secret");
    Connection mine = founded(kMine, when);
    must(record_persons_village(mine, root));
    if (c.elsewhere_before) must(record_village_from_elsewhere(root, drawn));
    Connection loaded = copy_of(mine);
    if (!c.sql.empty()) must(loaded.exec(c.sql));
    must(name_loaded_village(mine, loaded, root));
    const std::string now = identity_of(loaded);
    EXPECT_EQ(now == kMine, c.persons) << now;
    EXPECT_TRUE(is_village_identity(now)) << now;
    EXPECT_EQ(is_persons_village(root, now), c.persons);
    if (c.elsewhere_before) {
      EXPECT_EQ(carried_into(root, kMine), std::vector<std::string>{drawn});
    }
    // Loaded again, and in place at a start.
    Connection again = copy_of(mine);
    if (!c.sql.empty()) must(again.exec(c.sql));
    EXPECT_EQ(must(settle_village(again, root)), c.persons);
    EXPECT_EQ(identity_of(again) == kMine, c.persons);
    Connection in_place = copy_of(mine);
    if (!c.sql.empty()) must(in_place.exec(c.sql));
    must(record_persons_village(in_place, root));
    EXPECT_EQ(identity_of(in_place) == kMine, c.in_place);
    EXPECT_TRUE(is_persons_village(root, kMine));
  }
}

// A record an earlier version wrote names the person's villages without
// their founding: the village in place gets its founding beside it, and
// one under another of their identities that an earlier version left in
// place keeps it (nothing of theirs hidden), with its founding and a
// secret noted. A copy of either, loaded without its identity, is found by
// the secret it holds; a founding of their identity's without it is not.
TEST(PersonsVillages, AnEarlierRecordGetsTheFoundings) {
  const std::string when = "2025-06-01T09:30:00+02:00";
  const std::string older = "2024-01-01T00:00:00+00:00";
  fs::path root = temp_folder("earlier-record");
  fs::create_directories(root / "attachments");
  write_file(record_of(root), "own " + kStranger + "\nown " + kMine + "\n");
  Connection mine = founded(kMine, when);
  must(record_persons_village(mine, root));
  Connection other = founded(kStranger, older);
  must(other.exec("DELETE FROM kv WHERE key='village_secret'"));
  EXPECT_TRUE(must(settle_village(other, root, Came::in_place)));
  EXPECT_EQ(identity_of(other), kStranger);
  for (Connection* village : {&mine, &other}) {
    const std::string identity = identity_of(*village);
    Connection save = copy_of(*village);
    must(save.exec("DELETE FROM kv WHERE key='identity'"));
    must(name_loaded_village(mine, save, root));
    EXPECT_EQ(identity_of(save), identity);
  }
  // Another founding under the same identity is not that village, nor is
  // its founding without its secret.
  Connection forged = founded(kStranger, "2023-01-01T00:00:00+00:00");
  EXPECT_FALSE(must(settle_village(forged, root)));
  EXPECT_NE(identity_of(forged), kStranger);
  Connection bare = founded(kStranger, older);
  must(bare.exec("DELETE FROM kv WHERE key='village_secret'"));
  EXPECT_FALSE(must(settle_village(bare, root)));
  EXPECT_NE(identity_of(bare), kStranger);
}

// Whether the village `now` is the person's and shares the places of the
// village in place (workspace 1, agents 1 and 2), or is neither.
void expect_shares_mine(const fs::path& root, const std::string& now, bool persons) {
  EXPECT_EQ(is_persons_village(root, now), persons);
  const SharedPlaces shared = shared_places(root, now);
  const std::vector<std::int64_t> none;
  EXPECT_EQ(shared.owner, persons ? kMine : "");
  EXPECT_EQ(shared.workspaces, persons ? std::vector<std::int64_t>{1} : none);
  EXPECT_EQ(shared.agents, (persons ? std::vector<std::int64_t>{1, 2} : none));
}

// At the update from a version that kept no record (under which every
// village of the folder reached the places named by agent ids), the
// villages the folder held besides the one in place, its saves and day
// copies, are the person's, each under an identity of its own, and share
// the places that start gave the village in place. A file that can't be
// read as a village (a table that is a view, damaged bytes, a folder) notes
// nothing, nor does a save dropped in after that start.
TEST(PersonsVillages, TheVillagesTheFolderHeldAtTheUpdateAreThePersons) {
  const std::string in_place = "2026-12-16T23:24:42+00:00";
  const std::string saved = "2026-12-16T23:24:38+00:00";
  const std::string copied = "2026-12-01T08:00:00+00:00";
  const std::string viewed = "2026-12-02T08:00:00+00:00";
  const std::string later = "2026-12-17T08:00:00+00:00";
  const std::string drawn = "00112233445566778899aabbccddeeff";
  auto save_to = [](Connection c, const fs::path& file) {
    must(c.execute("VACUUM INTO ?", {file.string()}));
  };
  // The folder at the update, then its first start and a second one.
  auto updated = [&](const std::string& name) {
    fs::path root = temp_folder(name);
    fs::create_directories(root / "saves");
    fs::create_directories(root / "backups");
    save_to(founded("", saved), root / "saves" / "mine-1.vorlen");
    save_to(founded(kMine, in_place), root / "saves" / "other-1.vorlen");
    save_to(founded("", copied), root / "backups" / "daily-2026-12-01.sqlite");
    // A village whose settlements are a view, which would give the
    // founding of one made at `viewed` if it were run.
    {
      Connection v = founded("", viewed);
      must(v.exec(
          "ALTER TABLE vorlens RENAME TO first; CREATE VIEW vorlens AS SELECT * FROM first"));
      save_to(std::move(v), root / "saves" / "view-1.vorlen");
    }
    write_file(root / "saves" / "junk-1.vorlen", "SQLite format 3\0 and then nothing");
    fs::create_directories(root / "saves" / "folder-1.vorlen");
    Connection live = founded(kMine, in_place);
    const PlacesAtUpdate at{{1}, {1, 2}};
    must(record_persons_village(live, root, &at));
    save_to(founded("", later), root / "saves" / "later-1.vorlen");
    must(record_persons_village(live, root, &at));
    return root;
  };
  // The file of the folder founded `when`.
  auto held_file = [&](const fs::path& root, const std::string& when) {
    if (when == copied) return root / "backups" / "daily-2026-12-01.sqlite";
    if (when == viewed) return root / "saves" / "view-1.vorlen";
    if (when == later) return root / "saves" / "later-1.vorlen";
    return root / "saves" / "mine-1.vorlen";
  };
  struct Case {
    std::string what;
    std::string identity, founded;
    bool persons;
  };
  const Case cases[] = {
      {"its save from before identities", "", saved, true},
      {"its day copy", "", copied, true},
      {"its save with an identity no record names", drawn, saved, true},
      {"its save claiming the identity of the village in place", kMine, saved, true},
      {"a village whose settlements were a view", "", viewed, false},
      {"a save dropped in after the update", "", later, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path root = updated("held");
    // Loaded from the file of that founding the folder holds, or from one
    // like it.
    const fs::path file = held_file(root, c.founded);
    Connection loaded = loaded_from(file);
    if (c.identity.empty()) {
      must(loaded.exec("DELETE FROM kv WHERE key='identity'"));
    } else {
      must(kv_set(loaded, kVillageIdentityKey, c.identity));
    }
    EXPECT_EQ(must(settle_village(loaded, root)), c.persons);
    const std::string now = identity_of(loaded);
    EXPECT_TRUE(is_village_identity(now)) << now;
    EXPECT_NE(now, kMine) << "never the identity of the village in place";
    if (c.identity == drawn) {
      EXPECT_EQ(now, drawn);
    }
    expect_shares_mine(root, now, c.persons);
    // Loaded again: the same village.
    Connection again = loaded_from(file);
    must(again.exec("DELETE FROM kv WHERE key='identity'"));
    EXPECT_EQ(must(settle_village(again, root)), c.persons);
    if (c.persons) {
      must(record_persons_village(again, root));
      EXPECT_EQ(identity_of(again), now);
    }
  }
  // The village in place shares them too; a folder that had its record
  // before notes nothing held.
  fs::path root = updated("held-owner");
  EXPECT_EQ(shared_places(root, kMine).owner, kMine);
  fs::path recorded = temp_folder("recorded");
  Connection live = founded(kMine, in_place);
  must(record_persons_village(live, recorded));
  fs::create_directories(recorded / "saves");
  save_to(founded("", saved), recorded / "saves" / "mine-1.vorlen");
  const PlacesAtUpdate at{{1}, {1}};
  must(record_persons_village(live, recorded, &at));
  Connection mine = loaded_from(recorded / "saves" / "mine-1.vorlen");
  EXPECT_FALSE(must(settle_village(mine, recorded)));
  EXPECT_EQ(shared_places(recorded, kMine).owner, "");
}

// A record an earlier version wrote kept no villages held at the update.
// The first start given the owner records looks once in the day copies: a
// copy made before any record (without what every version with one adds to
// the village at each open) was a village in place here when every village
// reached the places by agent ids, and is held for the person's first
// village, sharing the places its owner records name, when it carries an
// identity it could have had here: none, one of the person's (with the
// founding noted for it, if any), or that of the village the earlier
// version left in place, with its founding (that version loaded this
// folder's own save). An identity no record names, one named from
// elsewhere for another village, or one of the person's with another
// founding, is anyone's to give a file. A copy made since the record
// (whatever its identity), one whose held messages are a view or that
// can't be read as a village, and a save never count; nor does a copy that
// comes after the look, which no later start repeats.
TEST(PersonsVillages, AnEarlierRecordWithoutHeldVillagesLooksOnceInTheDayCopies) {
  const std::string in_place = "2026-12-16T23:24:42+00:00";
  const std::string drawn = "00112233445566778899aabbccddeeff";
  const std::string named = "abababababababababababababababab";
  auto save_to = [](Connection c, const fs::path& file) {
    must(c.execute("VACUUM INTO ?", {file.string()}));
  };
  // What made the copy: a version before any record (also one before the
  // held messages' table); one with a record;
  // one before any record, then its held messages made a view over a
  // table or its key-value table a view; a version with a record that
  // added a temporary chat's earlier sessions but not yet the held
  // messages' session.
  enum Made { kBefore, kNoSays, kSince, kSaysView, kKvView, kEarlierSessionsOnly };
  struct Case {
    std::string what;
    std::string identity, founded;
    Made made;
    std::string folder;  // where the file lies
    bool persons;
    // When the earlier version left in place, under the identity `drawn`,
    // a village founded then rather than the person's first.
    std::string left_founded = {};
  };
  const Case cases[] = {
      {"a day copy from before identities", "", "2026-12-01T08:00:00+00:00", kBefore, "backups",
       true},
      {"a day copy from before held messages and identities", "", "2026-12-08T08:00:00+00:00",
       kNoSays, "backups", true},
      {"a day copy of a village an earlier record named the person's", named,
       "2026-12-04T08:00:00+00:00", kBefore, "backups", true},
      {"a day copy claiming the person's identity, founded apart", kMine,
       "2026-12-04T08:00:00+00:00", kBefore, "backups", false},
      {"a day copy of the village left in place, named from elsewhere", drawn,
       "2026-12-03T08:00:00+00:00", kBefore, "backups", true, "2026-12-03T08:00:00+00:00"},
      {"a day copy whose identity no record names", kStranger, "2026-12-02T08:00:00+00:00", kBefore,
       "backups", false},
      {"a day copy of a village named from elsewhere, not in place", drawn,
       "2026-12-03T08:00:00+00:00", kBefore, "backups", false},
      {"a day copy of a village named from elsewhere, founded apart from the one in place", drawn,
       "2026-12-03T08:00:00+00:00", kBefore, "backups", false, "2026-12-09T08:00:00+00:00"},
      {"a day copy from before held messages of a village named from elsewhere", drawn,
       "2026-12-08T08:00:00+00:00", kNoSays, "backups", false},
      {"a day copy since the record of a village named from elsewhere", drawn,
       "2026-12-03T08:00:00+00:00", kSince, "backups", false},
      {"a day copy since the record whose identity no record names", kStranger,
       "2026-12-02T08:00:00+00:00", kSince, "backups", false},
      {"a day copy since the record from before identities", "", "2026-12-01T08:00:00+00:00",
       kSince, "backups", false},
      {"a day copy since the record claiming the person's identity", kMine,
       "2026-12-04T08:00:00+00:00", kSince, "backups", false},
      {"a day copy whose held messages are a view", drawn, "2026-12-05T08:00:00+00:00", kSaysView,
       "backups", false},
      {"a day copy whose key-value table is a view", "", "2026-12-05T08:00:00+00:00", kKvView,
       "backups", false},
      {"a day copy with earlier sessions but held messages without a session", drawn,
       "2026-12-07T08:00:00+00:00", kEarlierSessionsOnly, "backups", false},
      {"a save from before identities", "", "2026-12-06T08:00:00+00:00", kBefore, "saves", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path root = temp_folder("looked-back");
    fs::create_directories(root / "saves");
    fs::create_directories(root / "backups");
    // As the earlier version left it: the village in place named, a load
    // from elsewhere named, no held villages, no look.
    Connection live = founded(kMine, in_place);
    must(record_persons_village(live, root));
    must(record_village_from_elsewhere(root, drawn));
    // A village that version named the person's without a founding, as the
    // earliest versions with a record did.
    write_file(record_of(root), test_support::read_bytes(record_of(root)) + "own " + named + "\n");
    if (!c.left_founded.empty()) {
      live = founded(drawn, c.left_founded);
      must(live.exec("DELETE FROM kv WHERE key='village_secret'"));
    }
    {
      Connection copy = founded(c.identity, c.founded);
      if (c.made != kSince) copy = before_any_record(std::move(copy));
      if (c.made == kNoSays) must(copy.exec("DROP TABLE pending_says"));
      if (c.made == kSaysView) {
        must(copy.exec(
            "ALTER TABLE pending_says RENAME TO says_first; CREATE VIEW pending_says AS SELECT * "
            "FROM says_first"));
      }
      if (c.made == kKvView) {
        must(
            copy.exec("ALTER TABLE kv RENAME TO kv_first; CREATE VIEW kv AS SELECT * FROM "
                      "kv_first"));
      }
      if (c.made == kEarlierSessionsOnly) {
        must(copy.exec(
            "CREATE TABLE earlier_sessions (session_id INTEGER PRIMARY KEY, conversation_id "
            "INTEGER NOT NULL)"));
      }
      const std::string name = c.folder == "saves" ? "mine-1.vorlen" : "daily-2026-12-01.sqlite";
      save_to(std::move(copy), root / c.folder / name);
    }
    std::vector<std::string> asked;
    const PlacesOwnedBy owned_by = [&](std::string_view identity) {
      asked.emplace_back(identity);
      return PlacesAtUpdate{{1}, {1, 2}};
    };
    // A load's naming of the village in place never looks.
    must(record_persons_village(live, root));
    Connection before = founded("", c.founded);
    EXPECT_FALSE(must(settle_village(before, root)));
    // A start does.
    must(record_persons_village(live, root, nullptr, &owned_by));
    EXPECT_EQ(asked, c.persons ? std::vector<std::string>{kMine} : std::vector<std::string>{});
    const std::string name = c.folder == "saves" ? "mine-1.vorlen" : "daily-2026-12-01.sqlite";
    // (A key-value table that is a view is one a load's reading makes a
    // table of its own.)
    Connection loaded =
        c.made == kKvView ? founded("", c.founded) : loaded_from(root / c.folder / name);
    must(loaded.exec("DELETE FROM kv WHERE key='identity'"));
    EXPECT_EQ(must(settle_village(loaded, root)), c.persons);
    const std::string now = identity_of(loaded);
    EXPECT_NE(now, kMine);
    expect_shares_mine(root, now, c.persons);
    // Once: a copy from before identities that comes later counts no more.
    save_to(before_any_record(founded("", "2026-11-01T08:00:00+00:00")),
            root / "backups" / "daily-2026-11-01.sqlite");
    must(record_persons_village(live, root, nullptr, &owned_by));
    Connection late = loaded_from(root / "backups" / "daily-2026-11-01.sqlite");
    EXPECT_FALSE(must(settle_village(late, root)));
  }
}

// A held village that an earlier version with a record took for one from
// elsewhere under an identity it drew: it settles to an identity of its own
// that carries the drawn one, so that what was made under it is its own,
// and a stop before the village took the new identity leaves the next
// settling to find it by its founding, under the same identity.
TEST(PersonsVillages, AHeldVillageCarriesTheIdentityAnEarlierRecordGaveIt) {
  const std::string in_place = "2026-12-16T23:24:42+00:00";
  const std::string copied = "2026-12-01T08:00:00+00:00";
  const std::string drawn = "00112233445566778899aabbccddeeff";
  fs::path root = temp_folder("held-carried");
  fs::create_directories(root / "backups");
  Connection live = founded(kMine, in_place);
  must(record_persons_village(live, root));
  must(record_village_from_elsewhere(root, drawn));
  must(before_any_record(founded("", copied))
           .execute("VACUUM INTO ?", {(root / "backups" / "daily-2026-12-01.sqlite").string()}));
  const PlacesOwnedBy owned_by = [](std::string_view) { return PlacesAtUpdate{{1}, {1}}; };
  must(record_persons_village(live, root, nullptr, &owned_by));
  // Settled on a copy of it first, as a stop before its identity was kept
  // would leave it: the record names the new identity already.
  const fs::path copy = root / "backups" / "daily-2026-12-01.sqlite";
  Connection first = loaded_from(copy);
  must(kv_set(first, kVillageIdentityKey, drawn));
  EXPECT_TRUE(must(settle_village(first, root)));
  const std::string now = identity_of(first);
  EXPECT_NE(now, drawn);
  EXPECT_TRUE(is_persons_village(root, now));
  EXPECT_EQ(carried_into(root, now), std::vector<std::string>{drawn});
  EXPECT_EQ(shared_places(root, now).owner, kMine);
  Connection again = loaded_from(copy);
  must(kv_set(again, kVillageIdentityKey, drawn));
  EXPECT_TRUE(must(settle_village(again, root)));
  EXPECT_EQ(identity_of(again), now);
  // A stranger that comes with the drawn identity later is not it.
  Connection stranger = founded(drawn, "2026-12-09T08:00:00+00:00");
  EXPECT_FALSE(must(settle_village(stranger, root)));
  EXPECT_NE(identity_of(stranger), drawn);
  EXPECT_TRUE(carried_into(root, identity_of(stranger)).empty());
}

// A start stopped before it wrote the record leaves the record as the
// earlier version did, and the next start looks; the first start of a
// folder with no record looks there and then, and never again.
TEST(PersonsVillages, TheLookInTheDayCopiesIsDoneByTheStartThatWritesIt) {
  const std::string in_place = "2026-12-16T23:24:42+00:00";
  const std::string copied = "2026-12-01T08:00:00+00:00";
  const std::string later = "2026-12-02T08:00:00+00:00";
  auto save_to = [](Connection c, const fs::path& file) {
    must(c.execute("VACUUM INTO ?", {file.string()}));
  };
  const PlacesOwnedBy owned_by = [](std::string_view) { return PlacesAtUpdate{{1}, {1}}; };
  // The write refused (its folder read-only), then allowed.
  fs::path root = temp_folder("looked-cut");
  fs::create_directories(root / "backups");
  Connection live = founded(kMine, in_place);
  must(record_persons_village(live, root));
  save_to(before_any_record(founded("", copied)), root / "backups" / "daily-2026-12-01.sqlite");
  const std::string earlier = test_support::read_bytes(record_of(root));
  ::chmod((root / "attachments").c_str(), 0500);
  const bool refused = !record_persons_village(live, root, nullptr, &owned_by).ok();
  ::chmod((root / "attachments").c_str(), 0700);
  if (refused) {  // a folder's mode binds no administrator
    EXPECT_EQ(test_support::read_bytes(record_of(root)), earlier);
  }
  must(record_persons_village(live, root, nullptr, &owned_by));
  Connection copy = loaded_from(root / "backups" / "daily-2026-12-01.sqlite");
  EXPECT_TRUE(must(settle_village(copy, root)));
  // A folder whose first record this version wrote: its update's start
  // looked already.
  fs::path fresh = temp_folder("looked-first");
  fs::create_directories(fresh / "backups");
  const PlacesAtUpdate at{{1}, {1}};
  must(record_persons_village(live, fresh, &at, &owned_by));
  save_to(before_any_record(founded("", later)), fresh / "backups" / "daily-2026-12-02.sqlite");
  must(record_persons_village(live, fresh, nullptr, &owned_by));
  Connection after = loaded_from(fresh / "backups" / "daily-2026-12-02.sqlite");
  EXPECT_FALSE(must(settle_village(after, fresh)));
}

// A record written by a version that looked once for the villages held at
// the update but kept no digests of files ("held looked for" alone): the
// first start of this version still notes the saves of the person's village
// that lie in the folder then, so such a save, holding no secret, is theirs
// when loaded; one dropped in after that start, founded the same second, is
// not. The two one-time looks are marked apart for this record.
TEST(PersonsVillages, ARecordThatLookedOnlyForHeldVillagesStillGetsItsCopies) {
  const std::string when = "2026-12-16T23:24:42+00:00";
  struct Case {
    std::string what;
    bool before_the_start;
  };
  const Case cases[] = {
      {"a save lying in the folder at the first start", true},
      {"a save dropped in after it", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path root = temp_folder("held-only");
    fs::create_directories(root / "saves");
    fs::create_directories(root / "attachments");
    // As that version left it: its village in place, holding no secret.
    Connection live = founded(kMine, when);
    must(live.exec("DELETE FROM kv WHERE key='village_secret'"));
    write_file(record_of(root), "own " + kMine + "\nfounding " + kMine + " " +
                                    must(village_founding(live)) + "\nheld looked for\n");
    const fs::path save = root / "saves" / "mine-1.vorlen";
    auto save_it = [&] {
      Connection copy = founded(kMine, when);
      must(copy.exec("DELETE FROM kv WHERE key='village_secret'"));
      must(copy.execute("VACUUM INTO ?", {save.string()}));
    };
    if (c.before_the_start) save_it();
    const PlacesOwnedBy owned_by = [](std::string_view) { return PlacesAtUpdate{{1}, {1}}; };
    must(record_persons_village(live, root, nullptr, &owned_by));
    if (!c.before_the_start) {
      save_it();
      must(record_persons_village(live, root, nullptr, &owned_by));
    }
    Connection loaded = loaded_from(save);
    EXPECT_EQ(must(settle_village(loaded, root)), c.before_the_start);
    EXPECT_EQ(identity_of(loaded) == kMine, c.before_the_start);
  }
}

// The earliest versions with a record named the person's villages without
// a founding ("own <identity>" alone), here two: the one in place and
// another, not in place since. A file of either (its identity, no secret)
// whose bytes lie in the folder at this version's first start is theirs
// under its own identity: a save loaded, a day copy standing in for a
// damaged village at a later start or at that very start. One that comes
// after that start, or that holds a secret no version before this one
// drew, is not; nor is a village the record also names from elsewhere.
TEST(PersonsVillages, AVillageAnEarliestRecordNamedWithoutItsFoundingKeepsItsFiles) {
  const std::string in_place = "2026-12-16T20:10:00+00:00";
  const std::string other = "00112233445566778899aabbccddeeff";
  enum class Way { kLoaded, kStandingIn, kStandingInAtTheFirstStart };
  struct Case {
    std::string what;
    Way way;
    bool of_the_village_in_place = false;  // else of the other
    bool before_the_start = true;
    bool holds_a_secret = false;
    bool named_elsewhere = false;  // the record also names it from elsewhere
    bool persons = true;
  };
  const Case cases[] = {
      {.what = "its save, loaded", .way = Way::kLoaded},
      {.what = "its day copy, standing in", .way = Way::kStandingIn},
      {.what = "its day copy, standing in at the first start",
       .way = Way::kStandingInAtTheFirstStart},
      {.what = "a day copy of the village in place, standing in at the first start",
       .way = Way::kStandingInAtTheFirstStart,
       .of_the_village_in_place = true},
      {.what = "its save, dropped in after the start",
       .way = Way::kLoaded,
       .before_the_start = false,
       .persons = false},
      {.what = "its day copy, dropped in after the start",
       .way = Way::kStandingIn,
       .before_the_start = false,
       .persons = false},
      {.what = "a save of it holding a secret",
       .way = Way::kLoaded,
       .holds_a_secret = true,
       .persons = false},
      {.what = "a save of a village also named from elsewhere",
       .way = Way::kLoaded,
       .named_elsewhere = true,
       .persons = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string identity = c.of_the_village_in_place ? kMine : other;
    fs::path root = temp_folder("earliest");
    fs::create_directories(root / "saves");
    fs::create_directories(root / "backups");
    fs::create_directories(root / "attachments");
    // As those versions left it, and one after them that looked for held
    // villages in the day copies and held none.
    write_file(record_of(root), "own " + kMine + "\nown " + other + "\n" +
                                    (c.named_elsewhere ? "elsewhere " + other + "\n" : "") +
                                    "held looked for\n");
    Connection live = founded(kMine, in_place);
    must(live.exec("DELETE FROM kv WHERE key='village_secret'"));
    const fs::path file = c.way == Way::kLoaded ? root / "saves" / "other-1.vorlen"
                                                : root / "backups" / "daily-2026-12-12.sqlite";
    auto make_file = [&] {
      Connection copy =
          founded(identity, c.of_the_village_in_place ? in_place : "2026-12-10T09:00:00+00:00");
      if (!c.holds_a_secret) must(copy.exec("DELETE FROM kv WHERE key='village_secret'"));
      must(copy.execute("VACUUM INTO ?", {file.string()}));
    };
    const PlacesOwnedBy owned_by = [](std::string_view) { return PlacesAtUpdate{{1}, {1}}; };
    if (c.before_the_start) make_file();
    if (c.way != Way::kStandingInAtTheFirstStart) {
      must(record_persons_village(live, root, nullptr, &owned_by));
    }
    if (!c.before_the_start) {
      make_file();
      must(record_persons_village(live, root, nullptr, &owned_by));
    }
    Connection village = loaded_from(file);
    if (c.way == Way::kLoaded) {
      must(name_loaded_village(live, village, root));
    } else {
      must(record_persons_village(village, root, nullptr, &owned_by, Came::in_place));
    }
    const std::string now = identity_of(village);
    EXPECT_EQ(now == identity, c.persons) << now;
    EXPECT_TRUE(is_village_identity(now)) << now;
    // A village in place at a start is the person's, under an identity of
    // its own when it is none of the villages they had.
    if (c.way == Way::kLoaded) EXPECT_EQ(is_persons_village(root, now), c.persons);
    if (c.persons) {
      // Settled for good: a copy of it is found by the secret it now holds.
      Connection again = copy_of(village);
      must(again.exec("DELETE FROM kv WHERE key='identity'"));
      EXPECT_TRUE(must(settle_village(again, root)));
      EXPECT_EQ(identity_of(again), identity);
    }
  }
}

// A restore puts a backup's attachments, and their record, in place: the
// villages the data folder knew stay known, its own lines winning over the
// backup's, and what the backup knew of others is added.
TEST(PersonsVillages, ARestoreKeepsTheVillagesTheFolderKnew) {
  const std::string third = "abababababababababababababababab";
  fs::path root = temp_folder("restored");
  fs::path replaced = temp_folder("restored-replaced");
  fs::create_directories(replaced / "attachments");
  write_file(record_of(replaced),
             "own " + kMine + "\nfounding " + kMine + " aaaa\nelsewhere " + kStranger + "\n");
  struct Case {
    std::string what;
    std::string brought;  // empty: the backup brought no record
  };
  const Case cases[] = {
      {"no record in the backup", ""},
      {"a record of its own",
       "own " + kStranger + "\nfounding " + kMine + " bbbb\nown " + third + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root / "attachments");
    fs::create_directories(root / "attachments");
    if (!c.brought.empty()) write_file(record_of(root), c.brought);
    must(keep_villages_known(root, replaced));
    must(keep_villages_known(root, replaced));
    EXPECT_TRUE(is_persons_village(root, kMine));
    EXPECT_FALSE(is_persons_village(root, kStranger));
    EXPECT_EQ(is_persons_village(root, third), !c.brought.empty());
    std::string record = test_support::read_bytes(record_of(root));
    EXPECT_EQ(record.find("bbbb"), std::string::npos) << record;
  }
}

// What a backup's villages carried, held and adopted comes along with a
// restore into a folder that knew none of the villages a line names, and
// never when it names one of the folder's own: a backup can't make the
// folder's village share its places or fold another's into them.
TEST(PersonsVillages, ARestoreTakesWhatTheBackupsVillagesCarriedHeldAndAdopted) {
  const std::string carried = "cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd";
  const std::string theirs = "efefefefefefefefefefefefefefefef";
  const std::string founding(64, '7');
  fs::path root = temp_folder("restored-lines");
  fs::path replaced = temp_folder("restored-lines-replaced");
  fs::create_directories(replaced / "attachments");
  write_file(record_of(replaced),
             "own " + kMine + "\nfounding " + kMine + " aaaa\nelsewhere " + kStranger + "\n");
  struct Case {
    std::string line;
    bool taken;
  };
  const Case cases[] = {
      {"carried " + carried + " " + theirs, true},
      {"held " + founding + " " + theirs, true},
      {"adopted " + theirs + " workspace 3", true},
      {"carried " + carried + " " + kMine, false},
      {"carried " + kStranger + " " + theirs, false},
      {"held " + founding + " " + kMine, false},
      {"adopted " + kMine + " workspace 3", false},
      {"adopted " + kStranger + " agent 3", false},
      {"carried " + carried, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    fs::remove_all(root / "attachments");
    fs::create_directories(root / "attachments");
    write_file(record_of(root), "own " + theirs + "\nelsewhere " + carried + "\n" + c.line + "\n");
    must(keep_villages_known(root, replaced));
    const std::string record = test_support::read_bytes(record_of(root));
    EXPECT_EQ(record.find(c.line + "\n") != std::string::npos, c.taken) << record;
    EXPECT_TRUE(is_persons_village(root, kMine));
    EXPECT_FALSE(is_persons_village(root, kStranger));
  }
}

// Records a backup may bring, damaged or made to mislead (random lines of
// the three kinds and of none, random bytes, one too large, a folder): a
// restore keeps the person's villages known whatever it brought, and
// settling a village by its founding reads any of them within the
// record's bound.
TEST(PersonsVillages, ARestoreKeepsThePersonsVillagesWhateverTheBackupsRecordHolds) {
  const std::string when = "2025-06-01T09:30:00+02:00";
  std::mt19937 random(104);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  auto identity = [&] {
    const std::string some[] = {kMine,           kStranger, "00112233445566778899aabbccddeeff",
                                kMine.substr(1), "../..",   ""};
    return some[pick(std::size(some))];
  };
  fs::path replaced = temp_folder("fuzz-replaced");
  fs::create_directories(replaced / "attachments");
  Connection mine = founded(kMine, when);
  must(record_persons_village(mine, replaced));
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    fs::path root = temp_folder("fuzz-" + std::to_string(round));
    fs::create_directories(root / "attachments");
    std::string brought;
    const std::size_t lines = pick(400);
    for (std::size_t i = 0; i < lines; ++i) {
      const std::string kinds[] = {"own ", "elsewhere ", "founding ", "secret ", "# ", ""};
      brought += kinds[pick(std::size(kinds))] + identity();
      if (pick(3) == 0) brought += " " + std::string(pick(80), "af0 \r\x00"[pick(5)]);
      brought += pick(20) == 0 ? "" : "\n";
    }
    if (round == 7) brought = std::string(kMaxPersonsVillagesBytes + 1, 'o');
    if (round == 8)
      brought = "own " + kStranger + "\n" + std::string(kMaxPersonsVillagesBytes - 30, '#');
    if (round == 9) {
      fs::create_directories(record_of(root) / "inside");
    } else {
      write_file(record_of(root), brought);
    }
    must(keep_villages_known(root, replaced));
    EXPECT_TRUE(is_persons_village(root, kMine));
    EXPECT_FALSE(is_persons_village(root, kStranger) && round != 8 &&
                 brought.find("own " + kStranger) == std::string::npos);
    // The person's save without its identity is still theirs; a stranger
    // founded at another time is not.
    Connection save = copy_of(mine);
    must(save.exec("DELETE FROM kv WHERE key='identity'"));
    EXPECT_TRUE(must(settle_village(save, root)));
    EXPECT_EQ(identity_of(save), kMine);
    Connection stranger = founded(kMine, "2025-06-01T09:30:01+02:00");
    EXPECT_FALSE(must(settle_village(stranger, root)));
    EXPECT_NE(identity_of(stranger), kMine);
  }
}

// Whatever record an earlier version's restore brought in place of the
// folder's, within the record's bound or not, a village made elsewhere is
// never settled as the person's, loaded or in place, also when it claims
// their identity: it holds no secret the record notes. A record that can't
// be read refuses the settling rather than naming it.
TEST(PersonsVillages, ABroughtRecordNeverShowsAStrangersVillageThePersons) {
  std::mt19937 random(105);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  Connection stranger = founded(kStranger, "2025-06-01T09:30:01+02:00");
  Connection claiming = founded(kMine, "2025-06-01T09:30:01+02:00");
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const fs::path root = temp_folder("brought-" + std::to_string(round));
    fs::create_directories(root / "attachments");
    std::string brought;
    for (std::size_t i = 0, lines = pick(400); i < lines; ++i) {
      const std::string kinds[] = {"own ", "elsewhere ", "founding ", "secret ", "# ", ""};
      const std::string some[] = {kMine, kStranger, kMine.substr(1), ""};
      brought += kinds[pick(std::size(kinds))] + some[pick(std::size(some))];
      if (pick(3) == 0) brought += " " + std::string(pick(80), "af0 \r\x00"[pick(5)]);
      brought += pick(20) == 0 ? "" : "\n";
    }
    if (round == 7) brought = std::string(kMaxPersonsVillagesBytes + 1, 'o');
    if (round == 9) {
      fs::create_directories(record_of(root) / "inside");
    } else {
      write_file(record_of(root), brought);
    }
    for (Came came : {Came::read, Came::in_place}) {
      for (Connection* village : {&stranger, &claiming}) {
        must(kv_set(*village, kVillageIdentityKey, village == &stranger ? kStranger : kMine));
        auto settled = settle_village(*village, root, came);
        EXPECT_EQ(settled.ok(), round != 7 && round != 9);
        if (!settled.ok()) continue;
        EXPECT_FALSE(*settled);
        EXPECT_FALSE(is_persons_village(root, identity_of(*village)));
      }
    }
  }
}

}  // namespace
}  // namespace vorlen::db::persons_test
