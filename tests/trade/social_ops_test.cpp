// The friends, visits and sharing operations through the dispatcher against
// the loopback cloud service: every endpoint with its method, path, body
// and secret; friend ids that never reach a path; the share link and the
// shared project with the village card they publish; and live visits with
// an injected clock.
#include <gtest/gtest.h>

#include "core/db/kv.h"
#include "core/db/vorlens.h"
#include "core/rpc/trade_services.h"
#include "core/trade/install.h"
#include "tests/trade/trade_fixture.h"

namespace vorlen::trade {
namespace {

using fakes::FakeResponse;
using testing::must;
using testing::TradeSetup;

constexpr const char* kSecret = "Bearer secret-1";

TradeSetup& with_friend(TradeSetup& t) {
  t.cloud.add_village({.id = "f-1",
                       .name = "Brookmere",
                       .code = "BROOK-7",
                       .card = R"({"name":"Brookmere","era":2})",
                       .guestbook = R"([{"from":"Ada","text":"lovely mill"}])",
                       .online = true,
                       .frame = R"({"time_of_day":"day"})"});
  t.cloud.befriend("f-1");
  return t;
}

TEST(SocialOps, EveryEndpointWithItsMethodPathAndBody) {
  struct Case {
    const char* request;
    const char* method;
    const char* path;
    const char* body;  // as sent; GET's is not read by the stand-in
    const char* result;
  };
  const Case cases[] = {
      {R"({"op":"friend_code"})", "POST", "/v1/friends/code", R"({"name":"Oakhold"})",
       R"({"code":"OWN-1"})"},
      {R"({"op":"friend_code_new"})", "POST", "/v1/friends/code",
       R"({"name":"Oakhold","new":true})", R"({"code":"OWN-2"})"},
      {R"({"op":"friend_add","code":"  BROOK-7\n"})", "POST", "/v1/friends/add",
       R"({"code":"BROOK-7"})", R"({"id":"f-1","name":"Brookmere"})"},
      {R"({"op":"visit","id":"f-1"})", "GET", "/v1/friends/f-1/village", "null",
       R"({"guestbook":[{"from":"Ada","text":"lovely mill"}],"village":{"era":2,"name":"Brookmere"}})"},
      {R"({"op":"ask_to_visit","id":"f-1"})", "POST", "/v1/friends/f-1/visit", "{}",
       R"({"asked":true})"},
      {R"({"op":"visit_requests"})", "GET", "/v1/visits", "null",
       R"({"requests":[{"from":"Ada","id":3}]})"},
      {R"({"op":"answer_social","what":"visit","id":3,"approve":true})", "POST",
       "/v1/visits/3/approve", "{}", "{}"},
      {R"({"op":"answer_social","what":"note","id":7,"approve":false})", "POST",
       "/v1/guestbook/7/decline", "{}", "{}"},
      {R"({"op":"guestbook"})", "GET", "/v1/guestbook", "null",
       R"({"guestbook":[{"id":7,"status":"declined","text":"hi"}]})"},
      {R"({"op":"sign_guestbook","id":"f-1","text":"what a \"harbour\""})", "POST",
       "/v1/friends/f-1/guestbook", R"({"text":"what a \"harbour\""})", R"({"signed":true})"},
      {R"({"op":"live_visit","id":"f-1"})", "POST", "/v1/friends/f-1/live", "{}",
       R"({"frame":{"time_of_day":"day"},"online":true})"},
      {R"({"op":"village_share","on":true})", "POST", "/v1/village/share", "{}",
       R"({"share_url":"https://dunmir.invalid/v/OWN-2"})"},
      {R"({"op":"village_share","on":false})", "DELETE", "/v1/village/share", "null",
       R"({"share_url":null})"},
      {R"({"op":"friend_remove","id":"f-1"})", "DELETE", "/v1/friends/f-1", "null",
       R"({"removed":true})"},
      {R"({"op":"live_host"})", "POST", "/v1/live", "{}", R"({"visitors":[]})"},
  };
  TradeSetup t;
  with_friend(t);
  t.cloud.set_visit_requests(R"([{"id":3,"from":"Ada"}])");
  t.cloud.set_guestbook(R"([{"id":7,"text":"hi"}])");
  for (const Case& c : cases) {
    std::size_t before = t.cloud.requests().size();
    EXPECT_EQ(t.run(c.request), c.result) << c.request;
    auto sent = t.sent(c.method, c.path);
    ASSERT_FALSE(sent.empty()) << c.request;
    const auto& r = sent.back();
    if (r.method != "GET") {
      EXPECT_EQ(r.body, c.body) << c.request;
    }
    EXPECT_EQ(r.header("content-length"), std::to_string(std::string_view(c.body).size()))
        << c.request;
    EXPECT_EQ(r.header("authorization"), kSecret) << c.request;
    EXPECT_EQ(r.header("content-type"), "application/json") << c.request;
    EXPECT_GT(t.cloud.requests().size(), before) << c.request;
  }
  EXPECT_FALSE(t.cloud.is_friend("f-1"));
  EXPECT_EQ(t.cloud.visit_requests(), R"([{"from":"Ada","id":3,"status":"approved"}])");
}

