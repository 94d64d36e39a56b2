// A chat's end, whichever way it comes, keeps what the person still needs:
// a message that waits runs in the agent's next chat, with the photo it
// carries (listed there, and seen by the model); a file attached and not
// sent yet can still be sent there, stored once; a file sent before still
// reads whole; and a temporary chat leaves nothing. A village stored before
// ids stopped naming what outlived their rows answers at once.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>

#include "core/agents/budget.h"
#include "core/agents/lifecycle.h"
#include "core/agents/seams.h"
#include "core/agents/states.h"
#include "core/attach/attach.h"
#include "core/attach/upload_pieces.h"
#include "core/backup/saves.h"
#include "core/base/base64.h"
#include "core/chat/chat.h"
#include "core/db/kv.h"
#include "core/db/open.h"
#include "core/db/sessions.h"
#include "core/db/vorlens.h"
#include "core/rpc/snapshot.h"
#include "core/work/records.h"
#include "tests/attach/fixtures.h"
#include "tests/chat/chat_fixture.h"

namespace vorlen::chat::testing {
namespace {

namespace fs = std::filesystem;
using agents::testing::kPatience;
using agents::testing::message;
using agents::testing::must;
using agents::testing::reply_of;
using attach::testing::make_picture;
using test_support::read_bytes;

// The model: every reply reports `tokens` of prompt, so that one call makes
// a chat long; the first call waits for `release`, so that messages said
// meanwhile wait behind it. What a call touches is shared with the caller
// it sets, so a worker still finishing a call after the test let go of its
// model touches nothing freed.
struct Model {
  struct Calls {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::vector<providers::ProviderMessage>> calls;
    std::vector<std::string> models;  // the model each call asked
    bool released = false;
  };
  explicit Model(std::uint64_t tokens) {
    agents::set_model_caller(
        [s = shared, tokens](const Settings&, const providers::ModelRequest& r,
                             const CancelToken& cancel) -> Result<providers::ModelReply> {
          std::unique_lock hold(s->m);
          bool first = s->calls.empty();
          s->calls.push_back(r.messages);
          s->models.push_back(r.model);
          s->cv.notify_all();
          while (first && !s->released && !cancel.cancelled()) {
            s->cv.wait_for(hold, std::chrono::milliseconds(10));
          }
          return reply_of({Block::Text{"noted"}}, tokens);
        });
  }
  void wait_for_first() {
    std::unique_lock hold(m);
    ASSERT_TRUE(cv.wait_for(hold, kPatience, [&] { return !calls.empty(); }));
  }
  void release() {
    std::lock_guard hold(m);
    shared->released = true;
    cv.notify_all();
  }
  // The pictures the model was shown with the message that begins so.
  std::size_t pictures_with(const std::string& text) {
    std::lock_guard hold(m);
    return chat::testing::pictures_with(calls, text);
  }
  std::string last_model() {
    std::lock_guard hold(m);
    return shared->models.empty() ? "" : shared->models.back();
  }
  std::shared_ptr<Calls> shared = std::make_shared<Calls>();
  std::mutex& m = shared->m;
  std::condition_variable& cv = shared->cv;
  std::vector<std::vector<providers::ProviderMessage>>& calls = shared->calls;
};

struct Ends : ChatEngine {
  using ChatEngine::ChatEngine;
  const std::string id = std::to_string(mayor);

