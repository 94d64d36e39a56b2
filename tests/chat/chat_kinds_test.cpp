// A message belongs to the chat it was sent to: an ordinary chat's message
// is stored and answered in an ordinary chat, however a temporary chat opens
// and closes around it, with its files, also across copies; a temporary
// chat's last words go with it and reach no later chat or model call; and
// a page's message written in a chat that ended is refused, storing nothing.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "core/agents/budget.h"
#include "core/agents/routing.h"
#include "core/agents/states.h"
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
#include "tests/attach/fixtures.h"
#include "tests/base/file_bytes.h"
#include "tests/base/temp_folder.h"
#include "tests/chat/chat_fixture.h"

namespace vorlen::chat::kinds_testing {
namespace {

using vorlen::chat::testing::ChatEngine;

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

// The model: a call whose newest message holds "[hold]" waits until the
// test lets it go, so that what is said meanwhile waits behind it. Every
// call's messages are kept, to tell what a model was given.
struct Model {
  Model() {
    agents::set_model_caller([this](const Settings&, const providers::ModelRequest& r,
                                    const CancelToken& cancel) -> Result<providers::ModelReply> {
      std::unique_lock hold(m);
      calls.push_back(r.messages);
      cv.notify_all();
      const auto* words = r.messages.back().blocks.empty()
                              ? nullptr
                              : r.messages.back().blocks[0].as<Block::Text>();
      if (words && words->text.find("[hold]") != std::string::npos) {
        ++holding;
        cv.notify_all();
        while (!released && !cancel.cancelled()) cv.wait_for(hold, std::chrono::milliseconds(10));
        --holding;
      }
      return reply_of({Block::Text{"noted"}}, 100);
    });
  }
  void wait_holding() {
    std::unique_lock hold(m);
    ASSERT_TRUE(cv.wait_for(hold, kPatience, [&] { return holding > 0; }));
  }
  void release() {
    std::lock_guard hold(m);
    released = true;
    cv.notify_all();
  }
  // Whether any call was given these words.
  bool read(const std::string& words) {
    std::lock_guard hold(m);
    for (const auto& call : calls) {
      for (const auto& msg : call) {
        for (const Block& b : msg.blocks) {
          const auto* t = b.as<Block::Text>();
          if (t && t->text.find(words) != std::string::npos) return true;
        }
      }
    }
    return false;
  }
  // The pictures given with the message that holds these words.
  std::size_t pictures_with(const std::string& words) {
    std::lock_guard hold(m);
    std::size_t n = 0;
    for (const auto& call : calls) {
      const auto& last = call.back();
      const auto* t = last.blocks.empty() ? nullptr : last.blocks[0].as<Block::Text>();
      if (!t || t->text.find(words) == std::string::npos) continue;
      for (const Block& b : last.blocks) {
        const auto* image = b.as<Block::Image>();
        n += image && fs::exists(image->path);
      }
    }
    return n;
  }
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::vector<providers::ProviderMessage>> calls;
  int holding = 0;
  bool released = false;
};

struct Kinds : ChatEngine {
  using ChatEngine::ChatEngine;
  const std::string id = std::to_string(mayor);

