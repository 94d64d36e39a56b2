// An agent's life through the operations: creating (slugs, defaults, plots,
// the place refused until the village can test it), the removal preview and
// the removal with each keep choice, the Mayor refused, the worker stopped
// with its running turn, and the agent's own key checked against the
// Anthropic stand-in; folder copies cut short in the middle of a file.
#include "core/agents/lifecycle.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "core/agents/states.h"
#include "core/base/time.h"
#include "core/construction/placements.h"
#include "core/db/kv.h"
#include "core/db/sessions.h"
#include "core/merge/install.h"
#include "core/platform/tree.h"
#include "core/rpc/agent_services.h"
#include "core/rpc/dispatch.h"
#include "core/rpc/rpc.h"
#include "core/sandbox/workspace.h"
#include "core/vault/vault.h"
#include "tests/agents/engine_fixture.h"
#include "tests/base/file_bytes.h"
#include "tests/fakes/anthropic_fake.h"

namespace vorlen::agents {
namespace {

namespace fs = std::filesystem;
using test_support::must;
using test_support::read_bytes;
using test_support::write_bytes;
using testing::Engine;
using testing::kPatience;

// The engine with the agent services registered, and the operations.
class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    // A cottage without a spot waits for one; spots are tested once the
    // village registers its test.
    rpc::CottageServices cottages;
    cottages.unplace_agent = construction::unplace_agent;
    rpc::set_cottage_services(cottages);
    merge::install_agent_services();
  }
  void TearDown() override { rpc::set_cottage_services({}); }

  // The operation's result as text, or its error.
  std::string run(const std::string& request) {
    auto rpc = read_rpc_text(request);
    if (!rpc.ok()) return "bad request: " + rpc.error().render();
    auto r = rpc::dispatch_rpc(e.state, std::move(rpc).value());
    return r.ok() ? json_text(*r) : r.error().render();
  }
  std::vector<std::string> event_types() {
    std::vector<std::string> out;
    for (;;) {
      auto got = e.events->try_recv();
      if (!got) break;
      out.push_back(got.value().type());
    }
    return out;
  }
  std::int64_t count(const std::string& sql, const std::vector<db::Param>& params = {}) {
    return e.value<std::int64_t>(sql, params);
  }
  std::string text(const std::string& sql, const std::vector<db::Param>& params = {}) {
    return e.value<std::string>(sql, params);
  }
  fs::path workspace(std::int64_t id, const std::string& slug) {
    return e.root / "workspaces" / (std::to_string(id) + "-" + slug);
  }
  bool has_slot(std::int64_t id) { return e.state->agent_slots.lock()->count(id) == 1; }

  Engine e;
};

TEST_F(Lifecycle, CreateAgentNamesDefaultsAndRefusals) {
  // A slug names the agent's workspace folder, and Linux holds a folder's
  // name to 255 bytes: the longest slug makes a folder, a longer one is refused.
  const std::string longest(200, 'w');
  const std::string longest_req = R"({"op":"create_agent","name":")" + longest + R"(","role":"r"})";
  const std::string too_long_req =
      R"({"op":"create_agent","name":")" + longest + R"( x","role":"r"})";
  struct Case {
    const char* request;
    const char* want;  // the answer's start, or the error
    const char* slug = nullptr;
    const char* prompt = nullptr;
    const char* tools = nullptr;
    const char* model = nullptr;
  } cases[] = {
      {R"({"op":"create_agent","name":"  Night Owl!! ","role":"Watches at night."})",
       R"({"agent_id":)", "night-owl", "Watches at night. Keep answers short.",
       R"(["files","web","library","mail","notes","petition"])", "claude-haiku-5-5"},
      {R"({"op":"create_agent","name":"Scribe","role":"Writes.","prompt":"  \n ","tools":[],"model":""})",
       R"({"agent_id":)", "scribe", "Writes. Keep answers short.", "[]", "claude-haiku-5-5"},
      {R"({"op":"create_agent","name":"Coder","role":"Codes.","prompt":" Write code. ","tools":["shell"],"model":"gpt-5"})",
       R"({"agent_id":)", "coder", " Write code. ", R"(["shell"])", "gpt-5"},
      {R"({"op":"create_agent","name":"?!","role":"r"})", "give it a name"},
      {R"({"op":"create_agent","name":"ÄÖÜ é","role":"r"})", "give it a name"},
      {longest_req.c_str(), R"({"agent_id":)", longest.c_str(), "r Keep answers short.",
       R"(["files","web","library","mail","notes","petition"])", "claude-haiku-5-5"},
      {too_long_req.c_str(), "that name is too long"},
      {R"({"op":"create_agent","name":"SCRIBE","role":"again"})",
       "there is already a cottage called scribe"},
      // Nothing is made while the village cannot test the spot.
      {R"({"op":"create_agent","name":"Placed","role":"r","place":{"x":1,"z":2}})",
       "not available yet"},
  };
  for (const Case& c : cases) {
    std::int64_t before = count("SELECT count(*) FROM agents");
    std::string got = run(c.request);
    EXPECT_EQ(got.substr(0, std::string(c.want).size()), c.want) << c.request << " -> " << got;
    if (!c.slug) {
      EXPECT_EQ(count("SELECT count(*) FROM agents"), before) << c.request;
      continue;
    }
    std::int64_t id = parse_json(got).value()["agent_id"].get<std::int64_t>();
    EXPECT_EQ(text("SELECT slug FROM agents WHERE id=?", {id}), c.slug);
    EXPECT_EQ(text("SELECT prompt FROM agents WHERE id=?", {id}), c.prompt);
    EXPECT_EQ(text("SELECT tools FROM agents WHERE id=?", {id}), c.tools);
    EXPECT_EQ(text("SELECT model FROM agents WHERE id=?", {id}), c.model);
    // Without a place the cottage waits for a spot; the worker is there.
    EXPECT_EQ(count("SELECT placed FROM agents WHERE id=?", {id}), 0);
    EXPECT_TRUE(has_slot(id));
    auto ws = sandbox::agent_workspace(e.root / "workspaces", id, c.slug);
    EXPECT_TRUE(ws.ok()) << c.slug << ": " << (ws.ok() ? "" : ws.error().render());
  }
  EXPECT_EQ(count("SELECT count(*) FROM agents WHERE slug='placed'"), 0);
}

