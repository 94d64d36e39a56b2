// Sessions, messages and earnings: the open session, ending sessions with
// the clean-up of conversations and attachment files (never outside the
// attachments folder), stored messages and blocks, the archive list with
// its titles and search, and goods earned after a message.
#include "core/db/sessions.h"

#include <gtest/gtest.h>

#include "core/db/kv.h"
#include "core/db/made_files.h"
#include "core/db/persons_villages.h"
#include "core/db/village_file.h"
#include "core/db/vorlens.h"
#include "tests/db/db_fixture.h"

using namespace vorlen;
using namespace vorlen::db;
using namespace vorlen::db::testing;
namespace fs = std::filesystem;

namespace {

struct Chat {
  Connection c = fresh_db();
  std::int64_t v = must(insert_vorlen(c, "Ostrivanne", 0, 0));
  std::int64_t mayor = must(insert_agent(c, v, "mayor", "r", "p", "m", {}, true));
  std::int64_t smith = must(insert_agent(c, v, "smith", "r", "p", "m", {}, false));

  Message say(std::int64_t agent, const std::string& text, const std::string& role = "user",
              const std::string& kind = "human") {
    std::int64_t s = must(current_session(c, agent));
    return must(insert_message(c, s, agent, role, kind, std::nullopt, text, {}));
  }
};

TEST(Sessions, CurrentSessionIsKeptUntilEnded) {
  Chat t;
  fs::path att = temp_folder("att");
  std::int64_t s1 = must(current_session(t.c, t.mayor));
  EXPECT_EQ(must(current_session(t.c, t.mayor)), s1);
  EXPECT_NE(must(current_session(t.c, t.smith)), s1);

  t.say(t.mayor, "hello");
  must(end_sessions(t.c, t.mayor, att));
  std::int64_t s2 = must(current_session(t.c, t.mayor));
  EXPECT_NE(s2, s1);
  // The ended session held a message, so it stays in the archive.
  EXPECT_EQ(count(t.c, "SELECT count(*) FROM sessions WHERE ended_at IS NOT NULL"), 1);

  // An open session without messages is dropped when ended.
  must(end_sessions(t.c, t.mayor, att));
  EXPECT_EQ(count(t.c, "SELECT count(*) FROM sessions WHERE id=" + std::to_string(s2)), 0);
  auto none = current_session(t.c, 999);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().render(), "there's no agent with id 999");
}

TEST(Sessions, EndingCleansUpConversationsAndOnlyAttachmentFiles) {
  Chat t;
  fs::path root = temp_folder("data");
  fs::path att = root / "attachments";
  fs::create_directories(att / "1");
  fs::create_directories(att / "2");
  fs::path inside = att / "1" / "5-notes.txt";
  fs::path other_agents = att / "2" / "6-kept.txt";
  fs::path outside = root / "settings.toml";
  fs::path sneaky = att / "1" / ".." / ".." / "secret.txt";
  fs::path copy = att / "1" / "5-notes.txt.model.jpg";  // a picture's copy for the model
  fs::path outside_copy = root / "settings.toml.model.jpg";
  // Kept relative to the data folder, as uploads keep their paths now.
  fs::path relative = att / "1" / "8-5eed5eed5eed5eed-rel.txt";
  fs::path relative_copy = att / "1" / "8-5eed5eed5eed5eed-rel.txt.model.jpg";
  for (const fs::path& p : {inside, other_agents, outside, root / "secret.txt", copy, outside_copy,
                            relative, relative_copy}) {
    write_file(p, "x");
  }
  // A link inside the folder goes, never the file it points at.
  fs::create_symlink(outside, att / "1" / "7-0123456789abcdef-link");

  std::int64_t empty = must(current_session(t.c, t.mayor));
  std::int64_t other = must(current_session(t.c, t.smith));
  must(
      t.c.exec("INSERT INTO conversations(id, project_id, agent_id, session_id, created_at) VALUES "
               "(1, 1, " +
               std::to_string(t.mayor) + ", " + std::to_string(empty) +
               ", 't'), "
               "(2, 1, " +
               std::to_string(t.smith) + ", " + std::to_string(other) + ", 't')"));
  auto attach = [&](std::int64_t conversation, const fs::path& p) {
    must(t.c.execute(
        "INSERT INTO attachments(conversation_id, agent_id, name, kind, path, size, created_at) "
        "VALUES(?, 1, 'n', 'text', ?, 1, 't')",
        {conversation, p.string()}));
  };
  attach(1, inside);
  attach(1, outside);
  attach(1, sneaky);
  attach(1, att / "1" / "7-0123456789abcdef-link");
  attach(1, "");
  attach(1, att / "1" / "missing.txt");
  attach(1, "attachments/1/8-5eed5eed5eed5eed-rel.txt");
  attach(1, "attachments/../settings.toml");
  attach(2, other_agents);
  // Files named before names had a tag: the start names the village as the
  // person's, so its rows reach them.
  must(record_persons_village(t.c, root));

  must(end_sessions(t.c, t.mayor, att));

  EXPECT_FALSE(fs::exists(inside));
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_FALSE(fs::exists(relative));
  EXPECT_FALSE(fs::exists(relative_copy));
  EXPECT_TRUE(fs::exists(outside_copy));
  EXPECT_FALSE(fs::exists(fs::symlink_status(att / "1" / "7-0123456789abcdef-link")));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(root / "secret.txt"));
  EXPECT_TRUE(fs::exists(other_agents));
  EXPECT_EQ(count(t.c, "SELECT count(*) FROM attachments WHERE conversation_id=1"), 0);
  EXPECT_EQ(count(t.c, "SELECT count(*) FROM conversations"), 1);
  EXPECT_EQ(count(t.c, "SELECT count(*) FROM attachments"), 1);
}

