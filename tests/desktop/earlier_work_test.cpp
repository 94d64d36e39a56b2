// The real program started in place on the village an earlier version left
// (tests/fixtures/earlier/<commit>/village), with the work that version
// kept waiting added in the forms it wrote them: a message its agent had not
// taken yet, a message the day's allowance paused (its copy, with the photo,
// and the pause notice already in the chat), a queue item, the Mayor's
// notes, a library note and an open question. Against a loopback model
// server that records what it is sent: every later model call reads the
// earlier chat and its photo; the waiting work runs once, in the Mayor's
// chat, the paused message with its photo; the notes, the library note and
// the question are shown, and the question's answer reaches the Mayor. The
// chat began in the folder where that version ran; the Mayor is told the
// workspace where the folder lies now.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "core/db/sqlite.h"
#include "tests/desktop/bridge_call.h"
#include "tests/desktop/program_runner.h"
#include "tests/fakes/anthropic_fake.h"
#include "tests/fakes/fake_server.h"
#include "tests/fakes/half_open.h"
#include "tests/fakes/ws_client.h"
#include "tests/platform/platform_test_util.h"

namespace vorlen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::call;
using test_support::connect_to;
using test_support::Program;

// A turn on a crowded machine may wait long for its worker; this bounds a
// hang, not a speed.
constexpr auto kPatience = 120s;

constexpr std::string_view kPhotoText =
    "Here is a photo of the square.\n\n[Attached picture: photo.png (attachment #1)]";
constexpr std::string_view kWaiting = "What time does the mill open?";
constexpr std::string_view kPaused =
    "Held for the budget: what is in this photo?\n\n[Attached picture: photo.png (attachment #1)]";
constexpr std::string_view kQueued = "Count the sheep";
constexpr std::string_view kQueuedNow = "Count the cows";

// The earlier data folder as the person's disk holds it: folders 0700, files
// 0600, as the program made them (git keeps neither mode).
void copy_data_folder(const fs::path& from, const fs::path& to) {
  fs::copy(from, to, fs::copy_options::recursive);
  ::chmod(to.c_str(), 0700);
  for (const auto& e : fs::recursive_directory_iterator(to)) {
    ::chmod(e.path().c_str(), e.is_directory() ? 0700 : 0600);
  }
  for (const char* folder : {"workspaces", "saves", "backups"}) fs::create_directories(to / folder);
}

// The work the earlier version kept, as its own code wrote each row. The
// paused message's copy in the chat carries the photo as the first
// message's does: the same picture, under the whole path that version wrote.
void add_waiting_work(const fs::path& database) {
  auto c = db::Connection::open(database.string());
  ASSERT_TRUE(c.ok()) << c.error().render();
  const std::string at = "2026-12-16T23:25:05+00:00";
  const std::string paused(kPaused);
  const std::vector<std::pair<std::string, std::vector<db::Param>>> rows = {
      {"INSERT INTO notes(agent_id,body,updated_at) VALUES(1,'The mill opens at nine.',?)", {at}},
      {"INSERT INTO library(vorlen_id,title,body,tags,author,created_at) "
       "VALUES(1,'Mill hours','The mill opens at nine and closes at five.','mill','mayor',?)",
       {at}},
      {"INSERT INTO queue(agent_id,text,position,status,created_at) "
       "VALUES(1,?,1.0,'waiting',?)",
       {std::string(kQueued), at}},
      {"INSERT INTO pending_says(agent_id,text,created_at,origin,task_id,chain,read_mark,model) "
       "VALUES(1,?,?,'human',NULL,'[]',NULL,NULL)",
       {std::string(kWaiting), at}},
      {"INSERT INTO petitions(vorlen_id,agent_id,kind,ask,detail,status,created_at) "
       "VALUES(1,1,'question','May I buy more hay?','{}','open',?)",
       {at}},
      {"INSERT INTO messages(session_id,agent_id,role,kind,peer,text,blocks,created_at) "
       "SELECT session_id,agent_id,role,kind,peer,?1,json_set(blocks,'$[0].text',"
       "'[from the human] '||?1||char(10)||'(dunmir: $5.00 left of $5.00 today; you have "
       "spent $0.000)'),?2 FROM messages WHERE id=1",
       {paused, at}},
      {"INSERT INTO messages(session_id,agent_id,role,kind,peer,text,blocks,created_at) "
       "VALUES(1,1,'user','system',NULL,'Paused: today''s allowance is spent. This message will "
       "run after the daily reset, or sooner if the allowance is raised.','[]',?)",
       {at}},
      {"INSERT INTO paused_work(agent_id,task_id,origin,text,chain,resumes,boot,created_at) "
       "VALUES(1,NULL,'human',?,'[]',0,'0123456789abcdef',?)",
       {paused, at}},
  };
  for (const auto& [sql, params] : rows) {
    auto done = c->execute(sql, params);
    ASSERT_TRUE(done.ok()) << sql << ": " << done.error().render();
  }
}