  std::int64_t attach(const std::string& name, const std::string& bytes,
                      const std::string& key = "") {
    Json r = ok(R"({"op":"attach","agent_id":)" + id + R"(,"name":")" + name + R"(","data":")" +
                base64_encode(bytes) + (key.empty() ? "" : R"(","key":")" + key) + R"("})");
    return r.is_object() ? r["id"].get<std::int64_t>() : 0;
  }
  void say(const std::string& text, const std::vector<std::int64_t>& files = {}) {
    Json ids = files;
    ok(R"({"op":"say","agent_id":)" + id + R"(,"text":")" + text + R"(","attachments":)" +
       ids.dump() + "}");
  }
  // Whether the message that begins so has its answer stored after it.
  bool answered(const std::string& text) {
    return value<std::int64_t>(
               "SELECT count(*) FROM messages WHERE role='assistant' AND id > (SELECT "
               "COALESCE(MAX(id), 1e18) FROM messages WHERE text LIKE ? || '%' AND role='user')",
               {text}) > 0;
  }
  void until_answered(const std::string& text) {
    wait_until([&] { return answered(text); });
    wait_until([&] { return !agents::running_turn_of(*state, mayor); });
  }
  std::string file_of(std::int64_t attachment) {
    auto f = attach::read_attachment_file(*state, attachment);
    return f.ok() ? f->bytes : "<" + f.error().render() + ">";
  }
  // The names the chat shown now lists (by default the Mayor's).
  std::vector<std::string> listed() { return listed_for(mayor); }
  std::vector<std::string> listed_for(std::int64_t agent) {
    std::vector<std::string> names;
    for (const Json& a : ok(R"({"op":"attachments","agent_id":)" + std::to_string(agent) + "}")) {
      names.push_back(a["name"]);
    }
    return names;
  }
  // Whether any file under the data folder holds these bytes.
  bool on_disk(const std::string& bytes) { return kept_in(root, bytes); }
  bool kept_in(const fs::path& folder, const std::string& bytes) {
    if (!fs::exists(folder)) return false;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      if (e.is_regular_file() && read_bytes(e.path()).find(bytes) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  std::int64_t current_session() { return session_of(mayor); }
  // Whether any file under the data folder holds a run of 64 of these
  // bytes, taken every 4 KiB.
  bool any_run_on_disk(const std::string& bytes) {
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      const std::string held = read_bytes(e.path());
      for (std::size_t at = 0; at + 64 <= bytes.size(); at += 4096) {
        if (held.find(bytes.substr(at, 64)) != std::string::npos) return true;
      }
    }
    return false;
  }
  // The model the snapshot says the agent's open chat uses next.
  Json shown_model() {
    Json snap = rpc::snapshot_json(must(rpc::build_snapshot(*state)));
    for (const Json& a : snap["agents"]) {
      if (a["id"] == mayor) return a.contains("chat_model") ? a["chat_model"] : Json("<none>");
    }
    return Json("<no entry>");
  }
  // A neighbour's question waits for its answer here.
  std::optional<OneshotReceiver<InboxReply>> asked;
};

// Bytes that could be nothing else: any run of 64 of them is this file's.
std::string random_file(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(random() & 0xff);
  return s;
}

std::string picture(int width, int height) {
  fs::path file = test_support::temp_folder("ends", "picture") / "p.png";
  make_picture(file, width, height);
  return read_bytes(file);
}

TEST(ChatEnds, EveryWayKeepsWhatThePersonStillNeeds) {
  const std::string photo = picture(64, 48);
  const std::string own_photo = picture(48, 64);
  struct Way {
    std::string name;
    // After "first" began (holding the model) with the sent file, and the
    // unsent file was attached: the photo is attached and "look" said, and
    // the chat ends this way.
    std::function<void(Ends&, std::int64_t photo_id)> end;
    bool temporary = false;  // the chat that ends is a temporary one
  };
  const Way ways[] = {
      {"the turn's own start past the size", [](Ends& e, std::int64_t p) { e.say("look", {p}); }},
      {"another turn's start",
       [](Ends& e, std::int64_t p) {
         e.say("plain words");
         e.say("look", {p});
       }},
      {"a neighbour's question",
       [](Ends& e, std::int64_t p) {
         auto [tx, rx] = oneshot<InboxReply>();
         e.asked.emplace(std::move(rx));
         InboxMessage ask = message("how is the mill?", MessageOrigin::agent("miller", 77));
         ask.reply = std::move(tx);
         e.state->deliver_to_cottage(e.mayor, std::move(ask));
         e.say("look", {p});
       }},
      {"new_chat",
       [](Ends& e, std::int64_t p) {
         e.say("look", {p});
         e.ok(R"({"op":"new_chat","agent_id":)" + e.id + "}");
       }},
      {"a temporary chat closing", [](Ends&, std::int64_t) {}, true},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    Model model(90'000);
    Ends e;
    std::int64_t sent = e.attach("kept.txt", "KEPT words sent before");
    e.say("first", {sent});
    model.wait_for_first();
    std::int64_t unsent = e.attach("plan.txt", "PLAN words not sent yet", "k-plan");
    std::int64_t photo_id = 0;
    if (way.temporary) {
      // The unsent file goes into the temporary chat with the person; there
      // a photo is sent, and a message with a file of its own said behind
      // "first"; then the temporary chat closes, taking that message along,
      // and "look" is said with a photo in the next chat.
      e.ok(R"({"op":"new_chat","agent_id":)" + e.id + R"(,"temporary":true})");
      const std::int64_t secret_photo = e.attach("secret.png", own_photo);
      e.put(e.mayor, "user", "human",
            must(attach::message_with_attachments(*e.state, e.mayor, "secret", {secret_photo})));
      const std::int64_t draft = e.attach("draft.txt", "DRAFT words of the temporary chat");
      e.say("secret waiting", {draft});
      e.ok(R"({"op":"new_chat","agent_id":)" + e.id + "}");
      photo_id = e.attach("p.png", photo, "k-photo");
      e.say("look", {photo_id});
    } else {
      photo_id = e.attach("p.png", photo, "k-photo");
      way.end(e, photo_id);
    }
    model.release();
    e.until_answered("look");
    if (e.asked) {
      EXPECT_TRUE(e.asked->recv_for(kPatience).ok());
    }

    // The waiting message ran in the agent's chat of now, with its photo.
    EXPECT_EQ(e.value<std::int64_t>("SELECT session_id FROM messages WHERE text LIKE 'look%'"),
              e.current_session());
    EXPECT_NE(e.value<std::int64_t>("SELECT session_id FROM messages WHERE text LIKE 'first%'"),
              e.current_session());
    EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM petitions WHERE kind='fault'"), 0);
    EXPECT_EQ(model.pictures_with("look"), 1u);
    EXPECT_EQ(e.file_of(photo_id), photo);
    // The unsent file can be sent there, and sent again under its key it is
    // the one copy.
    auto listed = e.listed();
    EXPECT_NE(std::find(listed.begin(), listed.end(), "p.png"), listed.end());
    EXPECT_NE(std::find(listed.begin(), listed.end(), "plan.txt"), listed.end());
    EXPECT_TRUE(attach::message_with_attachments(*e.state, e.mayor, "now", {unsent}).ok());
    EXPECT_EQ(e.attach("plan.txt", "PLAN words not sent yet", "k-plan"), unsent);
    EXPECT_EQ(e.attach("p.png", photo, "k-photo"), photo_id);
    EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM attachments"), 3);
    // The file sent before reads whole.
    EXPECT_EQ(e.file_of(sent), "KEPT words sent before");
    if (way.temporary) {
      // Nothing of the temporary chat: its messages, its own files and their
      // bytes.
      EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM messages WHERE text LIKE 'secret%'"),
                0);
      // (By name: an id that went may be given to a later file.)
      EXPECT_EQ(e.value<std::int64_t>(
                    "SELECT count(*) FROM attachments WHERE name IN ('draft.txt', 'secret.png')"),
                0);
      EXPECT_FALSE(e.on_disk("DRAFT words of the temporary chat"));
      EXPECT_FALSE(e.on_disk(own_photo));
      EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM conversations WHERE temporary<>0"), 0);
    }
  }
}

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

// A model reply held until the test lets it go: its stream begins at once
// and the rest follows the gate's opening.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void let_go() {
    std::lock_guard hold(m);
    open = true;
    cv.notify_all();
  }
};

