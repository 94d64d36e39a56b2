// Offers both ways against the loopback cloud service, with the stores
// checked exactly after each case: making an offer (its refusals, escrow,
// failures that give the goods back), settling our answered offers,
// accepting a friend's offer (and a contribution to our shared project),
// declining and cancelling, trade links, and requests that the service acts
// on and then answers too late: the goods end up in one place, once.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include "core/backup/saves.h"
#include "core/db/stores.h"
#include "tests/trade/trade_fixture.h"

namespace vorlen::trade {
namespace {

using fakes::FakeResponse;
using testing::kTestTimeout;
using testing::must;
using testing::TradeSetup;
using Stock = std::map<std::string, std::int64_t>;
using namespace std::chrono_literals;

// A village with its Meeting Hall, a friend and some goods.
struct Market : TradeSetup {
  Market() {
    build("meeting_hall");
    cloud.add_village({.id = "f-1", .name = "Brookmere", .code = "BROOK-7"});
    cloud.befriend("f-1");
    set_stock(kStart);
    events.emplace(state().subscribe_events());
  }
  // How many "roads" events went out since the last call.
  int roads() {
    int n = 0;
    for (auto e = events->try_recv(); e.ok(); e = events->try_recv()) {
      if (e.value().type() == "roads") ++n;
    }
    return n;
  }
  std::string escrow() {
    return data.text(
        "SELECT COALESCE(group_concat(offer_id || '=' || goods || '>' || want, ';'), '') "
        "FROM trade_escrow");
  }
  std::int64_t pending() { return count("SELECT COUNT(*) FROM trade_pending"); }

  static inline const Stock kStart = {
      {"hay", 20}, {"wool", 5}, {"fish", 4}, {"coin", 9}, {"stone", 6}};
  std::optional<EventReceiver> events;
};

TEST(TradeOffer, RefusalsLeaveTheStoresAndSendNothing) {
  struct Case {
    const char* request;
    const char* want;
    bool hall = true;
  };
  const Case cases[] = {
      {R"({"op":"trade_offer","to":"f-1","give":{"hay":1},"want":{}})",
       "trading with friends opens with the Meeting Hall; finish it first", false},
      {R"({"op":"trade_offer","to":"f-1","give":{"hay":0},"want":{"wool":1}})",
       "say what you give"},
      {R"({"op":"trade_offer","to":"f-1","give":{"wool":3,"coin":1},"want":{}})",
       "coin can't be traded"},
      {R"({"op":"trade_offer","to":"f-1","give":{"wool":3},"want":{"gold":1}})",
       "gold can't be traded"},
      {R"({"op":"trade_offer","to":"f-1","give":{"fish":2},"want":{}})",
       "fish go by boat: sending them needs a Harbour"},
      {R"({"op":"trade_offer","to":"f-1","give":{"hay":2},"want":{"hay":1},"project":"mill"})",
       "a contribution to a friend's project asks nothing back"},
      {R"({"op":"trade_offer","to":"f-1","give":{"hay":21},"want":{}})",
       "the stores haven't that much to offer"},
      {R"({"op":"trade_offer","to":"f-1","give":{"hay":20,"wool":6},"want":{}})",
       "the stores haven't that much to offer"},
      // What it asks would not fit the stores once a friend accepts.
      {R"({"op":"trade_offer","to":"f-1","give":{"hay":1},"want":{"hay":9223372036854775800}})",
       "the stores can't hold that many hay"},
  };
  for (const Case& c : cases) {
    Market m;
    if (!c.hall) m.data.exec("DELETE FROM buildings");
    EXPECT_EQ(m.run(c.request), c.want) << c.request;
    EXPECT_EQ(m.stock(), Market::kStart) << c.request;
    EXPECT_EQ(m.cloud.count("POST", "/v1/trade/offers"), 0u) << c.request;
    EXPECT_EQ(m.pending(), 0);
  }
}

TEST(TradeOffer, MadeOffersHoldTheirGoodsInEscrow) {
  Market m;
  // Counts below 1 are dropped before anything else; the exact stock passes.
  EXPECT_EQ(
      m.run(
          R"({"op":"trade_offer","to":"f-1","give":{"hay":20,"wool":-1},"want":{"egg":0,"wool":2}})"),
      R"({"id":1})");
  auto sent = m.sent("POST", "/v1/trade/offers");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"give":{"hay":20},"to":"f-1","want":{"wool":2}})");
  EXPECT_EQ(m.stock(), (Stock{{"wool", 5}, {"fish", 4}, {"coin", 9}, {"stone", 6}}));
  EXPECT_EQ(m.escrow(), R"(1={"hay":20}>{"wool":2})");
  EXPECT_EQ(m.roads(), 1);

