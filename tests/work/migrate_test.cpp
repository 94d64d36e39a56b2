// The one-time step of the work tables on a file whose agents outlived their
// settlement: those agents' chats are skipped with a line on standard error,
// everyone else's get their conversations, and the open succeeds (again on
// the next start).
#include "core/db/migrate.h"

#include <gtest/gtest.h>

#include <string>

#include "core/db/kv.h"
#include "core/db/open.h"
#include "tests/db/db_fixture.h"

using namespace vorlen;
using namespace vorlen::db;
using vorlen::db::testing::count;
using vorlen::db::testing::must;
using vorlen::db::testing::temp_folder;

namespace {

// An older file: settlement 1 with agent 10, and agent 20 of settlement 2,
// whose row is gone. Each agent has a session without a conversation.
void write_old_file(const std::filesystem::path& db) {
  Connection c = must(Connection::open(db.string()));
  must(c.exec(R"sql(
    CREATE TABLE vorlens (id INTEGER PRIMARY KEY, name TEXT NOT NULL, x REAL NOT NULL DEFAULT 0,
      z REAL NOT NULL DEFAULT 0, created_at TEXT NOT NULL);
    CREATE TABLE agents (id INTEGER PRIMARY KEY, vorlen_id INTEGER NOT NULL, slug TEXT NOT NULL,
      role TEXT NOT NULL, prompt TEXT NOT NULL, model TEXT NOT NULL, temperature REAL,
      effort TEXT, tools TEXT NOT NULL, plot INTEGER NOT NULL, is_mayor INTEGER NOT NULL DEFAULT 0,
      created_at TEXT NOT NULL, removed_at TEXT);
    CREATE TABLE sessions (id INTEGER PRIMARY KEY, agent_id INTEGER NOT NULL,
      started_at TEXT NOT NULL, ended_at TEXT);
    CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);
    INSERT INTO vorlens(id, name, created_at) VALUES (1, 'Kept', 't');
    INSERT INTO agents(id, vorlen_id, slug, role, prompt, model, tools, plot, is_mayor, created_at)
      VALUES (10, 1, 'mayor', 'r', 'p', 'rehearsal', '[]', 0, 1, 't'),
             (20, 2, 'stray', 'r', 'p', 'rehearsal', '[]', 1, 0, 't');
    INSERT INTO sessions(id, agent_id, started_at) VALUES (100, 10, 's1'), (200, 20, 's2'),
                                                          (201, 20, 's3');
  )sql"));
}

TEST(WorkMigration, AgentWithoutSettlementIsSkippedNotFatal) {
  auto dir = temp_folder("orphan");
  auto db = dir / "vorlen.sqlite";
  write_old_file(db);

  ::testing::internal::CaptureStderr();
  auto opened = open_database(db);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(opened.ok()) << opened.error().render();
  Connection c = std::move(opened).value();

  EXPECT_EQ(err,
            "agent 20 belongs to settlement 2, which is missing; its chats were left out of the "
            "projects\n");
  EXPECT_EQ(must(kv_get(c, "work")), std::optional<std::string>("work-v1"));
  // The sound agent's session got its conversation in its settlement's
  // "General" project, created at the session's start.
  auto row = must(c.query_one(
      "SELECT p.vorlen_id, p.name, c.created_at FROM conversations c JOIN projects p ON "
      "p.id = c.project_id WHERE c.session_id = 100"));
  EXPECT_EQ(must(row.get<std::int64_t>(0)), 1);
  EXPECT_EQ(must(row.get<std::string>(1)), "General");
  EXPECT_EQ(must(row.get<std::string>(2)), "s1");
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM conversations WHERE agent_id = 20"), 0);
  // Only the settlement that exists got a project.
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM projects"), 1);

  // The next start neither fails nor says it again: the step is done.
  ::testing::internal::CaptureStderr();
  auto again = open_database(db);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(again.ok()) << again.error().render();
}

}  // namespace