fakes::FakeResponse held_reply(const std::shared_ptr<Gate>& gate, const std::string& text,
                               fakes::FakeUsage usage) {
  std::vector<std::string> events =
      fakes::AnthropicFake::text_events({text}, "claude-sonnet-4-6", "end_turn", usage);
  fakes::FakeResponse r = fakes::AnthropicFake::stream({events.front()});
  std::string rest;
  for (std::size_t i = 1; i < events.size(); ++i) rest += events[i];
  r.more = [gate, rest](std::size_t n) -> std::string {
    if (n > 0) return "";
    std::unique_lock hold(gate->m);
    gate->cv.wait_for(hold, kPatience, [&] { return gate->open; });
    return rest;
  };
  return r;
}

// A temporary chat, every way it ends, through the Anthropic stand-in whose
// replies report 90,000 tokens of prompt. While it is open it shows every
// message back to its first, however often it grew past its size, and the
// model goes on in a new session. Once it closed, with its turn done or
// still running, nothing of it is in any chat, the store, the data folder or
// a later model call, and no fault is raised; its spending stays counted.
TEST(ChatEnds, ATemporaryChatIsShownWholeWhileOpenAndLeavesNothingOnceClosed) {
  LoadsAsTheProgramDoes loads;
  const std::string model = "claude-sonnet-5-5";
  struct Way {
    std::string name;
    int grows = 0;  // times it grows past its size before it ends
    // Ends the chat of agent `a`; none for a chat that only grew.
    std::function<void(Ends&, std::int64_t a, const std::string& save)> close;
    bool removes = false;  // the agent goes
    // The village is put back as the save holds it (with its spending), or
    // the running turn is cut, so its call is not counted.
    bool swaps_village = false;
    bool cuts_turn = false;
  };
  auto op = [](Ends& e, std::int64_t a, const std::string& name) {
    e.ok(R"({"op":")" + name + R"(","agent_id":)" + std::to_string(a) + "}");
  };
  const Way ways[] = {
      {"grown past its size once", 1, nullptr},
      {"grown past its size twice", 2, nullptr},
      {"new_chat", 1, [&](Ends& e, std::int64_t a, const std::string&) { op(e, a, "new_chat"); }},
      {"new_session", 1,
       [&](Ends& e, std::int64_t a, const std::string&) { op(e, a, "new_session"); }},
      {"a save's load", 1,
       [](Ends& e, std::int64_t, const std::string& save) {
         must(backup::load_village(*e.state, save));
       },
       false, true, true},
      {"a kill and the next start, then new_chat", 1,
       [&](Ends& e, std::int64_t a, const std::string&) {
         e.state->clear_agent_slots();
         must(agents::start_turn_engine(*e.state));
         op(e, a, "new_chat");
       },
       false, false, true},
      {"remove_agent keeping chats", 1,
       [](Ends& e, std::int64_t a, const std::string&) {
         must(agents::remove_agent(*e.state, a, {false, false, true}));
       },
       true, false, true},
  };
  for (const Way& way : ways) {
    for (bool running : {false, true}) {
      if (running && !way.close) continue;
      SCOPED_TRACE(way.name + (running ? ", its turn running" : ", its turn done"));
      fakes::AnthropicFake api;
      api.expect_key("sk-ant-test");
      const fakes::FakeUsage big{90'000, 5, 0, 0};
      Ends e(anthropic_settings(api), true);
      const std::int64_t a = e.add_agent("ada", model);
      const std::string id = std::to_string(a);
      auto say = [&](const std::string& text) {
        e.ok(R"({"op":"say","agent_id":)" + id + R"(,"text":")" + text + R"("})");
      };
      auto settle = [&] { e.wait_until([&] { return !agents::running_turn_of(*e.state, a); }); };
      auto shown = [&] {
        std::vector<std::string> texts;
        const Json view = e.ok(R"({"op":"chat","agent_id":)" + id + "}");
        for (const Json& item : view["items"]) {
          if (item.contains("text")) texts.push_back(item["text"]);
        }
        return texts;
      };
      auto requests = [&] { return api.requests().size(); };
      const std::string save = must(backup::save_village(*e.state, "before"));

      e.ok(R"({"op":"new_chat","agent_id":)" + id + R"(,"temporary":true})");
      Json file = e.ok(R"({"op":"attach","agent_id":)" + id + R"(,"name":"t.txt","data":")" +
                       base64_encode("TEMPFILE words") + R"("})");
      const std::int64_t first_session = e.session_of(a);
      std::vector<std::string> expected;
      for (int n = 0; n <= way.grows; ++n) {
        // A word of its own, which the search indexes keep as it stands.
        const std::string q = "secret " + std::to_string(n) + " zyxquartzword";
        api.push(fakes::AnthropicFake::stream(fakes::AnthropicFake::text_events(
            {"SECRET answer " + std::to_string(n)}, "claude-sonnet-4-6", "end_turn", big)));
        const std::size_t before = requests();
        if (n == 0) {
          e.ok(R"({"op":"say","agent_id":)" + id + R"(,"text":")" + q + R"(","attachments":[)" +
               std::to_string(file["id"].get<std::int64_t>()) + "]}");
        } else {
          say(q);
        }
        e.wait_until([&] { return requests() > before; });
        settle();
        expected.push_back(q);
        expected.push_back("SECRET answer " + std::to_string(n));
      }
      ASSERT_EQ(e.value<std::int64_t>("SELECT count(*) FROM messages WHERE role='assistant' AND "
                                      "text LIKE 'SECRET answer%'"),
                way.grows + 1);
      // Open: every message back to its first, its file still listed, and
      // the model went on in a new session, reading only what came after.
      std::vector<std::string> texts = shown();
      auto at = texts.begin();
      for (const std::string& t : expected) {
        at = std::find_if(at, texts.end(), [&](const std::string& s) { return s.starts_with(t); });
        EXPECT_NE(at, texts.end()) << t << " is not shown in its place";
      }
      EXPECT_NE(e.session_of(a), first_session);
      EXPECT_EQ(api.requests().back().body.find("secret 0"), std::string::npos);
      EXPECT_EQ(e.listed_for(a), std::vector<std::string>{"t.txt"});
      EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM conversations WHERE temporary<>0"), 1);
      // A save taken while it is open holds none of it (checked with the
      // whole data folder once it closed).
      must(backup::save_village(*e.state, "while open"));
      if (!way.close) continue;

      std::shared_ptr<Gate> gate;
      if (running) {
        gate = std::make_shared<Gate>();
        api.push(held_reply(gate, "SECRET late answer", big));
        const std::size_t before = requests();
        say("secret last");
        e.wait_until([&] { return requests() > before; });
      }
      way.close(e, a, save);
      if (gate) gate->let_go();
      settle();
      const std::int64_t calls_made = static_cast<std::int64_t>(requests());

      // Closed: nothing of it anywhere, and no fault.
      EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM messages WHERE text LIKE '%secret%' "
                                      "OR text LIKE '%SECRET%' OR blocks LIKE '%SECRET%'"),
                0);
      EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM conversations WHERE temporary<>0"), 0);
      EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM earlier_sessions"), 0);
      EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM kv WHERE (key GLOB 'ctx:*' OR key "
                                      "GLOB 'sys:*' OR key GLOB 'tools:*') AND CAST(substr(key, "
                                      "instr(key, ':') + 1) AS INTEGER) NOT IN (SELECT id FROM "
                                      "sessions)"),
                0);
      EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM kv WHERE key GLOB 'call_result:*' AND "
                                      "CAST(substr(key, 13) AS INTEGER) NOT IN (SELECT id FROM "
                                      "messages)"),
                0);
      EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM petitions WHERE kind='fault'"), 0);
      // No byte of it in any file of the data folder: the database's free
      // pages, its search indexes and its log included.
      // (Its first words whole: the record of the person's villages holds
      // "secret " before an identity, which may begin with a 0.)
      for (const char* words :
           {"TEMPFILE words", "SECRET answer", "secret 0 zyxquartzword", "zyxquartzword"}) {
        EXPECT_FALSE(e.on_disk(words)) << words;
      }
      if (!way.swaps_village) {
        EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM calls WHERE agent_id=?", {a}),
                  calls_made - (running && way.cuts_turn ? 1 : 0));
      }
      if (!way.removes) {
        // The next chat holds nothing of it, nor does its model call.
        EXPECT_EQ(shown(), std::vector<std::string>{});
        const std::size_t before = requests();
        say("hello");
        e.wait_until([&] { return requests() > before; });
        settle();
        const std::string& body = api.requests().back().body;
        EXPECT_EQ(body.find("secret"), std::string::npos);
        EXPECT_EQ(body.find("SECRET"), std::string::npos);
        EXPECT_EQ(shown(), (std::vector<std::string>{"hello", "hello"}));
        EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM petitions WHERE kind='fault'"), 0);
      }
    }
  }
}