TEST(Sessions, AnUnreadablePathLeavesRowsAndFilesInPlace) {
  Chat t;
  fs::path att = temp_folder("att2");
  fs::path file = att / "1" / "5-a.txt";
  fs::create_directories(file.parent_path());
  write_file(file, "x");
  std::int64_t s = must(current_session(t.c, t.mayor));
  must(
      t.c.exec("INSERT INTO conversations(id, project_id, agent_id, session_id, created_at) "
               "VALUES (1, 1, 1, " +
               std::to_string(s) + ", 't')"));
  // `path` is NOT NULL; a loose copy of the table lets a row break the rule.
  must(t.c.exec(
      "ALTER TABLE attachments RENAME TO attachments_strict;"
      "CREATE TABLE attachments (id INTEGER PRIMARY KEY, conversation_id INTEGER, agent_id "
      "INTEGER, name TEXT, kind TEXT, path, size INTEGER, text TEXT, created_at TEXT, ocr TEXT);"));
  must(t.c.execute("INSERT INTO attachments(conversation_id, path) VALUES (1, ?), (1, NULL)",
                   {file.string()}));

  EXPECT_FALSE(end_sessions(t.c, t.mayor, att).ok());
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(count(t.c, "SELECT count(*) FROM attachments"), 2);
  EXPECT_EQ(count(t.c, "SELECT count(*) FROM conversations"), 1);
  EXPECT_FALSE(t.c.in_transaction());
}

// A session whose row went (a temporary chat closed, an empty chat ended)
// never lends its id to a later one, also in a copy of the village taken as
// a save is; and work that still stores under it is told so.
TEST(Sessions, AnIdIsNeverGivenTwice) {
  Chat t;
  fs::path att = temp_folder("att-ids");
  std::int64_t gone = must(current_session(t.c, t.mayor));
  must(end_sessions(t.c, t.mayor, att));  // empty: its row goes
  ASSERT_EQ(t.c.query_value<std::int64_t>("SELECT count(*) FROM sessions").value(), 0);
  Status late = session_still_there(t.c, gone);
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(chat_gone(late.error()));
  EXPECT_FALSE(set_session_entry(t.c, gone, "ctx:" + std::to_string(gone), "5").ok());
  EXPECT_FALSE(must(kv_get(t.c, "ctx:" + std::to_string(gone))));

  std::int64_t next = must(current_session(t.c, t.smith));
  EXPECT_GT(next, gone);
  EXPECT_TRUE(session_still_there(t.c, next).ok());
  must(t.c.execute("DELETE FROM sessions WHERE id=?", {next}));
  fs::path copy = temp_folder("ids-copy") / "copy.sqlite";
  must(t.c.execute("VACUUM INTO ?", {copy.string()}));
  Connection saved = must(Connection::open(copy.string()));
  EXPECT_GT(must(current_session(saved, t.mayor)), next);
  EXPECT_GT(must(current_session(t.c, t.mayor)), next);
}

