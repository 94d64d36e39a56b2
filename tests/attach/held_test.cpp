// A message held back and run later keeps the pictures and scans it was sent
// with: whichever way it was held (the day's allowance spent, a halt while
// it waited or as its turn began, its turn paused mid-way, a STOP ALL or a
// restart while it was held, a queued message), and in the chat it was sent
// in or in the next one (a new chat, or its chat grown past its size), the
// model's request that answers it carries the picture's image block or the
// scan's document block, once, in the message that names the file, and the
// chat shows the message with its file once.
// The model is the loopback Anthropic stand-in, which keeps every request.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>

#include "core/agents/budget.h"
#include "core/agents/prompt.h"
#include "core/agents/states.h"
#include "core/attach/attach.h"
#include "core/base/base64.h"
#include "core/chat/chat.h"
#include "core/chat/install.h"
#include "core/db/calls.h"
#include "core/queue/queue.h"
#include "core/rpc/chat_ops.h"
#include "core/rpc/dispatch.h"
#include "core/rpc/rpc.h"
#include "core/rpc/work_services.h"
#include "core/work/grants.h"
#include "tests/agents/engine_fixture.h"
#include "tests/attach/fixtures.h"
#include "tests/fakes/anthropic_fake.h"

namespace vorlen::attach {
namespace {

using namespace testing;
using agents::testing::Engine;
using agents::testing::kPatience;
using agents::testing::must;
using fakes::AnthropicFake;
using fakes::FakeResponse;

// Holds a streamed reply after its first event until the test opens it, so
// that its agent is busy for as long as the test needs.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void release() {
    {
      std::lock_guard<std::mutex> l(m);
      open = true;
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> l(m);
    cv.wait_for(l, kPatience, [&] { return open; });
  }
};

std::string settings_for(const AnthropicFake& api, const std::string& budget) {
  return "daily_budget = " + budget + "\n[anthropic]\napi_key = \"sk-ant-test\"\nbase_url = \"" +
         api.base_url() + "\"\n";
}

// The Mayor on an Anthropic model, the chat and the queue installed, the
// database in a file so that the program can start again on it.
struct Village : Engine {
  AnthropicFake& api;
  std::string m;  // the Mayor's id as text

  Village(AnthropicFake& model, const std::string& budget)
      : Engine(settings_for(model, budget), true, true), api(model), m(std::to_string(mayor)) {
    chat::install_chat();
    queue::install_queue_services();
    sql("UPDATE agents SET model='claude-sonnet-5-5' WHERE id=" + m);
  }
  ~Village() {
    state->clear_agent_slots();
    wait_until([&] { return !state->queue_running.load(); });
    rpc::set_queue_services({});
    rpc::set_chat_ops({});
  }

  Json ok(const std::string& request) {
    auto rpc = read_rpc_text(request);
    auto r = rpc ? rpc::dispatch_rpc(state, rpc.take()) : Result<Json>(rpc.error());
    EXPECT_TRUE(r.ok()) << request << ": " << (r.ok() ? "" : r.error().render());
    return r.ok() ? r.value() : Json();
  }
  std::int64_t count(const std::string& query) { return value<std::int64_t>(query); }

  std::int64_t upload(const std::string& name, const std::string& bytes) {
    Rpc::Attach r;
    r.agent_id = mayor;
    r.name = name;
    r.data = base64_encode(bytes);
    return must(rpc::dispatch_rpc(state, Rpc(r)))["id"].get<std::int64_t>();
  }
  void say(const std::string& text, std::vector<std::int64_t> files = {}) {
    Json req{{"op", "say"}, {"agent_id", mayor}, {"text", text}};
    if (!files.empty()) req["attachments"] = files;
    ok(req.dump());
  }

  // A call of $0.10 on record spends an allowance below it, though nothing
  // has halted yet.
  void spend_a_call() {
    auto db = state->lock_db();
    must(db::insert_call(*db, mayor, vorlen, "claude-sonnet-5-5", 10, 10, 0.1, 5));
  }

