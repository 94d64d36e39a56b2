// What the person sends waits for its agent, kept, until the agent has it
// in a stored chat: across a merge, a save's load and a restart, with the
// program's services installed as its start installs them and every step
// through the dispatcher. A waiting message runs once, in the ordinary chat
// it was sent to, and is answered there. A merge a stop cut between its
// records and its files finishes its files at the next start; a removal cut
// after it moved the files it keeps puts them back.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/agents/budget.h"
#include "core/agents/lifecycle.h"
#include "core/agents/pending.h"
#include "core/agents/turn_loop.h"
#include "core/attach/upload_pieces.h"
#include "core/backup/backup.h"
#include "core/backup/saves.h"
#include "core/chat/chat_view.h"
#include "core/db/copies.h"
#include "core/db/petitions.h"
#include "core/merge/merge.h"
#include "core/petitions/petitions.h"
#include "core/platform/files.h"
#include "core/platform/instance_lock.h"
#include "core/sandbox/workspace.h"
#include "desktop/open.h"
#include "tests/base/file_bytes.h"
#include "tests/base/temp_folder.h"
#include "tests/chat/kinds_fixture.h"
#include "tests/fakes/anthropic_fake.h"
#include "tests/vorlen/open_again.h"

namespace vorlen::chat::waiting_testing {
namespace {

namespace fs = std::filesystem;
using agents::testing::must;
using agents::testing::unanswered_use;
using chat::testing::Kinds;
using chat::testing::Model;

// The program's hooks, less what reaches outside the test (the background
// cycle, the tunnel, the starter models).
OpenHooks program_hooks() {
  OpenHooks hooks = desktop::program_hooks();
  hooks.start_background_cycle = {};
  hooks.start_tunnel = {};
  hooks.replace_rehearsal_models = {};
  return hooks;
}

// A village on disk with the services the program's start installs, and
// the person's operations on any of its agents.
struct Village : Kinds {
  explicit Village(const std::string& settings_toml = "daily_budget = 5.0\n")
      : Kinds(settings_toml, true) {
    // The folder's lock, as the program's start takes it. It goes last of
    // all in the state's destructor, which may run on a worker's thread
    // after the test let go of the state: without it a restart began while
    // the stopped state still closed its connections to the same database.
    state->instance_lock = must(acquire_instance_lock(Paths::under(root)));
    must(program_hooks().start_agent_workers(*state));
  }
  ~Village() {
    backup::set_load_services({});
    petitions::set_petition_services({});
  }

  void say_to(std::int64_t agent, const std::string& text, const std::string& key = "") {
    Json req{{"op", "say"}, {"agent_id", agent}, {"text", text}};
    if (!key.empty()) req["key"] = key;
    ok(req.dump());
  }
  void new_chat_of(std::int64_t agent, bool temporary) {
    ok(Json{{"op", "new_chat"}, {"agent_id", agent}, {"temporary", temporary}}.dump());
  }
  // Opens a temporary chat for the agent; its session.
  std::int64_t open_temporary_chat(std::int64_t agent) {
    new_chat_of(agent, true);
    return value<std::int64_t>(
        "SELECT session_id FROM conversations WHERE agent_id=? AND temporary<>0", {agent});
  }
  using Kinds::until_idle;
  void until_idle(std::int64_t agent) {
    wait_until([&] {
      return !agents::running_turn_of(*state, agent) &&
             !is_busy(agents::agent_state_of(*state, agent).first);
    });
  }
  std::int64_t waiting_for(std::int64_t agent) {
    return count("pending_says WHERE agent_id=?", {agent}) +
           count("paused_work WHERE agent_id=?", {agent});
  }

  // A stop and a start over the same data folder, as the program's end and
  // its next start; with `snapshot`, the store as it holds it, as a kill at
  // the moment it was taken leaves it.
  // `while_stopped` changes the data folder between the stop and the start.
  void restart(const std::optional<fs::path>& snapshot = std::nullopt,
               const std::function<void(const Paths&)>& while_stopped = {}) {
    events.reset();
    state->clear_agent_slots();
    std::weak_ptr<CoreState> gone = state;
    state.reset();
    wait_until([&] { return gone.expired(); });
    // Thrown, not asserted: the test must stop here, with no state to go on with.
    if (!gone.expired())
      throw std::runtime_error("the village's state was still held after its stop");
    const Paths paths = Paths::under(root);
    if (snapshot) {
      // A new file in the database's place, as a kill leaves no writer
      // behind: a turn of the stopped village still in the model's hands
      // writes, when let go, to the file it had open, never into the copy.
      for (const char* side : {"-wal", "-shm"}) fs::remove(paths.db_path.string() + side);
      const fs::path copy = paths.db_path.string() + ".snapshot";
      fs::copy_file(*snapshot, copy, fs::copy_options::overwrite_existing);
      fs::rename(copy, paths.db_path);
    }
    if (while_stopped) while_stopped(paths);
    state = must(vorlen::testing::open_again(paths, program_hooks()));
    events.emplace(state->subscribe_events());
  }
};

// The times the words appear in a request's body.
std::size_t times_in(const std::string& body, const std::string& words) {
  std::size_t n = 0;
  for (auto at = body.find(words); at != std::string::npos; at = body.find(words, at + 1)) ++n;
  return n;
}

// A turn the model server refused stored the person's message before it
// failed; "Try again" on its fault runs the turn against that copy: the
// chat holds the message once, also after a reload, and the model reads it
// once. Across a restart between the fault and the answer too, and when
// the allowance holds the retry back over a restart. When the chat it was
// in ended since, the message is stored in the chat that runs it, so it is
// neither lost nor read twice there.
TEST(WaitingWork, TryAgainOnAFaultRunsAgainstTheMessageAlreadyInItsChat) {
  struct Case {
    const char* name;
    bool restart;
    bool new_chat;
    bool held_back = false;
  };
  const std::vector<Case> cases = {
      {"at once", false, false},
      {"after a restart", true, false},
      {"after its chat ended", false, true},
      {"held back by the allowance over a restart", false, false, true},
  };
  const std::string kModel = "claude-sonnet-5-5";
  const std::string words = "R-1 sum up the report";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::AnthropicFake api;
    api.expect_key("sk-ant-test");
    api.push(fakes::AnthropicFake::error(400, "invalid_request_error", "refused for now"));
    Village e(chat::testing::anthropic_settings(api));
    e.sql("UPDATE agents SET model='" + kModel + "' WHERE id=" + std::to_string(e.mayor));
    e.say_to(e.mayor, words);
    e.wait_until([&] { return e.count("petitions WHERE kind='fault' AND status='open'") == 1; });
    e.until_idle(e.mayor);
    ASSERT_EQ(e.stored(words), 1);
    if (c.restart) e.restart();
    if (c.new_chat) e.new_chat_of(e.mayor, false);

    const auto fault = e.value<std::int64_t>("SELECT id FROM petitions WHERE kind='fault'");
    e.state->halted = c.held_back;
    e.ok(
        Json{{"op", "answer"}, {"petition_id", fault}, {"action", "approve"}, {"text", ""}}.dump());
    if (c.held_back) {
      e.wait_until([&] { return e.count("paused_work") == 1; });
      e.until_idle(e.mayor);
      EXPECT_EQ(e.stored(words), 1);
      e.restart();
      e.ok(R"({"op":"resume_paused"})");
    }
    e.wait_until(
        [&] { return e.count("messages WHERE role='assistant' AND text LIKE 'hello%'") == 1; });
    e.until_idle(e.mayor);

    const std::int64_t session = e.session_of(e.mayor);
    EXPECT_EQ(e.count("messages WHERE session_id=? AND role='user' AND kind='human' AND text=?",
                      {session, words}),
              1);
    EXPECT_EQ(e.stored(words), c.new_chat ? 2 : 1);
    EXPECT_EQ(e.waiting_for(e.mayor), 0);
    const auto requests = api.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(times_in(requests.back().body, words), 1u);
    // The chat the person sees shows it once.
    const Json view = e.ok(Json{{"op", "chat"}, {"agent_id", e.mayor}}.dump());
    EXPECT_EQ(times_in(view.dump(), words), 1u) << view.dump();
  }
}

// A version before kept messages said which were a "Try again" kept one as
// an ordinary row, written in the step that settled the fault (the person
// answered, and the program stopped before the retry ran). Started on such
// a village, the retry runs against the copy its failed turn stored: the
// chat holds the words once and the model reads them once. The person's
// own later message of the same words is theirs, and is stored again.
TEST(WaitingWork, ATryAgainAnEarlierVersionKeptIsStoredOnce) {
  struct Case {
    const char* name;
    const char* written;  // when the row was written, after the answer
    int stored;
  };
  const std::vector<Case> cases = {
      {"kept with the answer", "+0 seconds", 1},
      {"the person's own, a minute later", "+60 seconds", 2},
  };
  const std::string words = "R-2 draft the notice";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::AnthropicFake api;
    api.expect_key("sk-ant-test");
    api.push(fakes::AnthropicFake::error(400, "invalid_request_error", "refused for now"));
    Village e(chat::testing::anthropic_settings(api));
    e.sql("UPDATE agents SET model='claude-sonnet-5-5' WHERE id=" + std::to_string(e.mayor));
    e.say_to(e.mayor, words);
    e.wait_until([&] { return e.count("petitions WHERE kind='fault' AND status='open'") == 1; });
    e.until_idle(e.mayor);
    ASSERT_EQ(e.stored(words), 1);
    const std::int64_t session = e.session_of(e.mayor);

    // The village as that version left it: no `retry` column, no mark of
    // this program's own, the fault settled and its retry kept as that
    // version's code wrote them.
    e.restart(std::nullopt, [&](const Paths& paths) {
      auto db = must(db::Connection::open(paths.db_path.string()));
      must(db.exec(
          "ALTER TABLE pending_says DROP COLUMN retry; DELETE FROM kv WHERE key LIKE 'try_again%'; "
          "UPDATE petitions SET status='approved', resolved_at=strftime('%Y-%m-%dT%H:%M:%S+00:00', "
          "'now') WHERE kind='fault'"));
      must(db.execute(
          "INSERT INTO pending_says(agent_id,text,created_at,origin,task_id,chain,read_mark,model,"
          "session_id) SELECT ?1, ?2, strftime('%Y-%m-%dT%H:%M:%S+00:00', resolved_at, ?3), "
          "'human', NULL, '[]', NULL, NULL, ?4 FROM petitions WHERE kind='fault'",
          {e.mayor, words, std::string(c.written), session}));
    });
    e.wait_until(
        [&] { return e.count("messages WHERE role='assistant' AND text LIKE 'hello%'") == 1; });
    e.until_idle(e.mayor);

    EXPECT_EQ(e.stored(words), c.stored);
    EXPECT_EQ(e.waiting_for(e.mayor), 0);
    const auto requests = api.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(times_in(requests.back().body, words), static_cast<std::size_t>(c.stored));
    const Json view = e.ok(Json{{"op", "chat"}, {"agent_id", e.mayor}}.dump());
    EXPECT_EQ(times_in(view.dump(), words), static_cast<std::size_t>(c.stored)) << view.dump();
  }
}

