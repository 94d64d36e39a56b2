// The chat's tests around kinds of chats and waiting messages: a model that
// holds a call until the test lets it go, and a settlement with the
// person's operations on the Mayor's chat.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/agents/seams.h"
#include "core/agents/states.h"
#include "tests/chat/chat_fixture.h"

namespace vorlen::chat::testing {

using agents::testing::kPatience;
using agents::testing::reply_of;

// The model: a call whose newest message holds "[hold]" waits until the
// test lets it go, so that what is said meanwhile waits behind it. Every
// call's messages are kept, to tell what a model was given. What a call
// touches is shared with the caller it sets, so a worker still finishing a
// call after the test let go of its model touches nothing freed.
struct Model {
  struct Calls {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::vector<providers::ProviderMessage>> calls;
    int holding = 0;
    bool released = false;
  };
  Model() {
    agents::set_model_caller(
        [s = shared](const Settings&, const providers::ModelRequest& r,
                     const CancelToken& cancel) -> Result<providers::ModelReply> {
          std::unique_lock hold(s->m);
          s->calls.push_back(r.messages);
          s->cv.notify_all();
          // A request with nothing to read is kept, to be told, not read.
          const auto* words = r.messages.empty() || r.messages.back().blocks.empty()
                                  ? nullptr
                                  : r.messages.back().blocks[0].as<Block::Text>();
          if (words && words->text.find("[hold]") != std::string::npos) {
            ++s->holding;
            s->cv.notify_all();
            while (!s->released && !cancel.cancelled()) {
              s->cv.wait_for(hold, std::chrono::milliseconds(10));
            }
            --s->holding;
          }
          return reply_of({Block::Text{"noted"}}, 100);
        });
  }
  void wait_holding() {
    std::unique_lock hold(m);
    ASSERT_TRUE(cv.wait_for(hold, kPatience, [&] { return shared->holding > 0; }));
  }
  void release() {
    std::lock_guard hold(m);
    shared->released = true;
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
    return chat::testing::pictures_with(calls, words);
  }
  std::shared_ptr<Calls> shared = std::make_shared<Calls>();
  std::mutex& m = shared->m;
  std::condition_variable& cv = shared->cv;
  std::vector<std::vector<providers::ProviderMessage>>& calls = shared->calls;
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

}  // namespace vorlen::chat::testing