  // The program stops and starts again on the same data folder: a new run
  // (boot id), new workers, the budget checked as at start.
  void restart() {
    state->clear_agent_slots();
    events.reset();
    CoreStateInit init;
    init.paths = Paths::under(root);
    state = CoreState::create(must(db::open_database(root / "vorlen.sqlite")), std::move(init));
    (void)current_settings(*state);
    agents::install_turn_engine(*state);
    must(agents::start_agent_workers(*state));
    events.emplace(state->subscribe_events());
    must(agents::check_allowance_at_start(*state));
  }
};

struct File {
  std::string name;
  std::function<std::string(const fs::path& folder)> bytes;
  std::string block;       // the block type the model is sent
  std::string media_type;  // and its source's media type
  std::string named;       // how the message names the file
};

const File kPicture{"red.png",
                    [](const fs::path& folder) {
                      make_picture(folder / "red.png", 60, 40);
                      return read_bytes(folder / "red.png");
                    },
                    "image", "image/jpeg", "[Attached picture: red.png (attachment #"};
const File kScan{"scan.pdf", [](const fs::path&) { return make_pdf({""}); }, "document",
                 "application/pdf", "[Attached PDF: scan.pdf (attachment #"};

// The file's reference as a message names it.
File named_as(File f, std::int64_t id) {
  f.named += std::to_string(id) + ")";
  return f;
}

// The media blocks of the file's media type in the messages of the agent's
// open chat that name it: the person's own, or the work paused mid-turn
// that carries it on.
int stored_media(Village& v, const File& f) {
  const std::int64_t session = v.value<std::int64_t>(
      "SELECT id FROM sessions WHERE agent_id=" + v.m + " AND ended_at IS NULL");
  int n = 0;
  for (const db::Message& m : v.messages_of(v.mayor)) {
    if (m.session_id != session || m.role != "user" || (m.kind != "human" && m.kind != "system") ||
        m.text.find(f.named) == std::string::npos) {
      continue;
    }
    for (const Block& b : m.blocks) {
      const auto* image = b.as<Block::Image>();
      if (image && image->media_type == f.media_type) ++n;
    }
  }
  return n;
}

// The blocks of `type` and `media_type` in the request's user messages that
// name the file.
int media_blocks(const fakes::FakeRequest& request, const File& f) {
  int n = 0;
  Json body = Json::parse(request.body);
  for (const Json& m : body["messages"]) {
    if (m["role"] != "user" || !m["content"].is_array()) continue;
    bool names = false;
    int here = 0;
    for (const Json& b : m["content"]) {
      if (b["type"] == "text" && b["text"].get<std::string>().find(f.named) != std::string::npos) {
        names = true;
      }
      if (b["type"] == f.block && b["source"]["media_type"] == f.media_type) ++here;
    }
    if (names) n += here;
  }
  return n;
}

// The events of a reply that calls a tool and costs $0.20, more than the
// allowances below.
std::vector<std::string> costly_call() {
  std::vector<std::string> events =
      AnthropicFake::tool_use_events("toolu_1", "no_such_tool", "{}", "claude-sonnet-5-5");
  events[events.size() - 2] = AnthropicFake::event(
      "message_delta",
      R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},)"
      R"("usage":{"output_tokens":20000}})");
  return events;
}

// An errand from ada reaches the Mayor, whose reply (costing `output`
// tokens) waits at the gate once its first event is out, so that what is
// said meanwhile waits behind it. Open the gate to let the reply finish.
std::shared_ptr<Gate> errand_at_gate(Village& v, std::uint64_t output) {
  auto gate = std::make_shared<Gate>();
  std::vector<std::string> events = AnthropicFake::text_events(
      {"errand done"}, "claude-sonnet-5-5", "end_turn", {.input = 10, .output = output});
  FakeResponse slow = AnthropicFake::stream({events.front()});
  slow.more = [gate, events](std::size_t n) {
    if (n == 0) gate->wait();
    return n + 1 < events.size() ? events[n + 1] : std::string();
  };
  v.api.push(std::move(slow));
  std::int64_t ada = v.add_agent("ada");
  InboxMessage errand =
      agents::testing::message("count the sacks", MessageOrigin::agent("ada", ada));
  errand.chain = {ada};
  const std::size_t before = v.api.requests().size();
  v.state->deliver_to_cottage(v.mayor, std::move(errand));
  v.wait_until([&] { return v.api.requests().size() == before + 1; });
  return gate;
}