// A temporary chat closes while messages sent into it still wait to run:
// held back by the spent allowance (with a file of its own), or queued
// behind its running turn. They go with it, its file too, and the person is
// told once; an ordinary chat's held message and one sent into the next chat
// still run, in the chat that is current.
TEST(ChatEnds, WhatWaitsForATemporaryChatGoesWithItAndNothingElseDoes) {
  for (const std::string way : {"new_chat", "new_session"}) {
    for (bool allowance : {true, false}) {
      SCOPED_TRACE(way + (allowance ? ", held by the allowance" : ", behind its running turn"));
      // Sent into the ordinary chat, it may be held (and shown in the chat
      // current then) before or after the temporary chat opens; it stays the
      // ordinary chat's either way.
      Model model(100);
      if (allowance) model.release();
      Ends e("daily_budget = 5.0\n", true);
      auto waiting = [&] {
        return e.value<std::int64_t>(
            "SELECT (SELECT count(*) FROM paused_work) + (SELECT count(*) FROM pending_says)");
      };
      if (allowance) {
        must(agents::raise_today(*e.state, 0));
        e.say("ordinary held");
        e.wait_until([&] { return waiting() == 1; });
      }
      e.ok(R"({"op":"new_chat","agent_id":)" + e.id + R"(,"temporary":true})");
      const std::int64_t file = e.attach("s.txt", "SECRETFILE words");
      if (allowance) {
        e.say("secret held", {file});
        e.wait_until([&] { return waiting() == 2; });
      } else {
        e.say("secret running");
        model.wait_for_first();
        e.say("secret queued", {file});
        EXPECT_EQ(waiting(), 1);
      }
      e.ok(R"({"op":")" + way + R"(","agent_id":)" + e.id + "}");
      EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM messages WHERE text=?",
                                      {std::string(kHeldWorkDropped)}),
                1);
      EXPECT_EQ(waiting(), allowance ? 1 : 0);
      const std::size_t calls_open = [&] {
        std::lock_guard hold(model.m);
        return model.calls.size();
      }();
      e.say("next one");
      model.release();
      if (allowance) must(agents::raise_today(*e.state, 5));
      e.until_answered("next one");
      // The ordinary chat's held message runs, in the chat current now.
      auto read_after_close = [&](const std::string& words) {
        std::lock_guard hold(model.m);
        for (std::size_t n = calls_open; n < model.calls.size(); ++n) {
          for (const auto& m : model.calls[n]) {
            for (const Block& b : m.blocks) {
              const auto* t = b.as<Block::Text>();
              if (t && t->text.find(words) != std::string::npos) return true;
            }
          }
        }
        return false;
      };
      if (allowance) e.wait_until([&] { return read_after_close("ordinary held"); });
      e.wait_until([&] { return waiting() == 0 && !agents::running_turn_of(*e.state, e.mayor); });

      EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM messages WHERE text LIKE '%secret%'"),
                0);
      EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM messages WHERE text=?",
                                      {std::string(kHeldWorkDropped)}),
                1);
      EXPECT_FALSE(e.on_disk("SECRETFILE words"));
      EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM petitions WHERE kind='fault'"), 0);
      // No later model call reads them.
      std::lock_guard hold(model.m);
      for (std::size_t n = calls_open; n < model.calls.size(); ++n) {
        for (const auto& m : model.calls[n]) {
          for (const Block& b : m.blocks) {
            const auto* t = b.as<Block::Text>();
            EXPECT_TRUE(!t || t->text.find("secret") == std::string::npos) << t->text;
          }
        }
      }
    }
  }
}

