// The chat view: a session's items in order, goods earned after a message
// right after that message's items, and the sessions it shows.
#include "core/chat/chat_view.h"

#include <gtest/gtest.h>

#include <random>

#include "core/agents/chat_items.h"
#include "core/db/sessions.h"
#include "core/rpc/views_json.h"
#include "tests/chat/chat_fixture.h"

namespace vorlen::chat::testing {
namespace {

using agents::testing::must;

std::vector<std::string> ids_of(const Json& items) {
  std::vector<std::string> out;
  for (const Json& i : items) out.push_back(i["id"]);
  return out;
}

TEST(ChatView, EarnedEntriesFollowTheirMessage) {
  struct Case {
    std::vector<db::ChatItem> items;
    std::vector<std::int64_t> after;  // one earning after each, in order
    std::vector<std::string> ids;
  };
  auto item = [](std::string id) {
    return db::ChatItem{std::move(id), "t", "text", {}, "", false};
  };
  const Case cases[] = {
      {{item("5:0"), item("6:0"), item("6:2"), item("7:0")},
       {6},
       {"5:0", "6:0", "6:2", "earned:6", "7:0"}},
      // Two earnings after one message: the later one first.
      {{item("5:0"), item("6:1"), item("7:0")},
       {6, 6},
       {"5:0", "6:1", "earned:6", "earned:6", "7:0"}},
      // A message without items: at the end.
      {{item("5:0")}, {9}, {"5:0", "earned:9"}},
      // "6:" is not a prefix of "61:0".
      {{item("61:0"), item("6:0"), item("62:0")}, {6}, {"61:0", "6:0", "earned:6", "62:0"}},
      {{}, {3}, {"earned:3"}},
  };
  for (const Case& c : cases) {
    std::vector<db::ChatItem> items = c.items;
    std::vector<db::Earning> earnings;
    std::int64_t n = 0;
    for (std::int64_t after : c.after) {
      earnings.push_back({after, {{"egg", ++n}}, "at" + std::to_string(n)});
    }
    place_earnings(items, earnings);
    std::vector<std::string> got;
    for (const auto& i : items) got.push_back(i.id);
    EXPECT_EQ(got, c.ids);
  }
  // The later of two earnings after one message comes first.
  std::vector<db::ChatItem> items{item("6:0")};
  place_earnings(items, {{6, {{"egg", 1}}, "first"}, {6, {{"lumber", 2}}, "second"}});
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[1].text, "2 logs");
  EXPECT_EQ(items[2].text, "1 eggs");
}

TEST(ChatView, ThroughTheOperation) {
  ChatEngine e;
  const std::string m = std::to_string(e.mayor);
  // An agent without an open session gets a new, empty one.
  Json first = e.ok(R"({"op":"chat","agent_id":)" + m + "}");
  EXPECT_EQ(first["items"], Json::array());
  std::int64_t session = first["session_id"];
  EXPECT_EQ(e.session_of(e.mayor), session);

  std::int64_t q = e.put(e.mayor, "user", "human", "hello");
  std::int64_t a = e.put(
      e.mayor, "assistant", "assistant", "",
      {Block::Text{" "}, Block::Text{"hi"}, Block::ToolUse{"t", "shell", Json{{"command", "ls"}}}});
  {
    auto db = e.state->lock_db();
    must(
        db->execute("INSERT INTO earnings(session_id, after_message, goods, created_at) "
                    "VALUES(?,?,'{\"lumber\":3,\"egg\":2}','t1'),(?,?,'{\"hay\":1}','t2')",
                    {session, q, session, a}));
  }
  Json view = e.ok(R"({"op":"chat","agent_id":)" + m + "}");
  EXPECT_EQ(view["session_id"], session);
  const std::string qs = std::to_string(q), as = std::to_string(a);
  EXPECT_EQ(ids_of(view["items"]), (std::vector<std::string>{qs + ":0", "earned:" + qs, as + ":1",
                                                             as + ":2", "earned:" + as}));
  EXPECT_EQ(
      view["items"][1],
      Json::parse(R"({"at":"t1","id":"earned:)" + qs +
                  R"(","is_error":false,"kind":"earned","peer":null,"text":"2 eggs · 3 logs"})"));