TEST(HeldFiles, AMessageHeldAndRunLaterCarriesItsPictureOrScanToTheModel) {
  const File files[] = {kPicture, kScan};

  // How the message is held back and let go; each says the message itself
  // (`say`, with the file's id) at the right moment.
  struct Way {
    std::string what;
    std::string budget;
    std::function<void(Village&, const std::function<void()>& say)> hold;
    std::function<void(Village&)> let_go;
  };
  auto held_once = [](Village& v) {
    v.wait_until([&] { return v.count("SELECT count(*) FROM paused_work") == 1; });
  };
  auto raise = [](Village& v) { v.ok(R"({"op":"raise_today","amount":5})"); };
  const Way ways[] = {
      {"the day's allowance spent", "0.0",
       [&](Village& v, const std::function<void()>& say) {
         must(agents::check_allowance_at_start(*v.state));
         say();
         held_once(v);
       },
       raise},
      {"a halt while it waits behind an errand", "0.05",
       [&](Village& v, const std::function<void()>& say) {
         // The errand's reply costs more than the day's allowance; it is
         // held back until the person's message waits behind it.
         auto gate = errand_at_gate(v, 10000);
         say();
         gate->release();
         held_once(v);
         EXPECT_TRUE(v.state->halted.load());
       },
       raise},
      {"a halt as its turn begins", "0.05",
       [&](Village& v, const std::function<void()>& say) {
         // The allowance is spent, but nothing has halted yet: the turn
         // stores the message and stops before its first call.
         v.spend_a_call();
         say();
         held_once(v);
         EXPECT_EQ(v.count("SELECT resumes FROM paused_work"), 1);
       },
       raise},
      {"its allowance spent mid-turn, after a call", "0.05",
       [&](Village& v, const std::function<void()>& say) {
         // The turn's first reply calls a tool and costs more than the day's
         // allowance: the turn stops before its next call, to carry on later.
         v.api.push(AnthropicFake::stream(costly_call()));
         say();
         held_once(v);
         EXPECT_EQ(v.count("SELECT resumes FROM paused_work"), 1);
         EXPECT_EQ(v.api.requests().size(), 1u);
       },
       raise},
      {"a restart after it paused as its turn began", "0.05",
       [&](Village& v, const std::function<void()>& say) {
         v.spend_a_call();
         say();
         held_once(v);
         EXPECT_EQ(v.count("SELECT resumes FROM paused_work"), 1);
         v.restart();
       },
       [&](Village& v) {
         raise(v);
         EXPECT_EQ(v.count("SELECT count(*) FROM paused_work"), 1);
         v.ok(R"({"op":"resume_paused"})");
       }},
      {"a STOP ALL while it is held", "0.0",
       [&](Village& v, const std::function<void()>& say) {
         must(agents::check_allowance_at_start(*v.state));
         say();
         held_once(v);
         v.ok(R"({"op":"stop_all"})");
       },
       raise},
      {"a restart while it is held", "0.0",
       [&](Village& v, const std::function<void()>& say) {
         must(agents::check_allowance_at_start(*v.state));
         say();
         held_once(v);
         v.restart();
         EXPECT_TRUE(v.state->halted.load());
       },
       [&](Village& v) {
         raise(v);
         // Work kept back by an earlier run waits for the person's word.
         EXPECT_EQ(v.count("SELECT count(*) FROM paused_work"), 1);
         v.ok(R"({"op":"resume_paused"})");
       }},
  };

  for (const File& f : files) {
    for (const Way& way : ways) {
      // How the chat it was sent in ends before it runs, if it does.
      enum class End { none, new_chat, past_size };
      for (auto [queued, end] : {std::pair{false, End::none},
                                 {false, End::new_chat},
                                 {false, End::past_size},
                                 {true, End::none},
                                 {true, End::new_chat}}) {
        // The queue takes one way through: the day's allowance spent.
        if (queued && &way != &ways[0]) continue;
        const bool ended = end != End::none;
        SCOPED_TRACE(f.name + ", " + way.what + (queued ? ", queued" : "") +
                     (end == End::new_chat    ? ", then a new chat"
                      : end == End::past_size ? ", its chat past its size when it runs"
                                              : ""));
        AnthropicFake api;
        api.expect_key("sk-ant-test");
        Village v(api, way.budget);
        std::int64_t id = v.upload(f.name, f.bytes(v.root));
        const File named = named_as(f, id);

        way.hold(v, [&] {
          if (!queued) return v.say("what colour is this?", {id});
          // A queued message names its file as the chat writes it.
          std::string text =
              must(message_with_attachments(*v.state, v.mayor, "what colour is this?", {id}));
          v.ok(Json{{"op", "queue_add"}, {"items", Json::array({Json{{"text", text}}})}}.dump());
        });
        // The copy kept in the chat carries the file already, for any model
        // that reads the chat before the message runs.
        EXPECT_EQ(stored_media(v, named), 1);
        if (end == End::new_chat) {
          // The person starts another chat before the message runs: it runs
          // there, and the file goes with it.
          v.ok(R"({"op":"new_chat","agent_id":)" + v.m + "}");
          EXPECT_EQ(stored_media(v, named), 0);
        } else if (end == End::past_size) {
          // The turn that runs it finds the chat too large and starts the
          // next one.
          v.sql(
              "INSERT OR REPLACE INTO kv(key, value) SELECT 'ctx:' || id, '190000' FROM "
              "sessions WHERE agent_id=" +
              v.m + " AND ended_at IS NULL");
        }
        const std::size_t before = api.requests().size();
        way.let_go(v);
        v.wait_until([&] {
          auto chat = v.messages_of(v.mayor);
          return api.requests().size() == before + 1 && !chat.empty() &&
                 chat.back().role == "assistant";
        });
        ASSERT_EQ(api.requests().size(), before + 1);
        EXPECT_EQ(media_blocks(api.requests().back(), named), 1)
            << Json::parse(api.requests().back().body)["messages"].dump();
        EXPECT_EQ(stored_media(v, named), 1);

        // The chat shows the message with its file, once: the person's own
        // item, or in a new chat the item that runs it there.
        Json chat = v.ok(R"({"op":"chat","agent_id":)" + v.m + "}");
        int shown = 0, human = 0;
        for (const Json& item : chat["items"]) {
          if (item["text"].get<std::string>().find(named.named) == std::string::npos) continue;
          ++shown;
          if (item["kind"] == "human") ++human;
        }
        // In the same chat, work paused mid-turn names the file again as it
        // carries on; the person's item is the one that shows it.
        EXPECT_EQ(ended ? shown : human, 1) << chat.dump();
        Json listed = v.ok(R"({"op":"attachments","agent_id":)" + v.m + "}");
        EXPECT_EQ(listed.size(), 1u) << listed.dump();
        if (!listed.empty()) {
          EXPECT_EQ(listed[0]["id"], id);
        }
      }
    }
  }
}

