// Service access through the operations: granting a connector to a project
// (open projects only), revoking it with the listing of what was copied,
// and purging the copies, whose connector name matches as plain text.
#include <gtest/gtest.h>

#include "core/db/connectors.h"
#include "core/db/kv.h"
#include "core/db/library.h"
#include "core/rpc/dispatch.h"
#include "core/work/grants.h"
#include "tests/rpc/core_fixture.h"

namespace vorlen::rpc {
namespace {

using testing_support::CoreFixture;
using testing_support::run;

std::string answer(CoreFixture& f, const std::string& request) {
  auto r = run(f, request);
  return r.ok() ? json_text(*r) : "error: " + r.error().render();
}

struct Services : CoreFixture {
  std::int64_t vorlen = found("Mill");
  Services() {
    auto db = state()->lock_db();
    EXPECT_TRUE(db::save_connector(*db, "gmail", "https://gmail.googleapis.com").ok());
  }
  std::int64_t grants(const std::string& where = "1") {
    return number("SELECT COUNT(*) FROM grants WHERE " + where);
  }
};

TEST(ServiceAccess, GrantNamesAStoredConnectorAndAnOpenProject) {
  Services f;
  EXPECT_EQ(f.number("SELECT COUNT(*) FROM projects"), 0);
  EXPECT_EQ(answer(f, R"({"op":"grant_service","connector":"jira"})"),
            "error: no connector called jira");
  EXPECT_EQ(f.number("SELECT COUNT(*) FROM projects"), 0);

  // Without a project: the settlement's General project, made now.
  std::string general = answer(f, R"({"op":"grant_service","connector":"gmail"})");
  std::int64_t general_id = f.number("SELECT id FROM projects WHERE name='General'");
  EXPECT_EQ(general, R"({"project_id":)" + std::to_string(general_id) + "}");
  EXPECT_EQ(answer(f, R"({"op":"grant_service","connector":"gmail"})"), general);
  EXPECT_EQ(f.grants(), 1);
  EXPECT_EQ(f.text("SELECT kind || ' ' || value || ' ' || boot FROM grants"),
            "service gmail " + f.state()->boot_id);

  std::int64_t other = f.exec(
      "INSERT INTO projects(vorlen_id, name, created_at) VALUES(?, 'Books', 'now')", {f.vorlen});
  std::int64_t archived = f.exec(
      "INSERT INTO projects(vorlen_id, name, created_at, archived_at) VALUES(?, 'Old', 'now', "
      "'then')",
      {f.vorlen});
  struct Case {
    std::int64_t project;
    std::string answer;
  };
  std::vector<Case> cases = {
      {other, R"({"project_id":)" + std::to_string(other) + "}"},
      {archived, "error: no project #" + std::to_string(archived)},
      {9999, "error: no project #9999"},
      {-1, "error: no project #-1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(answer(f, R"({"op":"grant_service","connector":"gmail","project_id":)" +
                            std::to_string(c.project) + "}"),
              c.answer)
        << c.project;
  }
  EXPECT_EQ(f.grants(), 2);
  EXPECT_EQ(f.grants("project_id=" + std::to_string(other)), 1);
}

TEST(ServiceAccess, RevokeDeletesTheGrantAndListsTheCopies) {
  Services f;
  std::int64_t scout = f.agent(f.vorlen, "scout");
  std::string general = answer(f, R"({"op":"grant_service","connector":"gmail"})");
  ASSERT_EQ(general.rfind("{\"project_id\"", 0), 0u) << general;
  {
    auto db = f.state()->lock_db();
    auto note = db::insert_library_note(*db, f.vorlen, "Inbox digest", "body", "", "scout");
    ASSERT_TRUE(note.ok());
    ASSERT_TRUE(db::kv_set(*db, "library_read:" + std::to_string(*note), "gmail").ok());
    ASSERT_TRUE(db::kv_set(*db, "notes_read:" + std::to_string(scout), "gmail").ok());
  }
  EXPECT_EQ(answer(f, R"({"op":"revoke_service","connector":"gmail"})"),
            R"({"kept":{"agent_notes":[)" + std::to_string(scout) +
                R"(],"notes":[{"id":1,"title":"Inbox digest"}]}})");
  EXPECT_EQ(f.grants(), 0);
  // Revoking what is not granted is no error; nothing is purged by it.
  EXPECT_EQ(answer(f, R"({"op":"revoke_service","connector":"gmail"})"),
            R"({"kept":{"agent_notes":[)" + std::to_string(scout) +
                R"(],"notes":[{"id":1,"title":"Inbox digest"}]}})");
}

TEST(ServiceAccess, PurgeMatchesTheNameAsPlainText) {
  // Two notes and one agent's notes marked "gmail", one note marked with the
  // label an asked agent hands back.
  struct Case {
    std::string connector;
    std::string answer;
  };
  std::vector<Case> cases = {
      {"%", R"({"removed":0})"},
      {"_", R"({"removed":0})"},
      {"", R"({"removed":0})"},
      {"gmail", R"({"removed":4})"},
  };
  for (const Case& c : cases) {
    Services f;
    std::int64_t scribe = f.agent(f.vorlen, "scribe");
    {
      auto db = f.state()->lock_db();
      for (const char* label : {"gmail", "gmail", "@scout (gmail)"}) {
        auto note = db::insert_library_note(*db, f.vorlen, "note", "body", "", "scribe");
        ASSERT_TRUE(note.ok());
        ASSERT_TRUE(db::kv_set(*db, "library_read:" + std::to_string(*note), label).ok());
      }
      ASSERT_TRUE(db::set_agent_notes(*db, scribe, "addresses").ok());
      ASSERT_TRUE(db::kv_set(*db, "notes_read:" + std::to_string(scribe), "gmail").ok());
    }
    EXPECT_EQ(answer(f, R"({"op":"purge_copies","connector":)" + Json(c.connector).dump() + "}"),
              c.answer)
        << c.connector;
    bool purged = c.connector == "gmail";
    EXPECT_EQ(f.number("SELECT COUNT(*) FROM library"), purged ? 0 : 3) << c.connector;
    EXPECT_EQ(f.text("SELECT body FROM notes WHERE agent_id=?", {scribe}),
              purged ? "" : "addresses")
        << c.connector;
  }
}

}  // namespace
}  // namespace vorlen::rpc
