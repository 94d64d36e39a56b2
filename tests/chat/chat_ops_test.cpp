// The chat's rewrites through the dispatcher, against a real store and the
// turn engine: asking again, alternatives and exchanging them, edits, a
// chat's own model and its notes, new and temporary chats, and the refusals.
#include <gtest/gtest.h>

#include <set>

#include "core/chat/chat.h"
#include "core/chat/chat_view.h"
#include "core/db/kv.h"
#include "core/db/pending_says.h"
#include "core/db/sessions.h"
#include "core/rpc/snapshot.h"
#include "tests/base/numbered.h"
#include "tests/chat/chat_fixture.h"
#include "tests/fakes/anthropic_fake.h"

namespace vorlen::chat::testing {
namespace {

using agents::testing::must;
using fakes::AnthropicFake;

// The chat as (role, text) pairs, in order.
std::vector<std::pair<std::string, std::string>> chat_of(ChatEngine& e, std::int64_t agent) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& m : e.messages_of(agent)) out.emplace_back(m.role, m.text);
  return out;
}

using Chat = std::vector<std::pair<std::string, std::string>>;

// The Mayor on a Claude model whose stand-in gives `answers`, one a call.
struct MayorOnTheStandIn {
  AnthropicFake api;
  ChatEngine e{anthropic_settings(api)};
  explicit MayorOnTheStandIn(std::initializer_list<const char*> answers) {
    api.expect_key("sk-ant-test");
    for (const char* text : answers) {
      api.push(AnthropicFake::stream(AnthropicFake::text_events({text}, "claude-sonnet-5-5")));
    }
    e.sql("UPDATE agents SET model='claude-sonnet-5-5' WHERE id=" + std::to_string(e.mayor));
  }
};

TEST(ChatRewrites, TryAgainAlternativesAndEditsOnTheAnthropicStandIn) {
  MayorOnTheStandIn on({"first answer", "second answer", "third answer"});
  AnthropicFake& api = on.api;
  ChatEngine& e = on.e;
  const std::string m = std::to_string(e.mayor);

  e.ok(R"({"op":"say","text":"hello"})");
  e.until_rest(e.mayor);
  EXPECT_EQ(chat_of(e, e.mayor), (Chat{{"user", "hello"}, {"assistant", "first answer"}}));

  // Asking again: the first answer is shelved and the question sent anew.
  EXPECT_EQ(e.ok(R"({"op":"try_again","agent_id":)" + m + "}"), Json::object());
  e.until_turn_ends(e.mayor);
  EXPECT_EQ(chat_of(e, e.mayor), (Chat{{"user", "hello"}, {"assistant", "second answer"}}));
  Json alts = e.ok(R"({"op":"alternatives","agent_id":)" + m + "}");
  ASSERT_EQ(alts.size(), 1u);
  EXPECT_EQ(alts[0]["text"], "first answer");
  std::int64_t alt = alts[0]["id"];

  // Exchanging: the first answer is shown again, the second now shelved
  // under the same id.
  EXPECT_EQ(e.ok(R"({"op":"use_alternative","agent_id":)" + m + R"(,"alternative_id":)" +
                 std::to_string(alt) + "}"),
            Json::object());
  EXPECT_EQ(chat_of(e, e.mayor), (Chat{{"user", "hello"}, {"assistant", "first answer"}}));
  alts = e.ok(R"({"op":"alternatives","agent_id":)" + m + "}");
  ASSERT_EQ(alts.size(), 1u);
  EXPECT_EQ(alts[0]["id"], alt);
  EXPECT_EQ(alts[0]["text"], "second answer");

  // Editing the question: first counted, then done.
  std::int64_t question = e.messages_of(e.mayor)[0].id;
  std::string edit = R"({"op":"edit_message","agent_id":)" + m + R"(,"message_id":)" +
                     std::to_string(question) + R"(,"text":"goodbye")";
  EXPECT_EQ(e.ok(edit + "}"), Json::parse(R"({"confirm_needed":true,"would_remove":1})"));
  EXPECT_EQ(chat_of(e, e.mayor).size(), 2u);  // nothing changed yet
  EXPECT_EQ(e.ok(edit + R"(,"confirm":true})"), Json::parse(R"({"removed":1})"));
  e.until_turn_ends(e.mayor);
  EXPECT_EQ(chat_of(e, e.mayor), (Chat{{"user", "goodbye"}, {"assistant", "third answer"}}));
  // The answers to the old question are not offered for the new one.
  EXPECT_EQ(e.ok(R"({"op":"alternatives","agent_id":)" + m + "}"), Json::array());
  EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM alternatives"), 0);

  // The model saw the new question alone.
  auto requests = api.requests();
  ASSERT_EQ(requests.size(), 3u);
  std::string last = Json::parse(requests[2].body)["messages"].dump();
  EXPECT_NE(last.find("goodbye"), std::string::npos);
  EXPECT_EQ(last.find("hello"), std::string::npos);
  EXPECT_EQ(last.find("first answer"), std::string::npos);
}

