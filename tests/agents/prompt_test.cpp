// The texts an agent reads: the system prompt, transcript lines, origins,
// the session's tool set, the answers to tool calls left open, the settings
// of one agent's calls; and what the interface is shown: chat items and the
// stream forwarder's events.
#include "core/agents/prompt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "core/agents/call_results.h"
#include "core/agents/chat_items.h"
#include "core/agents/open_calls.h"
#include "core/agents/pending.h"
#include "core/agents/stream.h"
#include "core/db/library.h"
#include "core/db/pending_says.h"
#include "core/providers/anthropic.h"
#include "core/providers/openai.h"
#include "core/providers/shaping.h"
#include "core/work/records.h"
#include "engine_fixture.h"
#include "tests/fakes/tool_pairing.h"

namespace vorlen::agents::testing {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST(Prompt, ALoneAgentsPromptReadsInItsOrder) {
  Engine e;
  db::Agent mayor;
  {
    auto db = e.state->lock_db();
    must(db::set_agent_notes(*db, e.mayor, "  \n  "));
    mayor = must(db::agent_by_id(*db, e.mayor));
  }
  std::string p = must(build_system_prompt(*e.state, mayor));
  auto lines = lines_of(p);
  EXPECT_EQ(p.back(), '\n');
  EXPECT_EQ(lines[0],
            "You are MAYOR, an agent who lives in a cottage in the vorlen of Mill. A vorlen is a "
            "small village of AI agents working for one human.");
  EXPECT_EQ(lines[1], "Your role: Mayor of the village");
  EXPECT_EQ(lines[3], "Keep things moving.");
  EXPECT_NE(p.find("- The library is shared (0 notes now)."), std::string::npos);
  EXPECT_NE(p.find("\n\nYou are the Mayor: the human talks to you"), std::string::npos);
  EXPECT_EQ(p.find("Your workspace folder"), std::string::npos);
  EXPECT_EQ(p.find("Other dunmirs"), std::string::npos);
  std::vector<std::string> tail(lines.end() - 5, lines.end());
  EXPECT_EQ(tail,
            (std::vector<std::string>{"Neighbours:", "(none yet)", "", "Your notes:", "(empty)"}));
}

TEST(Prompt, NeighboursOtherSettlementsAndTheWorkspace) {
  Engine e;
  std::int64_t ada = e.add_agent("ada", "claude-haiku-5-5", {"files", "web"});
  db::Agent agent;
  {
    auto db = e.state->lock_db();
    must(db::insert_vorlen(*db, "North Mill", 1, 1));
    must(db::insert_library_note(*db, e.vorlen, "t", "b", "", "ada"));
    must(db::set_agent_notes(*db, ada, "  remember the milk \n"));
    agent = must(db::agent_by_id(*db, ada));
  }
  std::string p = must(build_system_prompt(*e.state, agent));
  EXPECT_EQ(p.find("You are the Mayor"), std::string::npos);
  EXPECT_NE(p.find("(1 notes now)"), std::string::npos);
  std::string folder =
      std::filesystem::canonical(e.root / "workspaces" / (std::to_string(ada) + "-ada")).string();
  EXPECT_NE(p.find("\n\nYour workspace folder is " + folder +
                   ". Shell commands run there with no network.\n"),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(folder + "/.tmp"));
  EXPECT_NE(p.find("\n\nNeighbours:\n- @mayor (rehearsal): Mayor of the village\n"),
            std::string::npos);
  EXPECT_NE(p.find("\n\nOther dunmirs (reach them by road, sparingly):\n"
                   "- @north mill/mayor runs the dunmir North Mill\n"),
            std::string::npos);
  EXPECT_NE(p.find("\n\nYour notes:\nremember the milk\n"), std::string::npos);
}

// A session keeps the prompt its chat began with; one that names the
// workspace of another folder (the data folder moved, or the chat came with
// a save or backup from another folder) names the workspace now, and keeps
// the rest, the agent's own words included, as they were.
TEST(Prompt, AKeptPromptNamesTheWorkspaceWhereTheFolderIsNow) {
  Engine e;
  std::int64_t ada = e.add_agent("ada", "claude-haiku-5-5", {"files"});
  db::Agent agent, mayor;
  {
    auto db = e.state->lock_db();
    agent = must(db::agent_by_id(*db, ada));
    mayor = must(db::agent_by_id(*db, e.mayor));
  }
  const std::string now = must(build_system_prompt(*e.state, agent));
  const std::string folder =
      std::filesystem::canonical(e.root / "workspaces" / (std::to_string(ada) + "-ada")).string();
  auto naming = [&](std::string p, const std::string& other) {
    p.replace(p.find(folder), folder.size(), other);
    return p;
  };
  // Words of the agent's own that look like the line, before the village's
  // rules.
  auto own_words = [](std::string p) {
    return p.insert(p.find('\n') + 1,
                    "Your workspace folder is /elsewhere. Shell commands run there first.\n");
  };
  const std::string moved = naming(now, "/tmp/vorlen-earlier/Vorlen/workspaces/2-ada");
  struct Case {
    const char* what;
    std::string kept;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"names the workspace now", now, std::nullopt},
      {"names another folder's", moved, now},
      {"a folder with a space and a dot", naming(now, "/home/a b/old. place/2-ada"), now},
      {"the agent's own look-alike words stay", own_words(moved), own_words(now)},
      {"no workspace line", must(build_system_prompt(*e.state, mayor)), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(must(with_workspace_now(*e.state, agent, c.kept)), c.want);
  }
}

TEST(Prompt, TranscriptLines) {
  struct Case {
    MessageOrigin origin;
    std::string footer;
    std::string kind;
    std::optional<std::string> peer;
    std::string line;
  };
  std::vector<Case> cases = {
      {MessageOrigin::human(), "", "human", std::nullopt, "[from the human] done"},
      {MessageOrigin::agent("ada", 3), "(f)", "from", "ada", "[from @ada] done\n(f)"},
      {MessageOrigin::system(), "", "system", std::nullopt, "[dunmir] done"},
  };
  for (const auto& c : cases) {
    TranscriptLine t = transcript_line(c.origin, "done", c.footer);
    EXPECT_EQ(t.kind, c.kind);
    EXPECT_EQ(t.peer, c.peer);
    EXPECT_EQ(t.line, c.line);
  }
}

TEST(Prompt, OriginsReadBack) {
  struct Case {
    std::string text;
    MessageOrigin origin;
  };
  std::vector<Case> cases = {
      {"agent:7:ada", MessageOrigin::agent("ada", 7)},
      {"agent:-3:x", MessageOrigin::agent("x", -3)},
      {"agent:7:a:b", MessageOrigin::agent("a:b", 7)},
      {"agent:7:", MessageOrigin::agent("", 7)},
      {"human", MessageOrigin::human()},
      {"human:anything", MessageOrigin::human()},
      {"human:5:x", MessageOrigin::human()},
      {"agent:x:ada", MessageOrigin::system()},
      {"agent:7", MessageOrigin::system()},
      {"agent:99999999999999999999:ada", MessageOrigin::system()},
      {"", MessageOrigin::system()},
      {"system", MessageOrigin::system()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_origin(c.text), c.origin);
  }
  for (const auto& o :
       {MessageOrigin::human(), MessageOrigin::agent("ada", 7), MessageOrigin::system()}) {
    EXPECT_EQ(parse_origin(origin_text(o)), o);
  }
}

TEST(Prompt, SessionToolSets) {
  using V = std::optional<std::vector<std::string>>;
  EXPECT_EQ(parse_session_tools(std::nullopt), V());
  EXPECT_EQ(parse_session_tools(" [\"files\",\"web\"] "), V({"files", "web"}));
  EXPECT_EQ(parse_session_tools("[]"), V(std::vector<std::string>{}));
  EXPECT_EQ(parse_session_tools("[\"files\",3]"), V());
  EXPECT_EQ(parse_session_tools("{\"a\":1}"), V());
  EXPECT_EQ(parse_session_tools("[\"files\"] x"), V());
}

TEST(Prompt, OpenToolCallsAreAnsweredOnce) {
  Engine e;
  {
    auto db = e.state->lock_db();
    std::int64_t s = must(db::current_session(*db, e.mayor));
    must(db::insert_message(*db, s, e.mayor, "assistant", "assistant", std::nullopt, "",
                            {tool_call("a", "ask", Json{{"to", "ada"}}), tool_call("b", "shell")}));
  }
  must(close_open_tool_calls(*e.state, e.mayor, "Stopped by the human (STOP ALL)."));
  must(close_open_tool_calls(*e.state, e.mayor, "another note"));
  auto messages = e.messages_of(e.mayor);
  ASSERT_EQ(messages.size(), 2u);
  const auto& answered = messages[1];
  EXPECT_EQ(answered.kind, "tool");
  ASSERT_EQ(answered.blocks.size(), 2u);
  Block::ToolResult first{"a", "ask", "Stopped by the human (STOP ALL).", true, "ada"};
  Block::ToolResult second{"b", "shell", "Stopped by the human (STOP ALL).", true, std::nullopt};
  EXPECT_EQ(answered.blocks[0], Block(first));
  EXPECT_EQ(answered.blocks[1], Block(second));
}

// A turn the last run left running: one message closes the chat, answering
// whatever calls the agent's last reply left open and showing the person one
// note; with no call open the note has no blocks, so the model never reads
// it. Either way the history stays a valid exchange.
TEST(Prompt, AnInterruptedChatIsClosedWithOneNote) {
  struct Case {
    const char* name;
    std::vector<Block> last_reply;  // empty: the last message is the human's
    std::size_t results;
  };
  const std::vector<Case> cases = {
      {"two calls open", {tool_call("a", "send", Json{{"to", "ada"}}), tool_call("b", "ask")}, 2},
      {"thinking", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e;
    {
      auto db = e.state->lock_db();
      std::int64_t s = must(db::current_session(*db, e.mayor));
      must(db::insert_message(*db, s, e.mayor, "user", "human", std::nullopt, "go",
                              {Block::Text{"[from the human] go"}}));
      if (!c.last_reply.empty()) {
        must(db::insert_message(*db, s, e.mayor, "assistant", "assistant", std::nullopt, "",
                                c.last_reply));
      }
    }
    must(close_interrupted_chat(*e.state, e.mayor));
    auto messages = e.messages_of(e.mayor);
    const db::Message& closing = messages.back();
    EXPECT_EQ(closing.role, "user");
    EXPECT_EQ(closing.text, kInterruptedNote);
    ASSERT_EQ(closing.blocks.size(), c.results);
    for (const Block& b : closing.blocks) {
      const auto* r = b.as<Block::ToolResult>();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->content, kInterruptedResult);
      EXPECT_TRUE(r->is_error);
    }
    auto items = chat_items_of(closing);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].kind, "system");
    EXPECT_EQ(items[0].text, kInterruptedNote);
    // Nothing is left open for the next call.
    must(close_open_tool_calls(*e.state, e.mayor, "another note"));
    EXPECT_EQ(e.messages_of(e.mayor).size(), messages.size());
  }
}

