// Founding a settlement (its records, the shown settlement, all or nothing),
// the two one-time tool migrations, and the small text helpers.
#include "core/vorlen/founding.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "core/db/kv.h"
#include "core/db/vorlens.h"
#include "core/vorlen/seed.h"
#include "tests/vorlen/vorlen_fixture.h"

using namespace vorlen;
using namespace vorlen::founding;
using vorlen::db::testing::count;
using vorlen::db::testing::fresh_db;
using vorlen::db::testing::must;
using Tools = std::vector<std::string>;

namespace {

Founding ostrivanne(bool with_starters) {
  Founding f;
  f.name = "Ostrivanne";
  f.mayor_model = "claude-sonnet-5-5";
  f.starter_model = "claude-haiku-5-5";
  f.with_starters = with_starters;
  return f;
}

TEST(Founding, MayorAndStartersWithTheirRecords) {
  db::Connection c = fresh_db();
  std::int64_t id = must(found_vorlen(c, ostrivanne(true)));

  auto vorlens = must(db::list_vorlens(c));
  ASSERT_EQ(vorlens.size(), 1u);
  EXPECT_EQ(vorlens[0].name, "Ostrivanne");
  EXPECT_EQ(vorlens[0].x, 0.0);
  EXPECT_EQ(vorlens[0].z, 0.0);

  struct Want {
    std::string slug;
    std::int64_t plot;
    bool is_mayor;
    std::string model;
    Tools tools;
  } want[] = {
      {"mayor",
       0,
       true,
       "claude-sonnet-5-5",
       {"files", "shell", "mail", "web", "library", "notes", "petition", "found"}},
      {"typewriter",
       1,
       false,
       "claude-haiku-5-5",
       {"files", "shell", "web", "library", "notes", "mail", "petition"}},
      {"news-watcher",
       2,
       false,
       "claude-haiku-5-5",
       {"web", "library", "notes", "mail", "petition"}},
      {"newsmaker",
       3,
       false,
       "claude-haiku-5-5",
       {"files", "web", "library", "notes", "mail", "petition"}},
  };
  auto agents = must(db::list_agents(c, true));
  ASSERT_EQ(agents.size(), 4u);
  for (std::size_t i = 0; i < agents.size(); ++i) {
    SCOPED_TRACE(want[i].slug);
    EXPECT_EQ(agents[i].vorlen_id, id);
    EXPECT_EQ(agents[i].slug, want[i].slug);
    EXPECT_EQ(agents[i].plot, want[i].plot);
    EXPECT_EQ(agents[i].is_mayor, want[i].is_mayor);
    EXPECT_EQ(agents[i].model, want[i].model);
    EXPECT_EQ(agents[i].tools, want[i].tools);
  }
  EXPECT_EQ(agents[0].role, seed::MAYOR_ROLE);
  EXPECT_EQ(agents[0].prompt, seed::MAYOR_PROMPT);
  EXPECT_EQ(agents[1].role, "Writes and drafts: posts, letters, summaries, edits.");
  EXPECT_EQ(agents[1].prompt, seed::WRITER_PROMPT);
  EXPECT_EQ(agents[2].prompt, seed::WEB_READER_PROMPT);
  EXPECT_EQ(agents[3].prompt, seed::NEWS_MAKER_PROMPT);

  EXPECT_EQ(must(db::kv_get(c, "current_vorlen")), std::to_string(id));
}

TEST(Founding, ASecondSettlementLeavesTheShownOneAlone) {
  db::Connection c = fresh_db();
  std::int64_t first = must(found_vorlen(c, ostrivanne(false)));
  Founding second = ostrivanne(false);
  second.name = "Bramholt";
  second.x = 40;
  std::int64_t id = must(found_vorlen(c, second));
  EXPECT_NE(id, first);
  EXPECT_EQ(must(db::kv_get(c, "current_vorlen")), std::to_string(first));
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM agents"), 2);
  EXPECT_EQ(must(db::mayor_of(c, id)).plot, 0);
}

TEST(Founding, AFailurePartWayLeavesNothing) {
  db::Connection c = fresh_db();
  // The last starter cannot be written.
  must(
      c.exec("CREATE TRIGGER no_newsmaker BEFORE INSERT ON agents WHEN NEW.slug='newsmaker' "
             "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  auto r = found_vorlen(c, ostrivanne(true));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().render().find("disk full"), std::string::npos);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM vorlens"), 0);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM agents"), 0);
  EXPECT_EQ(must(db::kv_get(c, "current_vorlen")), std::nullopt);
  EXPECT_FALSE(c.in_transaction());

  // Inside a caller's transaction only the founding's own part goes back.
  must(c.exec("DROP TRIGGER no_newsmaker"));
  auto tx = must(db::Transaction::begin(c));
  must(db::kv_set(c, "mine", "kept"));
  EXPECT_TRUE(found_vorlen(c, ostrivanne(false)).ok());
  must(tx.commit());
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM agents"), 1);
  EXPECT_EQ(must(db::kv_get(c, "mine")), std::optional<std::string>("kept"));
}

TEST(Migrations, ToolsOfExistingAgents) {
  struct Agent {
    std::string slug;
    bool is_mayor;
    Tools tools;
    bool removed;
    Tools want;
  };
  struct Case {
    const char* name;
    std::optional<std::string> web_marker, files_marker;
    std::vector<Agent> agents;
  } cases[] = {
      {"a Mayor with web and notes gets files and shell but no net",
       std::nullopt,
       std::nullopt,
       {{"mayor", true, {"web", "notes"}, false, {"web", "notes", "files", "shell"}}}},
      {"web and shell gain net; shell alone gains only web; complete sets stay",
       std::nullopt,
       std::nullopt,
       {{"mayor", true, {"files", "shell", "web", "net"}, false, {"files", "shell", "web", "net"}},
        {"a", false, {"web", "shell"}, false, {"web", "shell", "net"}},
        {"b", false, {"shell"}, false, {"shell", "web"}},
        {"c", false, {}, false, {"web"}}}},
      {"removed agents are left as they are",
       std::nullopt,
       std::nullopt,
       {{"mayor", true, {}, false, {"web", "files", "shell"}},
        {"gone", false, {"shell"}, true, {"shell"}}}},
      {"markers of exactly 1 stop both",
       "1",
       "1",
       {{"mayor", true, {"notes"}, false, {"notes"}}, {"a", false, {"shell"}, false, {"shell"}}}},
      {"markers that only look set do not count",
       "true",
       "01",
       {{"mayor", true, {"notes"}, false, {"notes", "web", "files", "shell"}}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    db::Connection c = fresh_db();
    std::int64_t v = must(db::insert_vorlen(c, "V", 0, 0));
    std::vector<std::int64_t> ids;
    for (const Agent& a : tc.agents) {
      ids.push_back(must(db::insert_agent(c, v, a.slug, "r", "p", "m", a.tools, a.is_mayor)));
      if (a.removed) must(c.execute("UPDATE agents SET removed_at='t' WHERE id=?", {ids.back()}));
    }
    if (tc.web_marker) must(db::kv_set(c, kWebForAllMarker, *tc.web_marker));
    if (tc.files_marker) must(db::kv_set(c, kMayorFilesMarker, *tc.files_marker));

    // The order of the open: web for all first, then the Mayors' files.
    must(migrate_web_for_all(c));
    must(migrate_mayor_files(c));

    for (std::size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(must(db::agent_by_id(c, ids[i])).tools, tc.agents[i].want) << tc.agents[i].slug;
    }
    EXPECT_EQ(must(db::kv_get(c, kWebForAllMarker)), std::optional<std::string>("1"));
    EXPECT_EQ(must(db::kv_get(c, kMayorFilesMarker)), std::optional<std::string>("1"));
  }
}

TEST(Migrations, RunOnceOnly) {
  db::Connection c = fresh_db();
  std::int64_t v = must(db::insert_vorlen(c, "V", 0, 0));
  must(migrate_web_for_all(c));
  must(migrate_mayor_files(c));
  // An agent made afterwards keeps exactly its tools at the next start.
  std::int64_t id = must(db::insert_agent(c, v, "mayor", "r", "p", "m", {"notes"}, true));
  must(migrate_web_for_all(c));
  must(migrate_mayor_files(c));
  EXPECT_EQ(must(db::agent_by_id(c, id)).tools, Tools{"notes"});
}

TEST(Text, ClipText) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string want;
  } cases[] = {
      {"abcdefghij", 10, "abcdefghij"},
      {"abcdefghij", 4, "abcd\n[… cut off]"},
      {"", 0, ""},
      {"äöü€x", 3, "äöü\n[… cut off]"},  // characters, not bytes
      {"äöü", 3, "äöü"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(clip_text(tc.text, tc.n), tc.want) << tc.text << " " << tc.n;
  }
  EXPECT_EQ(colon_key("budget", 12), "budget:12");
  EXPECT_EQ(colon_key("x", -3), "x:-3");
}

TEST(RehearsalSwitch, TheTaskRunsOnceAndSaysHowManyMoved) {
  fixture::TestState t;
  std::promise<void> ran;
  auto done = ran.get_future();
  int calls = 0;
  spawn_replace_rehearsal_models_task(t.state, [&](CoreState&) -> Result<std::int64_t> {
    ++calls;
    ran.set_value();
    return std::int64_t(3);
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(rehearsal_moved_line(3), "3 agents moved off the rehearsal stand-in to a real model\n");
  // No switch installed: nothing runs.
  spawn_replace_rehearsal_models_task(t.state, nullptr);
}

}  // namespace
