// Bringing older files forward: column additions, trees folded into
// plantings, old stock names (including a file that holds both the old and
// the new name), building levels, growth units, the economy refund, and the
// work-records step with its road prints, projects and conversations.
#include "core/db/migrate.h"

#include <gtest/gtest.h>

#include <map>

#include "core/db/kv.h"
#include "tests/db/db_fixture.h"

using namespace vorlen;
using namespace vorlen::db;
using namespace vorlen::db::testing;
namespace fs = std::filesystem;

namespace {

// A file as an early version left it: settlements without `seed`, the
// stores, plantings in the old growth unit, and the old `trees` table.
constexpr const char* kOldSchema = R"sql(
CREATE TABLE vorlens (id INTEGER PRIMARY KEY, name TEXT NOT NULL, x REAL NOT NULL DEFAULT 0,
  z REAL NOT NULL DEFAULT 0, created_at TEXT NOT NULL);
CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE stock (vorlen_id INTEGER NOT NULL, resource TEXT NOT NULL,
  amount INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (vorlen_id, resource));
CREATE TABLE buildings (vorlen_id INTEGER NOT NULL, kind TEXT NOT NULL,
  count INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (vorlen_id, kind));
CREATE TABLE plantings (id INTEGER PRIMARY KEY, vorlen_id INTEGER NOT NULL, kind TEXT NOT NULL,
  growth INTEGER NOT NULL DEFAULT 0, planted_at TEXT NOT NULL);
CREATE TABLE trees (vorlen_id INTEGER NOT NULL, growth INTEGER NOT NULL, planted_at TEXT NOT NULL);
INSERT INTO vorlens(id, name, created_at) VALUES (1, 'Old', 't'), (2, 'Older', 't');
)sql";

struct OldFile {
  fs::path dir = temp_folder("old");
  fs::path db = dir / "vorlen.sqlite";

  explicit OldFile(const std::string& extra) {
    Connection c = must(Connection::open(db.string()));
    must(c.exec(kOldSchema));
    must(c.exec(extra));
  }
  Connection open() { return must(open_database(db)); }
};

std::map<std::string, std::int64_t> stock_of(Connection& c, std::int64_t vorlen_id) {
  std::map<std::string, std::int64_t> out;
  for (const Row& r :
       must(c.query_all("SELECT resource, amount FROM stock WHERE vorlen_id=? ORDER BY resource",
                        {vorlen_id}))) {
    out[must(r.get<std::string>(0))] = must(r.get<std::int64_t>(1));
  }
  return out;
}

using Stock = std::map<std::string, std::int64_t>;

TEST(Migrate, OldSettlementsGainTheSeedColumn) {
  OldFile f("");
  Connection c = f.open();
  EXPECT_EQ(count(c, "SELECT count(*) FROM vorlens WHERE seed=0"), 2);
  EXPECT_EQ(count(c, "SELECT count(*) FROM sqlite_master WHERE name='trees'"), 0);
}

TEST(Migrate, EconomyAndStockCases) {
  struct Case {
    const char* name;
    std::string setup;
    Stock want1;  // settlement 1's stock after the open
    std::int64_t buildings_left;
  } cases[] = {
      {"an old tree: planting, growth to tends, refunded as one lumber",
       "INSERT INTO trees VALUES (1, 300, 't');",
       {{"lumber", 1}},
       0},
      {"a grown old tree pays three",
       "INSERT INTO trees VALUES (1, 150 * 133, 't');",
       {{"lumber", 3}},
       0},
      {"old tree seeds become lumber",
       "INSERT INTO stock VALUES (1, 'seed', 5);",
       {{"lumber", 5}},
       0},
      {"old and new tree seed names together",
       "INSERT INTO stock VALUES (1, 'seed', 5), (1, 'seed_tree', 2), (1, 'lumber', 1);",
       {{"lumber", 8}},
       0},
      {"a mill above the cap is refunded for three levels",
       "INSERT INTO buildings VALUES (1, 'mill', 5);",
       {{"lumber", 24}, {"stone", 12}, {"wheat", 18}},
       0},
      {"a barn at three",
       "INSERT INTO buildings VALUES (1, 'barn', 3);",
       {{"lumber", 36}, {"stone", 24}},
       0},
      {"an orchard's tree seeds are paid as lumber",
       "INSERT INTO buildings VALUES (1, 'orchard', 2);",
       {{"lumber", 12}},
       0},
      {"a building of another kind stays as it is",
       "INSERT INTO buildings VALUES (1, 'castle', 9);",
       {},
       1},
      {"a building of level 0 is not refunded but stays",
       "INSERT INTO buildings VALUES (1, 'well', 0);",
       {},
       1},
  };
  for (const Case& k : cases) {
    OldFile f(k.setup);
    Connection c = f.open();
    EXPECT_EQ(stock_of(c, 1), k.want1) << k.name;
    EXPECT_EQ(stock_of(c, 2), Stock{}) << k.name;
    EXPECT_EQ(count(c, "SELECT count(*) FROM buildings"), k.buildings_left) << k.name;
    EXPECT_EQ(count(c, "SELECT count(*) FROM plantings WHERE kind='tree'"), 0) << k.name;
    EXPECT_EQ(must(kv_get(c, "economy")), std::optional<std::string>("v2")) << k.name;

    // A second open finds nothing more to do.
    Connection again = f.open();
    EXPECT_EQ(stock_of(again, 1), k.want1) << k.name << " (second open)";
  }
}