  std::int64_t attach(const std::string& name, const std::string& bytes) {
    Json r = ok(R"({"op":"attach","agent_id":)" + id + R"(,"name":")" + name + R"(","data":")" +
                base64_encode(bytes) + R"("})");
    return r.is_object() ? r["id"].get<std::int64_t>() : 0;
  }
  Json say_request(const std::string& text, const std::vector<std::int64_t>& files = {},
                   const std::string& key = "") {
    Json req{{"op", "say"}, {"agent_id", mayor}, {"text", text}, {"attachments", files}};
    if (!key.empty()) req["key"] = key;
    return req;
  }
  void say(const std::string& text, const std::vector<std::int64_t>& files = {},
           const std::string& key = "") {
    ok(say_request(text, files, key).dump());
  }
  void new_chat(bool temporary) {
    ok(R"({"op":"new_chat","agent_id":)" + id + (temporary ? R"(,"temporary":true})" : "}"));
  }
  std::int64_t shown_session() {
    return ok(R"({"op":"chat","agent_id":)" + id + "}")["session_id"].get<std::int64_t>();
  }
  std::int64_t count(const std::string& where, const std::vector<db::Param>& params = {}) {
    return value<std::int64_t>("SELECT count(*) FROM " + where, params);
  }
  std::int64_t waiting() { return count("pending_says") + count("paused_work"); }
  void until_idle() {
    wait_until([&] { return !agents::running_turn_of(*state, mayor); });
  }
  std::vector<std::string> listed() {
    std::vector<std::string> names;
    for (const Json& a : ok(R"({"op":"attachments","agent_id":)" + id + "}")) {
      names.push_back(a["name"]);
    }
    return names;
  }
  // The person's stored messages that begin so, and whether each has an
  // answer after it in its own chat, which is an ordinary one.
  std::int64_t stored(const std::string& words) {
    return count("messages WHERE role='user' AND kind='human' AND text LIKE ? || '%'", {words});
  }
  bool answered_in_ordinary_chat(const std::string& words) {
    return value<std::int64_t>(
               "SELECT count(*) FROM messages m JOIN conversations v ON v.session_id=m.session_id "
               "WHERE m.role='user' AND m.text LIKE ? || '%' AND v.temporary=0 AND EXISTS(SELECT "
               "1 FROM messages a WHERE a.session_id=m.session_id AND a.role='assistant' AND "
               "a.id>m.id)",
               {words}) == 1;
  }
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
  enum class Wait { behind, held };
  enum class When { at_once, while_running, after_answer };
  for (Wait wait : {Wait::behind, Wait::held}) {
    for (bool with_photo : {false, true}) {
      for (When when : {When::at_once, When::while_running, When::after_answer}) {
        SCOPED_TRACE(std::string(wait == Wait::behind ? "behind a running turn" : "held") +
                     (with_photo ? ", with a photo" : "") + ", the temporary chat " +
                     (when == When::at_once         ? "at once"
                      : when == When::while_running ? "while the turn runs"
                                                    : "after the answer"));
        Model model;
        Kinds e("daily_budget = 5.0\n", true);
        if (wait == Wait::behind) {
          e.say("M-A [hold] a long answer");
          model.wait_holding();
        } else {
          must(agents::raise_today(*e.state, 0));
        }
        std::vector<std::int64_t> files;
        if (with_photo) files.push_back(e.attach("p.png", photo));
        e.say("M-B with a key", files, "k-b");
        if (wait == Wait::held) e.wait_until([&] { return e.count("paused_work") == 1; });

        e.new_chat(true);
        if (when == When::while_running) {
          e.say("T-1 words of the temporary chat");
          if (wait == Wait::held) e.wait_until([&] { return e.count("paused_work") == 2; });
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
        if (wait == Wait::held) must(agents::raise_today(*e.state, 5));
        e.wait_until([&] { return e.answered_in_ordinary_chat("M-B"); });
        e.until_idle();
        e.wait_until([&] { return e.waiting() == 0; });

        EXPECT_EQ(e.stored("M-B"), 1);
        EXPECT_EQ(e.count("messages WHERE text LIKE '%T-1%'"), 0);
        EXPECT_EQ(e.count("petitions WHERE kind='fault'"), 0);
        if (with_photo) {
          EXPECT_GE(model.pictures_with("M-B"), 1u);
          auto listed = e.listed();
          EXPECT_NE(std::find(listed.begin(), listed.end(), "p.png"), listed.end());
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

// A temporary chat's last words, however they wait (behind its running
// turn, held by the allowance, just said with the agent idle) and whichever
// way it closes at once: nothing of them is stored, in any later chat or
// model call, and a check by key says they went with it.
TEST(ChatKinds, ATemporaryChatsLastWordsGoWithIt) {
  enum class Wait { behind, held, idle };
  for (Wait wait : {Wait::behind, Wait::held, Wait::idle}) {
    for (std::string close : {"new_chat", "new_session", "new_chat temporary"}) {
      SCOPED_TRACE(std::string(wait == Wait::behind ? "behind its running turn"
                               : wait == Wait::held ? "held"
                                                    : "the agent idle") +
                   ", closed by " + close);
      Model model;
      Kinds e("daily_budget = 5.0\n", true);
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

}  // namespace
}  // namespace vorlen::chat::kinds_testing