TEST(Messages, StoredAndReadBack) {
  Chat t;
  std::int64_t s = must(current_session(t.c, t.mayor));
  std::vector<Block> blocks = {Block(Block::Text{"hello"}),
                               Block(Block::ToolUse{"t1", "files", Json{{"path", "a.txt"}}})};
  Message m =
      must(insert_message(t.c, s, t.mayor, "assistant", "reply", std::nullopt, "hello", blocks));
  EXPECT_GT(m.id, 0);
  EXPECT_EQ(m.blocks, blocks);
  EXPECT_EQ(count(t.c, "SELECT count(*) FROM messages WHERE peer IS NULL"), 1);

  Message peer = must(insert_message(t.c, s, t.mayor, "user", "from",
                                     std::optional<std::string>("smith"), "hi", {}));
  auto all = must(session_messages(t.c, s));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].blocks, blocks);
  EXPECT_EQ(all[0].created_at, m.created_at);
  EXPECT_EQ(all[1].peer, std::optional<std::string>("smith"));
  EXPECT_EQ(all[1].id, peer.id);

  // Blocks that cannot be read come back as none; blocks that are not text
  // at all fail the list.
  must(t.c.execute("UPDATE messages SET blocks='not json' WHERE id=?", {m.id}));
  EXPECT_TRUE(must(session_messages(t.c, s))[0].blocks.empty());
  must(t.c.execute("UPDATE messages SET blocks=x'5b5d' WHERE id=?", {m.id}));
  EXPECT_FALSE(session_messages(t.c, s).ok());

  EXPECT_FALSE(insert_message(t.c, 999, t.mayor, "user", "human", std::nullopt, "x", {}).ok());
}

TEST(PastSessions, ListedNewestFirstWithTitleAndSearch) {
  Chat t;
  fs::path att = temp_folder("att3");
  auto ended = [&](const std::vector<std::pair<std::string, std::string>>& lines) {
    std::int64_t s = must(current_session(t.c, t.mayor));
    for (const auto& [kind, text] : lines) {
      std::string role = kind == "reply" ? "assistant" : "user";
      must(insert_message(t.c, s, t.mayor, role, kind, std::nullopt, text, {}));
    }
    must(t.c.execute("UPDATE sessions SET ended_at='t' WHERE id=?", {s}));
    return s;
  };
  std::string long_text(100, 'a');
  std::int64_t s1 = ended({{"reply", "Welcome"}, {"human", "Plant barley_2 please"}});
  std::int64_t s2 = ended({{"from", long_text}});
  std::int64_t s3 = ended({{"system", "only a system line"}});
  // An ended session without messages (kept by hand) lists only without a query.
  must(t.c.execute("INSERT INTO sessions(agent_id, started_at, ended_at) VALUES(?, 't', 't')",
                   {t.mayor}));
  std::int64_t s4 = t.c.last_insert_rowid();
  t.say(t.mayor, "still open");  // the open session is never listed

  struct Case {
    const char* query;
    std::vector<std::int64_t> want;
  } cases[] = {
      {"", {s4, s3, s2, s1}},  {"  \t ", {s4, s3, s2, s1}}, {"BARLEY", {s1}}, {"%", {s3, s2, s1}},
      {"barley_2", {s1}},      {"barley_", {s1}},           {"bar_ey", {s1}}, {"system", {s3}},
      {"nothing like it", {}},
  };
  for (const Case& k : cases) {
    std::vector<std::int64_t> got;
    for (const SessionSummary& s : must(past_sessions(t.c, t.mayor, k.query))) got.push_back(s.id);
    EXPECT_EQ(got, k.want) << "'" << k.query << "'";
  }

  auto all = must(past_sessions(t.c, t.mayor, ""));
  EXPECT_EQ(all[3].title, "Plant barley_2 please");
  EXPECT_EQ(all[3].count, 2);
  EXPECT_EQ(all[2].title, std::string(90, 'a') + " \u2026");
  EXPECT_EQ(all[1].title, "");
  EXPECT_EQ(all[0].count, 0);
  (void)att;
}

TEST(PastSessions, AtMostTwoHundred) {
  Chat t;
  for (int i = 0; i < 205; ++i) {
    must(t.c.execute("INSERT INTO sessions(agent_id, started_at, ended_at) VALUES(?, 't', 't')",
                     {t.mayor}));
  }
  auto all = must(past_sessions(t.c, t.mayor, ""));
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all.front().id, 205);
  EXPECT_EQ(all.back().id, 6);
}