// A reply whose first call was a send (its message still kept for its
// agent), whose second had finished, and whose third had not, when the turn
// ended: the closing answers the first two with what they gave and only the
// third with the note, whoever closes (the worker after a stop, the start
// after a crash). STOP ALL refuses the kept message, so that send is then
// answered as stopped too. The kept results go with the closing, and a
// result that comes after it is not kept.
TEST(Prompt, CallsThatFinishedBeforeTheEndKeepTheirResults) {
  struct Case {
    const char* name;
    bool stop_all;
    bool at_start;
  };
  for (Case c : {Case{"stopped", false, false}, Case{"STOP ALL", true, false},
                 Case{"crashed", false, true}}) {
    SCOPED_TRACE(c.name);
    // No worker: the Mayor's would take the kept message as its own and
    // answer it after the reply.
    Engine e("daily_budget = 5.0\n", false);
    RunningCall sent, ran, open;
    std::int64_t kept_say = 0;
    {
      auto db = e.state->lock_db();
      std::int64_t s = must(db::current_session(*db, e.mayor));
      db::Message reply = must(
          db::insert_message(*db, s, e.mayor, "assistant", "assistant", std::nullopt, "",
                             {tool_call("a", "send", Json{{"to", "ada"}}), tool_call("b", "shell"),
                              tool_call("c", "ask", Json{{"to", "ada"}})}));
      sent = {reply.id, s, "a", "send"};
      ran = {reply.id, s, "b", "shell"};
      open = {reply.id, s, "c", "ask"};
      kept_say = must(db::insert_pending_say(*db, e.mayor, "for ada"));
      must(
          keep_call_result(*db, sent, {"a", "send", "Delivered to @ada.", false, "ada"}, kept_say));
      must(keep_call_result(*db, ran, {"b", "shell", "listed", false, std::nullopt}));
      // The turn's own copy of a send's result leaves the kept one as it is.
      must(keep_call_result(*db, sent, {"a", "send", "Delivered to @ada.", false, "ada"}));
    }
    if (c.stop_all) stop_intake(*e.state, [] {});
    std::string note = c.at_start ? std::string(kInterruptedResult) : "Stopped.";
    if (c.at_start) {
      must(close_interrupted_chat(*e.state, e.mayor));
    } else {
      must(close_open_tool_calls(*e.state, e.mayor, note));
    }
    const db::Message closing = e.messages_of(e.mayor).back();
    ASSERT_EQ(closing.blocks.size(), 3u);
    Block::ToolResult delivered{"a", "send", "Delivered to @ada.", false, "ada"};
    Block::ToolResult stopped{"a", "send", note, true, "ada"};
    EXPECT_EQ(closing.blocks[0], Block(c.stop_all ? stopped : delivered));
    EXPECT_EQ(closing.blocks[1], Block(Block::ToolResult{"b", "shell", "listed", false, {}}));
    EXPECT_EQ(closing.blocks[2], Block(Block::ToolResult{"c", "ask", note, true, "ada"}));

    auto db = e.state->lock_db();
    must(keep_call_result(*db, open, {"c", "ask", "late", false, "ada"}));
    EXPECT_EQ(must(db->query_value<std::int64_t>(
                  "SELECT count(*) FROM kv WHERE key LIKE 'call_result:%'")),
              0);
  }
}