// Work the person's message began, paused mid-turn, carried on and held back
// again, keeps the person's files: after a new chat it goes on there with
// them, once, and says once that it carries on.
TEST(HeldFiles, WorkCarriedOnAndHeldAgainKeepsThePersonsFiles) {
  struct Again {
    std::string what;
    // Carries the paused work on (the allowance raised to 0.15) so that it
    // is held again.
    std::function<void(Village&)> hold_again;
  };
  const Again agains[] = {
      {"held again mid-turn",
       [](Village& v) {
         v.api.push(AnthropicFake::stream(costly_call()));
         v.ok(R"({"op":"raise_today","amount":0.15})");
       }},
      {"held again before its turn began",
       [](Village& v) {
         // Kept back by an earlier run, it waits for the person's word; it
         // then waits behind an errand whose reply spends the allowance.
         v.restart();
         v.ok(R"({"op":"raise_today","amount":0.15})");
         auto gate = errand_at_gate(v, 20000);
         v.ok(R"({"op":"resume_paused"})");
         gate->release();
       }},
  };
  for (const File& f : {kPicture, kScan}) {
    for (const Again& again : agains) {
      SCOPED_TRACE(f.name + ", " + again.what);
      AnthropicFake api;
      api.expect_key("sk-ant-test");
      Village v(api, "0.05");
      std::int64_t id = v.upload(f.name, f.bytes(v.root));
      const File named = named_as(f, id);
      // The allowance is spent: the turn stores the message and pauses
      // before its first call.
      v.spend_a_call();
      v.say("what colour is this?", {id});
      v.wait_until([&] { return v.count("SELECT count(*) FROM paused_work") == 1; });

      again.hold_again(v);
      v.wait_until([&] {
        return v.state->halted.load() && v.count("SELECT count(*) FROM paused_work") == 1;
      });
      EXPECT_EQ(v.count("SELECT count(*) FROM paused_work WHERE resumes=1 AND origin='human'"), 1);
      v.ok(R"({"op":"new_chat","agent_id":)" + v.m + "}");

      const std::size_t before = api.requests().size();
      v.ok(R"({"op":"raise_today","amount":5})");
      v.wait_until([&] {
        auto chat = v.messages_of(v.mayor);
        return api.requests().size() == before + 1 && chat.back().role == "assistant";
      });
      ASSERT_EQ(api.requests().size(), before + 1);
      EXPECT_EQ(media_blocks(api.requests().back(), named), 1)
          << Json::parse(api.requests().back().body)["messages"].dump();
      EXPECT_EQ(stored_media(v, named), 1);
      Json chat = v.ok(R"({"op":"chat","agent_id":)" + v.m + "}");
      int shown = 0;
      for (const Json& item : chat["items"]) {
        const std::string text = item["text"].get<std::string>();
        if (text.find(named.named) == std::string::npos) continue;
        ++shown;
        EXPECT_EQ(text.find(agents::kResumePreamble), text.rfind(agents::kResumePreamble)) << text;
      }
      EXPECT_EQ(shown, 1) << chat.dump();
      Json listed = v.ok(R"({"op":"attachments","agent_id":)" + v.m + "}");
      EXPECT_EQ(listed.size(), 1u) << listed.dump();
      if (!listed.empty()) {
        EXPECT_EQ(listed[0]["id"], id);
      }
    }
  }
}