TEST(ClipTitle, CountsCharactersNotBytes) {
  EXPECT_EQ(clip_title("short", 90), "short");
  EXPECT_EQ(clip_title("äöü", 3), "äöü");
  EXPECT_EQ(clip_title("äöüß", 3), "äöü \u2026");
}

TEST(Earnings, RecordedAfterTheNewestMessage) {
  Chat t;
  EXPECT_EQ(must(record_earnings(t.c, t.mayor, {})), std::nullopt);
  EXPECT_EQ(count(t.c, "SELECT count(*) FROM sessions"), 0);  // nothing read or written

  // A session without messages: none, though the session was opened.
  EXPECT_EQ(must(record_earnings(t.c, t.mayor, {{"lumber", 2}})), std::nullopt);
  EXPECT_EQ(count(t.c, "SELECT count(*) FROM earnings"), 0);

  t.say(t.mayor, "first");
  Message last = t.say(t.mayor, "second");
  auto got = must(record_earnings(t.c, t.mayor, {{"stone", 1}, {"lumber", 3}}));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, last.session_id);
  EXPECT_EQ(got->second.id, "earned:" + std::to_string(last.id));
  EXPECT_EQ(got->second.kind, "earned");
  EXPECT_EQ(got->second.text, "3 logs \u00b7 1 stone");
  EXPECT_FALSE(got->second.peer.has_value());
  EXPECT_FALSE(got->second.is_error);

  // Rows whose goods are not an object of whole amounts are skipped.
  for (const char* bad : {"[1]", "{\"a\":1.5}", "{\"a\":\"1\"}", "nope"}) {
    must(t.c.execute(
        "INSERT INTO earnings(session_id, after_message, goods, created_at) VALUES(?,?,?,'t')",
        {last.session_id, last.id, bad}));
  }
  must(t.c.execute(
      "INSERT INTO earnings(session_id, after_message, goods, created_at) VALUES(?,?,?,'t')",
      {last.session_id, last.id, "{\"wheat\":-2}"}));
  auto list = must(session_earnings(t.c, last.session_id));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].goods, (Goods{{"lumber", 3}, {"stone", 1}}));
  EXPECT_EQ(list[0].after_message, last.id);
  EXPECT_EQ(list[1].goods, (Goods{{"wheat", -2}}));
}