// The closing at start: an agent whose turn an earlier run left running is
// told once, with or without open calls, and its turn is interrupted; an
// agent whose chat was left with open calls though its turn was already
// closed (by a start cut short before this change, or a stop whose closing
// failed) is told once too; a second start finds nothing left to do.
TEST(Prompt, TheStartClosesEachInterruptedChatOnce) {
  Engine e("daily_budget = 5.0\n", false);
  std::int64_t ada = e.add_agent("ada");
  std::int64_t bob = e.add_agent("bob");
  std::int64_t mayor_turn = 0, bob_turn = 0;
  {
    auto db = e.state->lock_db();
    std::int64_t task =
        must(work::insert_task(*db, e.vorlen, std::nullopt, e.mayor, work::TaskOrigin::human));
    mayor_turn = must(work::insert_turn(*db, task, e.mayor, std::nullopt, "earlier run"));
    bob_turn = must(work::insert_turn(*db, task, bob, std::nullopt, "earlier run"));
    for (std::int64_t agent : {e.mayor, ada, bob}) {
      std::int64_t s = must(db::current_session(*db, agent));
      must(db::insert_message(*db, s, agent, "user", "human", std::nullopt, "go",
                              {Block::Text{"[from the human] go"}}));
      if (agent == bob) continue;  // still thinking
      must(db::insert_message(*db, s, agent, "assistant", "assistant", std::nullopt, "",
                              {tool_call("a", "send", Json{{"to", "bob"}})}));
    }
  }
  for (int start = 0; start < 2; ++start) {
    close_interrupted_turns(*e.state);
    for (std::int64_t agent : {e.mayor, ada, bob}) {
      auto messages = e.messages_of(agent);
      EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                              [](const db::Message& m) { return m.kind == kInterruptedKind; }),
                1)
          << agent;
      EXPECT_EQ(messages.back().kind, kInterruptedKind);
      EXPECT_EQ(messages.back().blocks.size(), agent == bob ? 0u : 1u);
    }
  }
  for (std::int64_t turn : {mayor_turn, bob_turn}) {
    EXPECT_EQ(e.value<std::string>("SELECT status FROM turns WHERE id=?", {turn}), "interrupted");
  }
}

