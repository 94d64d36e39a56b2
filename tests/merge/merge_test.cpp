// Merging two agents through the operations: the refusals and their order,
// the preview, the merged record, notes, files and traffic, the rename that
// takes the absorbed agent's own slug, and a failure inside the store that
// leaves both agents exactly as they were.
#include "core/merge/merge.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/agents/states.h"
#include "core/db/kv.h"
#include "core/db/sessions.h"
#include "core/db/vorlens.h"
#include "core/merge/install.h"
#include "core/rpc/dispatch.h"
#include "core/rpc/rpc.h"
#include "tests/agents/engine_fixture.h"
#include "tests/base/file_bytes.h"

namespace vorlen::merge {
namespace {

namespace fs = std::filesystem;
using agents::testing::Engine;
using test_support::read_bytes;
using test_support::write_bytes;

class Merge : public ::testing::Test {
 protected:
  void SetUp() override {
    install_agent_services();
    keep = add("keeper", "Keeps the books.", "Keep the books.", "claude-haiku-5-5",
               R"(["files","web"])");
    absorb =
        add("bob", " Writes letters ", "Write letters.", "claude-sonnet-5-5", R"(["web","mail"])");
  }

  std::int64_t add(const std::string& slug, const std::string& role, const std::string& prompt,
                   const std::string& model, const std::string& tools) {
    std::int64_t id;
    {
      auto db = e.state->lock_db();
      id = db::insert_agent(*db, e.vorlen, slug, role, prompt, model, {}, false).value();
      EXPECT_TRUE(db->execute("UPDATE agents SET tools=? WHERE id=?", {tools, id}).ok());
    }
    agents::start_agent_worker(*e.state, id);
    return id;
  }

  std::string run(const std::string& request) {
    auto rpc = read_rpc_text(request);
    if (!rpc.ok()) return "bad request: " + rpc.error().render();
    auto r = rpc::dispatch_rpc(e.state, std::move(rpc).value());
    return r.ok() ? json_text(*r) : r.error().render();
  }
  std::string merge(std::int64_t k, std::int64_t a, const std::string& name_json = "") {
    return run(R"({"op":"merge_agents","keep_id":)" + std::to_string(k) + R"(,"absorb_id":)" +
               std::to_string(a) + name_json + "}");
  }
  std::string preview(std::int64_t k, std::int64_t a, const std::string& name_json = "") {
    return run(R"({"op":"merge_preview","keep_id":)" + std::to_string(k) + R"(,"absorb_id":)" +
               std::to_string(a) + name_json + "}");
  }
  std::string text(const std::string& sql, const std::vector<db::Param>& params = {}) {
    return e.value<std::string>(sql, params);
  }
  std::int64_t count(const std::string& sql, const std::vector<db::Param>& params = {}) {
    return e.value<std::int64_t>(sql, params);
  }
  fs::path workspace(std::int64_t id, const std::string& slug) {
    return e.root / "workspaces" / (std::to_string(id) + "-" + slug);
  }
  // Everything a merge may change, to compare before and after a refusal.
  std::string snapshot_of_agents() {
    return text(
        "SELECT group_concat(id || '|' || slug || '|' || role || '|' || prompt || '|' || model || "
        "'|' || tools || '|' || merged || '|' || COALESCE(removed_at, ''), char(10)) FROM "
        "(SELECT * FROM agents ORDER BY id)");
  }