  // A gift to a friend's project, with fish now that a Harbour stands.
  m.build("harbor");
  EXPECT_EQ(
      m.run(R"({"op":"trade_offer","to":"f-1","give":{"fish":4},"want":{},"project":"mill"})"),
      R"({"id":2})");
  EXPECT_EQ(m.sent("POST", "/v1/trade/offers").back().body,
            R"({"give":{"fish":4},"project":"mill","to":"f-1","want":{}})");
  EXPECT_EQ(m.stock(), (Stock{{"wool", 5}, {"coin", 9}, {"stone", 6}}));
}

TEST(TradeOffer, AFailedRequestGivesTheGoodsBack) {
  struct Case {
    const char* name;
    std::function<void(Market&)> arrange;
    const char* want;  // the error, or its start
  };
  const Case cases[] = {
      {"refused with a reason",
       [](Market& m) {
         m.cloud.answer("POST", "/v1/trade/offers",
                        {.status = 409, .body = R"({"error":"they are away"})"});
       },
       "they are away"},
      {"refused with a page",
       [](Market& m) {
         m.cloud.answer("POST", "/v1/trade/offers",
                        {.status = 500, .content_type = "text/html", .body = "<p>"});
       },
       "the Dunmir service refused"},
      {"not a friend", [](Market&) {}, "no such friend"},
      {"the service is gone",
       [](Market& m) {
         m.run(R"({"op":"friend_code"})");  // joined, then it goes away
         m.cloud.server().stop();
       },
       "couldn't reach the Dunmir service: "},
  };
  for (const Case& c : cases) {
    Market m;
    c.arrange(m);
    std::string to = std::string(c.name) == "not a friend" ? "f-9" : "f-1";
    std::string got =
        m.run(R"({"op":"trade_offer","to":")" + to + R"(","give":{"hay":5,"wool":1},"want":{}})");
    EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.name << ": " << got;
    EXPECT_EQ(m.stock(), Market::kStart) << c.name;
    EXPECT_EQ(m.escrow(), "") << c.name;
    EXPECT_EQ(m.pending(), 0) << c.name;
  }
}

// The service makes the offer and its answer is lost to the time-out: the
// friends list shows the offer, which takes the goods as its escrow; once
// the friend accepts, the wanted goods arrive, once.
TEST(TradeOffer, AnOfferMadeAndThenTimedOutEndsUpOnce) {
  Market m;
  m.cloud.act_then_stall("POST", "/v1/trade/offers", 5s);
  EXPECT_EQ(m.run(R"({"op":"trade_offer","to":"f-1","give":{"hay":5},"want":{"wool":2}})"),
            R"({"id":1})");
  EXPECT_EQ(m.escrow(), R"(1={"hay":5}>{"wool":2})");
  EXPECT_EQ(m.pending(), 0);
  Stock paid = Market::kStart;
  paid["hay"] = 15;
  EXPECT_EQ(m.stock(), paid);

  m.cloud.set_offer_status(1, "accepted");
  EXPECT_EQ(m.run(R"({"op":"trading"})"),
            R"({"friends":[{"id":"f-1","name":"Brookmere"}],"offers":[],"share_url":null})");
  paid["wool"] = 7;
  EXPECT_EQ(m.stock(), paid);
  m.run(R"({"op":"trading"})");
  EXPECT_EQ(m.stock(), paid);
  EXPECT_TRUE(m.cloud.offer(1)->done);
}

TEST(TradeOffer, ASuccessWithoutAnOfferNumberIsSettledFromTheList) {
  {
    // Nothing was made: the list shows no such offer and the goods return.
    Market m;
    m.cloud.answer("POST", "/v1/trade/offers", {.body = "{}"});
    EXPECT_EQ(m.run(R"({"op":"trade_offer","to":"f-1","give":{"hay":5},"want":{}})"),
              "the Dunmir service gave no offer number");
    EXPECT_EQ(m.escrow(), "");
    EXPECT_EQ(m.pending(), 0);
    EXPECT_EQ(m.stock(), Market::kStart);
  }
  for (const char* reply : {R"({"id":"seven"})", R"({"id":2.5})", "<html>"}) {
    // Made, and answered without a whole number: the list finds it.
    Market m;
    m.cloud.act_then_answer("POST", "/v1/trade/offers", {.body = reply});
    EXPECT_EQ(m.run(R"({"op":"trade_offer","to":"f-1","give":{"hay":5},"want":{"egg":1}})"),
              R"({"id":1})")
        << reply;
    EXPECT_EQ(m.escrow(), R"(1={"hay":5}>{"egg":1})") << reply;
    Stock paid = Market::kStart;
    paid["hay"] -= 5;
    EXPECT_EQ(m.stock(), paid) << reply;
  }
}