// A message kept back by an earlier build was stored with its text alone;
// when it runs, its copy gets the media blocks of its files, once, and the
// model reads them there.
TEST(HeldFiles, ACopyKeptWithItsTextAloneGetsItsFilesWhenItRuns) {
  for (const File& f : {kPicture, kScan}) {
    SCOPED_TRACE(f.name);
    AnthropicFake api;
    api.expect_key("sk-ant-test");
    Village v(api, "0.0");
    must(agents::check_allowance_at_start(*v.state));
    std::int64_t id = v.upload(f.name, f.bytes(v.root));
    const File named = named_as(f, id);
    std::string text =
        must(message_with_attachments(*v.state, v.mayor, "what colour is this?", {id}));
    {
      auto db = v.state->lock_db();
      std::int64_t session = must(db::current_session(*db, v.mayor));
      agents::TranscriptLine tl = agents::transcript_line(MessageOrigin::human(), text, "");
      must(db::insert_message(*db, session, v.mayor, "user", tl.kind, tl.peer, text,
                              {Block::Text{tl.line}}));
      must(db::insert_message(*db, session, v.mayor, "user", "system", std::nullopt,
                              agents::kPauseNotice, {}));
      must(work::insert_paused_work(*db, v.mayor, std::nullopt, "human", text, {}, false,
                                    v.state->boot_id));
    }
    EXPECT_EQ(stored_media(v, named), 0);

    v.ok(R"({"op":"raise_today","amount":5})");
    v.wait_until([&] {
      auto chat = v.messages_of(v.mayor);
      return api.requests().size() == 1 && chat.back().role == "assistant";
    });
    ASSERT_EQ(api.requests().size(), 1u);
    EXPECT_EQ(media_blocks(api.requests()[0], named), 1);
    EXPECT_EQ(stored_media(v, named), 1);
    // The message stays in the chat once, after its own words.
    auto chat = v.messages_of(v.mayor);
    ASSERT_GE(chat.size(), 3u);
    EXPECT_EQ(chat[0].text, text);
    ASSERT_EQ(chat[0].blocks.size(), 2u);
    EXPECT_TRUE(chat[0].blocks[0].is<Block::Text>());
    EXPECT_EQ(chat[1].text, agents::kPauseNotice);
    EXPECT_EQ(chat[2].role, "assistant");
  }
}

