// Requests to the cloud service for friends and trades: how a reply's status
// and body become the result, what every request carries, the address made
// from the [cloud] url, joining first, and which failures leave room for the
// service to have acted. Plain and over TLS.
#include "core/trade/cloud_request.h"

#include <gtest/gtest.h>

#include "tests/cloud_backup/cloud_fixture.h"

namespace vorlen::trade {
namespace {

using cloud_backup::testing::cloud_settings;
using cloud_backup::testing::CloudSetup;
using cloud_backup::testing::write_bytes;
using fakes::FakeResponse;
using fakes::FakeServer;
using namespace std::chrono_literals;

FakeResponse reply(int status, std::string body, std::string type = "application/json") {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(type);
  return r;
}

std::string outcome(const Result<Json>& r) {
  return r.ok() ? json_text(*r) : "error: " + r.error().render();
}

class CloudRequest : public ::testing::TestWithParam<FakeServer::Tls> {
 protected:
  void TearDown() override { set_request_timeout_for_tests(kRequestTimeout); }
};

TEST_P(CloudRequest, StatusesAndBodies) {
  struct Case {
    const char* name;
    FakeResponse answer;
    std::string want;
  };
  const Case cases[] = {
      {"200 with an object", reply(200, R"({"code":"K-1","x":[1]})"), R"({"code":"K-1","x":[1]})"},
      {"204 without a body", reply(204, ""), "null"},
      {"299 is a success", reply(299, R"({"ok":true})"), R"({"ok":true})"},
      {"200 with HTML reads as null", reply(200, "<html>hi</html>", "text/html"), "null"},
      {"300 is a failure", reply(300, R"({"ok":true})"), "error: the Dunmir service refused"},
      {"400 with an error text, verbatim",
       reply(400, R"({"error":"that code has expired: ask again"})"),
       "error: that code has expired: ask again"},
      {"500 with an error that is a number", reply(500, R"({"error":5})"),
       "error: the Dunmir service refused"},
      {"500 with an HTML page", reply(500, "<html>down</html>", "text/html"),
       "error: the Dunmir service refused"},
      {"503 with an error text", reply(503, R"({"error":"come back later"})"),
       "error: come back later"},
  };
  for (const Case& c : cases) {
    CloudSetup setup(GetParam());
    setup.cloud.answer("*", "/v1/friends", c.answer);
    EXPECT_EQ(outcome(cloud_request(setup.state(), Method::Get, {"/v1/friends"}, nullptr)), c.want)
        << c.name;
  }
}

TEST_P(CloudRequest, EveryRequestCarriesTheSecretAndAJsonBody) {
  struct Case {
    Method method;
    Json body;
    const char* verb;
    const char* text;
  };
  const Case cases[] = {
      {Method::Get, nullptr, "GET", "null"},
      {Method::Delete, nullptr, "DELETE", "null"},
      {Method::Post, Json::object(), "POST", "{}"},
      {Method::Post,
       Json{{"to", "f-1"}, {"give", {{"wool", 3}, {"hay", 1}}}, {"want", Json::object()}}, "POST",
       R"({"give":{"hay":1,"wool":3},"to":"f-1","want":{}})"},
  };
  CloudSetup setup(GetParam());
  setup.cloud.answer("*", "/v1/village", reply(200, "{}"));
  for (const Case& c : cases) {
    ASSERT_TRUE(cloud_request(setup.state(), c.method, {"/v1/village"}, c.body).ok()) << c.verb;
  }
  // The first request joined: one join, then every request with its secret.
  auto sent = setup.cloud.requests();
  ASSERT_EQ(sent.size(), 1 + std::size(cases));
  EXPECT_EQ(sent[0].path, "/v1/join");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& r = sent[i + 1];
    EXPECT_EQ(r.method, cases[i].verb);
    EXPECT_EQ(r.path, "/v1/village");
    // The stand-in server does not read the body of a GET; its length shows
    // it was sent.
    if (r.method != "GET") {
      EXPECT_EQ(r.body, cases[i].text);
    }
    EXPECT_EQ(r.header("content-length"), std::to_string(std::string_view(cases[i].text).size()));
    EXPECT_EQ(r.header("authorization"), "Bearer secret-1");
    EXPECT_EQ(r.header("content-type"), "application/json");
  }
}

TEST_P(CloudRequest, AnAddressEndingInSlashesLosesThemAll) {
  for (const char* suffix : {"/", "//", "///"}) {
    CloudSetup setup(GetParam(), suffix);
    setup.cloud.answer("GET", "/v1/visits", reply(200, R"({"requests":[]})"));
    auto r = cloud_request(setup.state(), Method::Get, {"/v1/visits"}, nullptr);
    ASSERT_TRUE(r.ok()) << suffix << ": " << r.error().render();
    auto sent = setup.cloud.requests();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().path, "/v1/visits") << suffix;
  }
}

