// A message belongs to the chat it was sent to: an ordinary chat's message
// is stored and answered in an ordinary chat, however a temporary chat opens
// and closes around it, with its files, also across copies and restarts; a
// temporary chat's last words go with it and reach no later chat or model
// call; and a page's message written in a chat that ended is refused,
// storing nothing.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "core/agents/budget.h"
#include "core/agents/routing.h"
#include "core/agents/seams.h"
#include "core/agents/states.h"
#include "core/agents/turn_loop.h"
#include "core/agents/worker.h"
#include "core/attach/attach.h"
#include "core/attach/upload_pieces.h"
#include "core/backup/backup.h"
#include "core/backup/backup_internal.h"
#include "core/backup/saves.h"
#include "core/base/base64.h"
#include "core/chat/chat.h"
#include "core/db/copies.h"
#include "core/db/open.h"
#include "core/db/sessions.h"
#include "core/platform/instance_lock.h"
#include "core/vorlen/vorlen.h"
#include "tests/attach/fixtures.h"
#include "tests/base/file_bytes.h"
#include "tests/base/temp_folder.h"
#include "tests/chat/chat_fixture.h"
#include "tests/chat/kinds_fixture.h"
#include "tests/vorlen/open_again.h"

namespace vorlen::chat::kinds_testing {
namespace {

using vorlen::chat::testing::ChatEngine;
using vorlen::chat::testing::Kinds;
using vorlen::chat::testing::Model;

namespace fs = std::filesystem;
using agents::testing::kPatience;
using agents::testing::must;
using agents::testing::reply_of;
using attach::testing::make_picture;
using test_support::read_bytes;

std::string picture(int width, int height) {
  fs::path file = test_support::temp_folder("kinds", "picture") / "p.png";
  make_picture(file, width, height);
  return read_bytes(file);
}

// Holds the worker once it has taken the first message and before its
// turn stores it (the turn's read mark is seeded in between), until the
// test lets it go. The hook's state is shared with it, so a turn seeded
// after the test let go touches nothing freed.
struct Taken {
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
    bool entered = false;
    bool open = false;
  };
  Taken() {
    agents::ToolServices tools;
    tools.seed_turn_read = [g = gate](CoreState&, std::int64_t,
                                      const std::optional<std::string>&) -> Status {
      std::unique_lock hold(g->m);
      if (g->calls++ > 0) return ok_status();
      g->entered = true;
      g->cv.notify_all();
      g->cv.wait_for(hold, kPatience, [&] { return g->open; });
      return ok_status();
    };
    agents::set_tool_services(tools);
  }
  void wait_entered() {
    std::unique_lock hold(gate->m);
    ASSERT_TRUE(gate->cv.wait_for(hold, kPatience, [&] { return gate->entered; }));
  }
  void let_go() {
    std::lock_guard hold(gate->m);
    gate->open = true;
    gate->cv.notify_all();
  }
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
};

// A save's load stops the workers, starts them again and lets go of the
// uploads in pieces of the temporary chats it closes, as the program's does.
struct LoadsAsTheProgramDoes {
  LoadsAsTheProgramDoes() {
    backup::LoadServices services;
    services.stop_all = agents::stop_all_keeping_says;
    services.start_agent_workers = agents::start_agent_workers;
    services.close_temporary_uploads = attach::let_go_of_temporary_chats_uploads;
    backup::set_load_services(services);
  }
  ~LoadsAsTheProgramDoes() { backup::set_load_services({}); }
};

// A stop and a start over the same data folder, as the program's end and
// its next start: the workers stop, the state lets go of the village, and
// the start closes what the stop left and starts the workers again, which
// take what was kept for them from the store.
void restart(Kinds& e) {
  // The folder's lock, as the program's start takes it: it goes last in the
  // state's destructor, which may run on a worker's thread after the test
  // let go, so the next start waits until the connections are closed.
  if (!e.state->instance_lock.held()) {
    e.state->instance_lock = must(acquire_instance_lock(Paths::under(e.root)));
  }
  e.events.reset();
  e.state->clear_agent_slots();
  std::weak_ptr<CoreState> gone = e.state;
  e.state.reset();
  e.wait_until([&] { return gone.expired(); });
  // Thrown, not asserted: the test must stop here, with no state to go on with.
  if (!gone.expired())
    throw std::runtime_error("the village's state was still held after its stop");
  OpenHooks hooks;
  hooks.close_interrupted_turns = agents::close_interrupted_turns;
  hooks.tidy_uploads = attach::tidy_gathered_uploads;
  hooks.check_allowance_at_start = agents::check_allowance_at_start;
  hooks.start_agent_workers = [](CoreState& state) {
    install_chat();
    return agents::start_turn_engine(state);
  };
  e.state = must(vorlen::testing::open_again(Paths::under(e.root), hooks));
  e.events.emplace(e.state->subscribe_events());
}

// The village file of an export, written where a save is found.
void database_of_export(const fs::path& archive, const fs::path& target) {
  backup::ZipReader zip = must(backup::open_backup_archive(archive));
  for (bool more = must(zip.first()); more; more = must(zip.next())) {
    if (must(zip.entry()).name != "vorlen.sqlite") continue;
    must(zip.open_entry());
    std::ofstream out(target, std::ios::binary);
    char buffer[65536];
    for (std::size_t n; (n = must(zip.read(buffer, sizeof buffer))) > 0;) out.write(buffer, n);
    must(zip.close_entry());
    return;
  }
  ADD_FAILURE() << "no village in the export";
}

// `say` with the chat the message was written in: kept while that chat is
// the agent's, refused once it ended or for another agent's chat, storing
// nothing; a check by key reads as without it; `chat` names the chat shown.
TEST(ChatKinds, AMessageWrittenInAChatThatEndedIsRefusedStoringNothing) {
  Model model;
  model.release();
  Kinds e;
  const std::int64_t other = e.add_agent("ada");
  const std::int64_t first = e.shown_session();
  Json written = e.say_request("in the first chat", {}, "k-first");
  written["session_id"] = first;
  EXPECT_EQ(e.ok(written.dump())["agent_id"], e.mayor);
  e.wait_until([&] { return e.count("messages WHERE text='in the first chat'") == 1; });
  e.until_idle();

  e.new_chat(true);
  const std::int64_t temporary = e.shown_session();
  EXPECT_NE(temporary, first);
  const std::int64_t other_chat = e.session_of(other);
  struct Case {
    std::string name;
    std::int64_t chat;
  };
  const Case refused[] = {{"an ended chat", first},
                          {"another agent's chat", other_chat},
                          {"a chat never given", temporary + 1000}};
  int n = 0;
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const std::int64_t messages = e.count("messages");
    Json late = e.say_request("late words", {}, "k-late-" + std::to_string(++n));
    late["session_id"] = c.chat;
    EXPECT_EQ(e.error(late.dump()), std::string(agents::kChatEnded));
    EXPECT_EQ(e.count("pending_says"), 0);
    EXPECT_EQ(e.count("messages"), messages);
    // Its key was not taken: the check says the program has nothing.
    Json check = late;
    check["check"] = true;
    EXPECT_EQ(e.ok(check.dump()), (Json{{"kept", false}}));
  }
  // The message of the first chat, checked with its chat named, is kept.
  Json check = written;
  check["check"] = true;
  EXPECT_EQ(e.ok(check.dump()), (Json{{"agent_id", e.mayor}, {"kept", true}}));
  // A mention sends it on from the chat it was written in to the other
  // agent's.
  Json mention = e.say_request("@ada from the temporary chat");
  mention["session_id"] = temporary;
  EXPECT_EQ(e.ok(mention.dump())["agent_id"], other);
  // Written in the chat open now, it is kept there.
  Json now = e.say_request("in the temporary chat");
  now["session_id"] = temporary;
  e.ok(now.dump());
  e.wait_until([&] {
    return e.count("messages WHERE text='in the temporary chat' AND session_id=?", {temporary}) ==
           1;
  });
}