TEST_F(Lifecycle, PlotsSlugsOfRemovedAgentsAndThePlacedCottage) {
  std::int64_t one = e.add_agent("one");
  std::int64_t two = e.add_agent("two");
  e.add_agent("three");
  e.sql("UPDATE agents SET removed_at='2025-01-01T00:00:00+00:00' WHERE slug='two'");
  ASSERT_EQ(count("SELECT plot FROM agents WHERE id=?", {one}), 1);
  std::string got = run(R"({"op":"create_agent","name":"Two","role":"r"})");
  ASSERT_EQ(got.rfind(R"({"agent_id":)", 0), 0u) << got;
  std::int64_t id = parse_json(got).value()["agent_id"].get<std::int64_t>();
  EXPECT_NE(id, two);
  EXPECT_EQ(count("SELECT plot FROM agents WHERE id=?", {id}), 2);  // after plots 1 and 3
  EXPECT_EQ(event_types(), std::vector<std::string>{"agents"});

  // Once the village tests and places cottages, a spot goes through it.
  struct Seen {
    double x = 0, z = 0, rot = -1;
    std::int64_t agent = 0;
  };
  auto seen = std::make_shared<Seen>();
  rpc::CottageServices cottages = rpc::cottage_services();
  cottages.check_spot = [](CoreState&, std::int64_t, double x,
                           double) -> Result<std::optional<std::string>> {
    if (x > 100) return std::optional<std::string>("that's outside the village");
    return std::optional<std::string>();
  };
  cottages.place_cottage = [seen](CoreState& s, std::int64_t agent, double x, double z,
                                  double rot) {
    *seen = Seen{x, z, rot, agent};
    return construction::unplace_agent(s, agent).ok() ? ok_status() : Status(Error("x"));
  };
  rpc::set_cottage_services(cottages);
  std::int64_t before = count("SELECT count(*) FROM agents");
  EXPECT_EQ(run(R"({"op":"create_agent","name":"Far","role":"r","place":{"x":500,"z":0}})"),
            "that's outside the village");
  EXPECT_EQ(count("SELECT count(*) FROM agents"), before);
  got = run(R"({"op":"create_agent","name":"Near","role":"r","place":{"x":5,"z":6}})");
  ASSERT_EQ(got.rfind(R"({"agent_id":)", 0), 0u) << got;
  EXPECT_EQ(seen->agent, parse_json(got).value()["agent_id"].get<std::int64_t>());
  EXPECT_EQ(seen->x, 5);
  EXPECT_EQ(seen->z, 6);
  EXPECT_EQ(seen->rot, 0);
}

TEST_F(Lifecycle, TheMayorStays) {
  std::int64_t before = count("SELECT count(*) FROM agents WHERE removed_at IS NULL");
  for (std::string keep : {"", R"(,"keep":{"notes":true,"files":true,"chats":true})"}) {
    EXPECT_EQ(run(R"({"op":"remove_agent","agent_id":)" + std::to_string(e.mayor) + keep + "}"),
              "the Mayor stays");
  }
  EXPECT_EQ(retire_agent(*e.state, e.mayor).error().render(), "the Mayor stays");
  EXPECT_EQ(count("SELECT count(*) FROM agents WHERE removed_at IS NULL"), before);
  EXPECT_FALSE(fs::exists(e.root / "kept"));
  EXPECT_TRUE(has_slot(e.mayor));
  EXPECT_EQ(run(R"({"op":"remove_agent","agent_id":999})"), "Query returned no rows");
}

TEST_F(Lifecycle, PreviewCountsWhatWouldBeLost) {
  std::int64_t scout = e.add_agent("scout");
  EXPECT_EQ(run(R"({"op":"remove_agent","agent_id":)" + std::to_string(scout) + "}"),
            R"({"ask":{"chats":0,"files":1,"notes_chars":0}})");  // its ".tmp"
  write_bytes(workspace(scout, "scout") / "a.txt", "a");
  fs::create_directories(workspace(scout, "scout") / "sub" / "deeper");
  e.sql("INSERT INTO notes(agent_id,body,updated_at) VALUES(" + std::to_string(scout) +
        ", '  héllo \n', 'x')");
  {
    auto db = e.state->lock_db();
    ASSERT_TRUE(db::current_session(*db, scout).ok());
  }
  EXPECT_EQ(run(R"({"op":"remove_agent","agent_id":)" + std::to_string(scout) + "}"),
            R"({"ask":{"chats":1,"files":3,"notes_chars":5}})");
  EXPECT_EQ(count("SELECT count(*) FROM agents WHERE removed_at IS NULL AND id=?", {scout}), 1);
}