// @scribe's message waits behind its running turn when a temporary chat
// opens; the turn answers, and @scribe looks at rest while the message
// waits for the temporary chat to close. A merge that would absorb @scribe
// is refused as for a busy agent (it went through, and the message was in
// no chat and dropped at the next start); once the temporary chat closed
// and the message was answered in @scribe's ordinary chat, the merge goes
// through.
TEST(WaitingWork, AMergeWaitsForAMessageWaitingBehindATemporaryChat) {
  Model model;
  Village e;
  const std::int64_t scribe = e.add_agent("scribe");
  const std::int64_t keeper = e.add_agent("keeper");
  e.say_to(scribe, "M-A [hold] a long answer");
  model.wait_holding();
  e.say_to(scribe, "M-B after it", "k-b");
  e.new_chat_of(scribe, true);
  model.release();
  e.wait_until([&] { return e.answered_in_ordinary_chat("M-A"); });
  e.until_idle(scribe);
  EXPECT_EQ(e.waiting_for(scribe), 1);

  const Json merge{{"op", "merge_agents"}, {"keep_id", keeper}, {"absorb_id", scribe}};
  EXPECT_NE(e.error(merge.dump()).find("@scribe is busy"), std::string::npos);
  EXPECT_EQ(e.waiting_for(scribe), 1);

  e.new_chat_of(scribe, false);
  e.wait_until([&] { return e.answered_in_ordinary_chat("M-B"); });
  e.until_idle(scribe);
  EXPECT_EQ(e.stored("M-B"), 1);
  EXPECT_EQ(e.waiting_for(scribe), 0);
  e.ok(merge.dump());
}

// A save taken while a message waits (behind a running turn, then behind a
// temporary chat) holds it as a kept row; loading that save runs it once,
// in an ordinary chat, and the message whose turn ran before the save does
// not run again, also after a restart.
TEST(WaitingWork, ASavesWaitingMessageRunsOnceWhenItIsLoaded) {
  Model model;
  Village e;
  e.say("M-A [hold] a long answer");
  model.wait_holding();
  e.say("M-B after it", {}, "k-b");
  e.new_chat(true);
  const std::string save = e.ok(R"({"op":"save","name":"meanwhile"})")["file"];
  model.release();
  e.wait_until([&] { return e.answered_in_ordinary_chat("M-A"); });
  e.until_idle();

  e.ok(Json{{"op", "load"}, {"file", save}}.dump());
  e.wait_until([&] { return e.answered_in_ordinary_chat("M-B"); });
  e.until_idle();
  EXPECT_EQ(e.stored("M-A"), 1);
  EXPECT_EQ(e.stored("M-B"), 1);
  EXPECT_EQ(e.waiting(), 0);
  e.restart();
  e.until_idle();
  EXPECT_EQ(e.stored("M-A"), 1);
  EXPECT_EQ(e.stored("M-B"), 1);
  std::lock_guard hold(model.m);
  std::size_t asked = 0;
  for (const auto& call : model.calls) {
    const auto* t = call.back().blocks.empty() ? nullptr : call.back().blocks[0].as<Block::Text>();
    asked += t && t->text.find("M-A") != std::string::npos;
  }
  EXPECT_EQ(asked, 1u);
}

// A question petition of `agent`'s to the person: its id.
std::int64_t ask_which_colour(Village& e, std::int64_t agent) {
  auto db = e.state->lock_db();
  return must(db::insert_petition(*db, e.vorlen, agent, "question", "Which colour?",
                                  OrderedJson::object()))
      .id;
}

// @scribe raised a question and its turn ended; the person answers while
// @scribe works on another message, and the program stops before @scribe
// took the answer. After the start @scribe acts on the answer, once: the
// answer is kept like the person's own messages, not only in memory.
TEST(WaitingWork, APetitionsAnswerSurvivesARestart) {
  Model model;
  Village e;
  const std::int64_t scribe = e.add_agent("scribe");
  const std::int64_t petition = ask_which_colour(e, scribe);
  e.say_to(scribe, "M-A [hold] a long answer");
  model.wait_holding();
  e.ok(Json{{"op", "answer"},
            {"petition_id", petition},
            {"action", "reply"},
            {"text", "M-X blue, please"}}
           .dump());
  e.restart();
  model.release();
  e.wait_until([&] { return model.read("M-X blue, please"); });
  e.until_idle(scribe);
  EXPECT_EQ(e.count("messages WHERE agent_id=? AND text LIKE '%M-X blue, please%'", {scribe}), 1);
  EXPECT_EQ(e.waiting_for(scribe), 0);
  // A second start runs nothing again.
  e.restart();
  e.until_idle(scribe);
  EXPECT_EQ(e.count("messages WHERE agent_id=? AND text LIKE '%M-X blue, please%'", {scribe}), 1);
}