  // A given session is shown as it is, whoever's it is; one that does not
  // exist is empty.
  std::int64_t other = e.add_agent("other");
  Json same = e.ok(R"({"op":"chat","agent_id":)" + std::to_string(other) + R"(,"session_id":)" +
                   std::to_string(session) + "}");
  EXPECT_EQ(same, view);
  // The array form of agent and session alone answers as the object form:
  // the later `before` takes its default there too.
  EXPECT_EQ(e.ok(R"(["chat",)" + m + ",null]"), view);
  EXPECT_EQ(e.ok(R"(["chat",)" + std::to_string(other) + "," + std::to_string(session) + "]"),
            view);
  EXPECT_EQ(e.ok(R"({"op":"chat","agent_id":)" + m + R"(,"session_id":777})"),
            Json::parse(R"({"items":[],"session_id":777})"));
}

// A coding-agent program's answer as this build and earlier ones stored it
// (its text, an empty list of blocks): the chat shows it as the agent's text,
// before the goods earned after it, with nothing for the person to do.
TEST(ChatView, AnAnswerStoredAsItsTextAloneShows) {
  ChatEngine e;
  const std::string m = std::to_string(e.mayor);
  const std::int64_t session = e.session_of(e.mayor);
  const std::int64_t q = e.put(e.mayor, "user", "human", "coins please");
  std::int64_t a = 0;
  {
    auto db = e.state->lock_db();
    must(db->execute(
        "INSERT INTO messages(session_id,agent_id,role,kind,peer,text,blocks,created_at) "
        "VALUES(?,?,'assistant','assistant',NULL,'Done by fake','[]','2025-03-04T09:15:02+01:00')",
        {session, e.mayor}));
    a = db->last_insert_rowid();
    must(
        db->execute("INSERT INTO earnings(session_id, after_message, goods, created_at) "
                    "VALUES(?,?,'{\"hay\":6}','t1')",
                    {session, a}));
  }
  Json view = e.ok(R"({"op":"chat","agent_id":)" + m + "}");
  const std::string as = std::to_string(a);
  EXPECT_EQ(ids_of(view["items"]),
            (std::vector<std::string>{std::to_string(q) + ":0", as + ":0", "earned:" + as}));
  EXPECT_EQ(json_text(view["items"][1]),
            R"({"at":"2025-03-04T09:15:02+01:00","id":")" + as +
                R"(:0","is_error":false,"kind":"text","peer":null,"text":"Done by fake"})");
}