TEST(Migrate, AfterTheEconomyMarkerOnlyNamesMoveAndLevelsAreCapped) {
  OldFile f(
      "INSERT INTO kv VALUES ('economy', 'v2'), ('growth_units', 'tends');"
      "INSERT INTO stock VALUES (1, 'seed', 5), (2, 'seed', 4), (2, 'seed_tree', 3);"
      "INSERT INTO buildings VALUES (1, 'barn', 5), (1, 'castle', 9);");
  Connection c = f.open();
  EXPECT_EQ(stock_of(c, 1), (Stock{{"seed_tree", 5}}));
  EXPECT_EQ(stock_of(c, 2), (Stock{{"seed_tree", 7}}));
  EXPECT_EQ(count(c, "SELECT count FROM buildings WHERE kind='barn'"), 3);
  EXPECT_EQ(count(c, "SELECT count FROM buildings WHERE kind='castle'"), 9);

  // A "seed" row written again later merges again; nothing is counted twice.
  must(c.execute("INSERT INTO stock VALUES (1, 'seed', 1)"));
  Connection again = f.open();
  EXPECT_EQ(stock_of(again, 1), (Stock{{"seed_tree", 6}}));
  EXPECT_EQ(stock_of(again, 2), (Stock{{"seed_tree", 7}}));
}

TEST(Migrate, GrowthIsConvertedToTendsOnce) {
  struct Case {
    const char* name;
    const char* markers;
    std::int64_t grain, flax;
  } cases[] = {
      {"without the marker", "INSERT INTO kv VALUES ('economy', 'v2');", 60, 150},
      {"with the marker", "INSERT INTO kv VALUES ('economy', 'v2'), ('growth_units', 'tends');",
       10000, 133 * 200},
  };
  for (const Case& k : cases) {
    OldFile f(std::string(k.markers) +
              "INSERT INTO plantings(vorlen_id, kind, growth, planted_at) VALUES "
              "(1, 'grain', 10000, 't'), (1, 'flax', 133 * 200, 't');");
    Connection c = f.open();
    EXPECT_EQ(count(c, "SELECT growth FROM plantings WHERE kind='grain'"), k.grain) << k.name;
    EXPECT_EQ(count(c, "SELECT growth FROM plantings WHERE kind='flax'"), k.flax) << k.name;
    Connection again = f.open();
    EXPECT_EQ(count(again, "SELECT growth FROM plantings WHERE kind='grain'"), k.grain) << k.name;
  }
}

TEST(Migrate, UnreadableBuildingRowFailsTheOpenAndRollsTheRefundBack) {
  OldFile f(
      "INSERT INTO stock VALUES (1, 'seed', 5);"
      "INSERT INTO buildings VALUES (1, 'barn', 1), (2, 'castle', 'high');");
  auto c = open_database(f.db);
  ASSERT_FALSE(c.ok());
  Connection raw = must(Connection::open(f.db.string()));
  // Nothing of the refund stayed: the barn is there, no lumber was paid.
  EXPECT_EQ(count(raw, "SELECT count(*) FROM buildings WHERE kind='barn'"), 1);
  EXPECT_EQ(count(raw, "SELECT count(*) FROM stock WHERE resource='lumber'"), 0);
  EXPECT_EQ(count(raw, "SELECT count(*) FROM kv WHERE key='economy'"), 0);
}

// ---- The work-records step ----