// An offer of ours settled before and still listed is no home for the
// goods of a pending offer with the same give and want: they come back
// rather than vanish into an offer that was done.
TEST(TradeOffer, APendingOfferNeverTakesAnOfferSettledBefore) {
  Market m;
  EXPECT_EQ(m.run(R"({"op":"trade_offer","to":"f-1","give":{"hay":5},"want":{"wool":1}})"),
            R"({"id":1})");
  m.cloud.set_offer_status(1, "accepted");
  m.cloud.answer("POST", "/v1/trade/offers/1/done", {.body = "{}"});  // told, but still listed
  m.run(R"({"op":"trading"})");
  Stock after = Market::kStart;
  after["hay"] -= 5;
  after["wool"] += 1;
  EXPECT_EQ(m.stock(), after);

  // The same offer again; the service answers nothing and made nothing.
  m.cloud.answer("POST", "/v1/trade/offers", {.body = "{}", .delay = 5s});
  std::string got = m.run(R"({"op":"trade_offer","to":"f-1","give":{"hay":5},"want":{"wool":1}})");
  EXPECT_EQ(got.rfind("couldn't reach the Dunmir service: ", 0), 0u) << got;
  EXPECT_EQ(m.stock(), after);
  EXPECT_EQ(m.pending(), 0);
  EXPECT_EQ(m.escrow(), "");
}

// A time-out while the friends list is also out of reach: the goods wait
// in their pending record, out of the stores, until a list can be read.
TEST(TradeOffer, PendingGoodsWaitForTheNextList) {
  Market m;
  m.cloud.act_then_stall("POST", "/v1/trade/offers", 5s);
  m.cloud.answer("GET", "/v1/friends", {.status = 502, .body = "{}"});
  std::string got = m.run(R"({"op":"trade_offer","to":"f-1","give":{"wool":5},"want":{}})");
  EXPECT_EQ(got.rfind("couldn't reach the Dunmir service: ", 0), 0u) << got;
  EXPECT_EQ(m.pending(), 1);
  Stock out = Market::kStart;
  out.erase("wool");
  EXPECT_EQ(m.stock(), out);

  // The friend declines meanwhile; the next list settles it all.
  m.cloud.set_offer_status(1, "declined");
  m.cloud.forget("GET", "/v1/friends");
  EXPECT_EQ(m.run(R"({"op":"trading"})").rfind("{\"friends\"", 0), 0u);
  EXPECT_EQ(m.pending(), 0);
  EXPECT_EQ(m.escrow(), "");
  EXPECT_EQ(m.stock(), Market::kStart);
}

// A pending record that does not read (a save from elsewhere, damage)
// stays where it is, and the others are settled around it: trading goes on.
TEST(FriendsAndOffers, APendingRecordThatDoesNotReadHoldsUpNoOther) {
  Market m;
  m.data.exec(
      "INSERT INTO trade_pending(id, kind, vorlen_id, paid, due, created_at) VALUES"
      "(1, 'offer', ?1, 'not goods', '{}', 't'), (2, 'offer', ?1, '{\"wool\":2}', '{}', 't')",
      {m.home});
  std::string got = m.run(R"({"op":"trading"})");
  EXPECT_EQ(got.rfind("{\"friends\"", 0), 0u) << got;
  EXPECT_EQ(m.data.text("SELECT group_concat(id || ':' || paid) FROM trade_pending"), "1:not goods");
  Stock after = Market::kStart;
  after["wool"] += 2;
  EXPECT_EQ(m.stock(), after);
}