// `save` with a file attached and not sent; `new_chat`; a temporary chat
// with a file of its own; `load` of the save: the save's files read whole,
// the unsent one is in its chat again, and the temporary chat's file is gone
// from the disk.
TEST(ChatEnds, ASavesLoadGivesItsFilesBackAndClosesTheTemporaryChat) {
  Model model(100);
  model.release();
  Ends e("daily_budget = 5.0\n", true);
  backup::LoadServices services;
  services.stop_all = agents::stop_all_keeping_says;
  services.start_agent_workers = agents::start_agent_workers;
  backup::set_load_services(services);
  struct Unset {
    ~Unset() { backup::set_load_services({}); }
  } unset;

  std::int64_t sent = e.attach("kept.txt", "KEPT words sent before");
  e.say("first", {sent});
  e.until_answered("first");
  std::int64_t unsent = e.attach("plan.txt", "PLAN words not sent yet");
  std::string save = must(backup::save_village(*e.state, "before"));
  e.ok(R"({"op":"new_chat","agent_id":)" + e.id + "}");
  e.ok(R"({"op":"new_chat","agent_id":)" + e.id + R"(,"temporary":true})");
  const std::string own_photo = picture(40, 30);
  e.attach("secret.png", own_photo);

  must(backup::load_village(*e.state, save));
  EXPECT_EQ(e.file_of(sent), "KEPT words sent before");
  EXPECT_EQ(e.file_of(unsent), "PLAN words not sent yet");
  EXPECT_EQ(e.listed(), (std::vector<std::string>{"kept.txt", "plan.txt"}));
  EXPECT_FALSE(e.on_disk(own_photo));
}