// Why the model APIs would refuse `history` as a request's messages, or ""
// when both take it: a call without its result in the next message, or a
// result of no call of the reply before it (the APIs' "unexpected
// tool_use_id").
std::string refusal_of(const std::vector<providers::ProviderMessage>& history) {
  providers::ModelRequest request;
  request.messages = history;
  fakes::FakeRequest anthropic;
  anthropic.body = json_text(Json{{"messages", providers::to_anthropic_messages(history)}});
  if (auto no = fakes::anthropic_unanswered_tool_use(anthropic)) return no->body;
  fakes::FakeRequest openai;
  openai.body = json_text(Json{{"messages", providers::to_chat_messages(request, true)}});
  if (auto no = fakes::openai_unanswered_tool_call(openai)) return no->body;
  const auto merged = providers::merge_same_role(history);
  for (std::size_t i = 0; i < merged.size(); ++i) {
    for (const Block& b : merged[i].blocks) {
      const auto* r = b.as<Block::ToolResult>();
      if (!r) continue;
      bool called = i > 0 && std::any_of(merged[i - 1].blocks.begin(), merged[i - 1].blocks.end(),
                                         [&](const Block& u) {
                                           const auto* use = u.as<Block::ToolUse>();
                                           return use && use->id == r->tool_use_id;
                                         });
      if (!called) return "unexpected tool_use_id in tool_result blocks: " + r->tool_use_id;
    }
  }
  return "";
}

// The texts of a history's text blocks, in order.
std::vector<std::string> texts_of(const std::vector<providers::ProviderMessage>& history) {
  std::vector<std::string> out;
  for (const auto& m : history) {
    for (const Block& b : m.blocks) {
      if (const auto* t = b.as<Block::Text>()) out.push_back(t->text);
    }
  }
  return out;
}

db::Message stored(std::string role, std::vector<Block> blocks) {
  static std::int64_t next = 0;
  db::Message m;
  m.id = ++next;
  m.role = std::move(role);
  m.kind = m.role == "user" ? "human" : "assistant";
  m.blocks = std::move(blocks);
  return m;
}

Block said(const std::string& text) { return Block::Text{text}; }
Block result(const std::string& id) {
  return Block::ToolResult{id, "shell", "listed", false, std::nullopt};
}

