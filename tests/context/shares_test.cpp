// Projects and context shares through the operations: creating projects,
// a project's chats, sharing with its refusals, what each kind of item
// shares, listing and revoking shares, and shares whose giving project was
// archived.
#include "core/context/shares.h"

#include <gtest/gtest.h>

#include "core/db/library.h"
#include "core/rpc/dispatch.h"
#include "core/rpc/work_services.h"
#include "core/vorlen/founding.h"
#include "tests/rpc/core_fixture.h"

namespace vorlen::context {
namespace {

using rpc::testing_support::CoreFixture;

// Settlement "Mill" with projects General (1) and Books (2), settlement
// "Far" with project Yonder (3). In General: the Mayor's chat (1) with
// messages of every kind, a temporary chat (2), a chat whose messages are
// blank (4); in Books a chat (3). Files of chat 1: text (1), a picture (2),
// one without text (3). Library notes: one of Mill (1), one of Far (2).
struct Sharing : CoreFixture {
  std::int64_t mill = found("Mill");
  std::int64_t far = found("Far");
  std::int64_t mayor = number("SELECT id FROM agents WHERE vorlen_id=1 AND is_mayor=1");
  std::int64_t ada = agent(mill, "ada");

  Sharing() {
    install_project_services();
    for (auto [v, name] : {std::pair{mill, "General"}, {mill, "Books"}, {far, "Yonder"}}) {
      exec("INSERT INTO projects(vorlen_id, name, created_at) VALUES(?,?,'t')", {v, name});
    }
    chat(1, mayor, "", false,
         {{"human", " hello "},
          {"assistant", "hi there"},
          {"tool", "ls"},
          {"from", "from ada"},
          {"system", "a note"},
          {"human", "   "},
          {"to", "asked ada"}});
    chat(1, ada, "Private", true, {{"human", "secret"}});
    chat(2, ada, "Reading list", false, {{"human", "books?"}});
    chat(1, ada, "", false, {{"human", "  "}, {"assistant", "\n"}});
    file(1, "notes.txt", "text", std::string("file text"));
    file(1, "photo.png", "image", std::string("text read from the scan"));
    file(1, "scan.pdf", "pdf", std::nullopt);
    auto db = state()->lock_db();
    EXPECT_TRUE(db::insert_library_note(*db, mill, "Recipes", "bread\n", "", "ada").ok());
    EXPECT_TRUE(db::insert_library_note(*db, far, "Far away", "x", "", "ada").ok());
  }
  ~Sharing() { rpc::set_project_services({}); }

  void chat(std::int64_t project, std::int64_t agent_id, const std::string& title, bool temporary,
            const std::vector<std::pair<std::string, std::string>>& messages) {
    std::int64_t session =
        exec("INSERT INTO sessions(agent_id, started_at) VALUES(?, 't')", {agent_id});
    exec(
        "INSERT INTO conversations(project_id, agent_id, session_id, title, temporary, created_at) "
        "VALUES(?,?,?,?,?,'t')",
        {project, agent_id, session, title, temporary ? 1 : 0});
    for (const auto& [kind, text] : messages) {
      exec(
          "INSERT INTO messages(session_id, agent_id, role, kind, text, blocks, created_at) "
          "VALUES(?,?,?,?,?,'[]','t')",
          {session, agent_id, kind == "human" ? "user" : "assistant", kind, text});
    }
  }
  void file(std::int64_t conversation, const std::string& name, const std::string& kind,
            std::optional<std::string> text) {
    exec(
        "INSERT INTO attachments(conversation_id, agent_id, name, kind, path, size, text, "
        "created_at) VALUES(?,?,?,?,'p',1,?,'t')",
        {conversation, mayor, name, kind, text});
  }

  std::string answer(const std::string& request) {
    auto rpc = read_rpc_text(request);
    if (!rpc.ok()) return "bad request: " + rpc.error().render();
    auto r = rpc::dispatch_rpc(state(), std::move(rpc).value());
    return r.ok() ? json_text(*r) : "error: " + r.error().render();
  }
  std::string share(std::int64_t from, std::int64_t to, const std::string& items,
                    const std::string& mode = "snapshot") {
    return answer(R"({"op":"share_context","from_project":)" + std::to_string(from) +
                  R"(,"to_project":)" + std::to_string(to) + R"(,"items":)" + items +
                  R"(,"mode":")" + mode + "\"}");
  }
  std::string snapshot_of(std::int64_t share_id) {
    return text("SELECT COALESCE(snapshot, 'NULL') FROM context_shares WHERE id=?", {share_id});
  }
};

TEST(Projects, CreateAndListChats) {
  Sharing s;
  EXPECT_EQ(s.answer(R"({"op":"create_project","name":" \t "})"), "error: give the project a name");
  EXPECT_EQ(s.answer(R"({"op":"create_project","name":"  Garden  "})"), R"({"id":4})");
  EXPECT_EQ(s.text("SELECT name FROM projects WHERE id=4"), "Garden");
  std::string long_name;
  for (int i = 0; i < 100; ++i) long_name += (i % 2 ? "é" : "x");
  EXPECT_EQ(s.answer(R"({"op":"create_project","name":")" + long_name + "\"}"), R"({"id":5})");
  EXPECT_EQ(s.text("SELECT name FROM projects WHERE id=5"), long_name.substr(0, 40 * 3));