// The first message of a chat runs however the chat before it ended, and
// the photo it carries stays: a long temporary chat, then a new chat.
TEST(ChatEnds, AfterALongTemporaryChatTheNextChatAnswers) {
  Model model(90'000);
  model.release();
  Ends e;
  e.ok(R"({"op":"new_chat","agent_id":)" + e.id + R"(,"temporary":true})");
  e.say("a long secret");
  e.until_answered("a long secret");
  e.ok(R"({"op":"new_chat","agent_id":)" + e.id + "}");
  const std::string photo = picture(30, 30);
  std::int64_t p = e.attach("p.png", photo);
  e.say("hello again", {p});
  e.until_answered("hello again");
  EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM petitions WHERE kind='fault'"), 0);
  EXPECT_EQ(model.pictures_with("hello again"), 1u);
  EXPECT_EQ(e.file_of(p), photo);
  // Nothing named by the temporary chat's session is left for a later one.
  EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM kv WHERE (key LIKE 'ctx:%' OR key LIKE "
                                  "'sys:%' OR key LIKE 'tools:%') AND CAST(substr(key, instr(key, "
                                  "':') + 1) AS INTEGER) NOT IN (SELECT id FROM sessions)"),
            0);
}

// A village an earlier version stored, which kept the prompt size, system
// prompt and tool set of a deleted session whose id the next chat takes:
// the first message is answered at once, in a chat of its own.
TEST(ChatEnds, AVillageStoredWithAStaleEntryAnswersAtOnce) {
  Model model(100);
  model.release();
  std::int64_t stale_session = 0;
  auto earlier_version = [&](const fs::path& file) {
    db::Connection c = must(db::open_database(file));
    // As an earlier version leaves it: no triggers, no clearing done.
    must(
        c.exec("DROP TRIGGER IF EXISTS sessions_gone; DROP TRIGGER IF EXISTS messages_gone; DROP "
               "TRIGGER IF EXISTS "
               "conversations_gone; DROP TRIGGER IF EXISTS attachments_gone; DROP TRIGGER IF "
               "EXISTS session_ids_given; DELETE FROM kv WHERE key IN ('chat_ends', "
               "'session_ids')"));
    std::int64_t v = must(db::insert_vorlen(c, "Old", 0, 0));
    std::int64_t a = must(db::insert_agent(c, v, "elder", "r", "p", "rehearsal", {}, true));
    std::int64_t kept = must(db::current_session(c, a));
    must(db::insert_message(c, kept, a, "user", "human", std::nullopt, "long ago", {}));
    must(db::end_sessions(c, a, file.parent_path() / "attachments"));
    stale_session = must(db::current_session(c, a));
    must(db::kv_set(c, "ctx:" + std::to_string(stale_session), "90000"));
    must(db::kv_set(c, "sys:" + std::to_string(stale_session), "STALE PROMPT"));
    must(db::kv_set(c, "tools:" + std::to_string(stale_session), "[\"web\"]"));
    must(c.execute("DELETE FROM sessions WHERE id=?", {stale_session}));
  };
  Ends e("daily_budget = 5.0\n", true, earlier_version);
  ASSERT_EQ(e.current_session(), stale_session);  // the id came back
  e.say("hello");
  e.until_answered("hello");
  EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM petitions WHERE kind='fault'"), 0);
  EXPECT_EQ(e.value<std::int64_t>("SELECT session_id FROM messages WHERE text='hello'"),
            stale_session);
  EXPECT_NE(e.value<std::string>("SELECT value FROM kv WHERE key='sys:' || ?", {stale_session}),
            "STALE PROMPT");
}