// A record whose goods the stores can't count on top of what they hold (a
// save from elsewhere can bring one, and stores that grew meanwhile can
// make one) stays as it is, and the others are settled around it; once the
// stores have room, the next list settles it.
TEST(FriendsAndOffers, GoodsTheStoresCantHoldHoldUpNoOther) {
  struct Case {
    const char* name;
    const char* arrange;  // ?1 the settlement; the record left is number 1
    const char* listed;   // offers on the list
    const char* left;     // what stays, as `kept` reads it
  };
  const Case cases[] = {
      {"a pending offer's goods given back",
       "INSERT INTO trade_pending(id, kind, vorlen_id, paid, due, created_at) VALUES"
       "(1, 'offer', ?1, '{\"wool\":2}', '{}', 't'), (2, 'offer', ?1, '{\"hay\":2}', '{}', 't')",
       "[]", "pending 1"},
      {"a pending accept delivered",
       "INSERT INTO trade_pending(id, kind, vorlen_id, offer_id, paid, due, created_at) VALUES"
       "(1, 'accept', ?1, 40, '{}', '{\"wool\":2}', 't'),"
       "(2, 'offer', ?1, NULL, '{\"hay\":2}', '{}', 't')",
       R"([{"id":40,"mine":false,"status":"accepted","give":{"wool":2},"want":{}}])", "pending 1"},
      {"an accepted offer's want",
       "INSERT INTO trade_escrow(offer_id, vorlen_id, goods, want) VALUES"
       "(1, ?1, '{\"stone\":1}', '{\"wool\":2}'), (2, ?1, '{\"hay\":2}', '{}')",
       R"([{"id":1,"mine":true,"status":"accepted"},{"id":2,"mine":true,"status":"declined"}])",
       "escrow 1"},
      {"a declined offer's goods given back",
       "INSERT INTO trade_escrow(offer_id, vorlen_id, goods, want) VALUES"
       "(1, ?1, '{\"wool\":2}', '{}'), (2, ?1, '{\"hay\":2}', '{}')",
       R"([{"id":1,"mine":true,"status":"declined"},{"id":2,"mine":true,"status":"declined"}])",
       "escrow 1"},
  };
  constexpr std::int64_t kFull = INT64_MAX - 1;
  for (const Case& c : cases) {
    Market m;
    Stock start = Market::kStart;
    start["wool"] = kFull;
    m.set_stock(start);
    m.data.exec(c.arrange, {m.home});
    const std::string list = std::string(R"({"friends":[],"offers":)") + c.listed + "}";
    m.cloud.handle("GET", "/v1/friends",
                   [list](const fakes::FakeRequest&) { return FakeResponse{.body = list}; });
    m.cloud.answer("POST", "/v1/trade/offers/*", {.body = "{}"});
    auto kept = [&] {
      return m.data.text(
          "SELECT coalesce((SELECT group_concat('pending ' || id) FROM trade_pending), '') || "
          "coalesce((SELECT group_concat('escrow ' || offer_id) FROM trade_escrow), '')");
    };

    std::string got = m.run(R"({"op":"trading"})");
    EXPECT_EQ(got.rfind("{\"friends\"", 0), 0u) << c.name << ": " << got;
    EXPECT_EQ(kept(), c.left) << c.name;
    Stock after = start;
    after["hay"] += 2;
    EXPECT_EQ(m.stock(), after) << c.name;
    // Only what was settled is told done: the one left is listed again.
    EXPECT_EQ(m.cloud.count("POST", "/v1/trade/offers/1/done"), 0u) << c.name;

    after["wool"] = 0;
    m.set_stock(after);
    got = m.run(R"({"op":"trading"})");
    EXPECT_EQ(got.rfind("{\"friends\"", 0), 0u) << c.name << ": " << got;
    EXPECT_EQ(kept(), "") << c.name;
    after["wool"] = 2;
    EXPECT_EQ(m.stock(), after) << c.name;
  }
}