  // Newest first, no temporary chat, an untitled one named after its agent.
  std::string chats = s.answer(R"({"op":"project_conversations","project_id":1})");
  EXPECT_EQ(chats, R"([{"agent_id":)" + std::to_string(s.ada) +
                       R"(,"created_at":"t","id":4,"project_id":1,"title":"Chat with @ada"},)"
                       R"({"agent_id":)" +
                       std::to_string(s.mayor) +
                       R"(,"created_at":"t","id":1,"project_id":1,"title":"Chat with @mayor"}])");
  s.exec("UPDATE projects SET archived_at='t' WHERE id=2");
  EXPECT_EQ(s.answer(R"({"op":"project_conversations","project_id":2})"), "error: no project #2");
  EXPECT_EQ(s.answer(R"({"op":"project_conversations","project_id":42})"), "error: no project #42");
}

TEST(Shares, RefusalsInTheirOrder) {
  Sharing s;
  s.exec("UPDATE projects SET archived_at='t' WHERE id=2");
  s.exec("INSERT INTO projects(vorlen_id, name, created_at) VALUES(1, 'Garden', 't')");  // 4
  struct Case {
    std::int64_t from, to;
    std::string items, mode, error;
  };
  const std::string conv1 = R"([{"kind":"conversation","id":1}])";
  std::vector<Case> cases = {
      {1, 1, conv1, "copy", "share a snapshot, or ongoing access"},
      {1, 1, "[]", "snapshot", "choose a different project to share with"},
      {1, 4, "[]", "ongoing", "choose something to share"},
      {2, 4, conv1, "snapshot", "no project #2"},
      {1, 2, conv1, "snapshot", "no project #2"},
      {1, 99, conv1, "snapshot", "no project #99"},
      {1, 3, conv1, "snapshot", "projects can share only within one village"},
      {1, 4, R"([{"kind":"conversation","id":2}])", "ongoing", "a temporary chat can't be shared"},
      {1, 4, R"([{"kind":"conversation","id":3}])", "snapshot",
       "conversation #3 isn't in that project"},
      {1, 4, R"([{"kind":"conversation","id":77}])", "snapshot", "no conversation #77"},
      {1, 4, R"([{"kind":"attachment","id":77}])", "snapshot", "no attachment #77"},
      {4, 1, R"([{"kind":"attachment","id":1}])", "snapshot",
       "attachment #1 isn't in that project"},
      {1, 4, R"([{"kind":"note","id":77}])", "snapshot", "no library note #77"},
      {1, 4, R"([{"kind":"note","id":2}])", "snapshot", "library note #2 is from another village"},
      {1, 4, R"([{"kind":"note","id":1},{"kind":"file","id":1}])", "ongoing",
       "can't share a file; share a conversation, note or attachment"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s.share(c.from, c.to, c.items, c.mode), "error: " + c.error) << c.items << c.mode;
  }
  EXPECT_EQ(s.number("SELECT COUNT(*) FROM context_shares"), 0);
}

TEST(Shares, WhatEachItemShares) {
  Sharing s;
  std::string made = s.share(
      1, 2,
      R"([{"kind":"conversation","id":1},{"kind":"attachment","id":1},{"kind":"attachment","id":2},)"
      R"({"kind":"attachment","id":3},{"kind":"note","id":1},{"kind":"conversation","id":4}])");
  ASSERT_EQ(made.rfind("{", 0), 0u) << made;
  Json view = Json::parse(made);
  EXPECT_EQ(view["labels"],
            Json::parse(R"(["Conversation: Chat with @mayor","File: notes.txt",)"
                        R"("File: photo.png","File: scan.pdf",)"
                        R"("Library note: Recipes","Conversation: Chat with @ada"])"));
  EXPECT_EQ(view["from_name"], "General");
  EXPECT_EQ(view["to_name"], "Books");
  EXPECT_EQ(view["mode"], "snapshot");
  EXPECT_EQ(view["revoked_at"], nullptr);
  EXPECT_EQ(view["items"][0], Json::parse(R"({"id":1,"kind":"conversation"})"));
  EXPECT_EQ(s.snapshot_of(1),
            "### Conversation: Chat with @mayor\nHuman: hello\nAgent: hi there\nAgent: from ada\n\n"
            "### File: notes.txt\nfile text\n\n"
            "### File: photo.png\n(this file's contents can't be shared as text)\n\n"
            "### File: scan.pdf\n(this file's contents can't be shared as text)\n\n"
            "### Library note: Recipes\nbread\n\n"
            "### Conversation: Chat with @ada\n\n\n");
  // The stored items keep their key order.
  EXPECT_EQ(s.text("SELECT items FROM context_shares WHERE id=1").substr(0, 32),
            R"([{"kind":"conversation","id":1},)");
  // An ongoing share keeps no copy.
  s.share(1, 2, R"([{"kind":"note","id":1}])", "ongoing");
  EXPECT_EQ(s.snapshot_of(2), "NULL");
}