// One message of a model request: its role, its text blocks joined, and how
// many pictures it carries.
struct Sent {
  std::string role;
  std::string text;
  int pictures = 0;
};

// One model call: its system prompt and its messages.
struct Call {
  std::string system;
  std::vector<Sent> sent;
};

Call call_of(const fakes::FakeRequest& r) {
  Call out;
  auto body = try_parse_json(r.body);
  if (!body || !body->contains("messages")) return out;
  const Json& system = (*body)["system"];
  if (system.is_string()) out.system = system.get<std::string>();
  for (const Json& b : system.is_array() ? system : Json::array())
    out.system += b.value("text", "");
  for (const Json& m : (*body)["messages"]) {
    Sent s;
    s.role = m.value("role", "");
    for (const Json& b : m["content"]) {
      if (b.value("type", "") == "text") s.text += b.value("text", "");
      if (b.value("type", "") == "image") ++s.pictures;
    }
    out.sent.push_back(std::move(s));
  }
  return out;
}

// The model calls that end with the message holding `text`: the person's
// messages in a row reach the model as one, so a call ends with the last of
// them, from its "[from the human] " on.
std::vector<Call> calls_ending_with(const fakes::AnthropicFake& model, std::string_view text) {
  std::vector<Call> out;
  for (const auto& r : model.requests()) {
    if (r.path != "/v1/messages") continue;
    Call c = call_of(r);
    if (c.sent.empty()) continue;
    std::string_view last = c.sent.back().text;
    if (auto from = last.rfind("[from the human] "); from != std::string_view::npos) {
      last.remove_prefix(from);
    }
    if (last.find(text) != std::string_view::npos) out.push_back(std::move(c));
  }
  return out;
}

// The texts of the Mayor's chat as the page is given it.
std::vector<std::string> chat_texts(fakes::WsClient& ws, int& id) {
  std::vector<std::string> out;
  Json chat = call(ws, ++id, Json{{"op", "chat"}, {"agent_id", 1}});
  if (!chat.contains("ok")) return out;
  for (const Json& item : chat["ok"]["items"]) out.push_back(item.value("text", ""));
  return out;
}