// Chats as they are stored, the broken ones among them as earlier builds,
// loads and cut starts left them: each is sent to the model as a history
// that both APIs take, the words of every message in their order; a chat
// with nothing open goes as it is.
TEST(Prompt, EveryCallIsSentWithItsResultWhereverItStands) {
  struct Case {
    const char* name;
    std::vector<db::Message> chat;
    bool whole;  // nothing open or stray: sent as stored
  };
  const std::vector<Case> cases = {
      {"answered",
       {stored("user", {said("go")}), stored("assistant", {said("on it"), tool_call("a", "shell")}),
        stored("user", {result("a")}), stored("assistant", {said("done")})},
       true},
      {"a note between the call and its result",
       {stored("assistant", {tool_call("a", "shell")}), stored("user", {}),
        stored("user", {result("a")}), stored("user", {said("next")})},
       true},
      {"open at the end",
       {stored("user", {said("go")}),
        stored("assistant", {tool_call("a", "ask", Json{{"to", "ada"}}), tool_call("b", "shell")})},
       false},
      {"open before the person's messages",
       {stored("user", {said("go")}), stored("assistant", {tool_call("a", "shell")}),
        stored("user", {said("hello")}), stored("assistant", {}), stored("user", {said("again")})},
       false},
      {"half answered",
       {stored("assistant", {tool_call("a", "shell"), tool_call("b", "shell")}),
        stored("user", {result("a")}), stored("user", {said("hello")})},
       false},
      {"answered only after the next reply",
       {stored("assistant", {tool_call("a", "shell")}), stored("user", {said("hello")}),
        stored("assistant", {said("hm")}), stored("user", {result("a"), said("and?")})},
       false},
      {"a result of no call",
       {stored("user", {said("go")}), stored("user", {result("z")}),
        stored("assistant", {said("ok")})},
       false},
      {"two replies in a row",
       {stored("user", {said("go")}), stored("assistant", {tool_call("a", "shell")}),
        stored("assistant", {tool_call("b", "shell")}), stored("user", {result("b")})},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<providers::ProviderMessage> as_stored;
    for (const db::Message& m : c.chat) {
      if (!m.blocks.empty()) as_stored.push_back({m.role, m.blocks});
    }
    const auto history = model_history(c.chat);
    EXPECT_EQ(refusal_of(history), "");
    EXPECT_EQ(texts_of(history), texts_of(as_stored));
    if (c.whole) {
      ASSERT_EQ(history.size(), as_stored.size());
      for (std::size_t i = 0; i < history.size(); ++i) {
        EXPECT_EQ(history[i].role, as_stored[i].role);
        EXPECT_EQ(history[i].blocks, as_stored[i].blocks);
      }
    } else {
      EXPECT_NE(refusal_of(as_stored), "");
    }
    for (const auto& m : history) {
      for (const Block& b : m.blocks) {
        const auto* r = b.as<Block::ToolResult>();
        if (r && r->content != "listed") {
          EXPECT_EQ(r->content, kInterruptedResult);
        }
      }
    }
  }
}

// A coding-agent program's answer is kept as its text alone. A model API
// that takes the chat over reads each as the agent's turn, in its place;
// one that came after a call left open still closes that call, and a
// stopped reply or a blank answer stays out, as before.
TEST(Prompt, AnswersKeptAsTheirTextAloneAreTheAgentsTurns) {
  auto answer = [](std::string text) {
    db::Message m = stored("assistant", {});
    m.text = std::move(text);
    return m;
  };
  db::Message stopped = answer("half a sent");
  stopped.kind = kStoppedKind;

  const std::vector<db::Message> switched = {stored("user", {said("coins please")}),
                                             answer("Done by fake"),
                                             stored("user", {said("and now?")}),
                                             answer("  "),
                                             stopped,
                                             stored("user", {said("third")}),
                                             answer("(no answer)"),
                                             stored("user", {said("fourth")})};
  const auto history = model_history(switched);
  std::vector<std::string> roles;
  for (const auto& m : history) roles.push_back(m.role);
  EXPECT_EQ(roles,
            (std::vector<std::string>{"user", "assistant", "user", "user", "assistant", "user"}));
  EXPECT_EQ(texts_of(history), (std::vector<std::string>{"coins please", "Done by fake", "and now?",
                                                         "third", "(no answer)", "fourth"}));
  EXPECT_EQ(history[1].blocks, std::vector<Block>{said("Done by fake")});
  EXPECT_EQ(refusal_of(history), "");

  // The program called a tool back, its result was never stored, and the
  // answer came: the call is answered before the answer, and a result
  // stored only after it answers nothing the model reads.
  const std::vector<db::Message> open = {
      stored("user", {said("go")}), stored("assistant", {tool_call("a", "shell")}), answer("done"),
      stored("user", {result("a")}), stored("user", {said("next")})};
  const auto closed = model_history(open);
  EXPECT_EQ(refusal_of(closed), "");
  EXPECT_EQ(texts_of(closed), (std::vector<std::string>{"go", "done", "next"}));
  const auto replies = open_replies(open);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].at, 1u);
}