TEST(FriendsAndOffers, SettlingOurAnsweredOffers) {
  struct Case {
    const char* name;
    const char* status;
    const char* escrow_want;  // NULL: a row from before the want was kept
    const char* listed_want;
    Stock want;
    bool row = true;
  };
  Stock start = Market::kStart;
  auto plus = [&](Stock extra) {
    Stock s = start;
    for (auto& [k, v] : extra) s[k] += v;
    return s;
  };
  const Case cases[] = {
      {"accepted brings the row's want", "accepted", R"({"wool":3})", R"({"wool":9})",
       plus({{"wool", 3}})},
      {"an older row reads the listed want", "accepted", nullptr,
       R"({"wool":2,"coin":5,"egg":1.5,"hay":0})", plus({{"wool", 2}})},
      {"declined gives our goods back", "declined", R"({"wool":3})", "{}", plus({{"hay", 4}})},
      {"no status is no trade", nullptr, R"({"wool":3})", "{}", plus({{"hay", 4}})},
      {"a gift accepted adds nothing", "accepted", "{}", "{}", start},
      {"open: nothing moves", "open", R"({"wool":3})", "{}", start},
      {"no row: nothing moves", "accepted", R"({"wool":3})", "{}", start, false},
  };
  for (const Case& c : cases) {
    Market m;
    const std::int64_t id = 31;
    m.cloud.answer("POST", "/v1/trade/offers/*", {.body = "{}"});
    m.cloud.handle("GET", "/v1/friends", [&c, id](const fakes::FakeRequest&) {
      Json offer = {
          {"id", id}, {"mine", true}, {"give", {{"hay", 4}}}, {"want", Json::parse(c.listed_want)}};
      if (c.status) offer["status"] = c.status;
      return FakeResponse{.body = Json{{"friends", Json::array()}, {"offers", {offer}}}.dump()};
    });
    if (c.row) {
      m.data.exec(
          "INSERT INTO trade_escrow(offer_id, vorlen_id, goods, want) VALUES(?, ?, '{\"hay\":4}', "
          "?)",
          {id, m.home, c.escrow_want ? std::string(c.escrow_want) : std::string()});
    }
    m.roads();
    std::string got = m.run(R"({"op":"trading"})");
    EXPECT_EQ(got.rfind("{\"friends\"", 0), 0u) << c.name << ": " << got;
    EXPECT_EQ(m.stock(), c.want) << c.name;
    bool open = c.status && std::string(c.status) == "open";
    EXPECT_EQ(m.escrow(),
              open && c.row ? std::to_string(id) + R"(={"hay":4}>)" + c.escrow_want : "")
        << c.name;
    EXPECT_EQ(m.cloud.count("POST", "/v1/trade/offers/*"), open ? 0u : 1u) << c.name;
    EXPECT_EQ(m.roads(), c.row && !open ? 1 : 0) << c.name;
  }
}

TEST(FriendsAndOffers, GoodsGoBackToTheSettlementThatGaveThem) {
  Market m;
  std::int64_t other = 0;
  {
    auto db = m.state().lock_db();
    other = must(db::insert_vorlen(*db, "Elsewhere", 5, 5));
  }
  m.data.exec(
      "INSERT INTO trade_escrow(offer_id, vorlen_id, goods, want) VALUES(11, ?, '{\"stone\":2}', "
      "'{}'),"
      " (12, ?, '{\"hay\":1}', '{\"wool\":1}')",
      {other, m.home});
  m.cloud.handle("GET", "/v1/friends", [](const fakes::FakeRequest&) {
    return FakeResponse{.body = R"({"friends":[],"offers":[
      {"id":11,"mine":true,"status":"cancelled","give":{"stone":2},"want":{}},
      {"id":12,"mine":true,"status":"accepted","give":{"hay":1},"want":{"wool":1}},
      {"id":13,"mine":false,"status":"accepted","give":{"hay":1},"want":{}}]})"};
  });
  m.cloud.answer("POST", "/v1/trade/offers/*", {.body = "{}"});
  m.roads();
  m.run(R"({"op":"trading"})");
  EXPECT_EQ(m.stock(other), (Stock{{"stone", 2}}));
  Stock home = Market::kStart;
  home["wool"] += 1;
  EXPECT_EQ(m.stock(), home);
  EXPECT_EQ(m.roads(), 1);  // one announcement for both
  EXPECT_EQ(m.cloud.count("POST", "/v1/trade/offers/13/done"),
            0u);  // a friend's offer is left alone

  // Told done but still listed: settles to nothing.
  m.run(R"({"op":"trading"})");
  EXPECT_EQ(m.stock(), home);
  EXPECT_EQ(m.roads(), 0);
}

// A store failure part-way through a settlement moves nothing: the escrow
// row stays for the next try.
TEST(FriendsAndOffers, AStoreFailureMovesNothing) {
  Market m;
  m.data.exec(
      "INSERT INTO trade_escrow(offer_id, vorlen_id, goods, want) VALUES(21, ?, '{\"hay\":1}', "
      "'{\"stone\":2,\"wool\":3}')",
      {m.home});
  m.data.exec(
      "CREATE TRIGGER no_wool BEFORE UPDATE ON stock WHEN NEW.resource='wool' "
      "BEGIN SELECT RAISE(ABORT, 'the wool shed is locked'); END");
  m.cloud.handle("GET", "/v1/friends", [](const fakes::FakeRequest&) {
    return FakeResponse{.body = R"({"offers":[{"id":21,"mine":true,"status":"accepted"}]})"};
  });
  std::string got = m.run(R"({"op":"trading"})");
  EXPECT_NE(got.find("the wool shed is locked"), std::string::npos) << got;
  EXPECT_EQ(m.stock(), Market::kStart);
  EXPECT_EQ(m.escrow(), R"(21={"hay":1}>{"stone":2,"wool":3})");

  m.data.exec("DROP TRIGGER no_wool");
  m.cloud.answer("POST", "/v1/trade/offers/21/done", {.body = "{}"});
  m.run(R"({"op":"trading"})");
  Stock after = Market::kStart;
  after["stone"] += 2;
  after["wool"] += 3;
  EXPECT_EQ(m.stock(), after);
}