// An answer asked again or edited away takes the goods shown as earned
// after it: the next answer takes its id, and must not show them as its own.
TEST(ChatRewrites, TheGoodsShownAfterAReplacedAnswerGoWithIt) {
  for (bool edit : {false, true}) {
    SCOPED_TRACE(edit ? "edited" : "asked again");
    MayorOnTheStandIn on({"first answer", "second answer"});
    ChatEngine& e = on.e;
    const std::string m = std::to_string(e.mayor);
    e.ok(R"({"op":"say","text":"hello"})");
    e.until_rest(e.mayor);
    const auto before = e.messages_of(e.mayor);
    ASSERT_EQ(before.size(), 2u);
    e.sql("INSERT INTO earnings(session_id, after_message, goods, created_at) VALUES (" +
          std::to_string(before[1].session_id) + ", " + std::to_string(before[1].id) +
          R"(, '{"egg":7}', 't'))");

    e.ok(edit ? R"({"op":"edit_message","agent_id":)" + m + R"(,"message_id":)" +
                    std::to_string(before[0].id) + R"(,"text":"hello again","confirm":true})"
              : R"({"op":"try_again","agent_id":)" + m + "}");
    e.until_turn_ends(e.mayor);
    const auto after = e.messages_of(e.mayor);
    ASSERT_EQ(after.size(), 2u);
    ASSERT_EQ(after[1].text, "second answer");
    EXPECT_EQ(after[1].id, before[1].id);  // the id came back

    Json view = e.ok(R"({"op":"chat","agent_id":)" + m + "}");
    std::set<std::string> ids;
    for (const Json& item : view["items"]) {
      EXPECT_NE(item["text"], "7 eggs") << item.dump();
      EXPECT_TRUE(ids.insert(item["id"].get<std::string>()).second) << item.dump();
    }
  }
}

TEST(ChatRewrites, AskingAgainWithoutAnAnswerKeepsNoAlternative) {
  ChatEngine e;
  // An agent whose worker does not run yet: the question stays unanswered.
  std::int64_t quiet;
  {
    auto db = e.state->lock_db();
    quiet =
        must(db::insert_agent(*db, e.vorlen, "quiet", "Helper", "Help.", "rehearsal", {}, false));
  }
  e.put(quiet, "user", "human", "are you there?");
  // Nobody takes the message: that is said, and the person's message stays
  // in the chat (it left the chat, and went nowhere).
  EXPECT_EQ(e.error(R"({"op":"try_again","agent_id":)" + std::to_string(quiet) + "}"),
            "that cottage is empty");
  EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM alternatives"), 0);
  EXPECT_EQ(chat_of(e, quiet), (Chat{{"user", "are you there?"}}));
  EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM pending_says"), 0);

  agents::start_agent_worker(*e.state, quiet);
  e.ok(R"({"op":"try_again","agent_id":)" + std::to_string(quiet) + "}");
  e.until_turn_ends(quiet);
  auto chat = e.messages_of(quiet);
  ASSERT_EQ(chat.size(), 2u);
  EXPECT_EQ(chat[0].text, "are you there?");
  EXPECT_EQ(chat[1].role, "assistant");
  EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM alternatives"), 0);
}