// A chat whose reply left its calls open before the person's later
// messages (an earlier build closed only a chat's last reply): the start
// stores the calls' results right after that reply, one of them kept from
// before the stop, and the person's messages follow in their order, with
// the coins earned after one of them; another agent's messages, stored in
// between, are left as they are. The agent whose turn ran is told once, by
// that closing. A second start finds nothing left open.
TEST(Prompt, TheStartAnswersACallLeftOpenBeforeThePersonsMessages) {
  Engine e("daily_budget = 5.0\n", false);
  std::int64_t ada = e.add_agent("ada");
  std::int64_t turn = 0, hello = 0;
  {
    auto db = e.state->lock_db();
    std::int64_t task =
        must(work::insert_task(*db, e.vorlen, std::nullopt, e.mayor, work::TaskOrigin::human));
    turn = must(work::insert_turn(*db, task, e.mayor, std::nullopt, "earlier run"));
    std::int64_t ms = must(db::current_session(*db, e.mayor));
    std::int64_t as = must(db::current_session(*db, ada));
    auto human = [&](std::int64_t agent, std::int64_t s, const std::string& text) {
      return must(db::insert_message(*db, s, agent, "user", "human", std::nullopt, text,
                                     {Block::Text{"[from the human] " + text}}))
          .id;
    };
    human(e.mayor, ms, "go");
    human(ada, as, "hi");
    std::int64_t reply =
        must(db::insert_message(
                 *db, ms, e.mayor, "assistant", "assistant", std::nullopt, "",
                 {tool_call("a", "send", Json{{"to", "ada"}}), tool_call("b", "shell")}))
            .id;
    must(db::insert_message(*db, as, ada, "assistant", "assistant", std::nullopt, "",
                            {tool_call("x", "shell")}));
    must(keep_call_result(*db, {reply, ms, "a", "send"},
                          {"a", "send", "Delivered to @ada.", false, "ada"}));
    hello = human(e.mayor, ms, "hello");
    must(
        db->execute("INSERT INTO earnings(session_id,after_message,goods,created_at) "
                    "VALUES(?,?,'{}','2025-03-02T14:30:05Z')",
                    {ms, hello}));
    must(db::insert_message(*db, ms, e.mayor, "assistant", "stopped", std::nullopt, "half", {}));
    human(ada, as, "more");
    human(e.mayor, ms, "again");
  }
  const std::string note = std::string(kInterruptedKind) + ":" + std::string(kInterruptedNote);
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start + 1));
    close_interrupted_turns(*e.state);
    auto mayor = e.messages_of(e.mayor);
    std::vector<std::string> kinds;
    for (const db::Message& m : mayor) kinds.push_back(m.kind + ":" + m.text);
    EXPECT_EQ(kinds, (std::vector<std::string>{"human:go", "assistant:", note, "human:hello",
                                               "stopped:half", "human:again"}));
    ASSERT_EQ(mayor.size(), 6u);
    EXPECT_EQ(
        mayor[2].blocks,
        (std::vector<Block>{
            Block::ToolResult{"a", "send", "Delivered to @ada.", false, "ada"},
            Block::ToolResult{"b", "shell", std::string(kInterruptedResult), true, std::nullopt}}));
    EXPECT_EQ(e.value<std::int64_t>("SELECT after_message FROM earnings"), mayor[3].id);
    EXPECT_EQ(refusal_of(model_history(mayor)), "");

    auto theirs = e.messages_of(ada);
    kinds.clear();
    for (const db::Message& m : theirs) kinds.push_back(m.kind + ":" + m.text);
    EXPECT_EQ(kinds, (std::vector<std::string>{"human:hi", "assistant:", note, "human:more"}));
    EXPECT_EQ(refusal_of(model_history(theirs)), "");
  }
  EXPECT_EQ(e.value<std::string>("SELECT status FROM turns WHERE id=?", {turn}), "interrupted");
  EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM kv WHERE key LIKE 'call_result:%'"), 0);
  EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM messages"), 10);
}

// A load puts in a village whose turns ran in this very run (a save made
// while they worked): none of them runs any more, so the load's closing
// closes them with their chats, though the start's leaves this run's turns
// alone.
TEST(Prompt, ALoadClosesTheTurnsOfThisRunToo) {
  Engine e("daily_budget = 5.0\n", false);
  std::int64_t turn = 0;
  {
    auto db = e.state->lock_db();
    std::int64_t task =
        must(work::insert_task(*db, e.vorlen, std::nullopt, e.mayor, work::TaskOrigin::human));
    turn = must(work::insert_turn(*db, task, e.mayor, std::nullopt, e.state->boot_id));
    std::int64_t s = must(db::current_session(*db, e.mayor));
    must(db::insert_message(*db, s, e.mayor, "user", "human", std::nullopt, "go",
                            {Block::Text{"[from the human] go"}}));
    must(db::insert_message(*db, s, e.mayor, "assistant", "assistant", std::nullopt, "",
                            {tool_call("a", "ask", Json{{"to", "ada"}})}));
  }
  close_loaded_village_work(*e.state);
  EXPECT_EQ(e.value<std::string>("SELECT status FROM turns WHERE id=?", {turn}), "interrupted");
  auto messages = e.messages_of(e.mayor);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages.back().kind, kInterruptedKind);
  EXPECT_EQ(messages.back().blocks,
            (std::vector<Block>{
                Block::ToolResult{"a", "ask", std::string(kInterruptedResult), true, "ada"}}));
}