  Engine e;
  std::int64_t keep = 0, absorb = 0;
};

TEST_F(Merge, RefusalsChangeNothing) {
  std::int64_t far = 0, gone = 0;
  {
    auto db = e.state->lock_db();
    std::int64_t elsewhere = db::insert_vorlen(*db, "Elsewhere", 1, 1).value();
    far = db::insert_agent(*db, elsewhere, "far", "r", "p", "rehearsal", {}, false).value();
    gone = db::insert_agent(*db, e.vorlen, "gone", "r", "p", "rehearsal", {}, false).value();
    ASSERT_TRUE(
        db->execute("UPDATE agents SET removed_at='2025-01-01T00:00:00+00:00' WHERE id=?", {gone})
            .ok());
  }
  add("other", "r", "p", "rehearsal", "[]");
  std::string before = snapshot_of_agents();
  struct Case {
    std::int64_t k, a;
    std::string name;
    std::string merge_error, preview_error;
  } cases[] = {
      {keep, keep, "", "pick two different agents", "those two can't be merged"},
      {999, 999, "", "pick two different agents", "Query returned no rows"},
      {keep, 999, "", "Query returned no rows", "Query returned no rows"},
      {keep, e.mayor, "", "the Mayor can't be merged", "those two can't be merged"},
      {e.mayor, absorb, "", "the Mayor can't be merged", "those two can't be merged"},
      {keep, far, "", "both agents must live in the same dunmir", "those two can't be merged"},
      {keep, gone, "", "one of them has already left the dunmir", ""},
      {keep, absorb, R"(,"name":"Other")", "there is already a cottage called other", ""},
      // The slug names the workspace folder, which must still be possible.
      {keep, absorb, R"(,"name":")" + std::string(201, 'w') + "\"", "that name is too long",
       "that name is too long"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(merge(c.k, c.a, c.name), c.merge_error) << c.k << " " << c.a << c.name;
    if (!c.preview_error.empty()) {
      EXPECT_EQ(preview(c.k, c.a, c.name), c.preview_error) << c.k << " " << c.a;
    }
  }
  // A busy agent, the absorbed one named: checked after the rest.
  agents::set_agent_state(*e.state, absorb, AgentState::thinking, "");
  EXPECT_EQ(merge(keep, absorb), "@bob is busy; merge them once both are quiet");
  agents::set_agent_state(*e.state, absorb, AgentState::waiting_on_you, "");
  agents::set_agent_state(*e.state, keep, AgentState::working, "reading");
  EXPECT_EQ(merge(keep, absorb), "@keeper is busy; merge them once both are quiet");
  agents::set_agent_state(*e.state, keep, AgentState::at_rest, "");
  EXPECT_EQ(snapshot_of_agents(), before);
}

TEST_F(Merge, PreviewShowsTheOutcome) {
  EXPECT_EQ(
      preview(keep, absorb),
      R"({"files_moved":1,"model":"claude-sonnet-5-5","name":"keeper",)"
      R"("notes_added_chars":0,"removed":"bob","role":"Keeps the books. Also: Writes letters",)"
      R"("tools":["files","web","mail"]})");
  write_bytes(workspace(absorb, "bob") / "a.txt", "a");
  e.sql("INSERT INTO notes(agent_id,body,updated_at) VALUES(" + std::to_string(absorb) +
        ", ' über \n', 'x')");
  struct Case {
    std::string name, want_name;
  } cases[] = {{R"(,"name":"Night Owl")", "night-owl"},
               {R"(,"name":"!!")", "keeper"},
               {R"(,"name":"KEEPER")", "keeper"},
               {R"(,"name":null)", "keeper"}};
  for (const Case& c : cases) {
    auto got = parse_json(preview(keep, absorb, c.name));
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ((*got)["name"], c.want_name) << c.name;
    EXPECT_EQ((*got)["files_moved"], 2);
    EXPECT_EQ((*got)["notes_added_chars"], 4);
  }
  // Equal prices keep the kept agent's model; "rehearsal" is the cheapest.
  e.sql("UPDATE agents SET model='claude-haiku-5-5' WHERE id=" + std::to_string(absorb));
  EXPECT_EQ(parse_json(preview(keep, absorb)).value()["model"], "claude-haiku-5-5");
  e.sql("UPDATE agents SET model='rehearsal' WHERE id=" + std::to_string(keep));
  EXPECT_EQ(parse_json(preview(keep, absorb)).value()["model"], "claude-haiku-5-5");
  EXPECT_EQ(
      count("SELECT count(*) FROM agents WHERE removed_at IS NULL AND id IN (?,?)", {keep, absorb}),
      2);
}

// The kept agent takes the absorbed agent's own name: at every moment one
// live agent bears it, and its workspace moves to the new name before the
// absorbed files come in.
TEST_F(Merge, MergeIntoTheAbsorbedName) {
  write_bytes(workspace(keep, "keeper") / "ledger.txt", "books");
  write_bytes(workspace(absorb, "bob") / "letters" / "one.txt", "dear");
  write_bytes(workspace(absorb, "bob") / ".tmp" / "scratch", "x");
  e.sql("UPDATE agents SET merged='[\"old\"]' WHERE id=" + std::to_string(keep));
  e.sql("UPDATE agents SET merged='[\"ann\",\"old\"]' WHERE id=" + std::to_string(absorb));
  e.sql("INSERT INTO notes(agent_id,body,updated_at) VALUES(" + std::to_string(keep) +
        ", 'mine  \n', 'x'), (" + std::to_string(absorb) + ", ' theirs ', 'x')");
  std::int64_t third = add("carter", "r", "p", "rehearsal", "[]");
  e.sql("INSERT INTO traffic(a,b,uses) VALUES(" + std::to_string(std::min(absorb, third)) + "," +
        std::to_string(std::max(absorb, third)) + ",3), (" +
        std::to_string(std::min(keep, absorb)) + "," + std::to_string(std::max(keep, absorb)) +
        ",2)");
  {
    auto db = e.state->lock_db();
    ASSERT_TRUE(db::current_session(*db, keep).ok());  // empty: deleted when ended
  }
  WorkerHandle old_worker = e.state->agent_slots.lock()->at(keep).worker;

  auto got = parse_json(merge(keep, absorb, R"(,"name":"Bob")"));
  ASSERT_TRUE(got.ok());
  const Json& kept = *got;
  EXPECT_EQ(kept["id"], keep);
  EXPECT_EQ(kept["slug"], "bob");
  EXPECT_EQ(kept["role"], "Keeps the books. Also: Writes letters");
  EXPECT_EQ(kept["prompt"],
            "Keep the books.\n\nYou also do the work of @bob, who has joined your house. Their "
            "instructions:\nWrite letters.");
  EXPECT_EQ(kept["tools"], Json::parse(R"(["files","web","mail"])"));
  EXPECT_EQ(kept["model"], "claude-sonnet-5-5");
  EXPECT_EQ(kept["merged"], Json::parse(R"(["old","bob","ann"])"));

  EXPECT_EQ(count("SELECT count(*) FROM agents WHERE slug='bob' AND removed_at IS NULL"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM agents WHERE id=? AND removed_at IS NOT NULL", {absorb}),
            1);
  EXPECT_EQ(text("SELECT body FROM notes WHERE agent_id=?", {keep}),
            "mine\n\n## From @bob\ntheirs");
  EXPECT_EQ(text("SELECT body FROM notes WHERE agent_id=?", {absorb}), " theirs ");
  EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE agent_id=?", {keep}), 0);
  EXPECT_EQ(count("SELECT uses FROM traffic WHERE a=? AND b=?",
                  {std::min(keep, third), std::max(keep, third)}),
            3);
  EXPECT_EQ(count("SELECT count(*) FROM traffic WHERE a=? OR b=?", {absorb, absorb}), 0);

  // Files: the workspace moved whole, the absorbed files under "from-bob".
  EXPECT_FALSE(fs::exists(workspace(keep, "keeper")));
  EXPECT_EQ(read_bytes(workspace(keep, "bob") / "ledger.txt"), "books");
  EXPECT_EQ(read_bytes(workspace(keep, "bob") / "from-bob" / "letters" / "one.txt"), "dear");
  EXPECT_FALSE(fs::exists(workspace(keep, "bob") / "from-bob" / ".tmp"));
  EXPECT_EQ(read_bytes(workspace(absorb, "bob") / "letters" / "one.txt"), "dear");

  // Workers: the absorbed one gone, the kept one started again.
  {
    auto slots = e.state->agent_slots.lock();
    EXPECT_EQ(slots->count(absorb), 0u);
    ASSERT_EQ(slots->count(keep), 1u);
    EXPECT_FALSE(slots->at(keep).worker.token().same_as(old_worker.token()));
  }
  EXPECT_TRUE(old_worker.token().cancelled());
  auto seen = e.events_until(
      [&](const Event& ev) { return ev.type() == "session" && ev.json["agent_id"] == keep; });
  auto types = agents::testing::types_of(seen, {"notes", "session"});
  EXPECT_EQ(types, (std::vector<std::string>{"notes", "session"}));
}

// Notes written after reading outside data carry that source's mark; the
// kept agent's notes hold the absorbed agent's now, and carry its mark too,
// so that its turns are marked and purging either source's copies finds
// them.
TEST_F(Merge, TheAbsorbedNotesBringTheirOutsideReadMark) {
  struct Case {
    const char* kept_mark;
    const char* absorbed_mark;
    const char* absorbed_notes;
    const char* want;
  } cases[] = {
      {"", "mail", "theirs", "mail"},
      {"github", "mail", "theirs", "github and mail"},
      {"github", "github", "theirs", "github"},
      {"github", "", "theirs", "github"},
      {"", "", "theirs", ""},
      // Blank notes bring nothing.
      {"", "mail", "  ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kept_mark) + "|" + c.absorbed_mark + "|" + c.absorbed_notes);
    std::int64_t k = add("k" + std::to_string(keep), "r", "p", "rehearsal", "[]");
    std::int64_t a = add("a" + std::to_string(keep), "r", "p", "rehearsal", "[]");
    keep = k;  // fresh names for the next case
    {
      auto db = e.state->lock_db();
      ASSERT_TRUE(db::set_agent_notes(*db, k, "mine").ok());
      ASSERT_TRUE(db::set_agent_notes(*db, a, c.absorbed_notes).ok());
      ASSERT_TRUE(db::kv_set(*db, "notes_read:" + std::to_string(k), c.kept_mark).ok());
      ASSERT_TRUE(db::kv_set(*db, "notes_read:" + std::to_string(a), c.absorbed_mark).ok());
    }
    ASSERT_TRUE(parse_json(merge(k, a)).ok());
    EXPECT_EQ(text("SELECT COALESCE((SELECT value FROM kv WHERE key=?), '')",
                   {"notes_read:" + std::to_string(k)}),
              c.want);
  }
}

TEST_F(Merge, NoFilesAndBlankNotes) {
  e.sql("INSERT INTO notes(agent_id,body,updated_at) VALUES(" + std::to_string(keep) +
        ", 'mine  ', 'x'), (" + std::to_string(absorb) + ", '  \n ', 'x')");
  ASSERT_EQ(parse_json(merge(keep, absorb, R"(,"name":"?!")")).value()["slug"], "keeper");
  EXPECT_EQ(text("SELECT body FROM notes WHERE agent_id=?", {keep}), "mine  ");
  EXPECT_TRUE(fs::is_directory(workspace(keep, "keeper") / "from-bob"));
  EXPECT_TRUE(fs::is_empty(workspace(keep, "keeper") / "from-bob"));
  // Once gone, the absorbed agent cannot be merged again.
  EXPECT_EQ(merge(keep, absorb), "one of them has already left the dunmir");
}

// A failure inside the store's part leaves both agents as they were: no
// rename, no merged record, nobody removed.
TEST_F(Merge, AStoreFailureLeavesBothAgentsAsTheyWere) {
  std::int64_t third = add("carter", "r", "p", "rehearsal", "[]");
  e.sql("INSERT INTO traffic(a,b,uses) VALUES(" + std::to_string(std::min(absorb, third)) + "," +
        std::to_string(std::max(absorb, third)) + ",3)");
  e.sql(
      "CREATE TRIGGER traffic_fails BEFORE DELETE ON traffic BEGIN SELECT RAISE(ABORT, 'boom'); "
      "END");
  e.sql("INSERT INTO notes(agent_id,body,updated_at) VALUES(" + std::to_string(absorb) +
        ", 'n', 'x')");
  std::string before = snapshot_of_agents();
  EXPECT_EQ(merge(keep, absorb, R"(,"name":"Bob")"), "boom");
  EXPECT_EQ(snapshot_of_agents(), before);
  EXPECT_EQ(count("SELECT count(*) FROM notes WHERE agent_id=?", {keep}), 0);
  EXPECT_EQ(count("SELECT count(*) FROM agents WHERE slug='bob' AND removed_at IS NULL"), 1);
  EXPECT_TRUE(fs::exists(workspace(keep, "keeper")) || !fs::exists(workspace(keep, "bob")));
  auto slots = e.state->agent_slots.lock();
  EXPECT_EQ(slots->count(absorb), 1u);
}

TEST(MergedValues, RolesToolsAndSlugs) {
  struct RoleCase {
    const char *kept, *absorbed, *want;
  } roles[] = {
      {"Writes.", "Reads", "Writes. Also: Reads"},
      {" Writes... ", " Reads. ", "Writes. Also: Reads."},
      {"", "", ". Also: "},
  };
  for (const RoleCase& c : roles) EXPECT_EQ(merged_role(c.kept, c.absorbed), c.want) << c.kept;
  EXPECT_EQ(merged_tools({"files", "web"}, {"web", "mail", "files", "notes"}),
            (std::vector<std::string>{"files", "web", "mail", "notes"}));
  db::Agent k, a;
  k.merged = {"x", "y"};
  a.slug = "z";
  a.merged = {"y", "w", "z"};
  EXPECT_EQ(merged_slugs(k, a), (std::vector<std::string>{"x", "y", "z", "w"}));
}

}  // namespace
}  // namespace vorlen::merge