// The ways an ordinary chat's message waits (behind a running turn, held by
// the allowance; with a photo and without) against when a temporary chat
// opens and closes around it (at once; while the turn runs, with words of
// its own; after the running turn answered): the message is stored once, in
// an ordinary chat, with its answer and its photo, also after a restart,
// and nothing of it runs in the temporary chat.
TEST(ChatKinds, AnOrdinaryChatsWaitingMessageIsStoredOnceInAnOrdinaryChat) {
  const std::string photo = picture(40, 30);
  enum class Wait { behind, held, taken };
  enum class When { at_once, while_running, after_answer };
  for (Wait wait : {Wait::behind, Wait::held, Wait::taken}) {
    for (bool with_photo : {false, true}) {
      for (When when : {When::at_once, When::while_running, When::after_answer}) {
        SCOPED_TRACE(std::string(wait == Wait::behind ? "behind a running turn"
                                 : wait == Wait::held ? "held"
                                                      : "taken by the worker, not yet stored") +
                     (with_photo ? ", with a photo" : "") + ", the temporary chat " +
                     (when == When::at_once         ? "at once"
                      : when == When::while_running ? "while the turn runs"
                                                    : "after the answer"));
        Model model;
        Kinds e("daily_budget = 5.0\n", true);
        std::optional<Taken> taken;
        if (wait == Wait::behind) {
          e.say("M-A [hold] a long answer");
          model.wait_holding();
        } else if (wait == Wait::held) {
          must(agents::raise_today(*e.state, 0));
        } else {
          taken.emplace();
        }
        std::vector<std::int64_t> files;
        if (with_photo) files.push_back(e.attach("p.png", photo));
        e.say("M-B with a key", files, "k-b");
        if (wait == Wait::held) e.wait_until([&] { return e.count("paused_work") == 1; });
        if (taken) taken->wait_entered();

        e.new_chat(true);
        if (when == When::while_running) {
          e.say("T-1 words of the temporary chat");
          if (wait == Wait::held) e.wait_until([&] { return e.count("paused_work") == 2; });
        } else if (when == When::after_answer && wait == Wait::taken) {
          // Taken before the temporary chat opened, it runs in the chat it
          // was sent into.
          model.release();
          taken->let_go();
          e.wait_until([&] { return e.answered_in_ordinary_chat("M-B"); });
          e.until_idle();
        } else if (when == When::after_answer) {
          if (wait == Wait::behind) {
            model.release();
            e.wait_until([&] { return e.answered_in_ordinary_chat("M-A"); });
            e.until_idle();
          } else {
            must(agents::raise_today(*e.state, 5));
          }
          // It waits, kept, while the temporary chat is open.
          EXPECT_EQ(e.stored("M-B"), wait == Wait::held ? 1 : 0);
          EXPECT_EQ(e.waiting(), 1);
          EXPECT_FALSE(model.read("M-B"));
        }
        EXPECT_EQ(e.ok(R"({"op":"say","agent_id":)" + e.id +
                       R"(,"text":"M-B with a key","key":"k-b","check":true,"attachments":)" +
                       Json(files).dump() + "}")["kept"],
                  true);
        e.new_chat(false);
        model.release();
        if (taken) taken->let_go();
        if (wait == Wait::held) must(agents::raise_today(*e.state, 5));
        e.wait_until([&] { return e.answered_in_ordinary_chat("M-B"); });
        e.until_idle();
        e.wait_until([&] { return e.waiting() == 0; });

        EXPECT_EQ(e.stored("M-B"), 1);
        EXPECT_EQ(e.count("messages WHERE text LIKE '%T-1%'"), 0);
        EXPECT_EQ(e.count("petitions WHERE kind='fault'"), 0);
        if (with_photo) {
          EXPECT_GE(model.pictures_with("M-B"), 1u);
          // Listed in the chat shown now, where it ran (one taken before
          // the temporary chat opened ran in the chat it was sent into).
          if (!(wait == Wait::taken && when == When::after_answer)) {
            auto listed = e.listed();
            EXPECT_NE(std::find(listed.begin(), listed.end(), "p.png"), listed.end());
          }
        }
        // After a restart, the same is stored.
        e.state->clear_agent_slots();
        db::Connection again = must(db::open_database(e.root / "vorlen.sqlite"));
        EXPECT_EQ(must(again.query_value<std::int64_t>(
                      "SELECT count(*) FROM messages WHERE role='user' AND text LIKE 'M-B%'")),
                  1);
        EXPECT_EQ(must(again.query_value<std::int64_t>(
                      "SELECT count(*) FROM messages m JOIN conversations v ON "
                      "v.session_id=m.session_id WHERE m.role='assistant' AND v.temporary=0 AND "
                      "m.session_id=(SELECT session_id FROM messages WHERE text LIKE 'M-B%')")),
                  1);
      }
    }
  }
}