TEST(SocialOps, BadFriendIdsAndAnswersSendNothing) {
  TradeSetup t;
  const std::string ids[] = {"", "a.b", "a b", "br\xc3\xa9", "../friends", "a/b", "x?y"};
  for (const std::string& id : ids) {
    for (const char* op : {"visit", "ask_to_visit", "friend_remove", "live_visit"}) {
      Json request = {{"op", op}, {"id", id}};
      EXPECT_EQ(t.run(request.dump()), "no such friend") << op << " " << id;
    }
    Json sign = {{"op", "sign_guestbook"}, {"id", id}, {"text", "hi"}};
    EXPECT_EQ(t.run(sign.dump()), "no such friend") << id;
  }
  EXPECT_EQ(t.run(R"({"op":"answer_social","what":"Visit","id":3,"approve":true})"),
            "answer a visit or a note");
  // Not even a join.
  EXPECT_TRUE(t.cloud.requests().empty());
  // A good id of every allowed kind of character passes.
  with_friend(t);
  t.cloud.add_village({.id = "Ab-9_z", .name = "Zed", .code = "Z"});
  t.cloud.befriend("Ab-9_z");
  EXPECT_EQ(t.run(R"({"op":"live_visit","id":"Ab-9_z"})"), R"({"frame":null,"online":false})");
}

TEST(SocialOps, ServiceRefusalsAreTheOperationsErrors) {
  struct Case {
    FakeResponse answer;
    const char* want;
  };
  const Case cases[] = {
      {{.status = 500, .body = R"({"error":"the guestbook is closed"})"},
       "the guestbook is closed"},
      {{.status = 500, .content_type = "text/html", .body = "<html>oops</html>"},
       "the Dunmir service refused"},
      {{.status = 300, .body = "{}"}, "the Dunmir service refused"},
      {{.status = 204, .body = ""}, "null"},
      {{.status = 299, .body = R"({"guestbook":[]})"}, R"({"guestbook":[]})"},
  };
  for (const Case& c : cases) {
    TradeSetup t;
    t.cloud.answer("GET", "/v1/guestbook", c.answer);
    EXPECT_EQ(t.run(R"({"op":"guestbook"})"), c.want);
  }
}