// A held message is in the chat before it runs, and a later model that reads
// the chat meanwhile sees its files there: a message kept back by an earlier
// run waits for `resume_paused` while the person goes on talking.
TEST(HeldFiles, ModelsThatReadTheChatBeforeAHeldMessageRunsSeeItsFiles) {
  AnthropicFake api;
  api.expect_key("sk-ant-test");
  Village v(api, "0.0");
  must(agents::check_allowance_at_start(*v.state));
  std::int64_t id = v.upload(kPicture.name, kPicture.bytes(v.root));
  const File named = named_as(kPicture, id);
  v.say("what colour is this?", {id});
  v.wait_until([&] { return v.count("SELECT count(*) FROM paused_work") == 1; });
  v.restart();
  v.ok(R"({"op":"raise_today","amount":5})");
  v.say("and which shape?");
  v.wait_until([&] {
    auto chat = v.messages_of(v.mayor);
    return api.requests().size() == 1 && chat.back().role == "assistant";
  });
  ASSERT_EQ(api.requests().size(), 1u);
  EXPECT_EQ(media_blocks(api.requests()[0], named), 1)
      << Json::parse(api.requests()[0].body)["messages"].dump();
  EXPECT_EQ(v.count("SELECT count(*) FROM paused_work"), 1);
}

// Asking again and an edit take the person's message out of the chat and
// hand it over anew: the message that runs then names the same files, the
// chat's copy carries the picture's or the scan's block and so does the
// model's request, also when the program stops after the answer "ok" and
// before the agent takes the message. An edit changes the words only,
// however the page sends them: the words alone, the message whole, or the
// message from a one-line field that dropped its line breaks.
TEST(HeldFiles, AMessageAskedAgainOrEditedKeepsItsFiles) {
  const File kNotes{"notes.txt", [](const fs::path&) { return std::string("line one\nline two"); },
                    "", "", "[Attached text: notes.txt]\nline one\nline two\n[End of notes.txt]"};
  struct Way {
    std::string what;
    // The edit's text from the message's own, or none for asking again.
    std::function<std::string(const std::string& files)> edit;
  };
  const std::string words = "which shape is it?";
  const Way ways[] = {
      {"asked again", {}},
      {"edited, the words alone", [&](const std::string&) { return words; }},
      {"edited, the message whole", [&](const std::string& files) { return words + files; }},
      {"edited in a one-line field",
       [&](const std::string& files) {
         std::string flat = words + files;
         std::erase(flat, '\n');
         return flat;
       }},
  };
  for (const File& f : {kPicture, kScan, kNotes}) {
    for (const Way& way : ways) {
      for (bool stop : {false, true}) {
        SCOPED_TRACE(f.name + ", " + way.what + (stop ? ", a stop before the agent took it" : ""));
        AnthropicFake api;
        api.expect_key("sk-ant-test");
        for (const char* answer : {"first answer", "second answer"}) {
          api.push(
              AnthropicFake::stream(AnthropicFake::text_events({answer}, "claude-sonnet-5-5")));
        }
        Village v(api, "5.0");
        const std::int64_t id = v.upload(f.name, f.bytes(v.root));
        const File named = f.block.empty() ? f : named_as(f, id);
        v.say("what colour is this?", {id});
        v.wait_until([&] {
          auto chat = v.messages_of(v.mayor);
          return !chat.empty() && chat.back().role == "assistant" &&
                 !agents::running_turn_of(*v.state, v.mayor);
        });
        const db::Message sent = v.messages_of(v.mayor).front();
        const std::size_t at = sent.text.find("\n\n[Attached ");
        ASSERT_NE(at, std::string::npos) << sent.text;
        const std::string files = sent.text.substr(at);
        ASSERT_NE(files.find(named.named), std::string::npos) << files;

        if (stop) {
          // The agent's worker ends; the one in its place takes nothing
          // until the program stops.
          v.state->clear_agent_slots();
          v.state->set_worker_body({});
          v.state->start_agent_worker(v.mayor);
        }
        if (way.edit) {
          Json edit{{"op", "edit_message"},
                    {"agent_id", v.mayor},
                    {"message_id", sent.id},
                    {"text", way.edit(files)},
                    {"confirm", true}};
          v.ok(edit.dump());
        } else {
          v.ok(R"({"op":"try_again","agent_id":)" + v.m + "}");
        }
        if (stop) {
          EXPECT_EQ(v.count("SELECT count(*) FROM pending_says"), 1);
          v.restart();
        }
        v.wait_until([&] {
          auto chat = v.messages_of(v.mayor);
          return api.requests().size() == 2 && !chat.empty() && chat.back().role == "assistant";
        });
        ASSERT_EQ(api.requests().size(), 2u);
        const int media = f.block.empty() ? 0 : 1;
        EXPECT_EQ(media_blocks(api.requests().back(), named), media)
            << Json::parse(api.requests().back().body)["messages"].dump();
        EXPECT_EQ(stored_media(v, named), media);
        auto chat = v.messages_of(v.mayor);
        ASSERT_EQ(chat.size(), 2u);
        EXPECT_EQ(chat[0].text, (way.edit ? words : "what colour is this?") + files);
        EXPECT_EQ(chat[1].text, "second answer");
        EXPECT_EQ(v.count("SELECT count(*) FROM pending_says"), 0);
      }
    }
  }
}