TEST_P(CloudRequest, AFailedJoinSendsNothingMore) {
  CloudSetup setup(GetParam());
  setup.cloud.answer("POST", "/v1/join", reply(403, R"({"error":"joins are closed today"})"));
  auto r = cloud_request(setup.state(), Method::Get, {"/v1/friends"}, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().render(), "joins are closed today");
  EXPECT_FALSE(may_have_acted(r.error()));
  EXPECT_EQ(setup.cloud.count("GET", "/v1/friends"), 0u);
}

// A time-out is no refusal: the request went out and the service may have
// acted. A service nobody answers for never saw the request.
TEST_P(CloudRequest, FailuresWithoutAReplyTellWhetherTheRequestWentOut) {
  {
    // The service holds its answer until it stops. The case is a time-out
    // after the request went out; on a crowded machine the connection and
    // its TLS handshake alone can outlast a short time-out, and then nothing
    // went out (another case). So the time-out doubles until the service
    // has seen the request.
    bool seen = false;
    for (auto timeout = 300ms; !seen && timeout < 60s; timeout *= 2) {
      CloudSetup setup(GetParam());
      setup.cloud.answer("POST", "/v1/trade/offers",
                         FakeResponse{.body = R"({"id":1})", .delay = 10min});
      set_request_timeout_for_tests(timeout);
      auto r = cloud_request(setup.state(), Method::Post, {"/v1/trade/offers"}, Json::object());
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().render().rfind("couldn't reach the Dunmir service: ", 0), 0u)
          << r.error().render();
      seen = setup.cloud.count("POST", "/v1/trade/offers") > 0;
      if (seen) {
        EXPECT_TRUE(may_have_acted(r.error())) << "a time-out of " << timeout.count() << " ms";
      }
      setup.cloud.server().stop();
    }
    EXPECT_TRUE(seen) << "the request never reached the service";
  }
  {
    CloudSetup setup(GetParam());
    // Joined already, then the service goes away.
    write_bytes(setup.data.paths().settings_path,
                cloud_settings(fakes::unreachable_url(GetParam() == FakeServer::Tls::On),
                               "secret = \"s-1\"\nmac_id = \"m-1\"\n"));
    auto r = cloud_request(setup.state(), Method::Post, {"/v1/trade/offers"}, Json::object());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().render().rfind("couldn't reach the Dunmir service: ", 0), 0u)
        << r.error().render();
    EXPECT_FALSE(may_have_acted(r.error()));
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, CloudRequest,
                         ::testing::Values(FakeServer::Tls::Off, FakeServer::Tls::On));

// Paths are made only from fixed texts, decimal numbers and friend ids that
// pass the rule; a bad id never becomes a path.
TEST(ServicePaths, FriendIdsAndAnswers) {
  struct IdCase {
    std::string id;
    bool ok;
  };
  const IdCase ids[] = {
      {"Ab-9_z", true}, {"f", true},      {"", false},     {"a.b", false},
      {"a b", false},   {"é", false},     {"../x", false}, {"a/b", false},
      {"a%2F", false},  {"a?b=1", false}, {"a\nb", false}, {std::string("a\0b", 3), false},
  };
  for (const IdCase& c : ids) {
    auto p = friend_path(c.id, FriendTail::Live);
    EXPECT_EQ(p.ok() ? p->text() : p.error().render(),
              c.ok ? "/v1/friends/" + c.id + "/live" : "no such friend");
  }
  struct AnswerCase {
    const char* what;
    std::int64_t id;
    bool approve;
    const char* want;
  };
  const AnswerCase answers[] = {
      {"note", 7, false, "/v1/guestbook/7/decline"},
      {"note", 8, true, "/v1/guestbook/8/approve"},
      {"visit", 12, true, "/v1/visits/12/approve"},
      {"visit", 3, false, "/v1/visits/3/decline"},
      {"Visit", 3, true, "answer a visit or a note"},
      {"notes", 3, true, "answer a visit or a note"},
  };
  for (const AnswerCase& c : answers) {
    auto p = social_answer_path(c.what, c.id, c.approve);
    EXPECT_EQ(p.ok() ? p->text() : p.error().render(), c.want) << c.what;
  }
  EXPECT_EQ(offer_path(41, OfferAction::Done).text(), "/v1/trade/offers/41/done");
  EXPECT_EQ(offer_path(41, OfferAction::Accept).text(), "/v1/trade/offers/41/accept");
}

}  // namespace
}  // namespace vorlen::trade