TEST(SocialOps, ShareLinkAndTheCardItPublishes) {
  TradeSetup t;
  // A link on another address is refused and stores nothing.
  t.cloud.answer("POST", "/v1/village/share",
                 {.body = R"({"url":"https://elsewhere.example/v/x"})"});
  EXPECT_EQ(t.run(R"({"op":"village_share","on":true})"), "the Dunmir service gave an odd link");
  t.cloud.answer("POST", "/v1/village/share", {.body = R"({"link":"https://dunmir.invalid/v/x"})"});
  EXPECT_EQ(t.run(R"({"op":"village_share","on":true})"), "the Dunmir service gave no link");
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM kv WHERE key LIKE 'village_shared%' OR "
                    "key LIKE 'village_card%'"),
            0);
  EXPECT_EQ(t.cloud.published_card(), "");

  // The service's own link: stored, and the card goes out at once.
  t.cloud.answer("POST", "/v1/village/share",
                 {.body = R"({"url":"https://dunmir.invalid/v/abc"})"});
  EXPECT_EQ(t.run(R"({"op":"village_share","on":true})"),
            R"({"share_url":"https://dunmir.invalid/v/abc"})");
  Json card = Json::parse(t.cloud.published_card());
  EXPECT_EQ(card["name"], "Oakhold");
  EXPECT_EQ(card["shared"], nullptr);
  EXPECT_EQ(t.run(R"({"op":"trading"})"),
            R"({"friends":[],"offers":[],"share_url":"https://dunmir.invalid/v/abc"})");
  // Unchanged, the card is not sent again.
  EXPECT_EQ(t.cloud.count("POST", "/v1/village"), 1u);

  EXPECT_EQ(t.run(R"({"op":"village_share","on":false})"), R"({"share_url":null})");
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM kv WHERE key LIKE 'village_shared:%'"), 0);
  EXPECT_EQ(t.cloud.count("POST", "/v1/village"), 1u);
}

TEST(SocialOps, TheVillageCardGoesOutWhenItChanges) {
  TradeSetup t;
  auto cards = [&] { return t.cloud.count("POST", "/v1/village"); };
  // No Inn, no link, no shared project, never published: nothing.
  EXPECT_EQ(t.run(R"({"op":"trading"})"), R"({"friends":[],"offers":[],"share_url":null})");
  EXPECT_EQ(cards(), 0u);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM kv WHERE key LIKE 'village_card:%'"), 0);

  t.build("inn");
  t.run(R"({"op":"trading"})");
  EXPECT_EQ(cards(), 1u);
  t.run(R"({"op":"trading"})");
  EXPECT_EQ(cards(), 1u);

  // A shared project: what it still needs.
  t.data.exec(
      "INSERT INTO construction(vorlen_id, thing, placement_id, started_at) VALUES(?, "
      "'communal_oven', NULL, 't')",
      {t.home});
  t.data.exec(
      "INSERT INTO landmark_progress(vorlen_id, landmark, resource, amount) VALUES(?, "
      "'communal_oven', 'hay', 30), (?, 'communal_oven', 'plank', 1)",
      {t.home, t.home});
  EXPECT_EQ(t.run(R"({"op":"share_construction","on":true})"), R"({"shared":"communal_oven"})");
  EXPECT_EQ(cards(), 2u);
  EXPECT_EQ(Json::parse(t.cloud.published_card())["shared"],
            Json::parse(R"({"needs":{"plank":3,"stone":8},"thing":"communal_oven"})"));

  // The service unreachable: the error, and the last card sent stays.
  std::string kept = t.data.text("SELECT value FROM kv WHERE key LIKE 'village_card:%'");
  t.cloud.answer("POST", "/v1/village", {.status = 503, .body = R"({"error":"resting"})"});
  EXPECT_EQ(t.run(R"({"op":"share_construction","on":false})"), "resting");
  EXPECT_EQ(t.data.text("SELECT value FROM kv WHERE key LIKE 'village_card:%'"), kept);
  // The marker change stays; the next call sends the card with no project.
  t.cloud.forget("POST", "/v1/village");
  t.run(R"({"op":"trading"})");
  EXPECT_EQ(Json::parse(t.cloud.published_card())["shared"], nullptr);

  // No project to share.
  t.data.exec("DELETE FROM construction");
  EXPECT_EQ(t.run(R"({"op":"share_construction","on":true})"), "choose something to build first");
}

TEST(SocialOps, ACardThatCannotBePublishedStopsAVisit) {
  TradeSetup t;
  with_friend(t);
  t.build("inn");
  t.cloud.answer("POST", "/v1/village",
                 {.status = 500, .body = R"({"error":"cards are resting"})"});
  EXPECT_EQ(t.run(R"({"op":"visit","id":"f-1"})"), "cards are resting");
  EXPECT_EQ(t.run(R"({"op":"ask_to_visit","id":"f-1"})"), "cards are resting");
  EXPECT_EQ(t.cloud.count("GET", "/v1/friends/f-1/village"), 0u);
  EXPECT_EQ(t.cloud.count("POST", "/v1/friends/f-1/visit"), 0u);
  // Trading goes on without it.
  EXPECT_EQ(t.run(R"({"op":"trading"})"),
            R"({"friends":[{"id":"f-1","name":"Brookmere"}],"offers":[],"share_url":null})");
}

class LiveHost : public ::testing::Test {
 protected:
  void set_hour(int hour, int minute) {
    rpc::TradeServices s = rpc::trade_services();
    s.clock = [hour, minute] {
      LocalTime t;
      t.hour = hour;
      t.minute = minute;
      return t;
    };
    rpc::set_trade_services(std::move(s));
  }
  TradeSetup t;
};

TEST_F(LiveHost, TimeOfDayByTheInjectedClock) {
  t.cloud.set_watchers(R"([{"id":"f-1","name":"Brookmere"}])");
  const std::tuple<int, int, const char*> cases[] = {
      {4, 59, "night"}, {5, 0, "dawn"}, {8, 0, "day"}, {18, 0, "dusk"}, {21, 0, "night"}};
  for (const auto& [hour, minute, want] : cases) {
    set_hour(hour, minute);
    EXPECT_EQ(t.run(R"({"op":"live_host"})"), R"({"visitors":[{"id":"f-1","name":"Brookmere"}]})");
    Json frame = Json::parse(t.cloud.frames().back());
    EXPECT_EQ(frame["time_of_day"], want) << hour << ":" << minute;
    EXPECT_EQ(frame["card"]["name"], "Oakhold");
  }
  EXPECT_EQ(t.cloud.frames().size(), std::size(cases));
}

TEST_F(LiveHost, VillagersOfTheSettlementShownNow) {
  std::int64_t other = 0;
  std::int64_t scout = 0, gone = 0;
  {
    auto db = t.state().lock_db();
    scout = must(db::insert_agent(*db, t.home, "Scout", "r", "p", "rehearsal", {}, false));
    std::int64_t twin =
        must(db::insert_agent(*db, t.home, "SCOUT-twin", "r", "p", "rehearsal", {}, false));
    (void)twin;
    gone = must(db::insert_agent(*db, t.home, "gone", "r", "p", "rehearsal", {}, false));
    must(db::mark_agent_removed(*db, gone));
    other = must(db::insert_vorlen(*db, "Elsewhere", 5, 5));
    must(db::insert_agent(*db, other, "mayor", "Mayor", "lead", "rehearsal", {}, true));
  }
  t.state().start_agent_worker(scout);
  t.state().agent_slots.lock()->at(scout).state = AgentState::working;

  // Nobody watching: one request, no frame.
  EXPECT_EQ(t.run(R"({"op":"live_host"})"), R"({"visitors":[]})");
  EXPECT_EQ(t.cloud.count("POST", "/v1/live"), 1u);

  t.cloud.set_watchers(R"(["f-1"])");
  EXPECT_EQ(t.run(R"({"op":"live_host"})"), R"({"visitors":["f-1"]})");
  Json villagers = Json::parse(t.cloud.frames().back())["villagers"];
  // The Mayor on plot 0, Scout (busy), the twin; not the removed agent nor
  // the other settlement's Mayor. A slug's letter case leaves its look.
  ASSERT_EQ(villagers.size(), 3u) << villagers.dump();
  EXPECT_EQ(villagers[0], Json::parse(R"({"home":true,"look":550140,"plot":0})"));
  EXPECT_EQ(villagers[1]["home"], false);
  EXPECT_EQ(villagers[1]["look"], 467304);
  EXPECT_EQ(villagers[2]["home"], true);
  t.state().clear_agent_slots();
}

}  // namespace
}  // namespace vorlen::trade