// A held message and a restart while a temporary chat is open, or after it
// closed and before the message ran, with the Anthropic API answering: an
// ordinary chat's message is stored once, in an ordinary chat, with its
// answer, and the model is sent its photo; a temporary chat's own message
// goes with it, reaching no later chat or model call.
TEST(ChatKinds, HeldMessagesKeepTheirChatsKindAcrossARestart) {
  const std::string photo = picture(32, 24);
  enum class Restart { while_temporary_open, after_it_closed };
  struct Case {
    std::string name;
    bool ordinary;  // whose message is held: an ordinary chat's or the temporary one's
    Restart restart;
    bool raised_while_open = false;  // the allowance raised before the temporary chat closes
  };
  const Case cases[] = {
      {"an ordinary chat's message, a restart while the temporary chat is open", true,
       Restart::while_temporary_open},
      {"an ordinary chat's message, a restart after the temporary chat closed", true,
       Restart::after_it_closed},
      {"a temporary chat's own message, a restart while it is open", false,
       Restart::while_temporary_open},
      {"an ordinary chat's message, a restart, the allowance raised while the temporary chat is "
       "open",
       true, Restart::while_temporary_open, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::AnthropicFake api;
    api.expect_key("sk-ant-test");
    Kinds e(chat::testing::anthropic_settings(api), true);
    e.sql("UPDATE agents SET model='claude-sonnet-5-5'");
    // The request bodies the API was sent that hold these words.
    auto sent = [&](const std::string& words) {
      std::vector<std::string> bodies;
      for (const auto& r : api.requests()) {
        if (r.body.find(words) != std::string::npos) bodies.push_back(r.body);
      }
      return bodies;
    };
    must(agents::raise_today(*e.state, 0));
    if (!c.ordinary) e.new_chat(true);
    const std::int64_t file =
        c.ordinary ? e.attach("p.png", photo) : e.attach("s.txt", "SECRETFILE words");
    const std::string words = c.ordinary ? "M-held look at this" : "T-held secret-words last";
    e.say(words, {file}, "k-held");
    e.wait_until([&] { return e.count("paused_work") == 1; });
    if (c.ordinary) e.new_chat(true);

    if (c.restart == Restart::after_it_closed) e.new_chat(false);
    restart(e);
    if (c.raised_while_open) {
      // It waits, kept, while the temporary chat is open.
      must(agents::raise_today(*e.state, 5));
      e.ok(R"({"op":"resume_paused"})");
      e.until_idle();
      EXPECT_EQ(e.waiting(), 1);
      EXPECT_TRUE(sent("M-held").empty());
    }
    if (c.restart == Restart::while_temporary_open) e.new_chat(false);

    Json check{{"op", "say"},     {"agent_id", e.mayor}, {"text", words},
               {"key", "k-held"}, {"check", true},       {"attachments", Json::array({file})}};
    Json kept = e.ok(check.dump());
    if (c.ordinary) {
      EXPECT_EQ(kept["kept"], true) << kept.dump();
    } else {
      EXPECT_TRUE(kept.value("gone", false) || kept["kept"] == false) << kept.dump();
    }
    must(agents::raise_today(*e.state, 5));
    e.ok(R"({"op":"resume_paused"})");
    if (c.ordinary) {
      e.wait_until([&] { return e.answered_in_ordinary_chat("M-held"); });
      e.until_idle();
      EXPECT_EQ(e.stored("M-held"), 1);
      const auto bodies = sent("M-held");
      ASSERT_FALSE(bodies.empty());
      EXPECT_NE(bodies.back().find(R"("type":"image")"), std::string::npos);
    } else {
      e.say("after words");
      e.wait_until([&] { return e.answered_in_ordinary_chat("after words"); });
      e.until_idle();
      EXPECT_EQ(e.count("messages WHERE text LIKE '%secret-words%'"), 0);
      EXPECT_FALSE(sent("after words").empty());
      EXPECT_TRUE(sent("secret-words").empty());
      EXPECT_TRUE(sent("SECRETFILE").empty());
      auto listed = e.listed();
      EXPECT_EQ(std::find(listed.begin(), listed.end(), "s.txt"), listed.end());
    }
    EXPECT_EQ(e.waiting(), 0);
    EXPECT_EQ(e.count("petitions WHERE kind='fault'"), 0);
  }
}

// A temporary chat's last words, however they wait (behind its running
// turn, held by the allowance, just said with the agent idle) and whichever
// way it closes at once: nothing of them is stored, in any later chat or
// model call, and a check by key says they went with it.
TEST(ChatKinds, ATemporaryChatsLastWordsGoWithIt) {
  enum class Wait { behind, held, idle, taken };
  for (Wait wait : {Wait::behind, Wait::held, Wait::idle, Wait::taken}) {
    for (std::string close : {"new_chat", "new_session", "new_chat temporary"}) {
      SCOPED_TRACE(std::string(wait == Wait::behind ? "behind its running turn"
                               : wait == Wait::held ? "held"
                               : wait == Wait::idle ? "the agent idle"
                                                    : "taken by the worker, not yet stored") +
                   ", closed by " + close);
      Model model;
      Kinds e("daily_budget = 5.0\n", true);
      std::optional<Taken> taken;
      if (wait == Wait::taken) taken.emplace();
      e.new_chat(true);
      if (wait == Wait::behind) {
        e.say("T-A [hold] secret-words of the start");
        model.wait_holding();
      } else if (wait == Wait::held) {
        must(agents::raise_today(*e.state, 0));
      }
      const std::int64_t file = e.attach("s.txt", "SECRETFILE words");
      e.say("T-B secret-words last", {file}, "k-last");
      if (wait == Wait::held) e.wait_until([&] { return e.count("paused_work") == 1; });
      if (taken) taken->wait_entered();
      if (close == "new_chat temporary") {
        e.new_chat(true);
      } else {
        e.ok(R"({"op":")" + close + R"(","agent_id":)" + e.id + "}");
      }
      EXPECT_EQ(e.ok(R"({"op":"say","agent_id":)" + e.id +
                     R"(,"text":"T-B secret-words last","key":"k-last","check":true,)"
                     R"("attachments":[)" +
                     std::to_string(file) + "]}"),
                (Json{{"gone", true}, {"kept", false}}));
      model.release();
      if (taken) taken->let_go();
      if (wait == Wait::held) must(agents::raise_today(*e.state, 5));
      e.say("after words");
      e.wait_until([&] {
        return e.count(
                   "messages WHERE role='assistant' AND session_id=(SELECT "
                   "session_id FROM messages WHERE text LIKE 'after words%')") > 0;
      });
      e.until_idle();

      EXPECT_EQ(e.count("messages WHERE text LIKE '%secret-words%'"), 0);
      EXPECT_EQ(e.waiting(), 0);
      EXPECT_EQ(e.count("petitions WHERE kind='fault'"), 0);
      // The next chat's model calls hold none of them.
      ASSERT_TRUE(model.read("after words"));
      std::lock_guard hold(model.m);
      for (const auto& call : model.calls) {
        EXPECT_FALSE(call.empty()) << "a model call was given nothing to read";
        if (call.empty()) continue;
        const auto* last =
            call.back().blocks.empty() ? nullptr : call.back().blocks[0].as<Block::Text>();
        if (!last || last->text.find("after words") == std::string::npos) continue;
        for (const auto& m : call) {
          for (const Block& b : m.blocks) {
            const auto* t = b.as<Block::Text>();
            EXPECT_TRUE(!t || t->text.find("secret-words") == std::string::npos) << t->text;
          }
        }
      }
    }
  }
}

// A temporary chat that closes after a turn stored its tool's results and
// before the turn read the chat again for its next model call: the turn ends
// there. The model is called no more (a call would have nothing to read, and
// a provider refuses that), no fault is raised and nothing of the chat is
// stored. The test holds the agents' slots while the tool answers, so the
// worker waits where it marks itself thinking again, after storing the
// results, while the chat closes; the close is the store's part of it (the
// rest of a close hands kept messages over through the slots).
TEST(ChatKinds, ATurnWhoseTemporaryChatClosesBetweenItsCallsCallsTheModelNoMore) {
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::size_t> calls;  // how many messages each call was given
    bool in_tool = false;
    bool go = false;
  };
  auto shared = std::make_shared<Shared>();
  Kinds e;
  agents::set_model_caller([s = shared](const Settings&, const providers::ModelRequest& r,
                                        const CancelToken&) -> Result<providers::ModelReply> {
    std::lock_guard hold(s->m);
    s->calls.push_back(r.messages.size());
    if (r.messages.empty()) return Error("messages: at least one message is required");
    if (s->calls.size() == 1) return reply_of({agents::testing::tool_call("t1", "look")});
    return reply_of({Block::Text{"noted"}});
  });
  agents::ToolServices tools;
  tools.run_tool = [s = shared](const std::shared_ptr<CoreState>&, const db::Agent&,
                                std::string_view, const Json&, const std::vector<std::int64_t>&,
                                const CancelToken&) -> Result<tools::ToolOutput> {
    std::unique_lock hold(s->m);
    s->in_tool = true;
    s->cv.notify_all();
    s->cv.wait_for(hold, kPatience, [&] { return s->go; });
    return tools::ToolOutput{"seen", std::nullopt, false};
  };
  agents::set_tool_services(tools);

  e.new_chat(true);
  e.say("T-C secret-words for a tool");
  {
    std::unique_lock hold(shared->m);
    ASSERT_TRUE(shared->cv.wait_for(hold, kPatience, [&] { return shared->in_tool; }));
  }
  {
    auto slots = e.state->agent_slots.lock();
    {
      std::lock_guard hold(shared->m);
      shared->go = true;
      shared->cv.notify_all();
    }
    e.wait_until([&] { return e.count("messages WHERE kind='tool'") == 1; });
    auto db = e.state->lock_db();
    auto closing = must(db::Savepoint::begin(*db, "close"));
    must(agents::end_agent_chat_locked(*db, e.mayor, {}));
    must(closing.release());
  }
  e.wait_until([&] {
    AgentState now = agents::agent_state_of(*e.state, e.mayor).first;
    return now != AgentState::thinking && now != AgentState::working;
  });

  {
    std::lock_guard hold(shared->m);
    EXPECT_EQ(shared->calls, std::vector<std::size_t>{1});
  }
  EXPECT_EQ(e.count("petitions"), 0);
  EXPECT_EQ(e.count("messages WHERE text LIKE '%secret-words%'"), 0);
  EXPECT_EQ(e.waiting(), 0);
}