TEST(TradeAccept, AcceptsAndTheirRefusals) {
  struct Case {
    const char* name;
    const char* give;
    const char* want;
    std::function<void(Market&, std::int64_t)> arrange;
    const char* result;
    Stock after;
  };
  Stock start = Market::kStart;
  auto with = [&](Stock change) {
    Stock s = start;
    for (auto& [k, v] : change) {
      s[k] += v;
      if (s[k] == 0) s.erase(k);
    }
    return s;
  };
  auto none = [](Market&, std::int64_t) {};
  const Case cases[] = {
      {"a trade", R"({"egg":2,"plank":1.5,"coin":4})", R"({"hay":3,"gold":1})", none, "accepted",
       with({{"hay", -3}, {"egg", 2}})},
      {"a gift pays nothing", R"({"wool":1})", "{}", none, "accepted", with({{"wool", 1}})},
      {"our own offer", R"({"wool":1})", "{}",
       [](Market& m, std::int64_t id) {
         m.cloud.handle("GET", "/v1/friends", [id](const fakes::FakeRequest&) {
           return FakeResponse{
               .body = Json{{"offers", {{{"id", id}, {"mine", true}, {"status", "open"}}}}}.dump()};
         });
       },
       "that offer isn't open any more", start},
      {"already taken", R"({"wool":1})", "{}",
       [](Market& m, std::int64_t id) { m.cloud.set_offer_status(id, "accepted"); },
       "that offer isn't open any more", start},
      {"they want fish and no Harbour stands", R"({"wool":1})", R"({"fish":1})", none,
       "they want fish, and fish go by boat: sending them needs a Harbour", start},
      {"the stores lack it", R"({"wool":1})", R"({"hay":21})", none,
       "the stores haven't what they want", start},
      {"more than the stores can hold", R"({"egg":1,"hay":9223372036854775807})", "{}", none,
       "the stores can't hold that many hay", start},
      {"the accept is refused", R"({"wool":1})", R"({"hay":3})",
       [](Market& m, std::int64_t id) {
         m.cloud.answer("POST", "/v1/trade/offers/" + std::to_string(id) + "/accept",
                        {.status = 409, .body = R"({"error":"too late"})"});
       },
       "too late", start},
  };
  for (const Case& c : cases) {
    Market m;
    std::int64_t id = m.cloud.offer_from_friend("f-1", c.give, c.want);
    c.arrange(m, id);
    std::string got = m.run(R"({"op":"trade_accept","id":)" + std::to_string(id) + "}");
    EXPECT_EQ(got, std::string(c.result) == "accepted"
                       ? R"({"accepted":)" + std::to_string(id) + "}"
                       : c.result)
        << c.name;
    EXPECT_EQ(m.stock(), c.after) << c.name;
    EXPECT_EQ(m.pending(), 0) << c.name;
  }
}

TEST(TradeAccept, AContributionGoesIntoTheSharedProjectFirst) {
  for (bool shared : {true, false}) {
    Market m;
    // The Communal Oven needs 30 hay, 4 planks and 8 stone; 5 stone are in.
    m.data.exec(
        "INSERT INTO construction(vorlen_id, thing, placement_id, started_at) VALUES(?, "
        "'communal_oven', NULL, 't')",
        {m.home});
    m.data.exec(
        "INSERT INTO landmark_progress(vorlen_id, landmark, resource, amount) VALUES(?, "
        "'communal_oven', 'stone', 5)",
        {m.home});
    if (shared) m.run(R"({"op":"share_construction","on":true})");
    std::int64_t id =
        m.cloud.offer_from_friend("f-1", R"({"stone":5,"hay":1})", "{}", "communal_oven");
    EXPECT_EQ(m.run(R"({"op":"trade_accept","id":)" + std::to_string(id) + "}"),
              R"({"accepted":)" + std::to_string(id) + "}");
    // Every good the project lacks goes in first, in its cost order (hay,
    // then stone); the rest reaches the stores.
    Stock after = Market::kStart;
    after["hay"] += shared ? 0 : 1;
    after["stone"] += shared ? 2 : 5;
    EXPECT_EQ(m.stock(), after) << shared;
    EXPECT_EQ(m.data.number("SELECT amount FROM landmark_progress WHERE resource='stone'"),
              shared ? 8 : 5);
    EXPECT_EQ(m.data.number("SELECT COUNT(*) FROM landmark_progress WHERE resource='hay'"),
              shared ? 1 : 0);
  }
}