bool wait_until(const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

class EarlierWork : public ::testing::TestWithParam<const char*> {};

TEST_P(EarlierWork, RunsOnceInItsChatWithTheEarlierChatAndItsPhoto) {
  testing::TempFolder tmp;
  const fs::path home = tmp.path() / "Vorlen";
  copy_data_folder(fs::path(VORLEN_EARLIER_FIXTURES) / GetParam() / "village", home);
  add_waiting_work(home / "vorlen.sqlite");
  if (HasFatalFailure()) return;

  fakes::AnthropicFake model;
  model.set_default_text("Noted here.");
  const std::uint16_t port = fakes::free_port();
  std::ofstream(home / "settings.toml")
      << "[phone]\nport = " << port << "\n\n[anthropic]\nbase_url = \"" << model.base_url()
      << "\"\n";
  const std::string workspace = fs::canonical(home / "workspaces" / "1-mayor").string();
  Program program(home);
  ASSERT_TRUE(program.first_line(60s).starts_with("http://127.0.0.1:"));
  auto ws = connect_to(port);
  ASSERT_TRUE(ws);
  int id = 0;

  // What was shown before anything runs.
  Json notes = call(*ws, ++id, Json{{"op", "notes"}, {"agent_id", 1}});
  EXPECT_EQ(notes["ok"].value("body", ""), "The mill opens at nine.") << notes;
  Json library = call(*ws, ++id, Json{{"op", "library"}, {"query", "mill"}});
  ASSERT_TRUE(library.contains("ok")) << library;
  ASSERT_EQ(library["ok"].size(), 1u) << library;
  EXPECT_EQ(library["ok"][0].value("title", ""), "Mill hours");
  Json snap = call(*ws, ++id, Json{{"op", "snapshot"}});
  ASSERT_TRUE(snap.contains("ok")) << snap.dump().substr(0, 2000);
  std::vector<std::string> open_asks;
  for (const Json& p : snap["ok"]["petitions"]) {
    if (p.value("status", "") == "open") open_asks.push_back(p.value("ask", ""));
  }
  EXPECT_EQ(open_asks, std::vector<std::string>{"May I buy more hay?"});

  // The message the Mayor had not taken and the paused one run at the
  // start, each in one model call that reads the earlier chat first.
  ASSERT_TRUE(wait_until([&] {
    return !calls_ending_with(model, kWaiting).empty() &&
           !calls_ending_with(model, "Held for the budget").empty();
  })) << model.requests().size()
      << " model calls";
  // Then the queue: its earlier item runs once a new one is queued.
  Json queued = call(
      *ws, ++id,
      Json{{"op", "queue_add"}, {"items", Json::array({{{"text", std::string(kQueuedNow)}}})}});
  ASSERT_TRUE(queued.contains("ok")) << queued;
  ASSERT_TRUE(wait_until([&] {
    Json q = call(*ws, ++id, Json{{"op", "queue"}});
    if (!q.contains("ok") || q["ok"].size() != 2) return false;
    return std::all_of(q["ok"].begin(), q["ok"].end(),
                       [](const Json& item) { return item.value("status", "") == "done"; });
  })) << "the queue's items did not both run";
  // And the answer to the earlier question.
  Json answered = call(
      *ws, ++id,
      Json{
          {"op", "answer"}, {"petition_id", 1}, {"action", "approve"}, {"text", "Yes, buy some."}});
  ASSERT_TRUE(answered.contains("ok")) << answered;
  ASSERT_TRUE(wait_until([&] { return !calls_ending_with(model, "Yes, buy some.").empty(); }));

  for (std::string_view text : {kWaiting, std::string_view("Held for the budget"), kQueued,
                                kQueuedNow, std::string_view("Yes, buy some.")}) {
    SCOPED_TRACE(std::string(text));
    auto calls = calls_ending_with(model, text);
    ASSERT_EQ(calls.size(), 1u) << "each runs once";
    // The chat began where the earlier version's data folder lay; the Mayor
    // is told the workspace its paths reach now.
    EXPECT_NE(calls.front().system.find("Your workspace folder is " + workspace + ". "),
              std::string::npos)
        << calls.front().system;
    const auto& sent = calls.front().sent;
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[0].role, "user");
    EXPECT_NE(sent[0].text.find(kPhotoText), std::string::npos) << sent[0].text;
    EXPECT_EQ(sent[0].pictures, 1) << "the earlier message's photo";
    EXPECT_EQ(sent[1].role, "assistant");
    EXPECT_NE(sent[1].text.find("Noted:"), std::string::npos) << "the earlier answer";
    // The paused message is read once in each call, with its photo.
    int paused_copies = 0;
    for (const Sent& s : sent) {
      if (s.text.find("Held for the budget") == std::string::npos) continue;
      ++paused_copies;
      EXPECT_EQ(s.pictures, 1) << "the paused message's photo";
    }
    EXPECT_EQ(paused_copies, 1);
  }

  // The Mayor's chat holds each message once.
  std::vector<std::string> texts = chat_texts(*ws, id);
  for (std::string_view text : {kPhotoText, kWaiting, kPaused, kQueued, kQueuedNow}) {
    EXPECT_EQ(std::count(texts.begin(), texts.end(), std::string(text)), 1)
        << text << " in " << json_text(Json(texts));
  }
  EXPECT_EQ(program.stop(30s), 0);
}

INSTANTIATE_TEST_SUITE_P(Versions, EarlierWork, ::testing::Values("1607e5b", "dd695aa"));

}  // namespace
}  // namespace vorlen