// What is named by the id of a row goes with the row, however the row goes:
// the id may be given to another row next.
TEST(Sessions, WhatAnIdNamesGoesWithItsRow) {
  Chat t;
  std::int64_t gone = must(current_session(t.c, t.mayor));
  std::int64_t stays = must(current_session(t.c, t.smith));
  Message reply = t.say(t.mayor, "a reply", "assistant", "assistant");
  Message other_reply = t.say(t.smith, "another", "assistant", "assistant");
  // An answer taken out of a chat that goes on (asked again, edited away).
  Message replaced = t.say(t.smith, "replaced", "assistant", "assistant");
  for (const Message& m : {other_reply, replaced}) {
    must(
        t.c.execute("INSERT INTO earnings(session_id, after_message, goods, created_at) "
                    "VALUES(?, ?, '{\"egg\":1}', 't')",
                    {m.session_id, m.id}));
  }
  for (std::int64_t s : {gone, stays}) {
    const std::string id = std::to_string(s);
    for (const char* prefix :
         {"ctx:", "sys:", "tools:", "ctxshare:", "cc:", "chatgpt:", "gemini:"}) {
      must(t.c.execute("INSERT INTO kv(key, value) VALUES(?, 'v')", {prefix + id}));
    }
    must(
        t.c.execute("INSERT INTO earnings(session_id, after_message, goods, created_at) "
                    "VALUES(?, 1, '{}', 't')",
                    {s}));
    must(
        t.c.execute("INSERT INTO alternatives(session_id, anchor, messages, created_at) "
                    "VALUES(?, 0, '[]', 't')",
                    {s}));
  }
  for (const Message& m : {reply, other_reply}) {
    must(t.c.execute("INSERT INTO kv(key, value) VALUES(?, 'r')",
                     {"call_result:" + std::to_string(m.id) + ":call-1"}));
  }
  must(t.c.exec(
      "INSERT INTO conversations(id, project_id, agent_id, session_id, created_at) VALUES "
      "(1, 1, 1, 901, 't'), (2, 1, 1, 902, 't');"
      "INSERT INTO tasks(id, vorlen_id, conversation_id, agent_id, origin, status, created_at) "
      "VALUES (1, 1, 1, 1, 'human', 'done', 't'), (2, 1, 2, 1, 'human', 'done', 't');"
      "INSERT INTO attachments(id, conversation_id, agent_id, name, kind, path, size, created_at) "
      "VALUES (5, 2, 1, 'a', 'text', 'attachments/2/5-t-a', 1, 't'), "
      "(6, 2, 1, 'b', 'text', 'attachments/2/6-t-b', 1, 't');"
      "INSERT INTO kv(key, value) VALUES ('upload_key:k5', '5 1 d'), ('upload_key:k6', '6 1 d');"
      "INSERT INTO context_shares(from_project, to_project, mode, items, created_at) VALUES "
      "(1, 2, 'ongoing', '[{\"kind\":\"conversation\",\"id\":1},{\"kind\":\"attachment\","
      "\"id\":5},{\"kind\":\"note\",\"id\":1},{\"kind\":\"conversation\",\"id\":2}]', "
      "'t');"));

  must(t.c.execute("DELETE FROM messages WHERE id=?", {reply.id}));
  must(t.c.execute("DELETE FROM messages WHERE id=?", {replaced.id}));
  must(t.c.execute("DELETE FROM sessions WHERE id=?", {gone}));
  must(t.c.exec("DELETE FROM attachments WHERE id=5; DELETE FROM conversations WHERE id=1"));

  const std::string g = std::to_string(gone), k = std::to_string(stays);
  struct Case {
    std::string what, query;
    std::int64_t left;
  };
  const Case cases[] = {
      {"the session's entries", "SELECT count(*) FROM kv WHERE key LIKE '%:' || " + g, 0},
      {"another session's", "SELECT count(*) FROM kv WHERE key LIKE '%:' || " + k, 7},
      {"earnings", "SELECT count(*) FROM earnings WHERE session_id=" + g, 0},
      {"shelved answers", "SELECT count(*) FROM alternatives WHERE session_id=" + g, 0},
      {"another's earnings", "SELECT count(*) FROM earnings WHERE session_id=" + k, 2},
      {"the goods shown after a reply",
       "SELECT count(*) FROM earnings WHERE after_message=" + std::to_string(replaced.id), 0},
      {"after another reply",
       "SELECT count(*) FROM earnings WHERE after_message=" + std::to_string(other_reply.id), 1},
      {"a reply's kept results",
       "SELECT count(*) FROM kv WHERE key='call_result:" + std::to_string(reply.id) + ":call-1'",
       0},
      {"another reply's",
       "SELECT count(*) FROM kv WHERE key='call_result:" + std::to_string(other_reply.id) +
           ":call-1'",
       1},
      {"a task's conversation", "SELECT count(*) FROM tasks WHERE conversation_id IS NULL", 1},
      {"another task's", "SELECT conversation_id FROM tasks WHERE id=2", 2},
      {"an upload's key", "SELECT count(*) FROM kv WHERE key='upload_key:k5'", 0},
      {"another upload's", "SELECT count(*) FROM kv WHERE key='upload_key:k6'", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(count(t.c, c.query), c.left) << c.what;
  // A share keeps its items, those gone marked by a negative id.
  EXPECT_EQ(must(t.c.query_value<std::string>("SELECT items FROM context_shares")),
            "[{\"kind\":\"conversation\",\"id\":-1},{\"kind\":\"attachment\",\"id\":-5},"
            "{\"kind\":\"note\",\"id\":1},{\"kind\":\"conversation\",\"id\":2}]");
}

}  // namespace

// The links from the ended session of a chat that only grew past its size
// to the session it went on in are followed only forwards, within one
// agent's sessions that are there, and at most kMaxCarriedSteps steps: a
// file from elsewhere may hold any links at all. Each case's sessions 1-3
// are the Mayor's (3 open), 4 the smith's (open); `links` come as a file
// would hold them.
TEST(Sessions, ASessionThatCarriedOnIsFollowedOnlyWithinItsAgentForwardAndBounded) {
  struct Case {
    std::string name;
    std::string links;  // rows of carried_sessions
    std::int64_t from;
    std::int64_t resolved;
    bool mayors_current;
  };
  const Case cases[] = {
      {"no link", "", 1, 1, false},
      {"a chain of two", "(1, 2), (2, 3)", 1, 3, true},
      {"a link straight on", "(1, 3)", 1, 3, true},
      {"the open session itself", "", 3, 3, true},
      {"a link backwards", "(3, 1), (1, 2)", 3, 3, true},
      {"a cycle", "(1, 2), (2, 1)", 1, 2, false},
      {"to another agent's session", "(1, 4)", 1, 1, false},
      {"from another agent's session", "(4, 3)", 4, 4, false},
      {"to a session that is not there", "(1, 99)", 1, 1, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Chat t;
    must(t.c.execute(
        "INSERT INTO sessions(id, agent_id, started_at, ended_at) VALUES (1, ?1, 't', 't'), "
        "(2, ?1, 't', 't'), (3, ?1, 't', NULL), (4, ?2, 't', NULL)",
        {t.mayor, t.smith}));
    if (!k.links.empty()) {
      must(t.c.exec("INSERT INTO carried_sessions(session_id, into_session) VALUES " + k.links));
    }
    EXPECT_EQ(must(carried_on_session(t.c, t.mayor, k.from)), k.resolved);
    EXPECT_EQ(must(is_current_chat(t.c, t.mayor, k.from)), k.mayors_current);
    EXPECT_EQ(must(is_current_chat(t.c, t.smith, k.from)), k.from == 4);
  }

  // A chain longer than the bound is followed as far as the bound.
  Chat t;
  const std::int64_t n = kMaxCarriedSteps + 5;
  must(t.c.execute(
      "WITH RECURSIVE s(id) AS (SELECT 1 UNION ALL SELECT id+1 FROM s WHERE id<?2) INSERT INTO "
      "sessions(id, agent_id, started_at, ended_at) SELECT id, ?1, 't', CASE WHEN id<?2 THEN 't' "
      "END FROM s",
      {t.mayor, n}));
  must(t.c.execute(
      "INSERT INTO carried_sessions(session_id, into_session) SELECT id, id+1 FROM sessions WHERE "
      "id<?",
      {n}));
  EXPECT_EQ(must(carried_on_session(t.c, t.mayor, 1)), 1 + kMaxCarriedSteps);
  EXPECT_FALSE(must(is_current_chat(t.c, t.mayor, 1)));
  EXPECT_TRUE(must(is_current_chat(t.c, t.mayor, 6)));
}

// A link is made only forwards between two sessions of one agent that are
// there, and goes when either session goes: a session's id names nothing
// apart from its row.
TEST(Sessions, ACarriedOnLinkGoesWithEitherSession) {
  Chat t;
  must(t.c.execute(
      "INSERT INTO sessions(id, agent_id, started_at, ended_at) VALUES (1, ?1, 't', 't'), "
      "(2, ?1, 't', 't'), (3, ?1, 't', NULL), (4, ?2, 't', NULL)",
      {t.mayor, t.smith}));
  for (auto [from, into] :
       {std::pair<std::int64_t, std::int64_t>{3, 1}, {1, 4}, {1, 99}, {99, 3}}) {
    must(link_carried_session(t.c, from, into));
  }
  EXPECT_EQ(count(t.c, "SELECT count(*) FROM carried_sessions"), 0);

  must(link_carried_session(t.c, 1, 2));
  must(link_carried_session(t.c, 2, 3));
  EXPECT_EQ(must(carried_on_session(t.c, t.mayor, 1)), 3);
  must(t.c.exec("DELETE FROM sessions WHERE id=2"));
  EXPECT_EQ(count(t.c, "SELECT count(*) FROM carried_sessions"), 0);
  EXPECT_FALSE(must(is_current_chat(t.c, t.mayor, 1)));
}

// A village read as rows from a file keeps which session a chat that only
// grew went on in.
TEST(Sessions, AVillageReadAsRowsKeepsWhereAChatWentOn) {
  fs::path dir = temp_folder("carried-rows");
  std::int64_t first = 0, next = 0, mayor = 0;
  {
    Connection c = must(open_database(dir / "from.sqlite"));
    std::int64_t v = must(insert_vorlen(c, "Ostrivanne", 0, 0));
    mayor = must(insert_agent(c, v, "mayor", "r", "p", "m", {}, true));
    first = must(current_session(c, mayor));
    must(insert_message(c, first, mayor, "user", "human", std::nullopt, "hello", {}));
    must(end_sessions(c, mayor, dir / "attachments"));
    next = must(current_session(c, mayor));
    must(link_carried_session(c, first, next));
  }
  must(read_village_rows(dir / "from.sqlite", dir / "into.sqlite"));
  Connection c = must(open_database(dir / "into.sqlite"));
  EXPECT_EQ(must(carried_on_session(c, mayor, first)), next);
  EXPECT_TRUE(must(is_current_chat(c, mayor, first)));
}