// A queue item names no chat: when its turn comes while a temporary chat
// is open, it runs in the ordinary chat the temporary one opened after, and
// stays there, with its answer, once the temporary chat closes (it ran in
// the temporary chat and went with it, leaving only the queue's words).
TEST(WaitingWork, AQueueItemRunsInTheOrdinaryChatWhileATemporaryChatIsOpen) {
  Model model;
  model.release();
  Village e;
  e.say("M-A before");
  e.wait_until([&] { return e.answered_in_ordinary_chat("M-A"); });
  e.until_idle();
  e.new_chat(true);
  e.ok(Json{{"op", "queue_add"},
            {"items", Json::array({Json{{"agent_id", e.mayor}, {"text", "Q-1 from the queue"}}})}}
           .dump());
  e.wait_until([&] { return e.count("queue WHERE status='done'") == 1; });
  e.until_idle();
  EXPECT_TRUE(e.answered_in_ordinary_chat("Q-1"));
  e.new_chat(false);
  EXPECT_EQ(e.stored("Q-1"), 1);
  EXPECT_TRUE(e.answered_in_ordinary_chat("Q-1"));
}

// Work that names no chat and comes while a temporary chat is open (a
// neighbour's question, as the Mayor's errand asks, and a neighbour's
// one-way note) runs at once in the ordinary chat the temporary one opened
// after, and stays there, with its answer, once the temporary chat closes
// (it ran in the temporary chat and went with it).
TEST(WaitingWork, ANeighboursWorkRunsInTheOrdinaryChatWhileATemporaryChatIsOpen) {
  for (const bool question : {true, false}) {
    SCOPED_TRACE(question ? "a question" : "a one-way note");
    Model model;
    model.release();
    Village e;
    e.say("M-A before");
    e.wait_until([&] { return e.answered_in_ordinary_chat("M-A"); });
    e.until_idle();
    e.new_chat(true);
    InboxMessage msg =
        agents::testing::message(question ? "N-1 a neighbour's question" : "N-1 a neighbour's note",
                                 MessageOrigin::agent("miller", 77));
    if (question) {
      EXPECT_TRUE(e.ask(e.mayor, std::move(msg)).ok());
    } else {
      EXPECT_TRUE(must(agents::hand_over_sent(*e.state, e.mayor, std::move(msg))));
    }
    e.wait_until([&] { return e.answered_in_ordinary_chat("N-1"); });
    e.until_idle();
    EXPECT_EQ(e.count("messages WHERE text LIKE '%N-1%' AND session_id IN (SELECT session_id "
                      "FROM conversations WHERE temporary<>0)"),
              0);
    e.new_chat(false);
    EXPECT_TRUE(e.answered_in_ordinary_chat("N-1"));
    EXPECT_EQ(e.count("messages WHERE text LIKE '%N-1%' AND role='user'"), 1);
    EXPECT_EQ(e.waiting(), 0);
  }
}

// An agent whose only chat is a temporary one (made, and a temporary chat
// opened for it at once): work that names no chat has no ordinary chat
// behind the temporary one to run in. It still never runs in the temporary
// chat, which would take the person's queued words and the asker's
// exchange along when it closes: it runs in an ordinary chat of the
// agent's, the same one for the next piece of work, shown there with its
// answer, and kept across a restart and the temporary chat's close.
TEST(WaitingWork, WorkForAnAgentWhoseOnlyChatIsTemporaryRunsInAnOrdinaryChat) {
  enum class Work { queue_item, question, note };
  const std::pair<Work, const char*> cases[] = {{Work::queue_item, "a queue item"},
                                                {Work::question, "the Mayor's question"},
                                                {Work::note, "a one-way note"}};
  for (const auto& [work, name] : cases) {
    SCOPED_TRACE(name);
    Model model;
    model.release();
    Village e;
    const std::int64_t scribe = e.add_agent("scribe");
    const std::int64_t temporary = e.open_temporary_chat(scribe);
    auto send = [&](const std::string& text) {
      InboxMessage msg = agents::testing::message(text, MessageOrigin::agent("mayor", e.mayor));
      switch (work) {
        case Work::queue_item:
          e.ok(Json{{"op", "queue_add"},
                    {"items", Json::array({Json{{"agent_id", scribe}, {"text", text}}})}}
                   .dump());
          e.wait_until(
              [&] { return e.count("queue WHERE status='done' AND text=?", {text}) == 1; });
          break;
        case Work::question: {
          // The asker has its answer.
          InboxReply reply = e.ask(scribe, std::move(msg));
          ASSERT_TRUE(reply.ok()) << reply.error().message();
          break;
        }
        case Work::note:
          EXPECT_TRUE(must(agents::hand_over_sent(*e.state, scribe, std::move(msg))));
          break;
      }
      e.wait_until([&] { return e.answered_in_ordinary_chat(text); });
      e.until_idle(scribe);
    };
    send("N-1 first");
    send("N-2 second");
    const std::string in_temporary = "messages WHERE text LIKE '%N-%' AND session_id=?";
    EXPECT_EQ(e.count(in_temporary, {temporary}), 0);
    const std::string in_one_chat =
        "(SELECT DISTINCT session_id FROM messages WHERE agent_id=? AND text LIKE '%N-%')";
    EXPECT_EQ(e.count(in_one_chat, {scribe}), 1);
    // The temporary chat is still the one open.
    EXPECT_EQ(e.ok(Json{{"op", "chat"}, {"agent_id", scribe}}.dump())["session_id"], temporary);

    e.restart();
    e.new_chat_of(scribe, false);
    e.until_idle(scribe);
    for (const char* text : {"N-1", "N-2"}) {
      EXPECT_TRUE(e.answered_in_ordinary_chat(text)) << text;
      EXPECT_EQ(e.count("messages WHERE text LIKE ? || '%' AND role='user'", {text}), 1) << text;
    }
    EXPECT_EQ(e.count(in_one_chat, {scribe}), 1);
    // The person sees it in that chat, listed among the agent's chats.
    const std::int64_t held = e.value<std::int64_t>(
        "SELECT session_id FROM messages WHERE agent_id=? AND text LIKE 'N-1%'", {scribe});
    const Json shown =
        e.ok(Json{{"op", "chat"}, {"agent_id", scribe}, {"session_id", held}}.dump());
    EXPECT_NE(shown.dump().find("N-2 second"), std::string::npos) << shown.dump();
    EXPECT_EQ(
        e.count("conversations WHERE agent_id=? AND session_id=? AND temporary=0", {scribe, held}),
        1);
    EXPECT_EQ(e.waiting(), 0);
  }
}

