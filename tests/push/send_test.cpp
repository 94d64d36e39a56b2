// Sending notifications to phones: Web Push to a TLS stand-in of a push
// service, read back by an independent reader (the npm package http_ece
// under Node), the relay of the phone app's registrations, the clearing of
// gone registrations, the endpoints a phone may not name, the dispatcher's
// push operations and the petition notice.
#include "core/push/send.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "core/base/base64.h"
#include "core/base/p256.h"
#include "core/db/petitions.h"
#include "core/db/vorlens.h"
#include "core/http/http.h"
#include "core/phone/pairing.h"
#include "core/push/push_key.h"
#include "core/rpc/dispatch.h"
#include "core/rpc/push_services.h"
#include "core/rpc/rpc.h"
#include "core/settings/settings.h"
#include "core/work/petitions.h"
#include "tests/bridge/bridge_fixture.h"
#include "tests/fakes/endless_replies.h"
#include "tests/fakes/push_fake.h"
#include "tests/fakes/web_fake.h"
#include "tests/fuzz/shapes.h"

namespace vorlen::push {
namespace {

// A browser's subscription: its private key stays here for the reader.
struct Browser {
  std::string scalar = p256::generate_scalar().value();
  std::string auth = std::string("sixteen-byte-key", 16);
  Json subscription(const std::string& endpoint) const {
    return {{"endpoint", endpoint},
            {"keys",
             {{"p256dh", base64url_encode(*p256::public_point(scalar))},
              {"auth", base64url_encode(auth)}}}};
  }
};

// What the independent reader made of one delivered request.
Json read_with_node(const fakes::FakeRequest& r, const Browser& b,
                    const std::filesystem::path& dir) {
  std::filesystem::path file = dir / "request.json";
  Json in = {{"body", base64_encode(r.body)},
             {"private_key", base64url_encode(b.scalar)},
             {"auth", base64url_encode(b.auth)},
             {"authorization", r.header("Authorization").value_or("")}};
  std::ofstream(file) << in.dump();
  std::string cmd =
      std::string("node ") + VORLEN_PUSH_NODE_DIR + "/check.mjs " + file.string() + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  int rc = p ? ::pclose(p) : -1;
  EXPECT_EQ(rc, 0) << out;
  auto j = try_parse_json(out);
  EXPECT_TRUE(j) << out;
  return j.value_or(Json());
}

class SendTest : public ::testing::Test {
 protected:
  std::filesystem::path root = vorlen::testing::bridge_temp("push");
  std::shared_ptr<CoreState> core = vorlen::testing::make_core(root);
  fakes::PushServiceFake service;
  fakes::RelayFake relay;
  fakes::ScopedWebClient web{fakes::test_web_options(
      {{std::string(fakes::kTestPushHost), {"127.0.0.1"}}, {"inside.example", {"10.1.2.3"}}},
      /*loopback_names=*/true)};
  EventReceiver events = core->subscribe_events();

  void SetUp() override {
    core->http_client = std::make_shared<HttpClient>();
    install_push();
    Settings s = current_settings(*core);
    s.cloud.url = relay.base_url() + "//";
    s.cloud.secret = "cloud-secret";
    s.cloud.tunnel_token = "tunnel";
    s.phone.public_url = "https://phone.example";
    ASSERT_TRUE(store_settings(*core, std::move(s)).ok());
    drain();
  }
  void TearDown() override {
    rpc::set_push_services({});
    work::set_push_sender({});
  }