// A save, an export and the day's copy taken while a temporary chat is
// open keep the ordinary chat's held message and its photo: loaded later,
// with the allowance raised, the message runs and the model sees the photo.
TEST(ChatKinds, ACopyTakenWhileATemporaryChatIsOpenKeepsHeldWorkAndItsPhoto) {
  const std::string photo = picture(36, 28);
  for (std::string copy : {"save", "export", "the day's copy"}) {
    SCOPED_TRACE(copy);
    Model model;
    model.release();
    Kinds e("daily_budget = 5.0\n", true);
    LoadsAsTheProgramDoes loads;
    must(agents::raise_today(*e.state, 0));
    const std::int64_t p = e.attach("p.png", photo);
    e.say("M-held look at this", {p});
    e.wait_until([&] { return e.count("paused_work") == 1; });
    e.new_chat(true);
    e.say("T-1 secret-words");
    e.wait_until([&] { return e.count("paused_work") == 2; });

    std::string name = "copy.vorlen";
    fs::create_directories(e.state->paths.saves);
    if (copy == "save") {
      name = must(backup::save_village(*e.state, "while temporary"));
    } else if (copy == "export") {
      const fs::path archive = test_support::temp_folder("kinds", "export") / "x.dunmir";
      must(backup::export_backup(*e.state, archive));
      database_of_export(archive, e.state->paths.saves / name);
    } else {
      auto made = [&] {
        auto db = e.state->lock_db();
        return must(db::daily_backup(*db, e.root / "vorlen.sqlite", db::kDailyCopiesKept));
      }();
      ASSERT_TRUE(made.has_value());
      fs::copy_file(*made, e.state->paths.saves / name);
    }
    e.new_chat(false);  // the temporary chat closes

    must(backup::load_village(*e.state, name));
    EXPECT_EQ(e.count("messages WHERE text LIKE '%secret-words%'"), 0);
    const std::size_t calls_at_load = [&] {
      std::lock_guard hold(model.m);
      return model.calls.size();
    }();
    must(agents::raise_today(*e.state, 5));
    e.ok(R"({"op":"resume_paused"})");
    e.wait_until([&] { return e.answered_in_ordinary_chat("M-held"); });
    e.until_idle();
    EXPECT_EQ(e.stored("M-held"), 1);
    std::lock_guard hold(model.m);
    std::size_t pictures = 0;
    for (std::size_t n = calls_at_load; n < model.calls.size(); ++n) {
      for (const auto& m : model.calls[n]) {
        for (const Block& b : m.blocks) {
          const auto* image = b.as<Block::Image>();
          pictures += image && fs::exists(image->path);
        }
      }
    }
    EXPECT_GE(pictures, 1u);
  }
}