// The ways a message of the person's waits (behind its agent's running
// turn, held back by the allowance, behind a temporary chat) against what
// happens meanwhile (a merge, a save loaded later, the day's copy loaded
// later, a restore of an export, a stop and a start, a removal of its
// agent keeping its chats, which waits as a merge does): the message is
// stored once, in an ordinary chat, and answered, in the village running
// on and again in the one a copy brings back, and the turn that ran before
// the copy never runs twice.
TEST(WaitingWork, AWaitingMessageIsAnsweredOnceWhateverHappensMeanwhile) {
  enum class Path { behind_turn, held, behind_temporary };
  enum class Event { merge, removal, save_then_load, day_copy_loaded, restore, stop };
  const std::pair<Path, const char*> paths[] = {
      {Path::behind_turn, "behind a running turn"},
      {Path::held, "held by the allowance"},
      {Path::behind_temporary, "behind a temporary chat"}};
  const std::pair<Event, const char*> events[] = {{Event::merge, "a merge"},
                                                  {Event::removal, "a removal keeping the chats"},
                                                  {Event::save_then_load, "a save, loaded later"},
                                                  {Event::day_copy_loaded, "the day's copy"},
                                                  {Event::restore, "a restore"},
                                                  {Event::stop, "a stop and a start"}};
  for (const auto& [path, path_name] : paths) {
    for (const auto& [event, event_name] : events) {
      SCOPED_TRACE(std::string(path_name) + ", " + event_name);
      Model model;
      Village e;
      const std::int64_t scribe = e.add_agent("scribe");
      const std::int64_t keeper = e.add_agent("keeper");
      if (path == Path::held) {
        must(agents::raise_today(*e.state, 0));
      } else {
        e.say_to(scribe, "M-A [hold] a long answer");
        model.wait_holding();
      }
      e.say_to(scribe, "M-B the waiting one", "k-b");
      if (path == Path::held) e.wait_until([&] { return e.count("paused_work") == 1; });
      if (path == Path::behind_temporary) {
        e.new_chat_of(scribe, true);
        model.release();
        e.wait_until([&] { return e.answered_in_ordinary_chat("M-A"); });
        e.until_idle(scribe);
      }

      const Json merge{{"op", "merge_agents"}, {"keep_id", keeper}, {"absorb_id", scribe}};
      const Json removal{{"op", "remove_agent"},
                         {"agent_id", scribe},
                         {"keep", {{"notes", true}, {"files", true}, {"chats", true}}}};
      std::string copy;
      switch (event) {
        case Event::merge:
          EXPECT_NE(e.error(merge.dump()).find("@scribe is busy"), std::string::npos);
          break;
        case Event::removal:
          EXPECT_EQ(e.error(removal.dump()), "@scribe is busy; remove it once it is quiet");
          break;
        case Event::save_then_load:
          copy = e.ok(R"({"op":"save","name":"meanwhile"})")["file"];
          break;
        case Event::day_copy_loaded: {
          auto made = [&] {
            auto db = e.state->lock_db();
            return must(db::daily_backup(*db, e.root / "vorlen.sqlite", db::kDailyCopiesKept));
          }();
          ASSERT_TRUE(made.has_value());
          copy = "day.vorlen";
          fs::create_directories(e.state->paths.saves);
          fs::copy_file(*made, e.state->paths.saves / copy);
          break;
        }
        case Event::restore: {
          const fs::path archive = test_support::temp_folder("waiting", "export") / "x.dunmir";
          must(backup::export_backup(*e.state, archive));
          e.ok(Json{{"op", "restore_backup"}, {"path", archive.string()}}.dump());
          e.restart();
          break;
        }
        case Event::stop: e.restart(); break;
      }

      // The work goes on: the running turn answers, the temporary chat
      // closes, the allowance is raised.
      auto goes_on = [&] {
        model.release();
        if (e.value<std::int64_t>(
                "SELECT EXISTS(SELECT 1 FROM conversations v JOIN sessions s ON "
                "s.id=v.session_id WHERE v.agent_id=? AND v.temporary<>0 AND s.ended_at IS NULL)",
                {scribe}) != 0) {
          e.new_chat_of(scribe, false);
        }
        must(agents::raise_today(*e.state, 5));
        e.ok(R"({"op":"resume_paused"})");
        e.wait_until([&] { return e.answered_in_ordinary_chat("M-B"); });
        e.until_idle(scribe);
        EXPECT_EQ(e.stored("M-B"), 1);
        EXPECT_LE(e.stored("M-A"), 1);
        EXPECT_EQ(e.waiting_for(scribe), 0);
        EXPECT_EQ(e.count("petitions WHERE kind='fault'"), 0);
      };
      goes_on();
      if (!copy.empty()) {
        e.ok(Json{{"op", "load"}, {"file", copy}}.dump());
        goes_on();
      }
      if (event == Event::merge) e.ok(merge.dump());
      if (event == Event::removal) {
        e.ok(removal.dump());
        EXPECT_EQ(e.stored("M-B"), 1);
      }
    }
  }
}

// An answer that only tells the agent is settled and kept in one step: when
// the store refuses to keep it, the petition stays open, to be answered
// again, and nothing reaches the agent twice.
TEST(WaitingWork, APetitionsAnswerThatCantBeKeptLeavesThePetitionOpen) {
  Model model;
  model.release();
  Village e;
  const std::int64_t scribe = e.add_agent("scribe");
  const std::int64_t petition = ask_which_colour(e, scribe);
  const std::string answer = Json{
      {"op", "answer"},
      {"petition_id", petition},
      {"action", "reply"},
      {"text",
       "M-X blue, please"}}.dump();
  e.sql(
      "CREATE TEMP TRIGGER refuse_kept BEFORE INSERT ON main.pending_says BEGIN SELECT "
      "RAISE(ABORT, 'disk full'); END");
  EXPECT_NE(e.error(answer).find("disk full"), std::string::npos);
  EXPECT_EQ(e.value<std::string>("SELECT status FROM petitions WHERE id=?", {petition}), "open");
  e.sql("DROP TRIGGER temp.refuse_kept");
  e.ok(answer);
  e.wait_until([&] { return model.read("M-X blue, please"); });
  e.until_idle(scribe);
  EXPECT_EQ(e.count("messages WHERE role='user' AND text LIKE '%M-X blue, please%'"), 1);
  EXPECT_EQ(e.waiting_for(scribe), 0);
}

// The chat read shows the person's messages that wait for the agent, from
// their "ok" until a turn stores them: behind a running turn in the chat
// they were sent to, and, once a temporary chat opens, as waiting for the
// ordinary chat while the temporary one is shown (the page showed nothing
// of them then). Another chat's read, and a part before, show none; once
// the message is stored it shows only as stored.
TEST(WaitingWork, TheChatReadShowsWhatWaitsForTheAgent) {
  Model model;
  Village e;
  const std::string read = R"({"op":"chat","agent_id":)" + e.id + "}";
  e.say("M-A [hold] a long answer");
  model.wait_holding();
  const std::int64_t ordinary = e.shown_session();
  e.say("M-B after it", {}, "k-b");
  Json shown = e.ok(read);
  ASSERT_TRUE(shown.contains("waiting")) << shown.dump();
  ASSERT_EQ(shown["waiting"].size(), 1u);
  EXPECT_EQ(shown["waiting"][0]["text"], "M-B after it");
  EXPECT_FALSE(shown["waiting"][0].contains("elsewhere"));

  e.new_chat(true);
  model.release();
  e.wait_until([&] { return e.answered_in_ordinary_chat("M-A"); });
  e.until_idle();
  for (int look = 0; look < 2; ++look) {
    // The tree the operation makes and the text it answers agree.
    ChatView view = must(chat_view(*e.state, e.mayor, std::nullopt));
    shown = e.ok(read);
    EXPECT_NE(shown["session_id"], ordinary);
    ASSERT_TRUE(shown.contains("waiting")) << shown.dump();
    ASSERT_EQ(shown["waiting"].size(), 1u);
    EXPECT_EQ(shown["waiting"][0]["text"], "M-B after it");
    EXPECT_EQ(shown["waiting"][0]["elsewhere"], true);
    EXPECT_EQ(waiting_json(view.waiting), shown["waiting"]);
  }
  // The ordinary chat read by its session while the temporary one is open,
  // and a part before a message, are not where it waits.
  EXPECT_FALSE(e.ok(R"({"op":"chat","agent_id":)" + e.id + R"(,"session_id":)" +
                    std::to_string(ordinary) + "}")
                   .contains("waiting"));
  const std::int64_t newest = e.value<std::int64_t>("SELECT max(id) FROM messages");
  EXPECT_FALSE(
      e.ok(R"({"op":"chat","agent_id":)" + e.id + R"(,"before":)" + std::to_string(newest) + "}")
          .contains("waiting"));

  e.new_chat(false);
  e.wait_until([&] { return e.answered_in_ordinary_chat("M-B"); });
  e.until_idle();
  shown = e.ok(read);
  EXPECT_FALSE(shown.contains("waiting")) << shown.dump();
  EXPECT_EQ(e.stored("M-B"), 1);
}