  std::int64_t device(const std::string& name) {
    auto db = core->lock_db();
    auto code = phone::make_pairing_code(*db, false);
    return phone::pair_phone(*db, code->display, name, std::nullopt)->device.id;
  }
  Result<Json> op(Json req) {
    auto r = read_rpc(std::move(req));
    if (!r) return r.error();
    return rpc::dispatch_rpc(core, r.take());
  }
  std::string err(Json req) {
    auto r = op(std::move(req));
    return r ? "<ok " + r->dump() + ">" : r.error().render();
  }
  Json subscribe(std::int64_t id, Json sub) {
    auto r = op({{"op", "push_subscribe"}, {"device_id", id}, {"subscription", std::move(sub)}});
    EXPECT_TRUE(r.ok()) << r.error().render();
    return r.ok() ? *r : Json();
  }
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    while (auto e = events.try_recv()) out.push_back(e.value().type());
    return out;
  }
  bool has_push(std::int64_t id) {
    auto db = core->lock_db();
    return (*db::device_by_id(*db, id))->push;
  }
};

TEST_F(SendTest, PushKeyOperationAnswersTheSameKey) {
  Json a = *op({{"op", "push_key"}});
  Json b = *op({{"op", "push_key"}});
  EXPECT_EQ(a, b);
  std::string key = a["key"];
  EXPECT_EQ(key.size(), 87u);
  EXPECT_EQ(key[0], 'B');
  EXPECT_EQ(read_file(root / "push-key")->size(), 43u);
  EXPECT_EQ(*file_mode(root / "push-key"), 0600u);
}

TEST_F(SendTest, ATestNoticeReachesTheBrowserAndReadsBack) {
  std::int64_t id = device("Pixel");
  Browser browser;
  subscribe(id, browser.subscription(service.endpoint("abc")));
  EXPECT_EQ(drain(), std::vector<std::string>{"devices"});
  Json sent = *op({{"op", "push_test"}});
  EXPECT_EQ(sent, Json::parse(R"({"sent":1})"));

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.path, "/push/abc");
  // (The stand-in keeps headers by name, not in the order sent.)
  EXPECT_EQ(r.header("TTL"), "86400");
  EXPECT_EQ(r.header("Urgency"), "high");
  EXPECT_EQ(r.header("Content-Encoding"), "aes128gcm");
  EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
  Json read = read_with_node(r, browser, root);
  EXPECT_EQ(Json::parse(read["plaintext"].get<std::string>()),
            Json::parse(R"({"body":"Notifications work. Petitions will arrive here.",
                            "tag":"vorlen-test","title":"Dunmir","url":"/?panel=petitions"})"));
  EXPECT_EQ(read["vapid"], true);
  EXPECT_EQ(read["claims"]["aud"], "https://push.example:" + std::to_string(service.port()));
  EXPECT_EQ(read["claims"]["sub"], "https://phone.example");
  // The key in the token is the one `push_key` hands to browsers.
  EXPECT_NE(r.header("Authorization")
                ->find(", k=" + (*op({{"op", "push_key"}}))["key"].get<std::string>()),
            std::string::npos);
}

TEST_F(SendTest, GoneSubscriptionsAreClearedAndErrorsAreShort) {
  std::int64_t a = device("A"), b = device("B");
  Browser browser;
  subscribe(a, browser.subscription(service.endpoint("a")));
  subscribe(b, browser.subscription(service.endpoint("b")));
  drain();
  for (int status : {404, 410}) {
    service.answer(status);
    subscribe(a, browser.subscription(service.endpoint("a")));
    drain();
    auto sent = op({{"op", "push_test"}, {"device_id", a}});
    EXPECT_EQ(*sent, Json::parse(R"({"sent":0})")) << status;
    EXPECT_FALSE(has_push(a)) << status;
    EXPECT_EQ(drain(), std::vector<std::string>{"devices"}) << status;
  }
  EXPECT_TRUE(has_push(b));
  std::string page = "<html>\x01\x02" + std::string(5000, 'x') + "\n</html>";
  service.answer(500, page);
  std::string e = err({{"op", "push_test"}});
  ASSERT_TRUE(e.starts_with("push service said 500: <html>xxx")) << e.substr(0, 80);
  EXPECT_LT(e.size(), 400u);
  EXPECT_EQ(e.find('\x01'), std::string::npos);
  EXPECT_TRUE(has_push(b));
}