TEST(MigrateWork, RoadPrintKeysMoveWhenTheyNameTwoIds) {
  Connection c = fresh_db();
  struct Case {
    const char* key;
    const char* value;
  } keys[] = {
      {"road_last:3:7", "p1"},        {"road_last:road_last:4:8", "p2"},
      {"road_last:3:7:9", "dropped"}, {"road_last:x:7", "dropped"},
      {"road_last:+5:-7", "p3"},      {"road_last:9", "dropped"},
  };
  for (const Case& k : keys) must(kv_set(c, k.key, k.value));
  must(kv_set(c, "road_other", "stays"));
  must(migrate_work(c));

  std::vector<std::string> prints;
  for (const Row& r : must(c.query_all(
           "SELECT from_id || '>' || to_id || '=' || print FROM road_prints ORDER BY print"))) {
    prints.push_back(must(r.get<std::string>(0)));
  }
  EXPECT_EQ(prints, (std::vector<std::string>{"3>7=p1", "4>8=p2", "5>-7=p3"}));
  EXPECT_EQ(count(c, "SELECT count(*) FROM kv WHERE key LIKE 'road_last:%'"), 0);
  EXPECT_EQ(must(kv_get(c, "road_other")), std::optional<std::string>("stays"));
  // Already at work-v1: no projects were made.
  EXPECT_EQ(count(c, "SELECT count(*) FROM projects"), 0);
}

TEST(MigrateWork, OneTimeStepGivesProjectsAndConversations) {
  Connection c = fresh_db();
  must(c.exec(
      "DELETE FROM kv WHERE key='work';"
      "INSERT INTO kv VALUES ('always_allow:web', '1'), ('always_allowed', 'keep');"
      "INSERT INTO vorlens(id, name, created_at) VALUES (1, 'A', 't'), (2, 'B', 't');"
      "INSERT INTO projects(id, vorlen_id, name, created_at, archived_at) "
      "  VALUES (7, 2, 'Old work', 't', 'archived');"
      "INSERT INTO agents(id, vorlen_id, slug, role, prompt, model, tools, plot, created_at) "
      "  VALUES (1, 1, 'mayor', 'r', 'p', 'm', '[]', 0, 't'), "
      "         (2, 2, 'mayor', 'r', 'p', 'm', '[]', 0, 't');"
      "INSERT INTO sessions(id, agent_id, started_at) VALUES "
      "  (10, 1, 's10'), (11, 1, 's11'), (12, 2, 's12');"));
  must(migrate_work(c));

  EXPECT_EQ(count(c, "SELECT count(*) FROM projects WHERE vorlen_id=1 AND name='General'"), 1);
  EXPECT_EQ(count(c, "SELECT count(*) FROM projects WHERE vorlen_id=2"), 1);  // only archived
  std::int64_t general = count(c, "SELECT id FROM projects WHERE vorlen_id=1");
  auto rows =
      must(c.query_all("SELECT session_id, project_id, agent_id, created_at FROM conversations "
                       "ORDER BY session_id"));
  ASSERT_EQ(rows.size(), 3u);
  struct Want {
    std::int64_t session, project, agent;
    const char* at;
  } want[] = {{10, general, 1, "s10"}, {11, general, 1, "s11"}, {12, 7, 2, "s12"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(must(rows[i].get<std::int64_t>(0)), want[i].session);
    EXPECT_EQ(must(rows[i].get<std::int64_t>(1)), want[i].project);
    EXPECT_EQ(must(rows[i].get<std::int64_t>(2)), want[i].agent);
    EXPECT_EQ(must(rows[i].get<std::string>(3)), want[i].at);
  }
  EXPECT_EQ(must(kv_get(c, "always_allow:web")), std::nullopt);
  EXPECT_EQ(must(kv_get(c, "always_allowed")), std::optional<std::string>("keep"));
  EXPECT_EQ(must(kv_get(c, "work")), std::optional<std::string>("work-v1"));

  // Done once: a later session is not given a conversation by the migration.
  must(c.execute("INSERT INTO sessions(id, agent_id, started_at) VALUES (13, 1, 's13')"));
  must(migrate_work(c));
  EXPECT_EQ(count(c, "SELECT count(*) FROM conversations"), 3);
}

TEST(MigrateWork, SnapshotIsNeededOnlyForOldFilesWithSettlements) {
  struct Case {
    const char* name;
    const char* setup;
    bool want;
  } cases[] = {
      {"empty file", "", false},
      {"kv without vorlens", "CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);", false},
      {"no settlements",
       "CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
       "CREATE TABLE vorlens (id INTEGER PRIMARY KEY);",
       false},
      {"settlements, no marker",
       "CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
       "CREATE TABLE vorlens (id INTEGER PRIMARY KEY); INSERT INTO vorlens VALUES (1);",
       true},
      {"settlements, another marker",
       "CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
       "INSERT INTO kv VALUES ('work', 'work-v0');"
       "CREATE TABLE vorlens (id INTEGER PRIMARY KEY); INSERT INTO vorlens VALUES (1);",
       true},
      {"settlements, migrated",
       "CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
       "INSERT INTO kv VALUES ('work', 'work-v1');"
       "CREATE TABLE vorlens (id INTEGER PRIMARY KEY); INSERT INTO vorlens VALUES (1);",
       false},
  };
  for (const Case& k : cases) {
    Connection c = must(Connection::open_memory());
    must(c.exec(k.setup));
    EXPECT_EQ(must(needs_work_snapshot(c)), k.want) << k.name;
  }
}

}  // namespace