// The person approves a petition whose answer carries something out, and
// the program is killed after the action and before what the agent is told
// was kept (the store as it was then is put back before the start). After
// the start the agent hears once that the outcome is unknown, nothing is
// carried out again, and the petition can't be answered again; so too when
// a save taken at that moment is loaded later. The fault's retry, kept as
// the petition is settled, runs once; a denial a waiting call took, cut
// before its turn kept it, is told once after the start. Before, the petition
// showed approved and the agent never heard of it.
TEST(WaitingWork, AnAnswerCutByAKillIsToldToItsAgentOnceAndNothingRunsAgain) {
  struct Case {
    std::string kind;
    OrderedJson detail;
    std::string told;    // what the agent hears after the start
    bool saved = false;  // a save taken at the cut, loaded after the answer
    // A call waits for the answer and takes it, and the kill comes before
    // its turn kept it.
    bool waiting = false;
    std::string action = "approve";
  };
  const fs::path tmp = test_support::temp_folder("waiting_work", "cut_action");
  const fs::path ran = tmp / "ran.txt";
  const std::string unknown = "but Dunmir stopped while it was being carried out";
  const std::vector<Case> cases = {
      {"sandbox", {{"tool", "shell"}, {"command", "echo ran >> '" + ran.string() + "'"}}, unknown},
      {"web_after_read",
       {{"read", "gmail"}, {"tool", "web_fetch"}, {"value", "https://example.test/"}},
       unknown},
      {"connector_write",
       {{"action", "post"},
        {"connector", "slack"},
        {"request",
         {{"method", "POST"}, {"path", "/chat.postMessage"}, {"body", {{"channel", "C1"}}}}},
        {"url", "https://slack.example/chat.postMessage"}},
       unknown},
      {"new_agent", {{"name", "Gardener"}, {"role", "Grows things."}}, unknown},
      {"merge", {{"keep_id", 1}, {"absorb_id", 2}}, unknown},
      {"budget", OrderedJson::object(), unknown},
      {"fault",
       {{"message", "M-R try the job again"}, {"from", "system"}},
       "M-R try the job again"},
      {"sandbox",
       {{"tool", "shell"}, {"command", "echo ran >> '" + ran.string() + "'"}},
       unknown,
       true},
      {"sandbox",
       {{"tool", "shell"}, {"command", "echo ran >> '" + ran.string() + "'"}},
       "The human denied petition #",
       false,
       true,
       "deny"},
  };
  Model model;
  model.release();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + (c.saved ? ", saved and loaded" : ""));
    fs::remove(ran);
    Village e;
    const std::int64_t scribe = e.add_agent("scribe");
    // Each action counts its runs; a command counts its lines.
    auto runs = std::make_shared<std::atomic<int>>(0);
    petitions::PetitionServices services = petitions::petition_services();
    services.web_call = [runs](auto&&...) {
      ++*runs;
      return std::string("200\nfetched");
    };
    services.connector_write = [runs](auto&&...) {
      ++*runs;
      return petitions::WriteOutcome{true, "200\nposted"};
    };
    services.merge_agents = [runs](auto&&...) -> Result<std::string> {
      ++*runs;
      return std::string("scribe");
    };
    services.budget_today = [](CoreState&) { return std::pair(1.0, 2.0); };
    services.daily_budget = [](CoreState&) { return 2.0; };
    services.raise_today = [runs](CoreState&, double) {
      ++*runs;
      return ok_status();
    };
    petitions::set_petition_services(services);
    const std::int64_t petition = [&] {
      auto db = e.state->lock_db();
      // The asks of a command, a web call and a write, as their tools write
      // them.
      std::string ask = "M-P do it";
      if (c.kind == "sandbox") ask = c.detail["command"].get<std::string>();
      if (c.kind == "web_after_read") {
        ask = "SCRIBE read from gmail and now wants to fetch: https://example.test/";
      }
      if (c.kind == "connector_write") {
        ask =
            "SCRIBE post a message to a channel on slack: post\nPOST "
            "https://slack.example/chat.postMessage\n{\n  \"channel\": \"C1\"\n}";
      }
      return must(db::insert_petition(*db, e.vorlen, scribe, c.kind, ask, c.detail)).id;
    }();
    const fs::path snapshot = tmp / ("cut-" + c.kind + ".sqlite");
    fs::remove(snapshot);
    std::string save;
    petitions::set_after_action_hook([&] {
      if (c.saved) {
        save = e.ok(R"({"op":"save","name":"meanwhile"})")["file"];
      } else {
        e.sql("VACUUM INTO '" + snapshot.string() + "'");
      }
    });
    std::optional<OneshotReceiver<std::string>> call;
    if (c.waiting) {
      auto [waiter, taker] = oneshot<std::string>();
      e.state->petition_waiters.lock()->insert_or_assign(petition, std::move(waiter));
      call.emplace(std::move(taker));
    }
    const std::string answer = Json{
        {"op", "answer"},
        {"petition_id", petition},
        {"action", c.action},
        {"text", ""}}.dump();
    e.ok(answer);
    petitions::set_after_action_hook({});
    const int ran_before = runs->load();
    if (c.kind == "web_after_read" || c.kind == "connector_write") {
      EXPECT_EQ(ran_before, 1);
    }
    if (c.kind == "new_agent") {
      EXPECT_EQ(e.count("agents WHERE slug='gardener'"), 1);
    }
    const std::string told_where =
        "messages m WHERE m.agent_id=? AND m.role='user' AND m.text LIKE ?";
    const std::vector<db::Param> told_params = {
        scribe, "%" + (c.told == unknown ? "petition #" + std::to_string(petition) + " %" : "") +
                    c.told + "%"};
    auto answered = [&] {
      return e.count(told_where +
                         " AND EXISTS(SELECT 1 FROM messages a WHERE a.session_id=m.session_id "
                         "AND a.role='assistant' AND a.id>m.id)",
                     told_params) == 1;
    };
    if (c.saved) {
      e.ok(Json{{"op", "load"}, {"file", save}}.dump());
    } else if (fs::exists(snapshot)) {
      e.restart(snapshot);
    } else {
      if (call) {
        EXPECT_TRUE(call->try_recv());
      } else {
        e.wait_until(answered);
        e.until_idle(scribe);
      }
      e.restart();
    }
    e.wait_until(answered);
    e.until_idle(scribe);
    EXPECT_EQ(e.count(told_where, told_params), 1);
    EXPECT_EQ(e.waiting_for(scribe), 0);
    EXPECT_EQ(e.value<std::string>("SELECT status FROM petitions WHERE id=?", {petition}),
              c.action == "deny" ? "denied" : "approved");
    EXPECT_NE(e.error(answer).find("already settled"), std::string::npos);
    // Nothing was carried out again, and a second start tells nothing again.
    e.restart();
    e.until_idle(scribe);
    EXPECT_EQ(e.count(told_where, told_params), 1);
    EXPECT_EQ(runs->load(), ran_before);
    if (c.kind == "sandbox" && c.action == "approve") {
      EXPECT_EQ(must(read_file_at_most(ran, 1000)).value_or(""), "ran\n");
    } else {
      EXPECT_FALSE(fs::exists(ran));
    }
    if (c.kind == "new_agent") {
      EXPECT_EQ(e.count("agents WHERE slug='gardener'"), 1);
    }
    EXPECT_EQ(e.count("kv WHERE key LIKE 'petition_under_way:%'"), 0);
  }
}