TEST_F(Lifecycle, RemovalKeepsWhatWasChosen) {
  struct Case {
    bool notes, files, chats;
    const char* body;  // the notes
    bool library_note;
  } cases[] = {
      {true, true, true, "  my notes \n", true},
      {true, false, false, " \n ", false},
      {false, false, true, "notes", false},
      {false, true, false, "", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string slug = "helper" + std::to_string(n++);
    std::int64_t id = e.add_agent(slug);
    write_bytes(workspace(id, slug) / "draft.md", "draft of " + slug);
    // A file sent in its chat.
    const std::string stored =
        "attachments/" + std::to_string(90 + n) + "/1-5eed5eed5eed5eed-a.txt";
    write_bytes(e.root / stored, "a file of " + slug);
    {
      auto db = e.state->lock_db();
      ASSERT_TRUE(db::set_agent_notes(*db, id, c.body).ok());
      std::int64_t session = db::current_session(*db, id).value();
      ASSERT_TRUE(
          db::insert_message(*db, session, id, "user", "human", std::nullopt, "hi", {}).ok());
      ASSERT_TRUE(db->execute("INSERT INTO conversations(id, project_id, agent_id, session_id, "
                              "created_at) VALUES(?, 1, ?, ?, 't')",
                              {90 + n, id, session})
                      .ok());
      ASSERT_TRUE(
          db->execute("INSERT INTO attachments(conversation_id, agent_id, name, kind, path, "
                      "size, created_at) VALUES(?, ?, 'a.txt', 'text', ?, 1, 't')",
                      {90 + n, id, stored})
              .ok());
    }
    ASSERT_TRUE(vault::vault_write(e.root, agent_key_entry(id, "openai"), "sk-own").ok());
    event_types();

    std::string keep = std::string(R"({"notes":)") + (c.notes ? "true" : "false") + R"(,"files":)" +
                       (c.files ? "true" : "false") + R"(,"chats":)" +
                       (c.chats ? "true" : "false") + "}";
    ASSERT_EQ(run(R"({"op":"remove_agent","agent_id":)" + std::to_string(id) + R"(,"keep":)" +
                  keep + "}"),
              "{}")
        << slug;

    EXPECT_EQ(count("SELECT count(*) FROM agents WHERE id=? AND removed_at IS NOT NULL", {id}), 1);
    EXPECT_EQ(count("SELECT count(*) FROM library WHERE title=?", {"Notes kept from @" + slug}),
              c.library_note ? 1 : 0)
        << slug;
    if (c.library_note) {
      EXPECT_EQ(text("SELECT body || '|' || tags || '|' || author FROM library WHERE title=?",
                     {"Notes kept from @" + slug}),
                "my notes|kept|you");
    }
    EXPECT_EQ(text("SELECT COALESCE((SELECT body FROM notes WHERE agent_id=?), '')", {id}), "");
    EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE agent_id=?", {id}), c.chats ? 1 : 0);
    EXPECT_EQ(count("SELECT count(*) FROM messages WHERE agent_id=?", {id}), c.chats ? 1 : 0);
    // A chat not kept leaves nothing of its files.
    EXPECT_EQ(count("SELECT count(*) FROM attachments WHERE agent_id=?", {id}), c.chats ? 1 : 0);
    EXPECT_EQ(fs::exists(e.root / stored), c.chats) << slug;
    EXPECT_FALSE(fs::exists(workspace(id, slug))) << slug;
    int kept = 0;
    if (fs::exists(e.root / "kept")) {
      for (const auto& entry : fs::directory_iterator(e.root / "kept")) {
        std::string name = entry.path().filename().string();
        if (name.rfind(slug + "-", 0) != 0) continue;
        ++kept;
        EXPECT_EQ(read_bytes(entry.path() / "draft.md"), "draft of " + slug);
        EXPECT_EQ(name.size(), slug.size() + 1 + 15) << name;  // slug-YYYYmmdd-HHMMSS
      }
    }
    EXPECT_EQ(kept, c.files ? 1 : 0) << slug;
    EXPECT_FALSE(vault::vault_has(e.root, agent_key_entry(id, "openai")));
    EXPECT_FALSE(has_slot(id));
    auto types = event_types();
    EXPECT_NE(std::find(types.begin(), types.end(), "agents"), types.end());
    // A library shown elsewhere reads its new note.
    EXPECT_EQ(std::find(types.begin(), types.end(), "library") != types.end(), c.library_note)
        << slug;
  }
}

// Notes written after reading outside data carry that source's mark; kept
// in the library they carry it still, so that reading the note marks the
// reader's turn and purging that source's copies finds it. Notes without a
// mark file a note without one.
TEST_F(Lifecycle, NotesKeptInTheLibraryKeepTheirOutsideReadMark) {
  struct Case {
    const char* slug;
    const char* mark;  // the notes' mark; empty for none
  } cases[] = {{"reader", "mail"}, {"plain", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slug);
    std::int64_t id = e.add_agent(c.slug);
    {
      auto db = e.state->lock_db();
      ASSERT_TRUE(db::set_agent_notes(*db, id, "what the mail said").ok());
      ASSERT_TRUE(db::kv_set(*db, "notes_read:" + std::to_string(id), c.mark).ok());
    }
    ASSERT_EQ(run(R"({"op":"remove_agent","agent_id":)" + std::to_string(id) +
                  R"(,"keep":{"notes":true,"files":false,"chats":false}})"),
              "{}");
    const std::int64_t note = count("SELECT id FROM library WHERE title=?",
                                    {std::string("Notes kept from @") + c.slug});
    EXPECT_EQ(text("SELECT COALESCE((SELECT value FROM kv WHERE key=?), '')",
                   {"library_read:" + std::to_string(note)}),
              c.mark);
    // The agent's own notes are gone, and their mark with them.
    EXPECT_EQ(count("SELECT count(*) FROM kv WHERE key=? AND value<>''",
                    {"notes_read:" + std::to_string(id)}),
              0);
  }
}

// The store refuses the removal's last step: whatever was chosen to keep,
// the agent stays as it was, its notes, chats and files where they were,
// no note in the library and no kept folder; a second try, once the store
// takes it, keeps the notes once. Before, the notes went to the library,
// the files to the kept folder and the chats were deleted, for an agent
// still there, and each try added a note.
TEST_F(Lifecycle, ARemovalTheStoreRefusesLeavesTheAgentAsItWas) {
  struct Case {
    bool notes, files, chats;
  } cases[] = {{true, true, true}, {true, true, false}, {false, false, false}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string slug = "stays" + std::to_string(n++);
    SCOPED_TRACE(slug);
    const std::int64_t id = e.add_agent(slug);
    write_bytes(workspace(id, slug) / "draft.md", "draft");
    {
      auto db = e.state->lock_db();
      ASSERT_TRUE(db::set_agent_notes(*db, id, "my notes").ok());
      std::int64_t session = db::current_session(*db, id).value();
      ASSERT_TRUE(
          db::insert_message(*db, session, id, "user", "human", std::nullopt, "hi", {}).ok());
    }
    e.sql(
        "CREATE TRIGGER removal_fails BEFORE UPDATE OF removed_at ON agents BEGIN SELECT "
        "RAISE(ABORT, 'boom'); END");
    const std::string remove = R"({"op":"remove_agent","agent_id":)" + std::to_string(id) +
                               R"(,"keep":{"notes":)" + (c.notes ? "true" : "false") +
                               R"(,"files":)" + (c.files ? "true" : "false") + R"(,"chats":)" +
                               (c.chats ? "true" : "false") + "}}";
    EXPECT_EQ(run(remove), "boom");

    EXPECT_EQ(count("SELECT count(*) FROM agents WHERE id=? AND removed_at IS NULL", {id}), 1);
    EXPECT_EQ(text("SELECT body FROM notes WHERE agent_id=?", {id}), "my notes");
    EXPECT_EQ(count("SELECT count(*) FROM messages WHERE agent_id=?", {id}), 1);
    EXPECT_EQ(count("SELECT count(*) FROM library WHERE title=?", {"Notes kept from @" + slug}), 0);
    EXPECT_EQ(read_bytes(workspace(id, slug) / "draft.md"), "draft");
    if (fs::exists(e.root / "kept")) {
      EXPECT_TRUE(fs::is_empty(e.root / "kept"));
    }
    EXPECT_TRUE(has_slot(id));

    e.sql("DROP TRIGGER removal_fails");
    ASSERT_EQ(run(remove), "{}");
    EXPECT_EQ(count("SELECT count(*) FROM library WHERE title=?", {"Notes kept from @" + slug}),
              c.notes ? 1 : 0);
    EXPECT_FALSE(fs::exists(workspace(id, slug)));
    if (fs::exists(e.root / "kept")) fs::remove_all(e.root / "kept");
  }
}

// Something lies in the workspace's place when a refused removal would put
// the moved files back: the mark and the kept folder stay, and the next
// start puts the files back once the way is clear. A workspace made again
// meanwhile that holds nothing yet gives way at once. Before, the mark went
// whatever happened, and the files stayed in the kept folder for good.
TEST_F(Lifecycle, ARefusedRemovalKeepsItsMarkUntilTheFilesAreBack) {
  struct Case {
    const char* name;
    std::function<void(std::int64_t id, const std::string& slug)> in_the_way;
    bool back_at_once;
  } cases[] = {
      {"a file",
       [&](std::int64_t id, const std::string& slug) {
         write_bytes(workspace(id, slug), "not a folder");
       },
       false},
      {"the workspace made again, empty",
       [&](std::int64_t id, const std::string& slug) {
         must(sandbox::workspace_at(*e.state, id, slug));
       },
       true},
      {"the workspace made again, with a file",
       [&](std::int64_t id, const std::string& slug) {
         write_bytes(must(sandbox::workspace_at(*e.state, id, slug)) / "new.txt", "new");
       },
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string slug = "blocked" + std::to_string(n++);
    const std::int64_t id = e.add_agent(slug);
    const std::string mark = "removal_files:" + std::to_string(id);
    write_bytes(workspace(id, slug) / "draft.md", "draft");
    e.sql(
        "CREATE TRIGGER removal_fails BEFORE UPDATE OF removed_at ON agents BEGIN SELECT "
        "RAISE(ABORT, 'boom'); END");
    set_after_files_kept_hook([&] { c.in_the_way(id, slug); });
    EXPECT_EQ(run(R"({"op":"remove_agent","agent_id":)" + std::to_string(id) +
                  R"(,"keep":{"notes":false,"files":true,"chats":false}})"),
              "boom");
    set_after_files_kept_hook({});
    e.sql("DROP TRIGGER removal_fails");

    if (!c.back_at_once) {
      EXPECT_EQ(count("SELECT count(*) FROM kv WHERE key=?", {mark}), 1);
      std::vector<fs::path> kept(fs::directory_iterator(e.root / "kept"), {});
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_EQ(read_bytes(kept[0] / "draft.md"), "draft");
      // A start with the way still blocked tries and keeps the mark.
      undo_interrupted_removals(*e.state);
      EXPECT_EQ(count("SELECT count(*) FROM kv WHERE key=?", {mark}), 1);
      EXPECT_EQ(read_bytes(kept[0] / "draft.md"), "draft");
      fs::remove_all(workspace(id, slug));
      undo_interrupted_removals(*e.state);
    }
    EXPECT_EQ(read_bytes(workspace(id, slug) / "draft.md"), "draft");
    EXPECT_TRUE(fs::is_empty(e.root / "kept"));
    EXPECT_EQ(count("SELECT count(*) FROM kv WHERE key=?", {mark}), 0);
    EXPECT_EQ(count("SELECT count(*) FROM agents WHERE id=? AND removed_at IS NULL", {id}), 1);
  }
}

// Each mark a stop may leave, settled by the next start. Files kept by
// moving go back; a kept copy just goes, its workspace having stayed; a mark
// naming a folder outside the kept folder moves nothing; a removed agent's
// workspace still to go goes, and only for an agent the store holds as
// removed. Before, every mark was taken as files moved, and a removal kept
// but cut before its workspace went left the workspace for good.
TEST_F(Lifecycle, TheStartSettlesEachMarkARemovalLeft) {
  struct Case {
    const char* name;
    bool removed;       // the store holds the agent as removed
    bool in_workspace;  // the draft is in the workspace beforehand
    bool in_kept;       // and in the kept folder "<slug>-kept"
    std::function<std::string(const fs::path& kept)> mark;
    bool workspace_after, kept_after;
  } cases[] = {
      {"moved, as an earlier version said it", false, false, true,
       [](const fs::path& kept) { return kept.string(); }, true, false},
      {"moved", false, false, true,
       [](const fs::path& kept) {
         return json_text(Json{{"kept", kept.filename().string()}, {"copied", false}});
       },
       true, false},
      {"copied", false, true, true,
       [](const fs::path& kept) {
         return json_text(Json{{"kept", kept.filename().string()}, {"copied", true}});
       },
       true, false},
      {"copied, the workspace gone since", false, false, true,
       [](const fs::path& kept) {
         return json_text(Json{{"kept", kept.filename().string()}, {"copied", true}});
       },
       true, false},
      {"a folder outside the kept folder", false, false, true,
       [](const fs::path& kept) {
         return json_text(Json{{"kept", "../kept/" + kept.filename().string()}, {"copied", false}});
       },
       false, true},
      {"files kept by an agent removed since", true, false, true,
       [](const fs::path& kept) {
         return json_text(Json{{"kept", kept.filename().string()}, {"copied", false}});
       },
       false, true},
      {"the workspace of a removed agent", true, true, false,
       [](const fs::path&) { return std::string(R"({"remove_workspace":true})"); }, false, false},
      {"the workspace of an agent still there", false, true, false,
       [](const fs::path&) { return std::string(R"({"remove_workspace":true})"); }, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string slug = "marked" + std::to_string(n++);
    const std::int64_t id = e.add_agent(slug);
    const std::string key = "removal_files:" + std::to_string(id);
    const fs::path kept = e.root / "kept" / (slug + "-kept");
    if (c.in_workspace) write_bytes(workspace(id, slug) / "draft.md", "draft");
    if (c.in_kept) write_bytes(kept / "draft.md", "draft");
    if (c.removed) e.sql("UPDATE agents SET removed_at='x' WHERE id=" + std::to_string(id));
    e.sql("INSERT INTO kv(key, value) VALUES('" + key + "', '" + c.mark(kept) + "')");

    undo_interrupted_removals(*e.state);
    EXPECT_EQ(fs::exists(workspace(id, slug) / "draft.md"), c.workspace_after);
    if (c.workspace_after) {
      EXPECT_EQ(read_bytes(workspace(id, slug) / "draft.md"), "draft");
    }
    EXPECT_EQ(fs::exists(kept), c.kept_after);
    if (!c.workspace_after && !c.removed) {
      EXPECT_FALSE(fs::exists(workspace(id, slug)));
    }
    EXPECT_EQ(count("SELECT count(*) FROM kv WHERE key=?", {key}), 0);
  }
}

// A removal keeping no files whose workspace can't go at once (here a tree
// nested deeper than any removal enters) keeps the mark, and a later start
// removes the workspace once it can. Before, the workspace stayed for good.
TEST_F(Lifecycle, AWorkspaceARemovalCouldNotRemoveGoesAtALaterStart) {
  const std::int64_t id = e.add_agent("deep");
  const std::string key = "removal_files:" + std::to_string(id);
  write_bytes(workspace(id, "deep") / "draft.md", "draft");
  fs::path deep = workspace(id, "deep");
  for (int i = 0; i < kMaxTreeDepth + 2; ++i) deep /= "d";
  fs::create_directories(deep);
  ASSERT_EQ(run(R"({"op":"remove_agent","agent_id":)" + std::to_string(id) +
                R"(,"keep":{"notes":false,"files":false,"chats":false}})"),
            "{}");
  EXPECT_EQ(count("SELECT count(*) FROM agents WHERE id=? AND removed_at IS NOT NULL", {id}), 1);
  EXPECT_TRUE(fs::exists(workspace(id, "deep")));
  EXPECT_EQ(count("SELECT count(*) FROM kv WHERE key=?", {key}), 1);

  undo_interrupted_removals(*e.state);
  EXPECT_EQ(count("SELECT count(*) FROM kv WHERE key=?", {key}), 1);
  fs::remove_all(workspace(id, "deep") / "d");
  undo_interrupted_removals(*e.state);
  EXPECT_FALSE(fs::exists(workspace(id, "deep")));
  EXPECT_EQ(count("SELECT count(*) FROM kv WHERE key=?", {key}), 0);
}

// Two removals of one slug within one second keep their files apart: the
// second never lands in, or renames onto, the first one's folder.
TEST_F(Lifecycle, KeptFoldersNeverMix) {
  fs::create_directories(e.root / "kept");
  // Folders under the names this second and the next would give.
  LocalTime now = local_now();
  std::vector<fs::path> taken;
  for (int s = 0; s < 3; ++s) {
    fs::path p = e.root / "kept" /
                 ("scout-" + file_stamp(local_time(now.instant + std::chrono::seconds(s))));
    write_bytes(p / "a.txt", "earlier");
    taken.push_back(p);
  }
  fs::create_directories(taken[0].string() + "-2");  // an empty one, which a rename would replace
  std::int64_t id = e.add_agent("scout");
  write_bytes(workspace(id, "scout") / "a.txt", "later");
  ASSERT_EQ(run(R"({"op":"remove_agent","agent_id":)" + std::to_string(id) +
                R"(,"keep":{"notes":false,"files":true,"chats":false}})"),
            "{}");
  for (const fs::path& p : taken) EXPECT_EQ(read_bytes(p / "a.txt"), "earlier") << p;
  EXPECT_TRUE(fs::is_empty(taken[0].string() + "-2"));
  int later = 0;
  for (const auto& entry : fs::directory_iterator(e.root / "kept")) {
    if (read_bytes(entry.path() / "a.txt") == "later") ++later;
  }
  EXPECT_EQ(later, 1);
}

// An agent whose slug is longer than a folder's name may be (one from an
// older database) has a workspace, and its files are kept when it leaves.
TEST_F(Lifecycle, ALongSlugsFilesAreKept) {
  std::int64_t id = e.add_agent("scout");
  const std::string slug(250, 's');
  e.sql("UPDATE agents SET slug='" + slug + "' WHERE id=" + std::to_string(id));
  auto ws = sandbox::agent_workspace(e.root / "workspaces", id, slug);
  ASSERT_TRUE(ws.ok()) << ws.error().render();
  write_bytes(*ws / "a.txt", "mine");
  ASSERT_EQ(run(R"({"op":"remove_agent","agent_id":)" + std::to_string(id) +
                R"(,"keep":{"notes":false,"files":true,"chats":false}})"),
            "{}");
  int kept = 0;
  for (const auto& entry : fs::directory_iterator(e.root / "kept")) {
    EXPECT_LE(entry.path().filename().string().size(), 255u);
    EXPECT_TRUE(entry.path().filename().string().starts_with("sss"));
    EXPECT_EQ(read_bytes(entry.path() / "a.txt"), "mine");
    ++kept;
  }
  EXPECT_EQ(kept, 1);
}

// What the agent's own commands left in its workspace is deleted without
// reaching through a link, and never copied through one.
TEST_F(Lifecycle, RemovalNeverFollowsLinks) {
  fs::path outside = e.root / "outside";
  write_bytes(outside / "precious.txt", "keep");
  std::int64_t id = e.add_agent("linker");
  fs::path ws = workspace(id, "linker");
  write_bytes(ws / "deep" / "x.txt", "x");
  fs::create_directory_symlink(outside, ws / "link");
  fs::create_directory_symlink(outside, ws / "deep" / "link");
  fs::create_symlink(outside / "precious.txt", ws / "file-link");
  ASSERT_EQ(::mkfifo((ws / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(run(R"({"op":"remove_agent","agent_id":)" + std::to_string(id) +
                R"(,"keep":{"notes":false,"files":false,"chats":false}})"),
            "{}");
  EXPECT_FALSE(fs::exists(fs::symlink_status(ws)));
  EXPECT_EQ(read_bytes(outside / "precious.txt"), "keep");
}

TEST(CopyFolder, CopiesOnlyFoldersAndFilesAndOverwritesNothing) {
  fs::path root = testing::fresh_folder("copy");
  fs::path from = root / "from", to = root / "to" / "made" / "here";
  write_bytes(from / "a.txt", "a");
  write_bytes(from / "sub" / "b.txt", "b");
  write_bytes(from / ".tmp" / "skip.txt", "t");
  write_bytes(from / "sub" / ".tmp" / "skip.txt", "t");
  write_bytes(from / "same.txt", "new");
  write_bytes(root / "outside" / "o.txt", "o");
  fs::create_directory_symlink(root / "outside", from / "link");
  fs::create_symlink(root / "outside" / "o.txt", from / "file-link");
  ASSERT_EQ(::mkfifo((from / "pipe").c_str(), 0600), 0);
  write_bytes(to / "same.txt", "old");

  auto copied = copy_folder(from, to);
  ASSERT_TRUE(copied.ok()) << copied.error().render();
  EXPECT_EQ(*copied, 2u);  // a.txt and sub/b.txt
  EXPECT_EQ(read_bytes(to / "a.txt"), "a");
  EXPECT_EQ(read_bytes(to / "sub" / "b.txt"), "b");
  EXPECT_EQ(read_bytes(to / "same.txt"), "old");
  for (const char* gone : {".tmp", "sub/.tmp", "link", "file-link", "pipe"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(to / gone))) << gone;
  }
  // A missing source copies nothing; a destination that is a link is refused.
  EXPECT_EQ(copy_folder(root / "missing", root / "nowhere").value(), 0u);
  fs::create_directory_symlink(root / "outside", root / "to-link");
  EXPECT_FALSE(copy_folder(from, root / "to-link").ok());
  EXPECT_FALSE(fs::exists(root / "outside" / "a.txt"));
  fs::remove_all(root);
}

// The entries of a tree whose names are temporary names of a copy.
int copy_temps_in(const fs::path& root) {
  int n = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename().string().find(".dunmir-copy-") != std::string::npos) ++n;
  }
  return n;
}

// A copy cut in the middle of a file leaves no part of it under its name,
// where a copy done again would pass it over as copied; done again, the
// copy gives the whole file. The cut is the file size limit: its signal
// ends the copying process as a kill would, or, ignored, the write fails
// as on a full disk. A temporary name a kill leaves (where the file system
// makes no unnamed files) is never copied on as a file; a failure removes
// its own.
TEST(CopyFolder, ACopyCutInAFileLeavesNoPartOfItUnderItsName) {
  struct Case {
    const char* file;
    bool temp_names;
    bool killed;  // else the write fails
  };
  const Case cases[] = {
      {"big.bin", false, true},
      {"sub/deeper/big.bin", false, true},
      {"big.bin", true, true},
      {"sub/deeper/big.bin", true, true},
      {"sub/deeper/big.bin", false, false},
      {"big.bin", true, false},
  };
  constexpr rlim_t kLimit = 64 * 1024;
  std::string bytes;
  for (int i = 0; bytes.size() < 4 * kLimit; ++i) bytes += std::to_string(i) + "\n";
  const mode_t umask_now = ::umask(022);
  ::umask(umask_now);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.temp_names ? " under a temporary name" : " unnamed") +
                 (c.killed ? ", killed" : ", failed"));
    fs::path root = testing::fresh_folder("cut");
    fs::path from = root / "from", to = root / "to";
    write_bytes(from / "small.txt", "s");
    write_bytes(from / c.file, bytes);
    ASSERT_EQ(::chmod((from / c.file).c_str(), 0640), 0);
    set_copy_temporary_names_only(c.temp_names);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      rlimit size{kLimit, kLimit}, core{0, 0};
      ::setrlimit(RLIMIT_FSIZE, &size);
      ::setrlimit(RLIMIT_CORE, &core);
      if (!c.killed) ::signal(SIGXFSZ, SIG_IGN);
      ::_exit(copy_folder(from, to).ok() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (c.killed) {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(to / c.file)));
    EXPECT_EQ(copy_temps_in(to), c.temp_names && c.killed ? 1 : 0);

    auto again = copy_folder(from, to);
    set_copy_temporary_names_only(false);
    ASSERT_TRUE(again.ok()) << again.error().render();
    EXPECT_EQ(read_bytes(to / c.file), bytes);
    EXPECT_EQ(read_bytes(to / "small.txt"), "s");
    // The name a killed copy left went with the next copy into its folder.
    EXPECT_EQ(copy_temps_in(to), 0);
    struct stat st {};
    ASSERT_EQ(::stat((to / c.file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640 & ~umask_now);
    // Copied on, the tree brings its files and no temporary name.
    ASSERT_EQ(copy_folder(to, root / "onward").value(), 2u);
    EXPECT_EQ(read_bytes(root / "onward" / c.file), bytes);
    EXPECT_EQ(copy_temps_in(root / "onward"), 0);
    fs::remove_all(root);
  }
}

// A temporary name a killed copy left holds part of a file that nothing
// else would ever remove: the next copy into its folder, at any depth,
// removes it, whichever process left it. A name of another form, a folder,
// and a link (with what it names) stay.
TEST(CopyFolder, ALaterCopyRemovesTheTemporaryNamesAKilledCopyLeft) {
  enum Kind { file, folder, link };
  struct Case {
    std::string name;
    Kind kind;
    bool gone;
  };
  const std::string ours = std::to_string(::getpid());
  const Case cases[] = {
      {".a.txt.dunmir-copy-1-2", file, true},
      {".a.txt.dunmir-copy-" + ours + "-7", file, true},  // this pid, no copy writing it
      {"sub/.b.txt.dunmir-copy-1-2", file, true},
      {".a.txt.dunmir-copy-99999999999999999999-1", file, true},
      {"a.txt.dunmir-copy-1-2", file, false},
      {".a.txt.dunmir-copy-1-", file, false},
      {".a.txt.dunmir-copy-12", file, false},
      {".a.txt.dunmir-copy-1-2x", file, false},
      {".a.txt.dunmir-copy-1-2.bak", file, false},
      {".dunmir-copy-1-2", file, false},
      {".a.txt.tmp-1-2", file, false},
      {"sub/.c.dunmir-copy-1-2", folder, false},
      {".d.dunmir-copy-1-2", link, false},
  };
  fs::path root = testing::fresh_folder("leftovers");
  fs::path from = root / "from", to = root / "to";
  write_bytes(from / "a.txt", "a");
  write_bytes(from / "sub" / "b.txt", "b");
  write_bytes(root / "outside.txt", "o");
  for (const Case& c : cases) {
    fs::path at = to / c.name;
    if (c.kind == file) write_bytes(at, "part of a file");
    if (c.kind == folder) write_bytes(at / "inside.txt", "i");
    if (c.kind == link) fs::create_symlink(root / "outside.txt", at);
  }
  ASSERT_EQ(copy_folder(from, to).value(), 2u);
  for (const Case& c : cases) {
    EXPECT_EQ(!fs::exists(fs::symlink_status(to / c.name)), c.gone) << c.name;
  }
  EXPECT_EQ(read_bytes(to / "sub/.c.dunmir-copy-1-2/inside.txt"), "i");
  EXPECT_EQ(read_bytes(root / "outside.txt"), "o");
  EXPECT_EQ(read_bytes(to / "a.txt"), "a");
  EXPECT_EQ(read_bytes(to / "sub" / "b.txt"), "b");
  fs::remove_all(root);
}

// Two copies into one folder at once: the second leaves alone the
// temporary name the first is still writing, which then gets its name whole.
TEST(CopyFolder, ACopyLeavesTheTemporaryNameOfAnotherStillWriting) {
  fs::path root = testing::fresh_folder("in-flight");
  fs::path to = root / "to";
  const std::string bytes(256 << 10, 'x');
  write_bytes(root / "first" / "big.bin", bytes);
  write_bytes(root / "second" / "small.txt", "s");
  fs::create_directories(to);
  set_copy_temporary_names_only(true);
  std::promise<void> opened, go_on;
  std::shared_future<void> released = go_on.get_future().share();
  const std::thread::id main_id = std::this_thread::get_id();
  std::atomic<bool> held{false};
  set_copy_file_opened_hook([&] {
    if (std::this_thread::get_id() == main_id || held.exchange(true)) return;
    opened.set_value();
    released.wait();
  });
  Result<std::uint64_t> first = Error("not run");
  std::thread first_copy([&] {
    first = copy_folder(root / "first", to);
    if (!held.exchange(true)) opened.set_value();  // it never got to its file
  });
  opened.get_future().wait();
  auto second = copy_folder(root / "second", to);
  const int temps_meanwhile = copy_temps_in(to);
  go_on.set_value();
  first_copy.join();
  set_copy_file_opened_hook(nullptr);
  set_copy_temporary_names_only(false);
  ASSERT_TRUE(second.ok()) << second.error().render();
  EXPECT_EQ(temps_meanwhile, 1);
  ASSERT_TRUE(first.ok()) << first.error().render();
  EXPECT_EQ(read_bytes(to / "big.bin"), bytes);
  EXPECT_EQ(read_bytes(to / "small.txt"), "s");
  EXPECT_EQ(copy_temps_in(to), 0);
  fs::remove_all(root);
}

// A tree nested deeper than the walk goes is refused at that depth, by the
// copy and by the removal alike, without running out of stack or handles.
TEST(CopyFolder, TooDeepATreeIsRefused) {
  fs::path root = testing::fresh_folder("deep");
  fs::path deep = root / "from";
  for (int i = 0; i < kMaxTreeDepth + 5; ++i) deep /= "d";
  write_bytes(deep / "bottom.txt", "b");
  auto copied = copy_folder(root / "from", root / "to");
  ASSERT_FALSE(copied.ok());
  EXPECT_NE(copied.error().render().find("folders nested too deeply"), std::string::npos);
  EXPECT_FALSE(remove_tree(root / "from").ok());
  EXPECT_TRUE(fs::exists(root / "from"));
  // A tree within the limit goes whole.
  fs::path shallow = root / "shallow";
  for (int i = 0; i < kMaxTreeDepth - 2; ++i) shallow /= "d";
  write_bytes(shallow / "x.txt", "x");
  EXPECT_EQ(copy_folder(root / "shallow", root / "shallow-copy").value(), 1u);
  EXPECT_TRUE(remove_tree(root / "shallow").ok());
  EXPECT_FALSE(fs::exists(root / "shallow"));
  fs::remove_all(root);
}

// Removing an agent stops its worker: the running turn ends as stopped and
// its message is abandoned without a reply, so the asker's channel closes
// (an asking agent reads "dropped the question", not the human's stop); what
// waited in its inbox goes the same way.
TEST_F(Lifecycle, RemovalStopsTheRunningTurn) {
  std::int64_t id = e.add_agent("busy");
  auto [started_tx, started_rx] = channel<int>();
  set_model_caller([started_tx](const Settings&, const providers::ModelRequest&,
                                const CancelToken& cancel) -> Result<providers::ModelReply> {
    (void)started_tx.send(1);
    if (cancel.wait_for(kPatience)) return Error("cancelled");
    return testing::reply_of({Block::Text{"done"}});
  });
  auto [tx, rx] = oneshot<InboxReply>();
  InboxMessage m = testing::message("think");
  m.reply = std::move(tx);
  e.state->deliver_to_cottage(id, std::move(m));
  ASSERT_TRUE(started_rx.recv_for(kPatience).ok());
  auto [queued_tx, queued_rx] = oneshot<InboxReply>();
  InboxMessage queued = testing::message("and then this");
  queued.reply = std::move(queued_tx);
  e.state->deliver_to_cottage(id, std::move(queued));

  ASSERT_EQ(run(R"({"op":"remove_agent","agent_id":)" + std::to_string(id) +
                R"(,"keep":{"notes":false,"files":false,"chats":true}})"),
            "{}");
  auto reply = rx.recv_for(kPatience);
  ASSERT_FALSE(reply.ok()) << "answered: "
                           << (reply.value().ok() ? reply.value().value()
                                                  : reply.value().error().render());
  EXPECT_TRUE(reply.is(RecvEnd::closed));
  auto dropped = queued_rx.recv_for(kPatience);
  EXPECT_TRUE(dropped.is(RecvEnd::closed));
  e.wait_until([&] {
    return e.value<std::int64_t>("SELECT count(*) FROM turns WHERE status='cancelled'") == 1;
  });
  EXPECT_FALSE(has_slot(id));
}

TEST_F(Lifecycle, AgentKeysAreCheckedWithTheProvider) {
  fakes::AnthropicFake anthropic;
  anthropic.expect_key("sk-ant-good");
  {
    std::ofstream(e.root / "settings.toml")
        << "[anthropic]\nbase_url = \"" << anthropic.base_url() << "\"\n";
  }
  std::int64_t id = e.add_agent("keyed");
  std::string agent = std::to_string(id);
  fs::path entry = vault::vault_path(e.root, agent_key_entry(id, "anthropic"));
  struct Case {
    std::string request;
    std::string want;
    std::optional<std::string> stored;  // the entry afterwards
    std::size_t requests;               // key checks sent so far
  } cases[] = {
      {R"({"op":"agent_key","agent_id":)" + agent +
           R"(,"provider":"anthropic","key":" sk-ant-good \n"})",
       R"({"stored":true})", "sk-ant-good", 1},
      // Refused by the provider: the earlier key stays, nothing is announced.
      {R"({"op":"agent_key","agent_id":)" + agent +
           R"(,"provider":"anthropic","key":"sk-ant-bad"})",
       "anthropic didn't accept that key", "sk-ant-good", 2},
      {R"({"op":"agent_key","agent_id":)" + agent + R"(,"provider":"gemini","key":"g"})",
       "keys are for anthropic or openai", "sk-ant-good", 2},
      {R"({"op":"agent_key","agent_id":)" + agent +
           R"(,"provider":"gemini","key":"g","check":false})",
       "an agent can have its own key for Anthropic or OpenAI", "sk-ant-good", 2},
      {R"({"op":"agent_key","agent_id":)" + agent + R"(,"provider":"gemini","key":null})",
       "an agent can have its own key for Anthropic or OpenAI", "sk-ant-good", 2},
      {R"({"op":"agent_key","agent_id":999,"provider":"anthropic","key":"sk-ant-good"})",
       "Query returned no rows", "sk-ant-good", 2},
      {R"({"op":"agent_key","agent_id":)" + agent +
           R"(,"provider":"anthropic","key":"sk-unchecked","check":false})",
       R"({"stored":true})", "sk-unchecked", 2},
      {R"({"op":"agent_key","agent_id":)" + agent + R"(,"provider":"anthropic","key":"   "})",
       R"({"stored":false})", std::nullopt, 2},
      // Removing what is not there is no error either.
      {R"({"op":"agent_key","agent_id":)" + agent + R"(,"provider":"anthropic","key":null})",
       R"({"stored":false})", std::nullopt, 2},
  };
  for (const Case& c : cases) {
    event_types();
    std::string got = run(c.request);
    EXPECT_EQ(got, c.want) << c.request;
    EXPECT_EQ(agent_own_key(*e.state, id, "anthropic"), c.stored) << c.request;
    EXPECT_EQ(anthropic.requests().size(), c.requests) << c.request;
    auto types = event_types();
    bool announced = std::find(types.begin(), types.end(), "agents") != types.end();
    EXPECT_EQ(announced, got.rfind(R"({"stored")", 0) == 0) << c.request;
  }
  // The stored key is a private file.
  ASSERT_EQ(run(R"({"op":"agent_key","agent_id":)" + agent +
                R"(,"provider":"openai","key":"sk-o","check":false})"),
            R"({"stored":true})");
  struct stat st {};
  ASSERT_EQ(::stat(vault::vault_path(e.root, agent_key_entry(id, "openai")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace vorlen::agents