// The service takes the accept and the answer is lost: the list shows the
// offer accepted, and its goods arrive once.
TEST(TradeAccept, AnAcceptTakenAndThenTimedOutDeliversOnce) {
  Market m;
  std::int64_t id = m.cloud.offer_from_friend("f-1", R"({"egg":2})", R"({"hay":3})");
  m.cloud.act_then_stall("POST", "/v1/trade/offers/" + std::to_string(id) + "/accept", 5s);
  EXPECT_EQ(m.run(R"({"op":"trade_accept","id":)" + std::to_string(id) + "}"),
            R"({"accepted":)" + std::to_string(id) + "}");
  Stock after = Market::kStart;
  after["hay"] -= 3;
  after["egg"] = 2;
  EXPECT_EQ(m.stock(), after);
  EXPECT_EQ(m.pending(), 0);
  m.run(R"({"op":"trading"})");
  EXPECT_EQ(m.stock(), after);

  // Lost, and not taken: what was paid comes back.
  std::int64_t other = m.cloud.offer_from_friend("f-1", R"({"egg":1})", R"({"wool":2})");
  m.cloud.answer("POST", "/v1/trade/offers/" + std::to_string(other) + "/accept",
                 {.body = "{}", .delay = 5s});
  std::string got = m.run(R"({"op":"trade_accept","id":)" + std::to_string(other) + "}");
  EXPECT_EQ(got.rfind("couldn't reach the Dunmir service: ", 0), 0u) << got;
  EXPECT_EQ(m.stock(), after);
  EXPECT_EQ(m.pending(), 0);
}

// A save loaded while an offer or an accept is on its way brings pending
// trades of its own, whose ids may be the one the trade paid into: the
// answer then moves none of them. The goods paid stay pending in the village
// that paid, for its own next friends list.
TEST(TradeOffer, ASaveLoadedMeanwhileKeepsItsOwnPendingTrade) {
  for (const char* request :
       {R"({"op":"trade_offer","to":"f-1","give":{"hay":5},"want":{}})", "accept"}) {
    SCOPED_TRACE(request);
    Market m;
    // The request waits for the load, however long that takes here.
    set_request_timeout_for_tests(kRequestTimeout);
    const std::string theirs = R"(1={"wool":2}>{})";
    m.data.exec(
        "INSERT INTO trade_pending(id, kind, vorlen_id, paid, due, created_at) "
        "VALUES(1, 'offer', ?, '{\"wool\":2}', '{}', 't')",
        {m.home});
    const std::string save = must(backup::save_village(m.state(), "theirs"));
    m.data.exec("DELETE FROM trade_pending");

    std::string path = "/v1/trade/offers";
    std::string op = request;
    if (op == "accept") {
      std::int64_t id = m.cloud.offer_from_friend("f-1", R"({"egg":2})", R"({"hay":5})");
      path += "/" + std::to_string(id) + "/accept";
      op = R"({"op":"trade_accept","id":)" + std::to_string(id) + "}";
    }
    std::promise<void> asked;
    std::promise<void> loaded;
    std::shared_future<void> load_done = loaded.get_future().share();
    m.cloud.handle("POST", path, [&asked, load_done](const fakes::FakeRequest&) {
      asked.set_value();
      load_done.wait_for(kTestTimeout * 8);
      return FakeResponse{.body = R"({"id":7})"};
    });
    std::string got;
    std::thread trade([&] { got = m.run(op); });
    ASSERT_EQ(asked.get_future().wait_for(kTestTimeout * 8), std::future_status::ready);
    // The trade paid into a record of id 1 in the village it was made in.
    Status load = backup::load_village(m.state(), save);
    loaded.set_value();
    trade.join();
    must(std::move(load));
    EXPECT_EQ(m.data.text("SELECT COALESCE(group_concat(id || '=' || paid || '>' || due), '') "
                          "FROM trade_pending"),
              theirs);
    EXPECT_EQ(m.escrow(), "");
    EXPECT_EQ(m.stock(), Market::kStart) << got;
  }
}