TEST(Prompt, AnAgentsOwnKeyReplacesTheSharedOne) {
  Engine e;
  std::filesystem::create_directories(e.root / "connectors");
  std::int64_t ada = e.add_agent("ada", "openai:gpt-5");
  std::ofstream(e.root / "connectors" / ("agent." + std::to_string(ada) + ".openai.token"))
      << "  sk-own \n";
  std::ofstream(e.root / "connectors" / ("agent." + std::to_string(ada) + ".ollama.token"))
      << "nope";
  Settings shared = current_settings(*e.state);
  shared.openai.api_key = "sk-shared";
  db::Agent agent;
  {
    auto db = e.state->lock_db();
    agent = must(db::agent_by_id(*db, ada));
  }
  EXPECT_EQ(agent_settings(*e.state, shared, agent).openai.api_key, "sk-own");
  EXPECT_EQ(shared.openai.api_key, "sk-shared");
  agent.model = "ollama:llama3";
  EXPECT_EQ(agent_settings(*e.state, shared, agent), shared);
}

db::Message stored(std::string role, std::string kind, std::vector<Block> blocks,
                   std::string text = "") {
  db::Message m;
  m.id = 57;
  m.role = std::move(role);
  m.kind = std::move(kind);
  m.text = std::move(text);
  m.blocks = std::move(blocks);
  m.created_at = "2025-03-04T09:15:02+01:00";
  return m;
}

TEST(ChatItems, OneItemPerBlockWorthShowing) {
  auto items = chat_items_of(stored(
      "assistant", "assistant",
      {Block::Text{"  "}, tool_call("a", "ask", Json{{"question", "why?"}}),
       tool_call("b", "write_file",
                 Json{{"path", "x.txt"}, {"content", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"}}),
       Block::Text{"hi"}}));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].id, "57:1");
  EXPECT_EQ(items[0].kind, "to");
  EXPECT_EQ(items[0].peer, std::optional<std::string>("?"));
  EXPECT_EQ(items[0].text, "why?");
  EXPECT_EQ(items[1].id, "57:2");
  EXPECT_EQ(items[1].text, "x.txt (5 chars)");
  EXPECT_EQ(items[2].id, "57:3");
  EXPECT_EQ(items[2].kind, "text");

  auto human = chat_items_of(stored("user", "human", {Block::Text{"line"}}, "hello"));
  ASSERT_EQ(human.size(), 1u);
  EXPECT_EQ(human[0].id, "57:0");
  EXPECT_EQ(human[0].text, "hello");

  auto results = chat_items_of(
      stored("user", "tool",
             {Block::ToolResult{"a", "ask", std::string(700, 'y'), false, "ada"},
              Block::ToolResult{"b", "shell", std::string(601, 'z'), true, std::nullopt}}));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].kind, "from");
  EXPECT_EQ(results[0].text.size(), 700u);
  EXPECT_EQ(results[1].kind, "result");
  EXPECT_EQ(results[1].text, std::string(600, 'z') + " \xE2\x80\xA6");
  EXPECT_TRUE(results[1].is_error);
}