// A queue item handed to @scribe waits behind @scribe's running turn when
// the program stops or is killed, or when a save taken then is loaded: the
// person was told it was queued and @scribe never had it, so it waits in
// the queue again (it ended failed, or stayed running for good in the
// loaded village), runs with the queue's next item, in its place, and is
// answered once.
TEST(WaitingWork, AQueueItemNotYetTakenOutlivesARestartOrALoad) {
  const fs::path tmp = test_support::temp_folder("waiting_work", "queue_kill");
  for (const std::string way : {"a stop", "a kill", "a save's load"}) {
    SCOPED_TRACE(way);
    Model model;
    Village e;
    const std::int64_t scribe = e.add_agent("scribe");
    e.say_to(scribe, "M-A [hold] a long answer");
    model.wait_holding();
    auto queue = [&](const std::string& text) {
      e.ok(Json{{"op", "queue_add"},
                {"items", Json::array({Json{{"agent_id", scribe}, {"text", text}}})}}
               .dump());
    };
    queue("Q-1 from the queue");
    e.wait_until([&] { return e.count("queue WHERE status='running'") == 1; });
    if (way == "a kill") {
      const fs::path snapshot = tmp / "running.sqlite";
      fs::remove(snapshot);
      e.sql("VACUUM INTO '" + snapshot.string() + "'");
      e.restart(snapshot);
    } else if (way == "a save's load") {
      const std::string save = e.ok(R"({"op":"save","name":"meanwhile"})")["file"];
      e.ok(Json{{"op", "load"}, {"file", save}}.dump());
    } else {
      e.restart();
    }
    model.release();
    e.wait_until([&] { return e.count("queue WHERE status='running'") == 0; });
    // After a load, the runner that handed the item over may go on to the
    // loaded village's items before the next is queued: the item is not
    // failed, whichever.
    const std::string q1 = e.value<std::string>("SELECT status FROM queue WHERE text LIKE 'Q-1%'");
    if (way == "a save's load") {
      EXPECT_TRUE(q1 == "waiting" || q1 == "running" || q1 == "done") << q1;
    } else {
      EXPECT_EQ(q1, "waiting");
    }
    queue("Q-2 later");
    e.wait_until([&] { return e.count("queue WHERE status IN ('waiting','running')") == 0; });
    e.until_idle(scribe);
    EXPECT_TRUE(e.answered_in_ordinary_chat("Q-1"));
    EXPECT_TRUE(e.answered_in_ordinary_chat("Q-2"));
    EXPECT_EQ(e.stored("Q-1"), 1);
    EXPECT_LT(e.value<std::int64_t>("SELECT min(id) FROM messages WHERE text LIKE 'Q-1%'"),
              e.value<std::int64_t>("SELECT min(id) FROM messages WHERE text LIKE 'Q-2%'"));
    EXPECT_EQ(e.count("queue WHERE status='done'"), 2);
    // A second start finds it done and runs nothing again.
    e.restart();
    e.until_idle(scribe);
    EXPECT_EQ(e.stored("Q-1"), 1);
    EXPECT_EQ(e.count("queue WHERE status='done'"), 2);
  }
}

// A queued message for @scribe waits behind an earlier item when @scribe
// joins @keeper: it runs for @keeper, which does @scribe's work now, and is
// answered there (it failed at @scribe's empty cottage).
TEST(WaitingWork, AQueueItemForAnAbsorbedAgentGoesToTheAgentItJoins) {
  Model model;
  Village e;
  const std::int64_t scribe = e.add_agent("scribe");
  const std::int64_t keeper = e.add_agent("keeper");
  const std::int64_t miller = e.add_agent("miller");
  e.ok(Json{{"op", "queue_add"},
            {"items", Json::array({Json{{"agent_id", miller}, {"text", "Q-0 [hold] first"}},
                                   Json{{"agent_id", scribe}, {"text", "Q-1 for scribe"}}})}}
           .dump());
  model.wait_holding();
  e.ok(Json{{"op", "merge_agents"}, {"keep_id", keeper}, {"absorb_id", scribe}}.dump());
  model.release();
  e.wait_until([&] { return e.count("queue WHERE status IN ('waiting','running')") == 0; });
  e.until_idle(keeper);
  EXPECT_EQ(e.count("queue WHERE status='done'"), 2);
  EXPECT_EQ(
      e.count("messages WHERE agent_id=? AND role='user' AND text='Q-1 for scribe'", {keeper}), 1);
  EXPECT_TRUE(e.answered_in_ordinary_chat("Q-1"));
}

// The store refuses, for a moment, to keep an approved action's outcome for
// its agent: the outcome is handed to the agent as it is, and the step that
// stores it in the agent's chat (its turn, or the allowance holding it back)
// lets the petition's mark go with it, so the next start does not tell the
// agent as well that the outcome is unknown.
TEST(WaitingWork, AnOutcomeTheStoreRefusedToKeepIsToldOnce) {
  Model model;
  model.release();
  for (const bool halted : {false, true}) {
    SCOPED_TRACE(halted ? "held back by the allowance" : "taken by a turn");
    Village e;
    const std::int64_t scribe = e.add_agent("scribe");
    petitions::PetitionServices services = petitions::petition_services();
    services.web_call = [](auto&&...) { return std::string("200\nfetched"); };
    petitions::set_petition_services(services);
    const std::int64_t petition = [&] {
      auto db = e.state->lock_db();
      // The ask as the tool writes it for the call.
      return must(db::insert_petition(
                      *db, e.vorlen, scribe, "web_after_read",
                      "SCRIBE read from gmail and now wants to fetch: https://example.test/",
                      {{"read", "gmail"},
                       {"tool", "web_fetch"},
                       {"value", "https://example.test/"}}))
          .id;
    }();
    e.state->halted = halted;
    e.sql(
        "CREATE TEMP TRIGGER refuse_keeping BEFORE INSERT ON pending_says BEGIN SELECT "
        "RAISE(ABORT, 'the disk is full'); END");
    e.ok(Json{{"op", "answer"}, {"petition_id", petition}, {"action", "approve"}, {"text", ""}}
             .dump());
    e.sql("DROP TRIGGER temp.refuse_keeping");
    const std::string told =
        "messages WHERE agent_id=" + std::to_string(scribe) + " AND role='user' AND text LIKE ?";
    const std::vector<db::Param> outcome = {"%petition #" + std::to_string(petition) +
                                            " and it went out.%fetched%"};
    e.wait_until([&] { return e.count(told, outcome) == 1; });
    e.until_idle(scribe);
    if (halted) {
      e.wait_until([&] { return e.count("paused_work") == 1; });
    }

    e.restart();
    // Work the allowance held waits for the person to resume it.
    if (halted) e.ok(R"({"op":"resume_paused"})");
    e.wait_until([&] { return e.waiting_for(scribe) == 0; });
    e.until_idle(scribe);
    EXPECT_EQ(e.count(told, {"%petition #" + std::to_string(petition) + " %"}), 1);
    EXPECT_EQ(e.count("kv WHERE key LIKE 'petition_under_way:%'"), 0);
  }
}

// A neighbour's note for @scribe, whose only chat is a temporary one, comes
// while the allowance holds work back: its held copy is kept in the ordinary
// chat made for @scribe, never in the temporary chat, so closing that chat
// leaves it, and once resumed it is answered in the ordinary chat.
TEST(WaitingWork, WorkTheAllowanceHoldsDuringATemporaryChatOutlivesItsClose) {
  Model model;
  model.release();
  Village e;
  const std::int64_t scribe = e.add_agent("scribe");
  const std::int64_t temporary = e.open_temporary_chat(scribe);
  e.state->halted = true;
  EXPECT_TRUE(must(agents::hand_over_sent(
      *e.state, scribe,
      agents::testing::message("H-1 a note", MessageOrigin::agent("mayor", e.mayor)))));
  e.wait_until([&] { return e.count("paused_work") == 1; });
  EXPECT_EQ(e.count("messages WHERE text LIKE '%H-1%' AND session_id=?", {temporary}), 0);
  const std::int64_t held_in = e.value<std::int64_t>(
      "SELECT session_id FROM messages WHERE text LIKE '%H-1%' ORDER BY id LIMIT 1");

  e.new_chat_of(scribe, false);
  e.state->halted = false;
  e.ok(R"({"op":"resume_paused"})");
  e.wait_until([&] { return e.answered_in_ordinary_chat("H-1"); });
  e.until_idle(scribe);
  EXPECT_EQ(e.count("paused_work"), 0);
  // Its held copy is still shown where it was held.
  EXPECT_EQ(e.count("messages WHERE text LIKE '%H-1 a note%' AND session_id=?", {held_in}), 1);
}