TEST(TradeAnswer, DeclineAndCancel) {
  Market m;
  EXPECT_EQ(m.run(R"({"op":"trade_answer","id":1,"action":"Cancel"})"), "decline or cancel");
  EXPECT_TRUE(m.cloud.requests().empty());

  EXPECT_EQ(m.run(R"({"op":"trade_offer","to":"f-1","give":{"stone":6},"want":{"wool":1}})"),
            R"({"id":1})");
  EXPECT_EQ(m.stock().count("stone"), 0u);
  EXPECT_EQ(m.run(R"({"op":"trade_answer","id":1,"action":"cancel"})"), R"({"ok":true})");
  EXPECT_EQ(m.stock(), Market::kStart);
  EXPECT_EQ(m.escrow(), "");

  std::int64_t theirs = m.cloud.offer_from_friend("f-1", R"({"egg":1})", R"({"hay":1})");
  EXPECT_EQ(
      m.run(R"({"op":"trade_answer","id":)" + std::to_string(theirs) + R"(,"action":"decline"})"),
      R"({"ok":true})");
  EXPECT_EQ(m.cloud.offer(theirs)->status, "declined");
  EXPECT_EQ(m.stock(), Market::kStart);
}

TEST(TradeLinks, LinksAndOffersMadeFromThem) {
  Market m;
  struct Case {
    const char* request;
    const char* want;
  };
  const Case cases[] = {
      {R"({"op":"trade_link","give":{"hay":0},"want":{"wool":1}})",
       "say which goods, and how many"},
      {R"({"op":"trade_link","give":{"wool":1001},"want":{"hay":1}})",
       "wool can't be traded like that"},
      {R"({"op":"trade_link","give":{"fish":1},"want":{"hay":1}})",
       "fish can't be traded like that"},
      {R"({"op":"trade_link","give":{"wool":1000,"hay":3},"want":{"cut_stone":2}})",
       R"({"url":"https://dunmir.invalid/t#from=Oakhold&code=OWN-1&give=hay%3A3%2Cwool%3A1000&want=cut_stone%3A2"})"},
      {R"({"op":"trade_from_link","code":"BROOK-7","give":{"fish":1},"want":{"hay":1}})",
       "fish can't be traded like that"},
  };
  for (const Case& c : cases) EXPECT_EQ(m.run(c.request), c.want) << c.request;

  m.data.exec("UPDATE vorlens SET name='Oak & Ash'");
  EXPECT_EQ(Json::parse(m.run(R"({"op":"trade_link","give":{"hay":1},"want":{"egg":1}})"))["url"],
            "https://dunmir.invalid/t#from=Oak+%26+Ash&code=OWN-1&give=hay%3A1&want=egg%3A1");

  EXPECT_EQ(
      m.run(R"({"op":"trade_from_link","code":" BROOK-7 ","give":{"hay":2},"want":{"wool":1}})"),
      R"({"friend":{"id":"f-1","name":"Brookmere"},"offer":1})");
  Stock after = Market::kStart;
  after["hay"] -= 2;
  EXPECT_EQ(m.stock(), after);

  // A reply whose id is no text makes no offer.
  m.cloud.answer("POST", "/v1/friends/add", {.body = R"({"id":42})"});
  EXPECT_EQ(m.run(R"({"op":"trade_from_link","code":"X","give":{"hay":2},"want":{"wool":1}})"),
            "that friend code didn't work");
  EXPECT_EQ(m.cloud.count("POST", "/v1/trade/offers"), 1u);

  // Without the Meeting Hall nothing is asked of the service.
  m.data.exec("DELETE FROM buildings");
  std::size_t before = m.cloud.requests().size();
  for (const char* r :
       {R"({"op":"trade_link","give":{"hay":1},"want":{"egg":1}})",
        R"({"op":"trade_from_link","code":"BROOK-7","give":{"hay":1},"want":{"egg":1}})",
        R"({"op":"trade_accept","id":1})"}) {
    EXPECT_EQ(m.run(r), "trading with friends opens with the Meeting Hall; finish it first") << r;
  }
  EXPECT_EQ(m.cloud.requests().size(), before);
}

}  // namespace
}  // namespace vorlen::trade