// Pushes the agent's current chat past its size: the next turn's start
// finds it so and the chat goes on in a new session.
void grow_past_size(Kinds& e) {
  e.sql("INSERT OR REPLACE INTO kv(key, value) VALUES('ctx:" + std::to_string(e.shown_session()) +
        "', '" + std::to_string(agents::kSessionTokenLimit + 1) + "')");
}

// Whether the message that holds these words is stored with an answer
// after it in its own session, and that session is the one shown now.
bool answered_in_shown_chat(Kinds& e, const std::string& words) {
  return e.value<std::int64_t>(
             "SELECT count(*) FROM messages m WHERE m.role='user' AND m.text LIKE '%' || ? || '%' "
             "AND "
             "m.session_id=? AND EXISTS(SELECT 1 FROM messages a WHERE "
             "a.session_id=m.session_id AND a.role='assistant' AND a.id>m.id)",
             {words, e.shown_session()}) == 1;
}

// A chat that only grew past its size goes on in a new session, whichever
// turn's start found it so: the person ended nothing, so a message the page
// wrote in it meanwhile (still naming the session it showed) is stored
// once, in the chat it went on as, and answered, also after more growth;
// sent again with its key it is not stored twice. Once the person ended
// that chat, the message is refused as before.
TEST(ChatKinds, AMessageWrittenInAChatThatOnlyGrewIsKeptInTheChatItWentOnAs) {
  enum class Then { nothing, new_chat, temporary_chat };
  struct Case {
    std::string name;
    bool temporary;     // the chat that grows is a temporary one
    bool by_neighbour;  // a neighbour's question's start finds it grown, else the person's own
    int grows;          // times it goes on in a new session
    Then then;          // what the person does before the page's message comes
  };
  const Case cases[] = {
      {"grown at its own turn's start", false, false, 1, Then::nothing},
      {"grown at a neighbour's question's start", false, true, 1, Then::nothing},
      {"grown twice in a row", false, false, 2, Then::nothing},
      {"grown twice, by a neighbour and by its own", false, true, 2, Then::nothing},
      {"grown, then a new chat", false, false, 1, Then::new_chat},
      {"grown twice, then a temporary chat", false, true, 2, Then::temporary_chat},
      {"a temporary chat grown", true, false, 1, Then::nothing},
      {"a temporary chat grown, then closed", true, false, 1, Then::new_chat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Model model;
    model.release();
    Kinds e;
    if (c.temporary) e.new_chat(true);
    const std::int64_t written_in = e.shown_session();
    e.say("G-0 first words");
    e.wait_until([&] { return answered_in_shown_chat(e, "G-0"); });
    e.until_idle();
    for (int n = 1; n <= c.grows; ++n) {
      const std::int64_t before = e.shown_session();
      grow_past_size(e);
      const std::string words = "G-" + std::to_string(n);
      if (c.by_neighbour && n == 1) {
        InboxReply reply =
            e.ask(e.mayor, agents::testing::message(words, MessageOrigin::agent("miller", 77)));
        EXPECT_TRUE(reply.ok());
      } else {
        e.say(words);
      }
      e.wait_until([&] { return answered_in_shown_chat(e, words); });
      e.until_idle();
      ASSERT_NE(e.shown_session(), before);
    }
    if (c.then != Then::nothing) e.new_chat(c.then == Then::temporary_chat);

    Json late = e.say_request("L-late words", {}, "k-late");
    late["session_id"] = written_in;
    Json check = late;
    check["check"] = true;
    if (c.then != Then::nothing) {
      EXPECT_EQ(e.error(late.dump()), std::string(agents::kChatEnded));
      EXPECT_EQ(e.ok(check.dump()), (Json{{"kept", false}}));
      EXPECT_EQ(e.waiting(), 0);
      EXPECT_EQ(e.stored("L-late"), 0);
      continue;
    }
    Result<Json> kept = e.op(late.dump());
    EXPECT_TRUE(kept.ok()) << (kept.ok() ? "" : kept.error().render());
    if (!kept.ok()) continue;
    EXPECT_EQ(*kept, (Json{{"agent_id", e.mayor}}));
    EXPECT_EQ(e.ok(check.dump()), (Json{{"agent_id", e.mayor}, {"kept", true}}));
    e.wait_until([&] { return answered_in_shown_chat(e, "L-late"); });
    e.until_idle();
    // The page's resend of it finds it kept.
    EXPECT_EQ(e.ok(late.dump()), (Json{{"agent_id", e.mayor}}));
    e.until_idle();
    EXPECT_EQ(e.stored("L-late"), 1);
    EXPECT_TRUE(model.read("L-late words"));
  }
}

// A message kept for the next start in a chat that then only grew past its
// size runs after the restart in the chat it went on as, with its answer;
// also when a temporary chat opens while the worker holds it: it then runs
// in the ordinary chat's last session, never in the session that ended.
TEST(ChatKinds, AKeptMessageOfAChatThatOnlyGrewRunsAfterARestart) {
  for (bool temporary_opens : {false, true}) {
    SCOPED_TRACE(temporary_opens ? "a temporary chat opens as it runs" : "after the restart");
    Model model;
    model.release();
    Kinds e("daily_budget = 5.0\n", true);
    const std::int64_t written_in = e.shown_session();
    e.say("G-0 first words");
    e.wait_until([&] { return answered_in_shown_chat(e, "G-0"); });
    e.until_idle();
    grow_past_size(e);
    e.say("G-1 grows it");
    e.wait_until([&] { return answered_in_shown_chat(e, "G-1"); });
    e.until_idle();
    const std::int64_t went_on_in = e.shown_session();
    ASSERT_NE(went_on_in, written_in);
    // Kept while the first chat was current, and not yet run at the stop
    // (the workers stopped first, so that none takes it before the stop).
    e.state->clear_agent_slots();
    e.sql("INSERT INTO pending_says(agent_id, text, created_at, session_id) VALUES(" + e.id +
          ", 'P-kept words', '2026-01-01T00:00:00Z', " + std::to_string(written_in) + ")");
    std::optional<Taken> taken;
    if (temporary_opens) taken.emplace();
    restart(e);
    if (taken) {
      taken->wait_entered();
      e.new_chat(true);
      taken->let_go();
    }
    e.wait_until([&] {
      return e.value<std::int64_t>(
                 "SELECT count(*) FROM messages m WHERE m.text LIKE '%P-kept%' AND "
                 "m.session_id=?1 AND EXISTS(SELECT 1 FROM messages a WHERE a.session_id=?1 AND "
                 "a.role='assistant' AND a.id>m.id)",
                 {went_on_in}) == 1;
    });
    e.until_idle();
    EXPECT_EQ(e.stored("P-kept"), 1);
    EXPECT_EQ(e.waiting(), 0);
  }
}

// An ordinary chat's message with a photo and a text file waits behind a
// running turn while the person starts a new ordinary chat (or the program
// restarts, or both): the chat read shows it waiting, with its files, as
// waiting in the chat shown (not as waiting for another chat); once it runs
// the model is given the photo and the file's words, and the chat shows the
// message once, its files listed there.
TEST(ChatKinds, AMessageWaitingBehindATurnKeepsItsFilesAndItsPlaceInSight) {
  const std::string photo = picture(40, 30);
  struct Case {
    std::string name;
    bool new_chat;
    bool restarts;
  };
  const Case cases[] = {{"nothing meanwhile", false, false},
                        {"a new chat", true, false},
                        {"a restart", false, true},
                        {"a new chat and a restart", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Model model;
    Kinds e("daily_budget = 5.0\n", true);
    e.say("M-A [hold] a long answer");
    model.wait_holding();
    const std::int64_t p = e.attach("p.png", photo);
    const std::int64_t t = e.attach("notes.txt", "TEXTFILE words inside");
    e.say("M-B look at these", {p, t}, "k-b");
    if (c.new_chat) e.new_chat(false);
    // After a restart nothing runs before the waiting message: the start's
    // worker takes it at once, and is held there until the read, as a
    // slower machine leaves it.
    std::optional<Taken> taken;
    if (c.restarts) {
      taken.emplace();
      restart(e);
      taken->wait_entered();
    }

    const std::string read = R"({"op":"chat","agent_id":)" + e.id + "}";
    Json shown = e.ok(read);
    if (taken) taken->let_go();
    ASSERT_TRUE(shown.contains("waiting")) << shown.dump();
    ASSERT_EQ(shown["waiting"].size(), 1u);
    const std::string waiting = shown["waiting"][0]["text"];
    EXPECT_NE(waiting.find("[Attached picture: p.png (attachment #"), std::string::npos);
    EXPECT_NE(waiting.find("TEXTFILE words inside"), std::string::npos);
    EXPECT_FALSE(shown["waiting"][0].contains("elsewhere")) << shown.dump();
    EXPECT_EQ(e.listed(), (std::vector<std::string>{"p.png", "notes.txt"}));

    model.release();
    e.wait_until([&] { return answered_in_shown_chat(e, "M-B"); });
    e.until_idle();
    EXPECT_GE(model.pictures_with("M-B"), 1u);
    EXPECT_TRUE(model.read("TEXTFILE words inside"));
    EXPECT_EQ(e.stored("M-B"), 1);
    shown = e.ok(read);
    EXPECT_FALSE(shown.contains("waiting")) << shown.dump();
    int items = 0;
    for (const Json& item : shown["items"]) {
      items += item["text"].get<std::string>().starts_with(waiting);
    }
    EXPECT_EQ(items, 1) << shown.dump();
    EXPECT_EQ(e.listed(), (std::vector<std::string>{"p.png", "notes.txt"}));
  }
}

}  // namespace
}  // namespace vorlen::chat::kinds_testing