// Asking again and an edit take the person's message out of the chat and
// hand it over anew as one step: when the store refuses any part of it
// (keeping the message for the agent, shelving the answer, taking the
// messages out), the chat is as it was, with the person's message and its
// answer, and nothing is kept for the agent or shelved.
TEST(ChatRewrites, ARewriteTheStoreRefusesLeavesTheChatAsItWas) {
  struct Case {
    const char* refused;  // the statement the store refuses
    bool edit;
  };
  const Case cases[] = {{"INSERT ON main.pending_says", false},
                        {"INSERT ON main.alternatives", false},
                        {"DELETE ON main.messages", false},
                        {"INSERT ON main.pending_says", true},
                        {"DELETE ON main.messages", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.edit ? "an edit, " : "asking again, ") + c.refused);
    ChatEngine e;
    const std::string m = std::to_string(e.mayor);
    const std::int64_t question = e.put(e.mayor, "user", "human", "which colour?");
    e.put(e.mayor, "assistant", "assistant", "", {Block::Text{"blue"}});
    const Chat before = chat_of(e, e.mayor);
    e.sql(std::string("CREATE TEMP TRIGGER refuse BEFORE ") + c.refused +
          " BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    const std::string request = c.edit ? R"({"op":"edit_message","agent_id":)" + m +
                                             R"(,"message_id":)" + std::to_string(question) +
                                             R"(,"text":"which colour now?","confirm":true})"
                                       : R"({"op":"try_again","agent_id":)" + m + "}";
    EXPECT_NE(e.error(request).find("disk full"), std::string::npos);
    EXPECT_EQ(chat_of(e, e.mayor), before);
    EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM alternatives"), 0);
    EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM pending_says"), 0);
  }
}

TEST(ChatRewrites, RefusalsChangeNothing) {
  ChatEngine e;
  const std::string m = std::to_string(e.mayor);
  // Nothing said yet.
  for (const char* op : {"try_again", "alternatives"}) {
    EXPECT_EQ(e.error(std::string(R"({"op":")") + op + R"(","agent_id":)" + m + "}"),
              kNothingToTryAgain);
  }
  // An earlier closed session, then a chat of two questions.
  std::int64_t old = e.put(e.mayor, "user", "human", "old question");
  e.ok(R"({"op":"new_session","agent_id":)" + m + "}");
  std::int64_t q1 = e.put(e.mayor, "user", "human", "one");
  std::int64_t a1 = e.put(e.mayor, "assistant", "assistant", "", {Block::Text{"answer one"}});
  std::int64_t tool = e.put(e.mayor, "user", "tool", "");
  e.put(e.mayor, "user", "human", "two");
  std::int64_t session = e.session_of(e.mayor);
  std::int64_t earlier = 0;
  {
    auto db = e.state->lock_db();
    must(
        db->execute("INSERT INTO alternatives(session_id, anchor, messages, created_at) "
                    "VALUES(?,0,'[]','t')",
                    {session}));
    earlier = db->last_insert_rowid();
  }
  auto edit = [&](std::int64_t id, const std::string& text, bool confirm) {
    return R"({"op":"edit_message","agent_id":)" + m + R"(,"message_id":)" + std::to_string(id) +
           R"(,"text":)" + Json(text).dump() + (confirm ? R"(,"confirm":true})" : "}");
  };
  struct Case {
    std::string request;
    std::string error;
  };
  const Case cases[] = {
      {R"({"op":"use_alternative","agent_id":)" + m + R"(,"alternative_id":)" +
           std::to_string(earlier) + "}",
       "that alternative isn't for this message"},
      {R"({"op":"use_alternative","agent_id":)" + m + R"(,"alternative_id":999})",
       "that alternative isn't for this message"},
      {edit(a1, "x", true), "only your own messages can be edited"},
      {edit(tool, "x", true), "only your own messages can be edited"},
      {edit(old, "x", true), "that message isn't in this chat"},
      {edit(q1, "   ", true), "an edited message can't be empty"},
  };
  for (const Case& c : cases) EXPECT_EQ(e.error(c.request), c.error) << c.request;
  EXPECT_EQ(e.messages_of(e.mayor).size(), 5u);
  EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM alternatives"), 1);

  // The last message of the chat: nothing would go.
  std::int64_t last = e.messages_of(e.mayor).back().id;
  EXPECT_EQ(e.ok(edit(last, "", false)),
            Json::parse(R"({"confirm_needed":false,"would_remove":0})"));

  // While a turn runs, no rewrite starts.
  e.state->running_turns.lock()->emplace(e.mayor, RunningTurn{1, 1});
  for (const std::string& r :
       {R"({"op":"try_again","agent_id":)" + m + "}",
        R"({"op":"alternatives","agent_id":)" + m + "}", edit(q1, "x", false)}) {
    EXPECT_EQ(e.error(r), kTurnRunning) << r;
  }
  e.state->running_turns.lock()->clear();
}

TEST(ChatRewrites, ListedAlternativesShowTheLastAssistantText) {
  ChatEngine e;
  const std::string m = std::to_string(e.mayor);
  e.put(e.mayor, "user", "human", "q");
  std::int64_t session = e.session_of(e.mayor);
  auto shelve = [&](const std::vector<Kept>& answer) {
    auto db = e.state->lock_db();
    must(
        db->execute("INSERT INTO alternatives(session_id, anchor, messages, created_at) "
                    "VALUES(?,0,?,'t')",
                    {session, kept_list_to_json(answer)}));
  };
  shelve({{"assistant", "assistant", std::nullopt, "early", {}},
          {"assistant", "assistant", std::nullopt, " late ", {}},
          {"assistant", "assistant", std::nullopt, "  ", {}},
          {"user", "tool", std::nullopt, "result", {}}});
  shelve({{"assistant",
           "assistant",
           std::nullopt,
           "",
           {Block::ToolUse{"t1", "shell", Json::object()}}}});
  {
    auto db = e.state->lock_db();
    must(
        db->execute("INSERT INTO alternatives(session_id, anchor, messages, created_at) "
                    "VALUES(?,0,'not json','t')",
                    {session}));
  }
  Json alts = e.ok(R"({"op":"alternatives","agent_id":)" + m + "}");
  ASSERT_EQ(alts.size(), 3u);
  EXPECT_EQ(alts[0]["text"], " late ");
  EXPECT_EQ(alts[1]["text"], "");  // tool calls only
  EXPECT_EQ(alts[2]["text"], "");  // unreadable
  // An unreadable answer cannot be brought back, and nothing is lost trying.
  std::int64_t before = e.messages_of(e.mayor).size();
  EXPECT_NE(e.error(R"({"op":"use_alternative","agent_id":)" + m + R"(,"alternative_id":)" +
                    alts[2]["id"].dump() + "}")
                .find("at line"),
            std::string::npos);
  EXPECT_EQ(static_cast<std::int64_t>(e.messages_of(e.mayor).size()), before);
  EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM alternatives"), 3);
}

TEST(ChatModel, NotesFollowTheProvidersAndTheAttachments) {
  ChatEngine e;
  struct Case {
    std::string own;                         // the agent's own model
    std::optional<std::string> chat_before;  // the chat's model before
    std::string request_model;               // JSON: the "model" field
    bool with_attachments;
    std::vector<std::string> limits;
    std::optional<std::string> stored;
  };
  const std::string memory =
      "claude-code:sonnet kept its own memory of this chat on its side; claude-sonnet-5-5 picks "
      "up from the chat as shown here, so tool details from earlier turns may be summarised";
  const Case cases[] = {
      {"rehearsal",
       std::nullopt,
       "null",
       false,
       {"the rehearsal model only pretends to work; nothing it says is real"},
       std::nullopt},
      {"claude-sonnet-5-5", std::nullopt, R"("")", false, {}, std::nullopt},
      {"claude-sonnet-5-5",
       std::nullopt,
       R"("ollama:qwen3")",
       false,
       {"ollama:qwen3 runs on this computer with a smaller context: long chats are shortened to "
        "fit, "
        "and it can't use web search"},
       "ollama:qwen3"},
      {"claude-code:sonnet",
       std::nullopt,
       R"("claude-sonnet-5-5")",
       false,
       {memory},
       "claude-sonnet-5-5"},
      // Back to the program's own model: no memory note, the override goes.
      {"claude-code:sonnet", "claude-sonnet-5-5", "null", false, {}, std::nullopt},
      {"claude-sonnet-5-5",
       std::nullopt,
       R"("ollama:qwen3")",
       true,
       {"ollama:qwen3 runs on this computer with a smaller context: long chats are shortened to "
        "fit, "
        "and it can't use web search",
        "ollama:qwen3 can't see pictures: it's told a picture was attached, but not what's in it",
        "ollama:qwen3 can't read scanned PDFs (ones without a text layer); Claude models can",
        "ollama:qwen3 gets the words of scanned PDFs as read on this computer, which may have "
        "mistakes; Claude models see the pages themselves"},
       "ollama:qwen3"},
      {"claude-sonnet-5-5",
       std::nullopt,
       R"("gpt-5")",
       true,
       {"gpt-5 can't read scanned PDFs (ones without a text layer); Claude models can",
        "gpt-5 gets the words of scanned PDFs as read on this computer, which may have mistakes; "
        "Claude models see the pages themselves"},
       "gpt-5"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::int64_t agent;
    {
      auto db = e.state->lock_db();
      agent = must(db::insert_agent(*db, e.vorlen, test_support::numbered("a", n++), "Helper",
                                    "Help.", c.own, {}, false));
    }
    std::int64_t session = e.session_of(agent);
    std::int64_t conversation;
    {
      auto db = e.state->lock_db();
      conversation = must(work::current_conversation(*db, agent));
      must(db->execute("UPDATE conversations SET model=? WHERE id=?",
                       {c.chat_before, conversation}));
      must(db::kv_set(*db, "cc:" + std::to_string(session), "program-session"));
      if (c.with_attachments) {
        must(db->exec(
            "INSERT INTO attachments(conversation_id, agent_id, name, kind, path, size, text, ocr, "
            "created_at) VALUES"
            "(" +
            std::to_string(conversation) + "," + std::to_string(agent) +
            ",'a.png','image','',1,'',NULL,'t'),"
            "(" +
            std::to_string(conversation) + "," + std::to_string(agent) +
            ",'b.png','image','',1,NULL,NULL,'t'),"
            "(" +
            std::to_string(conversation) + "," + std::to_string(agent) +
            ",'c.pdf','pdf','',1,NULL,NULL,'t'),"
            "(" +
            std::to_string(conversation) + "," + std::to_string(agent) +
            ",'d.pdf','pdf','',1,NULL,'words','t')"));
      }
    }
    Json got = e.ok(R"({"op":"set_chat_model","agent_id":)" + std::to_string(agent) +
                    R"(,"model":)" + c.request_model + "}");
    EXPECT_EQ(got, (Json{{"limits", c.limits}})) << c.own << " -> " << c.request_model;
    EXPECT_EQ(e.value<std::optional<std::string>>("SELECT model FROM conversations WHERE id=?",
                                                  {conversation}),
              c.stored);
    // The program's own session of this chat is forgotten only when the
    // agent's own model is that program's.
    bool kept = e.value<std::int64_t>("SELECT count(*) FROM kv WHERE key=?",
                                      {"cc:" + std::to_string(session)}) == 1;
    EXPECT_EQ(kept, c.own.rfind("claude-code:", 0) != 0) << c.own;
    // The turn engine sees the chat's model.
    EXPECT_EQ(chat_model(*e.state, agent), c.stored);
  }
  EXPECT_EQ(e.error(R"({"op":"set_chat_model","agent_id":999})"), "Query returned no rows");
}

// What a page's model box shows after every way back to the chat (a
// reload, a second tab, the window, a start after a restart) is the
// agents' entries of the snapshot it reads then: each names the model its
// open chat will use next, the same the turn takes, for a model chosen and
// for none, and every page hears of a choice so that it reads them again.
TEST(ChatModel, TheSnapshotNamesTheModelEachChatUsesNext) {
  ChatEngine e("daily_budget = 5.0\n", /*on_disk=*/true);
  const std::int64_t coder = e.add_agent("coder", "claude-code:sonnet");
  const std::int64_t mayor = e.mayor;
  auto shown = [](CoreState& state, std::int64_t agent) -> Json {
    Json snap = rpc::snapshot_json(must(rpc::build_snapshot(state)));
    for (const Json& a : snap["agents"]) {
      if (a["id"] == agent) return a.contains("chat_model") ? a["chat_model"] : Json("<none>");
    }
    ADD_FAILURE() << "no entry for agent " << agent;
    return Json();
  };
  const Json none;
  struct Case {
    std::int64_t agent;
    std::string model;  // as the request gives it
    Json shown;
  };
  const std::vector<Case> cases = {
      {mayor, R"("claude-sonnet-5-5")", "claude-sonnet-5-5"},
      {coder, R"("rehearsal")", "rehearsal"},
      {mayor, "null", none},
      {mayor, R"("claude-code:haiku")", "claude-code:haiku"},
      {coder, R"("")", none},
      {coder, R"("rehearsal")", "rehearsal"},
  };
  EXPECT_EQ(shown(*e.state, mayor), none);
  for (const Case& c : cases) {
    e.ok(R"({"op":"set_chat_model","agent_id":)" + std::to_string(c.agent) + R"(,"model":)" +
         c.model + "}");
    e.events_until([](const Event& ev) { return ev.type() == "agents"; });
    EXPECT_EQ(shown(*e.state, c.agent), c.shown) << c.model;
    EXPECT_EQ(chat_model(*e.state, c.agent),
              c.shown.is_null() ? std::nullopt : std::optional(c.shown.get<std::string>()))
        << c.model;
  }

  // A start after a stop reads the same from the file.
  CoreStateInit init;
  init.paths = Paths::under(e.root);
  auto again =
      CoreState::create(must(db::open_database(e.root / "vorlen.sqlite")), std::move(init));
  EXPECT_EQ(shown(*again, mayor), "claude-code:haiku");
  EXPECT_EQ(shown(*again, coder), "rehearsal");

  // A new chat starts on the agent's own model; the other chat keeps its own.
  e.ok(R"({"op":"new_chat","agent_id":)" + std::to_string(mayor) + "}");
  EXPECT_EQ(shown(*e.state, mayor), none);
  EXPECT_EQ(shown(*e.state, coder), "rehearsal");
}

TEST(NewChats, TemporaryChatsLeaveNothingBehind) {
  ChatEngine e;
  const std::string m = std::to_string(e.mayor);
  Json opened = e.ok(R"({"op":"new_chat","agent_id":)" + m + R"(,"temporary":true})");
  EXPECT_EQ(opened["retained"], std::string(kTemporaryNotice));
  std::int64_t conversation = opened["conversation_id"];
  EXPECT_TRUE(chat_is_temporary(*e.state, e.mayor));
  e.ok(R"({"op":"say","text":"a secret"})");
  e.until_rest(e.mayor);
  EXPECT_EQ(e.messages_of(e.mayor).size(), 2u);
  e.ok(R"({"op":"try_again","agent_id":)" + m + "}");
  e.until_turn_ends(e.mayor);
  EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM alternatives"), 1);
  // The chat says it is temporary whenever it is read, in either form.
  const std::string read = R"({"op":"chat","agent_id":)" + m + "}";
  Json shown = e.ok(read);
  EXPECT_EQ(shown["temporary"], true);
  EXPECT_EQ(Json::parse(must(chat_view_text(*e.state, e.mayor, std::nullopt))), shown);

  EXPECT_EQ(e.ok(R"({"op":"new_session","agent_id":)" + m + "}"), Json::object());
  for (const char* table : {"messages", "sessions", "alternatives"}) {
    EXPECT_EQ(e.value<std::int64_t>(std::string("SELECT count(*) FROM ") + table), 0) << table;
  }
  EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM conversations WHERE id=?", {conversation}),
            0);

  // An ordinary chat: nothing retained, and it stays when closed.
  Json plain = e.ok(R"({"op":"new_chat","agent_id":)" + m + "}");
  EXPECT_TRUE(plain["retained"].is_null());
  EXPECT_FALSE(chat_is_temporary(*e.state, e.mayor));
  shown = e.ok(read);
  EXPECT_FALSE(shown.contains("temporary")) << shown.dump();
  EXPECT_EQ(Json::parse(must(chat_view_text(*e.state, e.mayor, std::nullopt))), shown);
}

// A waiting "Try again" shows as waiting unless its words are the chat's
// latest message of the person's, which is the copy its turn runs against:
// one whose copy went with an ended chat is shown like any kept message.
TEST(NewChats, AWaitingTryAgainShowsUnlessItsCopyIsTheChatsLatest) {
  ChatEngine e;
  const std::int64_t session = e.session_of(e.mayor);
  // One hold of the store throughout: the Mayor's worker, which takes kept
  // messages, doesn't see these rows before the view is read.
  auto db = e.state->lock_db();
  {
    must(db::insert_message(*db, session, e.mayor, "user", "human", std::nullopt, "R-1 older",
                            {}));
    must(db::insert_message(*db, session, e.mayor, "user", "human", std::nullopt, "R-2 latest",
                            {}));
    for (const char* text : {"R-1 older", "R-2 latest"}) {
      db::PendingSay row;
      row.agent_id = e.mayor;
      row.text = text;
      row.retry = true;
      must(db::insert_pending_message(*db, row));
    }
  }
  const std::vector<KeptSay> waiting = must(kept_says(*db, e.mayor, session));
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].text, "R-1 older");
}