TEST(Shares, ListingRevokingAndAnArchivedGiver) {
  Sharing s;
  s.exec("INSERT INTO projects(vorlen_id, name, created_at) VALUES(1, 'Garden', 't')");  // 4
  s.exec("INSERT INTO projects(vorlen_id, name, created_at) VALUES(2, 'Hills', 't')");   // 5
  s.share(1, 2, R"([{"kind":"note","id":1}])");
  s.share(4, 1, R"([{"kind":"note","id":1}])", "ongoing");
  s.share(2, 4, R"([{"kind":"note","id":1}])");
  s.share(3, 5, R"([{"kind":"note","id":2}])");  // in the other settlement
  auto ids = [&](const std::string& request) {
    std::string out;
    Json listed = Json::parse(s.answer(request));
    for (const Json& v : listed) out += std::to_string(v["id"].get<std::int64_t>()) + " ";
    return out;
  };
  EXPECT_EQ(ids(R"({"op":"context_shares"})"), "3 2 1 ");
  EXPECT_EQ(ids(R"({"op":"context_shares","project_id":1})"), "2 1 ");
  EXPECT_EQ(ids(R"({"op":"context_shares","project_id":3})"), "");

  EXPECT_EQ(s.answer(R"({"op":"revoke_context_share","id":9})"), "error: no such share");
  Json first = Json::parse(s.answer(R"({"op":"revoke_context_share","id":1})"));
  ASSERT_TRUE(first["revoked_at"].is_string());
  s.exec("UPDATE context_shares SET created_at='later' WHERE id=1");
  Json again = Json::parse(s.answer(R"({"op":"revoke_context_share","id":1})"));
  EXPECT_EQ(again["revoked_at"], first["revoked_at"]);
  // Revoked shares stay listed.
  EXPECT_EQ(ids(R"({"op":"context_shares","project_id":2})"), "3 1 ");

  // The giving project archived: its name and every label are gone.
  s.exec("UPDATE projects SET archived_at='t' WHERE id=4");
  Json listed = Json::parse(s.answer(R"({"op":"context_shares","project_id":1})"));
  EXPECT_EQ(listed[0]["from_name"], "(archived project)");
  EXPECT_EQ(listed[0]["to_name"], "General");
  EXPECT_EQ(listed[0]["labels"], Json::parse(R"j(["note #1 (gone)"])j"));
  // Stored items that are not a list read as no items.
  s.exec("UPDATE context_shares SET items='oops' WHERE id=2");
  EXPECT_EQ(Json::parse(s.answer(R"({"op":"context_shares","project_id":1})"))[0]["items"],
            Json::array());
}

TEST(Shares, ALongConversationIsSharedAsItsFirstCharacters) {
  Sharing s;
  std::vector<std::pair<std::string, std::string>> messages;
  std::vector<db::Message> all;
  for (int i = 0; i < 3000; ++i) {
    std::string kind = i % 3 == 0 ? "human" : i % 3 == 1 ? "assistant" : "tool";
    std::string text = "message " + std::to_string(i) + " " + std::string(40, i % 2 ? 'a' : 0x20);
    messages.push_back({kind, text});
    db::Message m;
    m.kind = kind;
    m.text = text;
    all.push_back(m);
  }
  s.chat(1, s.ada, "Long", false, messages);  // conversation 5
  ASSERT_EQ(s.share(1, 2, R"([{"kind":"conversation","id":5}])").rfind("{", 0), 0u);
  std::string lines = chat_lines(all);
  ASSERT_GT(lines.size(), 4 * kItemChars);
  EXPECT_EQ(s.snapshot_of(1),
            "### Conversation: Long\n" + founding::clip_text(lines, kItemChars) + "\n\n");
  EXPECT_EQ(s.snapshot_of(1).substr(s.snapshot_of(1).size() - 16), "\n[… cut off]\n\n");
}

}  // namespace
}  // namespace vorlen::context