// A file attached in a chat that holds nothing yet goes on through a
// temporary chat opened next, which may take that chat's session id, and
// outlives it.
TEST(ChatEnds, AFileNotSentOutlivesATemporaryChatThatTookItsChatsIds) {
  Model model(100);
  model.release();
  Ends e;
  std::int64_t plan = e.attach("plan.txt", "PLAN words");
  e.ok(R"({"op":"new_chat","agent_id":)" + e.id + R"(,"temporary":true})");
  EXPECT_EQ(e.listed(), std::vector<std::string>{"plan.txt"});
  e.ok(R"({"op":"new_chat","agent_id":)" + e.id + "}");
  EXPECT_EQ(e.file_of(plan), "PLAN words");
  EXPECT_EQ(e.listed(), std::vector<std::string>{"plan.txt"});
}

// An upload that was still being stored when the chat ended joins the chat
// shown now, where the person's message goes.
TEST(ChatEnds, AnUploadUnderWayWhenTheChatEndsJoinsTheNextChat) {
  Model model(100);
  model.release();
  Ends e;
  e.put(e.mayor, "user", "human", "earlier words");  // the chat stays, ended
  std::int64_t agent = e.mayor;
  CoreState* state = e.state.get();
  attach::set_upload_step_hook([state, agent](std::string_view step) {
    if (step == "upload: file written") (void)close_current_chat(*state, agent);
  });
  struct Unhook {
    ~Unhook() { attach::set_upload_step_hook({}); }
  } unhook;
  std::int64_t p = e.attach("notes.txt", "NOTES");
  attach::set_upload_step_hook({});
  EXPECT_EQ(e.listed(), std::vector<std::string>{"notes.txt"});
  EXPECT_TRUE(attach::message_with_attachments(*e.state, e.mayor, "see", {p}).ok());
  EXPECT_EQ(e.file_of(p), "NOTES");
}