TEST(NewChats, OnlyAnOpenProjectOfTheAgentsSettlementTakesTheChat) {
  ChatEngine e;
  const std::string m = std::to_string(e.mayor);
  std::int64_t other_vorlen;
  std::int64_t mine, archived, foreign;
  {
    auto db = e.state->lock_db();
    other_vorlen = must(db::insert_vorlen(*db, "Far", 5, 5));
    must(db->execute("INSERT INTO projects(vorlen_id, name, created_at) VALUES(?,'Garden','t')",
                     {e.vorlen}));
    mine = db->last_insert_rowid();
    must(db->execute(
        "INSERT INTO projects(vorlen_id, name, created_at, archived_at) VALUES(?,'Old','t','t')",
        {e.vorlen}));
    archived = db->last_insert_rowid();
    must(db->execute("INSERT INTO projects(vorlen_id, name, created_at) VALUES(?,'Theirs','t')",
                     {other_vorlen}));
    foreign = db->last_insert_rowid();
  }
  std::int64_t kept_message = e.put(e.mayor, "user", "human", "still here");
  for (std::int64_t bad : {archived, foreign, std::int64_t{424242}}) {
    EXPECT_EQ(e.error(R"({"op":"new_chat","agent_id":)" + m + R"(,"project_id":)" +
                      std::to_string(bad) + "}"),
              "no project #" + std::to_string(bad));
  }
  // Refused before anything closed.
  EXPECT_EQ(e.messages_of(e.mayor).back().id, kept_message);
  EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM sessions WHERE ended_at IS NULL"), 1);

  Json opened = e.ok(R"({"op":"new_chat","agent_id":)" + m + R"(,"project_id":)" +
                     std::to_string(mine) + R"(,"temporary":false})");
  EXPECT_EQ(e.value<std::int64_t>("SELECT project_id FROM conversations WHERE id=?",
                                  {opened["conversation_id"].get<std::int64_t>()}),
            mine);
  EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM sessions WHERE ended_at IS NOT NULL"), 1);
}

}  // namespace
}  // namespace vorlen::chat::testing