// The view is written a message at a time; it must come out as the whole
// list would with every earning placed in it, and its text must be the
// value's, byte for byte.
TEST(ChatView, TheTextAndTheItemsAreTheWholeListsPlacement) {
  ChatEngine e;
  std::mt19937 random(7);
  const std::int64_t session = e.session_of(e.mayor);
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 60; ++i) {
    switch (random() % 4) {
      case 0:
        ids.push_back(e.put(e.mayor, "user", "human", "ask \"" + std::to_string(i) + "\" \u00e9"));
        break;
      case 1:  // shows nothing: its earnings go to the end
        ids.push_back(e.put(e.mayor, "assistant", "assistant", "", {Block::Text{" "}}));
        break;
      case 2:
        ids.push_back(
            e.put(e.mayor, "assistant", "assistant", "",
                  {Block::Text{"part " + std::to_string(i)},
                   Block::ToolUse{"t" + std::to_string(i), "shell", Json{{"command", "ls"}}},
                   Block::Text{"more"}}));
        break;
      default: ids.push_back(e.put(e.mayor, "user", "system", "a note\nof two lines"));
    }
  }
  {
    auto db = e.state->lock_db();
    for (int i = 0; i < 30; ++i) {
      // Now and then two after one message, and one after a message of
      // another session.
      std::int64_t after = i % 11 == 10 ? 99999 : ids[random() % ids.size()];
      must(db->execute(
          "INSERT INTO earnings(session_id, after_message, goods, created_at) VALUES(?,?,?,?)",
          {session, after, "{\"egg\":" + std::to_string(i + 1) + "}", "t" + std::to_string(i)}));
      if (i % 7 == 0) {
        must(db->execute(
            "INSERT INTO earnings(session_id, after_message, goods, created_at) VALUES(?,?,?,?)",
            {session, after, std::string("{\"hay\":2}"), "u" + std::to_string(i)}));
      }
    }
  }
  std::vector<db::ChatItem> whole;
  {
    auto db = e.state->read_db();
    for (const db::Message& m : must(db::session_messages(*db, session))) {
      for (db::ChatItem& item : agents::chat_items_of(m)) whole.push_back(std::move(item));
    }
    place_earnings(whole, must(db::session_earnings(*db, session)));
  }
  Json expected = Json::array();
  for (const db::ChatItem& item : whole) expected.push_back(rpc::to_value(item.to_json()));

  const std::string request = R"({"op":"chat","agent_id":)" + std::to_string(e.mayor) + "}";
  Json view = e.ok(request);
  EXPECT_EQ(view["items"], expected);
  auto text = rpc::dispatch_rpc_text(e.state, must(read_rpc_text(request)));
  ASSERT_TRUE(text.ok()) << text.error().render();
  EXPECT_EQ(**text, json_text(view));

  // An empty session and one that does not exist, as text too.
  const std::string fresh = std::to_string(e.add_agent("new"));
  for (const std::string& r : {R"({"op":"chat","agent_id":)" + fresh + "}",
                               std::string(R"({"op":"chat","agent_id":1,"session_id":777})")}) {
    auto t = rpc::dispatch_rpc_text(e.state, must(read_rpc_text(r)));
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(**t, json_text(e.ok(r)));
  }
}

TEST(ChatView, ALongChatShowsItsNewestMessages) {
  ChatEngine e;
  const std::int64_t session = e.session_of(e.mayor);
  std::vector<std::int64_t> ids;
  {
    auto db = e.state->lock_db();
    auto tx = must(db::Transaction::begin(*db));
    for (std::int64_t i = 0; i < kChatViewMessages + 5; ++i) {
      ids.push_back(must(db::insert_message(*db, session, e.mayor, "user", "human", std::nullopt,
                                            "m" + std::to_string(i), {}))
                        .id);
    }
    // Goods after a message left out, and after the newest.
    for (std::int64_t after : {ids[2], ids.back()}) {
      must(db->execute(
          "INSERT INTO earnings(session_id, after_message, goods, created_at) VALUES(?,?,?,?)",
          {session, after, std::string("{\"egg\":1}"), std::string("t")}));
    }
    must(tx.commit());
  }
  const std::string ask = R"({"op":"chat","agent_id":)" + std::to_string(e.mayor);
  Json view = e.ok(ask + "}");
  const Json& items = view["items"];
  ASSERT_EQ(items.size(), static_cast<std::size_t>(kChatViewMessages) + 1);
  EXPECT_EQ(items[0]["id"], std::to_string(ids[5]) + ":0");
  EXPECT_EQ(items[items.size() - 2]["id"], std::to_string(ids.back()) + ":0");
  EXPECT_EQ(items.back()["id"], "earned:" + std::to_string(ids.back()));
  // The view says that older messages exist, and they are read in place,
  // with the goods earned after them, back to the first.
  ASSERT_EQ(view["earlier"], ids[5]);
  Json before = e.ok(ask + R"(,"before":)" + std::to_string(ids[5]) + "}");
  EXPECT_FALSE(before.contains("earlier"));
  std::vector<std::string> shown;
  for (const Json& item : before["items"]) shown.push_back(item["id"].get<std::string>());
  std::vector<std::string> expected;
  for (int i = 0; i < 5; ++i) {
    expected.push_back(std::to_string(ids[i]) + ":0");
    if (i == 2) expected.push_back("earned:" + std::to_string(ids[2]));
  }
  EXPECT_EQ(shown, expected);
  // The text the bridge sends is the same answer, byte for byte.
  for (const std::string& r : {ask + "}", ask + R"(,"before":)" + std::to_string(ids[5]) + "}",
                               ask + R"(,"before":)" + std::to_string(ids[1000]) + "}"}) {
    auto t = rpc::dispatch_rpc_text(e.state, must(read_rpc_text(r)));
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(**t, json_text(e.ok(r))) << r;
  }
}