// What the person does to @scribe in these cases: two removals and a merge
// that take it away, and a merge that keeps it (it absorbs @keeper).
struct Cut {
  std::string what;
  std::function<Json(std::int64_t scribe, std::int64_t keeper)> op;
  bool scribe_lives;
};
std::vector<Cut> cuts() {
  auto removal = [](bool chats) {
    return [chats](std::int64_t scribe, std::int64_t) {
      return Json{{"op", "remove_agent"},
                  {"agent_id", scribe},
                  {"keep", {{"notes", false}, {"files", false}, {"chats", chats}}}};
    };
  };
  auto merge = [](bool scribe_kept) {
    return [scribe_kept](std::int64_t scribe, std::int64_t keeper) {
      return Json{{"op", "merge_agents"},
                  {"keep_id", scribe_kept ? scribe : keeper},
                  {"absorb_id", scribe_kept ? keeper : scribe}};
    };
  };
  return {{"removed keeping nothing", removal(false), false},
          {"removed keeping its chats", removal(true), false},
          {"merged away", merge(false), false},
          {"merged into", merge(true), true}};
}

// The Mayor's errand reaches @scribe, whose file read outside its workspace
// waits for the person, when @scribe is removed or merged. The Mayor hears
// that the errand was cut, every model call after it answers each of its
// tool uses, and the petition, answered later, tells @scribe once when it
// still lives, and nobody otherwise.
TEST(WaitingWork, AnErrandWaitingOnThePersonCutByARemovalOrAMergeIsClosed) {
  for (const Cut& c : cuts()) {
    SCOPED_TRACE(c.what);
    const std::string mayor_hears =
        c.scribe_lives ? "@scribe could not answer" : "@scribe dropped the question";
    struct Seen {
      std::mutex m;
      std::vector<std::string> unanswered, mayor_results, scribe_told;
    };
    auto seen = std::make_shared<Seen>();
    agents::set_model_caller([seen](const Settings&, const providers::ModelRequest& r,
                                    const CancelToken&) -> Result<providers::ModelReply> {
      std::lock_guard hold(seen->m);
      if (auto bad = unanswered_use(r.messages)) seen->unanswered.push_back(r.agent + ": " + *bad);
      for (const Block& b : r.messages.back().blocks) {
        if (const auto* result = b.as<Block::ToolResult>()) {
          if (r.agent == "mayor") seen->mayor_results.push_back(result->content);
          return agents::testing::reply_of({Block::Text{"heard"}});
        }
        const auto* t = b.as<Block::Text>();
        if (!t) continue;
        if (r.agent == "scribe") seen->scribe_told.push_back(t->text);
        if (t->text.find("M-ERRAND") != std::string::npos && r.agent == "mayor") {
          return agents::testing::reply_of({Block::ToolUse{
              "ask-1", "ask", Json{{"to", "scribe"}, {"question", "M-READ the host name"}}}});
        }
        if (t->text.find("M-READ") != std::string::npos) {
          return agents::testing::reply_of(
              {Block::ToolUse{"read-1", "read_file", Json{{"path", "/etc/hostname"}}}});
        }
      }
      return agents::testing::reply_of({Block::Text{"noted"}});
    });
    Village e;
    const std::int64_t scribe = e.add_agent("scribe", "rehearsal", {"files"});
    const std::int64_t keeper = e.add_agent("keeper", "rehearsal", {"files"});
    e.sql("UPDATE agents SET tools='[\"mail\"]' WHERE is_mayor<>0");
    e.say("M-ERRAND find the host name");
    const std::int64_t petition = e.waiting_petition();

    e.ok(c.op(scribe, keeper).dump());
    e.wait_until([&] {
      std::lock_guard hold(seen->m);
      return !seen->mayor_results.empty();
    });
    e.until_idle();
    {
      std::lock_guard hold(seen->m);
      ASSERT_EQ(seen->mayor_results.size(), 1u);
      EXPECT_TRUE(seen->mayor_results[0].starts_with(mayor_hears)) << seen->mayor_results[0];
    }

    const Json answer{
        {"op", "answer"}, {"petition_id", petition}, {"action", "approve"}, {"text", ""}};
    if (c.scribe_lives) {
      e.ok(answer.dump());
    } else {
      EXPECT_EQ(e.error(answer.dump()), "@scribe is gone, so nothing was done");
    }
    const std::string outcome = "The human approved petition #" + std::to_string(petition);
    auto told_outcome = [&] {
      std::lock_guard hold(seen->m);
      return std::count_if(
          seen->scribe_told.begin(), seen->scribe_told.end(),
          [&](const std::string& t) { return t.find(outcome) != std::string::npos; });
    };
    if (c.scribe_lives) {
      e.wait_until([&] { return told_outcome() == 1; });
      e.until_idle(scribe);
    }
    e.say("M-AGAIN carry on");
    e.wait_until([&] { return e.answered_in_ordinary_chat("M-AGAIN"); });
    e.until_idle();
    EXPECT_EQ(told_outcome(), c.scribe_lives ? 1 : 0);
    EXPECT_EQ(e.count("pending_says"), 0);
    EXPECT_EQ(e.count("kv WHERE key LIKE 'petition_under_way:%'"), 0);
    std::lock_guard hold(seen->m);
    EXPECT_TRUE(seen->unanswered.empty()) << seen->unanswered.front();
    agents::set_model_caller({});
  }
}

// Petitions of @scribe still open when a removal or a merge takes it away
// (the removal leaves them as they are), answered afterwards: a command
// outside the sandbox, a question and a fault. Nothing is carried out for
// the gone agent (no command runs, its workspace is not made again) and
// nothing is kept for it; each petition is settled, so it leaves the open
// list, and the answer says why. When @scribe is the agent a merge keeps,
// its petitions work as before.
TEST(WaitingWork, APetitionWhoseAgentIsGoneIsSettledAndCarriesOutNothing) {
  for (const Cut& c : cuts()) {
    SCOPED_TRACE(c.what);
    Village e;
    const std::int64_t scribe = e.add_agent("scribe");
    const std::int64_t keeper = e.add_agent("keeper");
    const auto vorlen = e.value<std::int64_t>("SELECT vorlen_id FROM agents WHERE id=?", {scribe});
    const fs::path ran = e.root / "ran";
    struct Asked {
      std::string kind, ask;
      Json detail;
      std::string action, text;
      // What @scribe's chat holds of the answer while it lives.
      std::string heard;
    };
    const std::vector<Asked> asked = {
        {"sandbox", "touch '" + ran.string() + "'",
         Json{{"tool", "shell"}, {"command", "touch '" + ran.string() + "'"}}, "approve", "",
         "and ran `touch '" + ran.string() + "'` outside the sandbox"},
        {"question", "Lunch?", Json::object(), "reply", "at noon", "(\"Lunch?\"): at noon"},
        {"fault", "Try again?", Json{{"message", "F-RETRY the job"}, {"from", "system"}}, "approve",
         "", "F-RETRY the job"},
    };
    std::vector<std::int64_t> ids;
    for (const Asked& a : asked) {
      auto p = db::insert_petition(*e.state->lock_db(), vorlen, scribe, a.kind, a.ask,
                                   OrderedJson::parse(a.detail.dump()));
      ASSERT_TRUE(p.ok()) << p.error().render();
      ids.push_back(p->id);
    }
    const fs::path workspace = must(agents::workspace_folder(*e.state, scribe, "scribe"));

    e.ok(c.op(scribe, keeper).dump());
    e.until_idle();
    const bool had_workspace = fs::exists(workspace);
    for (std::size_t i = 0; i < asked.size(); ++i) {
      SCOPED_TRACE(asked[i].kind);
      const Json answer{{"op", "answer"},
                        {"petition_id", ids[i]},
                        {"action", asked[i].action},
                        {"text", asked[i].text}};
      if (c.scribe_lives) {
        e.ok(answer.dump());
        e.wait_until([&] {
          return e.count("messages WHERE agent_id=? AND role='user' AND text LIKE '%' || ? || '%'",
                         {scribe, asked[i].heard}) == 1;
        });
      } else {
        EXPECT_EQ(e.error(answer.dump()), "@scribe is gone, so nothing was done");
      }
      EXPECT_NE(e.value<std::string>("SELECT status FROM petitions WHERE id=?", {ids[i]}), "open");
    }
    e.until_idle(scribe);
    EXPECT_EQ(fs::exists(ran), c.scribe_lives);
    if (!c.scribe_lives) {
      EXPECT_EQ(fs::exists(workspace), had_workspace);
    }
    EXPECT_EQ(e.count("petitions WHERE status='open'"), 0);
    EXPECT_EQ(e.count("pending_says"), 0);
    EXPECT_EQ(e.count("kv WHERE key LIKE 'petition_under_way:%'"), 0);
  }
}