// A phone that subscribed again while a notice to its old subscription was
// on its way keeps the new one, whatever the old one's service answers.
TEST_F(SendTest, AGoneAnswerClearsOnlyTheSubscriptionItWasFor) {
  struct Case {
    const char* name;
    Json before, after;
    std::function<void()> answer;
  };
  Browser browser;
  const std::string t1(64, 'a'), t2(64, 'b');
  const Case cases[] = {
      {"web push", browser.subscription(service.endpoint("old")),
       browser.subscription(service.endpoint("new")), [this] { service.answer(410); }},
      {"the app's relay",
       {{"apns", t1}},
       {{"apns", t2}},
       [this, t1] {
         relay.answer(200, {{"sent", 0}, {"gone", {t1}}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t id = device(c.name);
    subscribe(id, c.before);
    c.answer();
    auto again = [&] { subscribe(id, c.after); };
    service.before_answer(again);
    relay.before_answer(again);
    (void)op({{"op", "push_test"}, {"device_id", id}});
    service.before_answer({});
    relay.before_answer({});
    auto db = core->lock_db();
    auto subs = db::push_subscriptions(*db).value();
    auto it = std::find_if(subs.begin(), subs.end(), [&](const auto& s) { return s.id == id; });
    ASSERT_NE(it, subs.end()) << "the new subscription was cleared";
    EXPECT_EQ(it->push_endpoint, c.after.contains("apns")
                                     ? "apns:" + c.after["apns"].get<std::string>()
                                     : c.after["endpoint"].get<std::string>());
  }
}

TEST_F(SendTest, EndpointsOffThePublicInternetAreRefused) {
  std::int64_t id = device("P");
  Browser browser;
  const std::string kPublic = "push endpoints must be on the public internet";
  struct Case {
    std::string endpoint, error;
  };
  std::vector<Case> cases = {
      {"http://push.example/x", "push endpoints must be https"},
      {"https://127.0.0.1:" + std::to_string(service.port()) + "/push/x", kPublic},
      {"https://[::1]/push/x", kPublic},
      {"https://10.0.0.8/push/x", kPublic},
      {"https://localhost:1/push/x", kPublic},
      {"https://printer.local/x", kPublic},
      {"https://0x7f000001/x", kPublic},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(err({{"op", "push_subscribe"},
                   {"device_id", id},
                   {"subscription", browser.subscription(c.endpoint)}}),
              c.error)
        << c.endpoint;
  }
  EXPECT_FALSE(has_push(id));
  // A name that resolves to a private address is refused when sending,
  // before any connection.
  subscribe(id, browser.subscription("https://inside.example/push/x"));
  EXPECT_EQ(err({{"op", "push_test"}}), kPublic);
  // A stored endpoint that slipped past the check is refused the same way.
  {
    auto db = core->lock_db();
    ASSERT_TRUE(db::set_device_push(
                    *db, id,
                    db::PushKeys{"https://127.0.0.1:" + std::to_string(service.port()) + "/push/x",
                                 "a", "b"})
                    .ok());
  }
  EXPECT_EQ(err({{"op", "push_test"}}), "p256dh: not unpadded base64url");
  subscribe(id, browser.subscription(service.endpoint("ok")));
  {
    auto db = core->lock_db();
    auto subs = *db::push_subscriptions(*db);
    subs[0].push_endpoint = "https://127.0.0.1:" + std::to_string(service.port()) + "/push/x";
    ASSERT_TRUE(
        db::set_device_push(
            *db, id, db::PushKeys{subs[0].push_endpoint, subs[0].push_p256dh, subs[0].push_auth})
            .ok());
  }
  EXPECT_EQ(err({{"op", "push_test"}}), kPublic);
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(SendTest, SubscriptionFormsAndTheirRefusals) {
  std::int64_t id = device("P");
  std::string token(64, 'a');
  struct Case {
    Json req;
    std::string error;
  };
  std::vector<Case> cases = {
      {{{"op", "push_subscribe"}, {"subscription", {{"apns", token}}}},
       "notifications are for paired phones; pair this browser first"},
      {{{"op", "push_subscribe"},
        {"device_id", id},
        {"subscription", {{"apns", std::string(31, 'a')}}}},
       "that isn't an Apple device token"},
      {{{"op", "push_subscribe"}, {"device_id", id}, {"subscription", {{"apns", token + "g"}}}},
       "that isn't an Apple device token"},
      {{{"op", "push_subscribe"}, {"device_id", id}, {"subscription", {{"endpoint", 5}}}},
       "subscription has no endpoint"},
      {{{"op", "push_subscribe"},
        {"device_id", id},
        {"subscription", {{"endpoint", "https://push.example/x"}, {"keys", {{"auth", "a"}}}}}},
       "subscription has no p256dh key"},
      {{{"op", "push_subscribe"},
        {"device_id", id},
        {"subscription", {{"endpoint", "https://push.example/x"}, {"keys", {{"p256dh", "a"}}}}}},
       "subscription has no auth secret"},
      {{{"op", "push_unsubscribe"}}, "no device"},
      {{{"op", "push_test"}}, "no phone has notifications turned on"},
  };
  for (const Case& c : cases) EXPECT_EQ(err(c.req), c.error) << c.req;
  subscribe(id, {{"apns", token}, {"sandbox", true}});
  {
    auto db = core->lock_db();
    EXPECT_EQ((*db::push_subscriptions(*db))[0].push_endpoint, "apns-dev:" + token);
  }
  std::int64_t other = device("Q");
  EXPECT_EQ(err({{"op", "push_test"}, {"device_id", other}}),
            "no phone has notifications turned on");
  drain();
  EXPECT_EQ(*op({{"op", "push_unsubscribe"}, {"device_id", id}}), Json::object());
  EXPECT_EQ(drain(), std::vector<std::string>{"devices"});
  EXPECT_FALSE(has_push(id));
}

TEST_F(SendTest, AppleRegistrationsGoThroughTheRelay) {
  std::int64_t one = device("One"), two = device("Two");
  std::string t1(64, 'a'), t2(64, 'b');
  subscribe(one, {{"apns", t1}});
  subscribe(two, {{"apns", t2}, {"sandbox", true}});
  drain();

  relay.answer(200, {{"sent", 5}, {"gone", {""}}});
  EXPECT_EQ(*op({{"op", "push_test"}, {"device_id", one}}), Json::parse(R"({"sent":1})"));
  auto requests = relay.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/push");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer cloud-secret");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(Json::parse(requests[0].body),
            Json::parse(R"({"to":[{"sandbox":false,"token":")" + t1 + R"("}],
              "title":"Dunmir","body":"Notifications work. Petitions will arrive here.",
              "url":"/?panel=petitions","tag":"vorlen-test","group":null})"));
  EXPECT_TRUE(has_push(one));  // "" clears nothing

  relay.answer(200, {{"sent", 1}, {"gone", {t2.substr(1), t2, 7}}});
  EXPECT_EQ(*op({{"op", "push_test"}}), Json::parse(R"({"sent":1})"));
  EXPECT_EQ(Json::parse(relay.requests()[1].body)["to"][1],
            Json::parse(R"({"sandbox":true,"token":")" + t2 + R"("})"));
  EXPECT_TRUE(has_push(one));
  EXPECT_FALSE(has_push(two));
  EXPECT_EQ(drain(), std::vector<std::string>{"devices"});

  relay.answer(403, {{"error", "not joined"}});
  EXPECT_EQ(err({{"op", "push_test"}}), "push relay: not joined");
  relay.answer(500, nullptr);
  EXPECT_EQ(err({{"op", "push_test"}}), "push relay: refused");
  // Its words stay one line: a line break would write a line of its own
  // into the program's standard error.
  relay.answer(503, {{"error", "busy\n[rpc] signed in\u001b[2J"}});
  EXPECT_EQ(err({{"op", "push_test"}}), "push relay: busy\\n[rpc] signed in\\u{1b}[2J");
  relay.answer(200, {{"sent", -1}});
  EXPECT_EQ(*op({{"op", "push_test"}}), Json::parse(R"({"sent":0})"));

  Settings s = current_settings(*core);
  s.cloud.tunnel_token = "";
  ASSERT_TRUE(store_settings(*core, std::move(s)).ok());
  std::size_t before = relay.requests().size();
  EXPECT_EQ(err({{"op", "push_test"}}), std::string(kNoAddressText));
  EXPECT_EQ(relay.requests().size(), before);
}

TEST_F(SendTest, ARelayReplyWithoutEndIsCutAtItsBound) {
  std::int64_t one = device("One");
  subscribe(one, {{"apns", std::string(64, 'a')}});
  // A list of gone tokens that never closes: the reading stops at the
  // bound instead of holding whatever comes until the time limit.
  relay.answer_with(
      fakes::endless::stream_of("application/json", R"({"sent":1,"gone":[)",
                                [](std::size_t) { return "\"" + std::string(64, 'b') + "\","; }));
  EXPECT_EQ(err({{"op", "push_test"}}), "push relay: its reply was too long to read");
  EXPECT_TRUE(has_push(one));
}

// Whatever the relay answers, the send ends in a count no larger than the
// phones it was given, or in a relay error; nothing it says clears a
// registration it was not sent.
TEST_F(SendTest, FuzzedRelayRepliesEndInACountOrAnError) {
  std::int64_t one = device("One"), other = device("Other");
  const std::string token(64, 'a');
  subscribe(one, {{"apns", token}});
  subscribe(other, {{"apns", std::string(64, 'c')}, {"sandbox", true}});
  std::vector<std::string> bodies;
  for (const std::string& shape : fuzz::deep_and_wide()) {
    bodies.push_back(shape);
    bodies.push_back(R"({"sent":1,"gone":)" + shape + "}");
    bodies.push_back(R"({"sent":)" + shape + "}");
  }
  std::mt19937_64 rng(7);
  for (int i = 0; i < 40; ++i) bodies.push_back(fuzz::bracket_noise(rng, 1 + i * 25));
  bodies.push_back("\xff\xfe{\"sent\":1}");
  bodies.push_back(R"({"sent":1e400,"gone":[1,null,{"token":"x"}]})");
  for (int status : {200, 500}) {
    for (const std::string& body : bodies) {
      SCOPED_TRACE(std::to_string(status) + " " + body.substr(0, 80));
      fakes::FakeResponse reply;
      reply.status = status;
      reply.body = body;
      relay.answer_with(reply);
      auto r = op({{"op", "push_test"}, {"device_id", one}});
      if (r) {
        ASSERT_TRUE((*r)["sent"].is_number_unsigned()) << r->dump();
        EXPECT_LE((*r)["sent"].get<std::uint64_t>(), 1u);
      } else {
        EXPECT_TRUE(r.error().render().starts_with("push relay: ")) << r.error().render();
      }
      EXPECT_TRUE(has_push(other));
    }
  }
}

TEST_F(SendTest, OneReachedDeviceHidesTheOthersFailures) {
  std::int64_t apple = device("App"), web_phone = device("Web");
  subscribe(apple, {{"apns", std::string(40, 'c')}});
  subscribe(web_phone, Browser{}.subscription(service.endpoint("w")));
  relay.answer(500, nullptr);
  EXPECT_EQ(*op({{"op", "push_test"}}), Json::parse(R"({"sent":1})"));
  // A key file that cannot be read fails the whole send, relay or not.
  { std::ofstream(root / "push-key", std::ios::trunc) << "not a key="; }
  relay.answer(200, {{"sent", 1}});
  auto r = op({{"op", "push_test"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kReadingText);
}

TEST_F(SendTest, APetitionSendsItsNoticeOutsideQuietHours) {
  std::int64_t id = device("P");
  subscribe(id, {{"apns", std::string(40, 'd')}});
  relay.answer(200, {{"sent", 1}});
  Settings s = current_settings(*core);
  s.phone.quiet_hours = "22-7";
  ASSERT_TRUE(store_settings(*core, std::move(s)).ok());
  std::int64_t vorlen = [&] {
    auto db = core->lock_db();
    return *db::insert_vorlen(*db, "Brook", 0, 0);
  }();
  auto raise = [&](const std::string& ask) {
    auto db = core->lock_db();
    return *db::insert_petition(*db, vorlen, std::nullopt, "question", ask, OrderedJson::object());
  };
  db::Petition quiet = raise("in the night");
  work::notify_phones(*core, quiet, 23);
  db::Petition day = raise("in the day");
  work::notify_phones(*core, day, 12);
  // The notice goes out on a thread of its own.
  for (int i = 0; i < 500 && relay.requests().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto requests = relay.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(Json::parse(requests[0].body)["tag"], "petition-" + std::to_string(day.id));
}

}  // namespace
}  // namespace vorlen::push