// An answer kept as its text alone (how a coding-agent program's answer is
// stored, now and by earlier builds) is one "text" item numbered 0, its text
// as stored; a blank one, or a message of any other kind without blocks,
// still makes none, and blocks still decide where there are any.
TEST(ChatItems, AnAnswerKeptAsItsTextAloneIsOneTextItem) {
  struct Case {
    const char* name;
    db::Message message;
    std::string items;  // the items as JSON
  };
  const std::string at = R"j("at":"2025-03-04T09:15:02+01:00")j";
  const std::vector<Case> cases = {
      {"an answer", stored("assistant", "assistant", {}, "Done by fake"),
       R"j([{"id":"57:0",)j" + at +
           R"j(,"kind":"text","peer":null,"text":"Done by fake","is_error":false}])j"},
      {"no answer", stored("assistant", "assistant", {}, "(no answer)"),
       R"j([{"id":"57:0",)j" + at +
           R"j(,"kind":"text","peer":null,"text":"(no answer)","is_error":false}])j"},
      {"untrimmed", stored("assistant", "assistant", {}, " two\nlines \n"),
       R"j([{"id":"57:0",)j" + at +
           R"j(,"kind":"text","peer":null,"text":" two\nlines \n","is_error":false}])j"},
      {"blank", stored("assistant", "assistant", {}, " \n\t"), "[]"},
      {"stopped", stored("assistant", std::string(kStoppedKind), {}, "half"),
       R"j([{"id":"57:0",)j" + at +
           R"j(,"kind":"stopped","peer":null,"text":"half","is_error":false}])j"},
      {"a note kept for the person", stored("user", "tool", {}, "note"), "[]"},
      {"blocks decide",
       stored("assistant", "assistant", {Block::Opaque{"anthropic", Json::object()}}, "x"), "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrderedJson items = OrderedJson::array();
    for (const db::ChatItem& item : chat_items_of(c.message)) items.push_back(item.to_json());
    EXPECT_EQ(items.dump(), c.items);
  }
}

TEST(ChatItems, ToolSummaries) {
  struct Case {
    std::string name;
    Json input;
    std::string summary;
  };
  std::vector<Case> cases = {
      {"shell", Json{{"command", "ls -l"}}, "ls -l"},
      {"edit_file", Json{{"path", "a"}}, "a (edit)"},
      {"notes_write", Json::object(), "0 chars"},
      {"library_file", Json{{"id", 4}}, "4"},
      {"library_file", Json{{"id", "4"}}, "\"4\""},
      {"library_file", Json::object(), "null"},
      {"hire_agent", Json{{"name", "ada"}, {"role", "writer"}}, "ada: writer"},
      {"web_search", Json{{"query", "x"}}, "{\"query\":\"x\"}"},
      {"shell", Json{{"command", 3}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_tool_call(c.name, c.input), c.summary) << c.name;
}

// A clock that moves only when the test says so.
struct FakeClock {
  std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(0);
  StreamClock clock() const {
    return
        [ms = ms] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(*ms)); };
  }
};

std::string next_stream_text(Engine& e) {
  auto got = e.events->recv_for(kPatience);
  if (!got.ok()) return "(none)";
  return got.value().json["text"];
}

TEST(Stream, TheFirstPieceAtOnceThenTheRestWhenItCloses) {
  Engine e;
  FakeClock clock;
  StreamForwarder f(StreamKind::accumulating, e.state, 1, 2, clock.clock());
  auto tx = f.take_sender();
  (void)tx->send("a");
  (void)tx->send("b");
  (void)tx->send("c");
  tx.reset();
  f.wait();
  EXPECT_EQ(next_stream_text(e), "a");
  EXPECT_EQ(next_stream_text(e), "abc");
  EXPECT_FALSE(e.events->try_recv().ok());
}

TEST(Stream, APieceAfterTheIntervalGoesOutAtOnce) {
  Engine e;
  FakeClock clock;
  StreamForwarder f(StreamKind::accumulating, e.state, 1, 2, clock.clock());
  auto tx = f.take_sender();
  (void)tx->send("a");
  EXPECT_EQ(next_stream_text(e), "a");
  *clock.ms = 100;
  (void)tx->send("bc");
  // Out before the channel closes, with everything so far.
  EXPECT_EQ(next_stream_text(e), "abc");
  tx.reset();
  f.wait();
  EXPECT_FALSE(e.events->try_recv().ok());
}

// A text of megabytes goes out less often: 2 MB waits 200 ms, not 100.
TEST(Stream, AVeryLongTextGoesOutLessOften) {
  Engine e;
  FakeClock clock;
  StreamForwarder f(StreamKind::accumulating, e.state, 1, 2, clock.clock());
  auto tx = f.take_sender();
  const std::string long_text(2'000'000, 'a');
  (void)tx->send(long_text);
  EXPECT_EQ(next_stream_text(e).size(), long_text.size());
  *clock.ms = 100;
  (void)tx->send("b");
  *clock.ms = 150;
  (void)tx->send("c");
  tx.reset();
  f.wait();
  EXPECT_EQ(next_stream_text(e), long_text + "bc");
  EXPECT_FALSE(e.events->try_recv().ok());
}

TEST(Stream, LatestOnlyKeepsTheNewestBetweenEvents) {
  Engine e;
  FakeClock clock;
  StreamForwarder f(StreamKind::latest_only, e.state, 1, 2, clock.clock());
  auto tx = f.take_sender();
  (void)tx->send("one");
  (void)tx->send("two");
  (void)tx->send("three");
  tx.reset();
  f.wait();
  std::vector<std::string> texts;
  while (true) {
    auto got = e.events->try_recv();
    if (!got.ok()) break;
    texts.push_back(got.value().json["text"]);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "three"}));
}

// A stopped call silences its forwarder: it gives what it received, and no
// event follows, neither a piece still on its way nor the pending text.
TEST(Stream, SilencedGivesTheTextSoFarAndSendsNothingMore) {
  struct Case {
    StreamKind kind;
    std::vector<std::string> before;  // sent before the silence
    std::string kept;                 // what `silence` gives
    std::string first;                // the one event, sent at once ("": none)
  };
  const std::vector<Case> cases = {
      {StreamKind::accumulating, {"Half ", "a thou"}, "Half a thou", "Half "},
      {StreamKind::latest_only, {"one", "one two"}, "one two", "one"},
      {StreamKind::accumulating, {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kept);
    Engine e;
    FakeClock clock;
    StreamForwarder f(c.kind, e.state, 1, 2, clock.clock());
    auto tx = f.take_sender();
    for (const auto& piece : c.before) (void)tx->send(piece);
    // The forwarder has taken every piece once the last one is pending: the
    // first goes out at once, the rest wait for the interval.
    if (!c.first.empty()) {
      EXPECT_EQ(next_stream_text(e), c.first);
    }
    e.wait_until([&] { return f.silence() == c.kept; });
    *clock.ms = 1000;  // long past the interval
    (void)tx->send("ght");
    tx.reset();
    f.wait();
    EXPECT_FALSE(e.events->try_recv().ok()) << "an event after the silence";
  }
}

TEST(Stream, NothingReceivedSendsNothing) {
  Engine e;
  StreamForwarder f(StreamKind::accumulating, e.state, 1, 2);
  f.wait();
  EXPECT_FALSE(e.events->try_recv().ok());
}

}  // namespace
}  // namespace vorlen::agents::testing