// A stop falls between a merge's records and its files: the store holds
// @keeper renamed @scribe, and the files are as they were. The next start
// moves @keeper's workspace to its new name and copies @scribe's files in,
// as the merge would have; the start after it finds nothing left to do.
// Before, @keeper's files stayed under its old name, out of its reach, and
// @scribe's files were never copied.
TEST(WaitingWork, AMergeCutBeforeItsFilesFinishesThemAtTheNextStart) {
  Model model;
  model.release();
  Village e;
  const std::int64_t scribe = e.add_agent("scribe");
  const std::int64_t keeper = e.add_agent("keeper");
  auto place = [&](std::int64_t id, const std::string& slug) {
    return must(sandbox::workspace_place(*e.state, id, slug));
  };
  test_support::write_bytes(place(keeper, "keeper") / "ledger.txt", "books");
  test_support::write_bytes(place(scribe, "scribe") / "letters" / "one.txt", "dear");
  const fs::path workspaces = place(keeper, "keeper").parent_path();
  const fs::path tmp = test_support::temp_folder("waiting_work", "cut_merge");
  const fs::path snapshot = tmp / "cut.sqlite";
  const fs::path files_then = tmp / "workspaces";
  fs::remove(snapshot);
  fs::remove_all(files_then);
  merge::set_after_records_hook([&] {
    e.sql("VACUUM INTO '" + snapshot.string() + "'");
    fs::copy(workspaces, files_then, fs::copy_options::recursive);
  });
  e.ok(Json{{"op", "merge_agents"}, {"keep_id", keeper}, {"absorb_id", scribe}, {"name", "Scribe"}}
           .dump());
  merge::set_after_records_hook({});
  e.until_idle(keeper);
  fs::remove_all(workspaces);
  fs::rename(files_then, workspaces);
  e.restart(snapshot);

  EXPECT_EQ(e.value<std::string>("SELECT slug FROM agents WHERE id=?", {keeper}), "scribe");
  EXPECT_EQ(test_support::read_bytes(place(keeper, "scribe") / "ledger.txt"), "books");
  EXPECT_EQ(
      test_support::read_bytes(place(keeper, "scribe") / "from-scribe" / "letters" / "one.txt"),
      "dear");
  EXPECT_FALSE(fs::exists(place(keeper, "keeper")));
  EXPECT_EQ(e.count("kv WHERE key GLOB 'merge_files:*'"), 0);

  // Nothing is done twice: a file written since stays as it is.
  test_support::write_bytes(place(keeper, "scribe") / "from-scribe" / "letters" / "one.txt",
                            "edited");
  e.restart();
  EXPECT_EQ(
      test_support::read_bytes(place(keeper, "scribe") / "from-scribe" / "letters" / "one.txt"),
      "edited");
}

// Removes `agent` keeping its notes, files and chats; the copy of the
// database taken once its files were kept, as a stop then would leave it.
fs::path remove_keeping_all(Village& e, std::int64_t agent, const std::string& name) {
  const fs::path snapshot = test_support::temp_folder("waiting_work", name) / "cut.sqlite";
  fs::remove(snapshot);
  agents::set_after_files_kept_hook([&] { e.sql("VACUUM INTO '" + snapshot.string() + "'"); });
  e.ok(Json{{"op", "remove_agent"},
            {"agent_id", agent},
            {"keep", {{"notes", true}, {"files", true}, {"chats", true}}}}
           .dump());
  agents::set_after_files_kept_hook({});
  return snapshot;
}

// A stop falls after a removal moved the files it keeps and before the
// store kept the removal: @scribe is still there, and the next start puts
// its files back in its workspace, leaving no copy in the kept folder.
// Before, @scribe stayed with an empty workspace, its files out of reach.
TEST(WaitingWork, ARemovalCutAfterItsFilesWereKeptPutsThemBackAtTheNextStart) {
  Model model;
  model.release();
  Village e;
  const std::int64_t scribe = e.add_agent("scribe");
  const fs::path workspace = must(sandbox::workspace_place(*e.state, scribe, "scribe"));
  test_support::write_bytes(workspace / "draft.md", "draft");
  e.sql("INSERT INTO notes(agent_id,body,updated_at) VALUES(" + std::to_string(scribe) +
        ", 'my notes', 'x')");
  const fs::path snapshot = remove_keeping_all(e, scribe, "cut_removal");
  e.restart(snapshot);

  EXPECT_EQ(e.count("agents WHERE id=? AND removed_at IS NULL", {scribe}), 1);
  EXPECT_EQ(e.value<std::string>("SELECT body FROM notes WHERE agent_id=?", {scribe}), "my notes");
  EXPECT_EQ(e.count("library WHERE title='Notes kept from @scribe'"), 0);
  EXPECT_EQ(test_support::read_bytes(workspace / "draft.md"), "draft");
  EXPECT_TRUE(fs::is_empty(e.root / "kept"));
  EXPECT_EQ(e.count("kv WHERE key GLOB 'removal_files:*'"), 0);
}

// As above, with a file lying in the workspace's place at the next start:
// the files can't go back, and the mark and the kept folder stay. The start
// after the way is cleared puts them back. Before, the mark went at the
// first start, and the files stayed in the kept folder for good.
TEST(WaitingWork, ARemovalsFilesThatCantGoBackAreTriedAgainAtTheNextStart) {
  Model model;
  model.release();
  Village e;
  const std::int64_t scribe = e.add_agent("scribe");
  const fs::path workspace = must(sandbox::workspace_place(*e.state, scribe, "scribe"));
  test_support::write_bytes(workspace / "draft.md", "draft");
  const fs::path snapshot = remove_keeping_all(e, scribe, "blocked_removal");
  test_support::write_bytes(workspace, "in the way");
  e.restart(snapshot);

  EXPECT_EQ(e.count("kv WHERE key GLOB 'removal_files:*'"), 1);
  std::vector<fs::path> kept(fs::directory_iterator(e.root / "kept"), {});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(test_support::read_bytes(kept[0] / "draft.md"), "draft");
  EXPECT_EQ(test_support::read_bytes(workspace), "in the way");

  fs::remove(workspace);
  e.restart();
  EXPECT_EQ(test_support::read_bytes(workspace / "draft.md"), "draft");
  EXPECT_TRUE(fs::is_empty(e.root / "kept"));
  EXPECT_EQ(e.count("kv WHERE key GLOB 'removal_files:*'"), 0);
  EXPECT_EQ(e.count("agents WHERE id=? AND removed_at IS NULL", {scribe}), 1);
}

}  // namespace
}  // namespace vorlen::chat::waiting_testing