// An upload in pieces left unfinished when its chat ends. A temporary
// chat's, whichever way the chat closes (its end, a save's load, a kill
// between its end and the letting go followed by a start, or while its last
// piece is being stored), leaves no byte of what was sent anywhere in the
// data folder, and its next piece finds nothing held, so the page starts
// over into the chat current then. An ordinary chat's goes on into the next
// chat, and so does a temporary chat's when that only grew past its size.
TEST(ChatEnds, AnUnfinishedUploadGoesWithItsTemporaryChat) {
  const std::string file = random_file(66'000, 95);
  const std::int64_t total = 66'000, piece = 24'000;
  LoadsAsTheProgramDoes loads;
  struct Unhook {
    ~Unhook() { attach::set_upload_step_hook({}); }
  } unhook;
  struct Way {
    std::string name;
    bool temporary;  // the upload began in a temporary chat
    std::function<void(Ends&, const std::string& save)> end;
    bool goes_on;                // its last piece stores the file
    bool at_last_piece = false;  // the chat ends while the last piece is stored
  };
  const std::string new_chat = R"({"op":"new_chat","agent_id":1})";
  const Way ways[] = {
      {"new_chat", true, [&](Ends& e, const std::string&) { e.ok(new_chat); }, false},
      {"new_session", true,
       [](Ends& e, const std::string&) { e.ok(R"({"op":"new_session","agent_id":1})"); }, false},
      {"a save's load (taken in that chat)", true,
       [](Ends& e, const std::string& save) { must(backup::load_village(*e.state, save)); }, false},
      {"a kill between its end and the letting go, then a start", true,
       [&](Ends& e, const std::string&) {
         {
           auto db = e.state->lock_db();
           auto tx = must(db::Transaction::begin(*db, true));
           must(agents::end_agent_chat_locked(*db, e.mayor, {}));
           must(tx.commit());
         }
         // Killed here: the end is kept, the pieces are still there.
         ASSERT_TRUE(e.any_run_on_disk(file.substr(0, 2 * piece)));
         attach::tidy_gathered_uploads(*e.state);
       },
       false},
      {"new_chat while its last piece is being stored", true,
       [](Ends& e, const std::string&) {
         CoreState* state = e.state.get();
         std::int64_t agent = e.mayor;
         attach::set_upload_step_hook([state, agent](std::string_view step) {
           if (step == "upload: file written") {
             attach::set_upload_step_hook({});
             (void)configure_new_chat(*state, agent, std::nullopt, false);
           }
         });
       },
       false, true},
      {"an ordinary chat's new_chat", false, [&](Ends& e, const std::string&) { e.ok(new_chat); },
       true},
      {"a temporary chat that only grew past its size", true,
       [](Ends& e, const std::string&) {
         e.say("a long secret");
         e.until_answered("a long secret");
         e.say("and more");
         e.until_answered("and more");
       },
       true},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    Model model(90'000);
    model.release();
    Ends e("daily_budget = 5.0\n", true);
    ASSERT_EQ(e.mayor, 1);
    if (way.temporary) e.ok(R"({"op":"new_chat","agent_id":1,"temporary":true})");
    std::string save = must(backup::save_village(*e.state, "in-chat"));
    ASSERT_EQ(e.received(e.piece("k-scan", 0, total, file.substr(0, piece), "scan.bin")), piece);
    ASSERT_EQ(e.received(e.piece("k-scan", piece, total, file.substr(piece, piece), "scan.bin")),
              2 * piece);

    way.end(e, save);
    if (!way.goes_on && !way.at_last_piece) {
      EXPECT_FALSE(e.any_run_on_disk(file.substr(0, 2 * piece)));
    }
    Result<Json> last = e.piece("k-scan", 2 * piece, total, file.substr(2 * piece), "scan.bin");
    attach::set_upload_step_hook({});
    if (way.goes_on) {
      EXPECT_EQ(e.received(last), -1);
      if (last.ok() && last->contains("id")) {
        EXPECT_EQ(e.file_of((*last)["id"].get<std::int64_t>()), file);
      }
      EXPECT_EQ(e.listed(), std::vector<std::string>{"scan.bin"});
      continue;
    }
    // Nothing of it is held: the piece is told to start over, and no byte of
    // what was sent is left.
    EXPECT_EQ(e.received(last), 0);
    EXPECT_FALSE(e.any_run_on_disk(file));
    EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM attachments WHERE name='scan.bin'"), 0);
    if (e.received(last) != 0) continue;
    // Started over, it goes into the chat current now.
    EXPECT_EQ(e.received(e.piece("k-scan", 0, total, file.substr(0, piece), "scan.bin")), piece);
    EXPECT_EQ(e.received(e.piece("k-scan", piece, total, file.substr(piece), "scan.bin")), -1);
    EXPECT_EQ(e.listed(), std::vector<std::string>{"scan.bin"});
  }
}

// A chat that only grew past its size goes on with the model chosen for it
// and in its project: the next turns ask that model, and the snapshot names
// it. A new chat starts from the agent's own again.
TEST(ChatEnds, AChatThatOnlyGrewKeepsItsModelAndProject) {
  Model model(90'000);
  model.release();
  Ends e;
  const std::string own = e.value<std::string>("SELECT model FROM agents WHERE id=?", {e.mayor});
  const std::string chosen = "claude-haiku-5-5";
  ASSERT_NE(own, chosen);
  auto project = [&] {
    return e.value<std::int64_t>("SELECT project_id FROM conversations WHERE session_id=?",
                                 {e.current_session()});
  };
  e.ok(R"({"op":"new_chat","agent_id":)" + e.id + "}");
  const std::int64_t general = project();
  e.sql(
      "INSERT INTO projects(vorlen_id, name, created_at) SELECT vorlen_id, 'Mill', 't' FROM "
      "agents WHERE id=" +
      e.id);
  const std::int64_t mill = e.value<std::int64_t>("SELECT max(id) FROM projects");
  ASSERT_NE(mill, general);

  e.ok(R"({"op":"new_chat","agent_id":)" + e.id + R"(,"project_id":)" + std::to_string(mill) + "}");
  e.ok(R"({"op":"set_chat_model","agent_id":)" + e.id + R"(,"model":")" + chosen + R"("})");
  e.say("a long talk");
  e.until_answered("a long talk");
  const std::int64_t before = e.current_session();
  e.say("and then");  // its start finds the chat past its size
  e.until_answered("and then");
  ASSERT_NE(e.current_session(), before);
  EXPECT_EQ(e.shown_model(), chosen);
  EXPECT_EQ(chat_model(*e.state, e.mayor), chosen);
  EXPECT_EQ(project(), mill);
  e.say("once more");
  e.until_answered("once more");
  EXPECT_EQ(model.last_model(), chosen);

  // The person's new chat starts fresh.
  e.ok(R"({"op":"new_chat","agent_id":)" + e.id + "}");
  EXPECT_EQ(e.shown_model(), Json());
  EXPECT_EQ(project(), general);
  e.say("hello");
  e.until_answered("hello");
  EXPECT_EQ(model.last_model(), own);
}

}  // namespace
}  // namespace vorlen::chat::testing