// A coding agent's long run (the person's message, 1,010 tool calls with
// their results, the answer) closed by a new session: the archive opens it
// with the session's id and reads it back, part by part, to the person's
// first message, each item once and in order.
TEST(ChatView, APastLongChatReadsBackToItsFirstMessage) {
  ChatEngine e;
  constexpr int kCalls = 1010;
  const std::int64_t session = e.session_of(e.mayor);
  std::vector<std::string> expected;
  {
    auto db = e.state->lock_db();
    auto tx = must(db::Transaction::begin(*db));
    auto put = [&](const std::string& role, const std::string& kind, const std::string& text,
                   std::vector<Block> blocks) {
      return must(db::insert_message(*db, session, e.mayor, role, kind, std::nullopt, text,
                                     std::move(blocks)))
          .id;
    };
    expected.push_back(std::to_string(put("user", "human", "count the files", {})) + ":0");
    for (int i = 0; i < kCalls; ++i) {
      const std::string id = "t" + std::to_string(i);
      expected.push_back(
          std::to_string(put("assistant", "assistant", "",
                             {Block::ToolUse{id, "shell", Json{{"command", "ls"}}}})) +
          ":0");
      expected.push_back(std::to_string(put("user", "tool", "",
                                            {Block::ToolResult{id, "shell", "a b", false, {}}})) +
                         ":0");
    }
    expected.push_back(std::to_string(put("assistant", "assistant", "", {Block::Text{"done"}})) +
                       ":0");
    must(tx.commit());
  }
  ASSERT_GT(expected.size(), static_cast<std::size_t>(kChatViewMessages));
  e.ok(R"({"op":"new_session","agent_id":)" + std::to_string(e.mayor) + "}");
  ASSERT_NE(e.session_of(e.mayor), session);

  const std::string ask = R"({"op":"chat","agent_id":)" + std::to_string(e.mayor) +
                          R"(,"session_id":)" + std::to_string(session);
  Json part = e.ok(ask + "}");
  std::vector<std::string> shown = ids_of(part["items"]);
  int parts = 1;
  while (part.contains("earlier")) {
    ASSERT_LT(parts, 4) << "the chat never reached its start";
    part = e.ok(ask + R"(,"before":)" + std::to_string(part["earlier"].get<std::int64_t>()) + "}");
    EXPECT_EQ(part["session_id"], session);
    std::vector<std::string> older = ids_of(part["items"]);
    shown.insert(shown.begin(), older.begin(), older.end());
    ++parts;
  }
  EXPECT_EQ(parts, 2);
  EXPECT_EQ(shown, expected);
  Json first = e.ok(ask + R"(,"before":)" + expected[1].substr(0, expected[1].find(':')) + "}");
  ASSERT_EQ(first["items"].size(), 1u);
  EXPECT_EQ(first["items"][0]["kind"], "human");
  EXPECT_EQ(first["items"][0]["text"], "count the files");
}

TEST(ChatView, AChatThatFitsSaysNothingOfEarlierMessages) {
  ChatEngine e;
  const std::int64_t session = e.session_of(e.mayor);
  {
    auto db = e.state->lock_db();
    must(db::insert_message(*db, session, e.mayor, "user", "human", std::nullopt, "hello", {}));
  }
  Json view = e.ok(R"({"op":"chat","agent_id":)" + std::to_string(e.mayor) + "}");
  EXPECT_EQ(view.size(), 2u) << view.dump();
  EXPECT_EQ(view["items"].size(), 1u);
}

}  // namespace
}  // namespace vorlen::chat::testing