// A message held back by the allowance is in the chat already and runs
// once it is let go: asked again or edited meanwhile it would run twice,
// its pause notice shelved as an answer. Both are refused, the chat and the
// held work stay as they were, and once let go the message runs once.
TEST(HeldFiles, AHeldMessageIsNeitherAskedAgainNorEditedAndRunsOnce) {
  AnthropicFake api;
  api.expect_key("sk-ant-test");
  for (const char* answer : {"the answer", "a second answer"}) {
    api.push(AnthropicFake::stream(AnthropicFake::text_events({answer}, "claude-sonnet-5-5")));
  }
  Village v(api, "0.0");
  must(agents::check_allowance_at_start(*v.state));
  const std::int64_t id = v.upload(kPicture.name, kPicture.bytes(v.root));
  const File named = named_as(kPicture, id);
  v.say("what colour is this?", {id});
  v.wait_until([&] { return v.count("SELECT count(*) FROM paused_work") == 1; });
  const auto before = v.messages_of(v.mayor);
  ASSERT_EQ(before.size(), 2u);
  for (const Json& request :
       {Json{{"op", "try_again"}, {"agent_id", v.mayor}}, Json{{"op", "edit_message"},
                                                               {"agent_id", v.mayor},
                                                               {"message_id", before[0].id},
                                                               {"text", "which shape?"},
                                                               {"confirm", true}}}) {
    SCOPED_TRACE(request.dump());
    auto rpc = read_rpc_text(request.dump());
    auto r = rpc::dispatch_rpc(v.state, rpc.take());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().render(), chat::kHeldWaits);
    auto after = v.messages_of(v.mayor);
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].text, before[i].text);
    EXPECT_EQ(v.count("SELECT count(*) FROM paused_work"), 1);
    EXPECT_EQ(v.count("SELECT count(*) FROM pending_says"), 0);
    EXPECT_EQ(v.count("SELECT count(*) FROM alternatives"), 0);
  }

  v.ok(R"({"op":"raise_today","amount":5})");
  v.wait_until([&] {
    auto chat = v.messages_of(v.mayor);
    return api.requests().size() == 1 && chat.back().role == "assistant" &&
           !agents::running_turn_of(*v.state, v.mayor);
  });
  EXPECT_EQ(media_blocks(api.requests()[0], named), 1);
  // Let go, it is asked again as any answered message is.
  v.ok(R"({"op":"try_again","agent_id":)" + v.m + "}");
  v.wait_until([&] {
    auto chat = v.messages_of(v.mayor);
    return api.requests().size() == 2 && chat.back().role == "assistant";
  });
  EXPECT_EQ(media_blocks(api.requests().back(), named), 1);
  EXPECT_EQ(v.count("SELECT count(*) FROM messages WHERE text LIKE 'what colour is this?%'"), 1);
}

}  // namespace
}  // namespace vorlen::attach
