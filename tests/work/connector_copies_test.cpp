// Copies from connectors: which marked notes and agents' notes a connector's
// name finds, and purging them, with names that hold LIKE's wildcards.
#include "core/work/connector_copies.h"

#include <gtest/gtest.h>

#include "core/db/kv.h"
#include "core/db/library.h"
#include "core/db/open.h"
#include "core/db/vorlens.h"
#include "tests/base/must.h"

namespace vorlen::work {
namespace {

using test_support::must;

// Notes 1 and 2 and the scribe's notes were written after reading "gmail";
// note 3 carries the mark an asked agent hands back ("@scout (gmail)"); note
// 4 came from the calendar; the poet's empty notes after reading "gmail";
// a mark of a note that is gone; the clerk's notes after reading "slack".
struct Marked {
  db::Connection c = must(db::open_memory_database());
  std::int64_t scribe = 0, poet = 0, clerk = 0;

  Marked() {
    std::int64_t v = must(db::insert_vorlen(c, "Mill", 0, 0));
    must(db::insert_agent(c, v, "mayor", "r", "p", "rehearsal", {}, true));
    scribe = must(db::insert_agent(c, v, "scribe", "r", "p", "rehearsal", {}, false));
    poet = must(db::insert_agent(c, v, "poet", "r", "p", "rehearsal", {}, false));
    clerk = must(db::insert_agent(c, v, "clerk", "r", "p", "rehearsal", {}, false));
    for (const char* title : {"Inbox digest", "Reply drafts", "From scout", "Meetings"}) {
      must(db::insert_library_note(c, v, title, "body", "", "scribe"));
    }
    must(db::kv_set(c, "library_read:1", "gmail"));
    must(db::kv_set(c, "library_read:2", "gmail"));
    must(db::kv_set(c, "library_read:3", "@scout (gmail)"));
    must(db::kv_set(c, "library_read:4", "google-calendar"));
    must(db::kv_set(c, "library_read:77", "gmail"));
    must(db::set_agent_notes(c, scribe, "copied addresses"));
    must(db::kv_set(c, "notes_read:" + std::to_string(scribe), "gmail"));
    must(db::kv_set(c, "notes_read:" + std::to_string(poet), "gmail"));
    must(db::set_agent_notes(c, clerk, "channel names"));
    must(db::kv_set(c, "notes_read:" + std::to_string(clerk), "slack"));
  }

  std::int64_t count(const std::string& sql) { return must(c.query_value<std::int64_t>(sql)); }
};

TEST(ConnectorCopies, ANameFindsTheMarksThatHoldItAsPlainText) {
  Marked m;
  std::string gmail =
      R"({"agent_notes":[)" + std::to_string(m.scribe) + "," + std::to_string(m.poet) +
      R"(],"notes":[{"id":1,"title":"Inbox digest"},{"id":2,"title":"Reply drafts"},{"id":3,"title":"From scout"}]})";
  std::string none = R"({"agent_notes":[],"notes":[]})";
  struct Case {
    std::string name;
    std::string listing;
  };
  std::vector<Case> cases = {
      {"gmail", gmail},
      {"GMail", gmail},  // ASCII case ignored
      {"mail", gmail},   // anywhere in a label
      {"google-calendar", R"({"agent_notes":[],"notes":[{"id":4,"title":"Meetings"}]})"},
      {"", none},
      {"%", none},
      {"_", none},
      {"g_ail", none},
      {"\\", none},
      {"outlook", none},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_text(must(connector_copies(m.c, c.name)).to_json()), c.listing) << c.name;
  }
}

TEST(ConnectorCopies, WildcardsInALabelMatchOnlyThemselves) {
  Marked m;
  must(db::kv_set(m.c, "library_read:2", "50%_off\\deals"));
  EXPECT_EQ(must(connector_copies(m.c, "%_off\\d")).notes,
            (std::vector<CopiedNote>{{2, "Reply drafts"}}));
  EXPECT_TRUE(must(connector_copies(m.c, "50%%")).notes.empty());
  EXPECT_EQ(contains_pattern("a%b_c\\"), "%a\\%b\\_c\\\\%");
}

TEST(ConnectorCopies, PurgeRemovesOnlyWhatTheNameFinds) {
  for (std::string name : {"%", "_", ""}) {
    Marked m;
    EXPECT_EQ(must(purge_connector_copies(m.c, name)), 0) << name;
    EXPECT_EQ(m.count("SELECT COUNT(*) FROM library"), 4) << name;
    EXPECT_EQ(m.count("SELECT COUNT(*) FROM kv WHERE key LIKE '%read:%'"), 8) << name;
  }

  Marked m;
  // Four notes and agents: notes 1 to 3, and the scribe's and the poet's
  // notes (the poet's were empty already).
  EXPECT_EQ(must(purge_connector_copies(m.c, "gmail")), 5);
  EXPECT_EQ(m.count("SELECT COUNT(*) FROM library"), 1);
  EXPECT_EQ(must(db::agent_notes(m.c, m.scribe)), "");
  EXPECT_EQ(must(db::agent_notes(m.c, m.clerk)), "channel names");
  // The marks of what was removed are gone; the others, and the mark of a
  // note that no longer exists, stay.
  auto keys =
      must(m.c.query_map<std::string>("SELECT key FROM kv WHERE key LIKE '%read:%' ORDER BY key",
                                      {}, [](const db::Row& r) { return r.get<std::string>(0); }));
  EXPECT_EQ(keys, (std::vector<std::string>{"library_read:4", "library_read:77",
                                            "notes_read:" + std::to_string(m.clerk)}));
  // Nothing is left to find: a second purge removes nothing.
  EXPECT_EQ(must(purge_connector_copies(m.c, "gmail")), 0);
}

}  // namespace
}  // namespace vorlen::work