namespace {

// What an earlier version left named by the id of a deleted session or
// conversation goes at the first open, and only that; files stay.
TEST(MigrateChats, WhatDeletedChatsLeftGoesOnceAndFilesStay) {
  fs::path dir = temp_folder("chats");
  fs::path db = dir / "vorlen.sqlite";
  {
    Connection c = must(open_database(db));
    // As an earlier version leaves a file: no triggers, and no clearing run.
    must(c.exec(
        "DROP TRIGGER sessions_gone; DROP TRIGGER messages_gone; DROP TRIGGER conversations_gone;"
        "DROP TRIGGER attachments_gone; DELETE FROM kv WHERE key='chat_ends';"
        "INSERT INTO vorlens(id, name, created_at) VALUES (1, 'Old', 't');"
        "INSERT INTO agents(id, vorlen_id, slug, role, prompt, model, tools, plot, created_at) "
        "VALUES (1, 1, 'mayor', 'r', 'p', 'm', '[]', 0, 't');"
        "INSERT INTO sessions(id, agent_id, started_at) VALUES (1, 1, 't');"
        "INSERT INTO conversations(id, project_id, agent_id, session_id, created_at) VALUES "
        "(1, 1, 1, 1, 't'), (2, 1, 1, 2, 't');"
        "INSERT INTO attachments(id, conversation_id, agent_id, name, kind, path, size, "
        "created_at) VALUES (1, 1, 1, 'a', 'text', 'attachments/1/1-t-a', 1, 't'), "
        "(2, 2, 1, 'b', 'text', 'attachments/2/2-t-b', 1, 't'), "
        "(3, 9, 1, 'c', 'text', 'attachments/9/3-t-c', 1, 't');"
        "INSERT INTO tasks(id, vorlen_id, conversation_id, agent_id, origin, status, created_at) "
        "VALUES (1, 1, 1, 1, 'human', 'done', 't'), (2, 1, 2, 1, 'human', 'done', 't');"
        "INSERT INTO earnings(session_id, after_message, goods, created_at) VALUES "
        "(1, 1, '{}', 't'), (2, 1, '{}', 't');"
        "INSERT INTO alternatives(session_id, anchor, messages, created_at) VALUES "
        "(1, 0, '[]', 't'), (2, 0, '[]', 't');"
        "INSERT INTO kv(key, value) VALUES ('ctx:1', '5'), ('ctx:2', '90000'), ('sys:2', 's'), "
        "('tools:2', '[]'), ('ctxshare:2', 'x'), ('cc:2', 'u'), ('chatgpt:2', 'u'), "
        "('gemini:2', 'u'), ('ctx:note', 'kept');"));
  }
  fs::create_directories(dir / "attachments" / "2");
  write_file(dir / "attachments" / "2" / "2-t-b", "b");
  Connection c = must(open_database(db));
  struct Case {
    std::string what, query;
    std::int64_t left;
  };
  const Case cases[] = {
      {"entries of the deleted session",
       "SELECT count(*) FROM kv WHERE key IN ('ctx:2','sys:2','tools:2','ctxshare:2','cc:2',"
       "'chatgpt:2','gemini:2')",
       0},
      {"entries of a live session", "SELECT count(*) FROM kv WHERE key='ctx:1'", 1},
      {"a key that names no session", "SELECT count(*) FROM kv WHERE key='ctx:note'", 1},
      {"earnings", "SELECT MAX(session_id) FROM earnings", 1},
      {"shelved answers", "SELECT MAX(session_id) FROM alternatives", 1},
      {"conversations", "SELECT MAX(id) FROM conversations", 1},
      {"attachments", "SELECT MAX(id) FROM attachments", 1},
      {"tasks", "SELECT count(*) FROM tasks WHERE conversation_id IS NULL", 1},
  };
  for (const Case& k : cases) EXPECT_EQ(count(c, k.query), k.left) << k.what;
  EXPECT_TRUE(fs::exists(dir / "attachments" / "2" / "2-t-b"));
  EXPECT_EQ(must(kv_get(c, "chat_ends")), std::optional<std::string>("v1"));
  // Once: what an open after it finds is left as it is.
  must(c.exec("INSERT INTO kv(key, value) VALUES ('ctx:7', 'v')"));
  must(forget_deleted_chats(c));
  EXPECT_EQ(count(c, "SELECT count(*) FROM kv WHERE key='ctx:7'"), 1);
}

}  // namespace
