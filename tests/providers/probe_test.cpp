// The local model server probe against a loopback stand-in for the server.
#include "core/providers/probe.h"

#include <gtest/gtest.h>

#include "core/http/http.h"
#include "tests/fakes/fake_server.h"

using namespace vorlen;
using namespace vorlen::providers;
using namespace std::chrono_literals;

namespace {

TEST(LocalProbe, TrueOnlyForA2xxAnswerOfTheTagList) {
  HttpClient client;
  struct Case {
    int status;
    bool want;
  } cases[] = {{200, true}, {204, true}, {299, true}, {404, false}, {500, false}, {503, false}};
  for (const auto& c : cases) {
    fakes::FakeServer server;
    server.route("GET", "/api/tags", [&](const fakes::FakeRequest&) {
      fakes::FakeResponse r;
      r.status = c.status;
      r.body = R"({"models":[]})";
      return r;
    });
    EXPECT_EQ(probe_local_models(client, server.base_url()), c.want) << c.status;
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].method, "GET");
  }
}

TEST(LocalProbe, TrailingSlashesAreDropped) {
  HttpClient client;
  fakes::FakeServer server;
  server.route("GET", "/api/tags", [](const fakes::FakeRequest&) { return fakes::FakeResponse{}; });
  EXPECT_TRUE(probe_local_models(client, server.base_url() + "/"));
  EXPECT_TRUE(probe_local_models(client, server.base_url() + "///"));
  for (const auto& r : server.requests()) EXPECT_EQ(r.path, "/api/tags");
}

TEST(LocalProbe, NoServerOrNoAnswerInTimeIsFalse) {
  HttpClient client;
  EXPECT_FALSE(probe_local_models(client, fakes::unreachable_url()));
  EXPECT_FALSE(probe_local_models(client, "not an address"));

  fakes::FakeServer slow;
  slow.route("GET", "/api/tags", [](const fakes::FakeRequest&) {
    fakes::FakeResponse r;
    r.delay = 30s;  // ends when the server stops
    return r;
  });
  EXPECT_FALSE(probe_local_models(client, slow.base_url(), 50ms));
  slow.stop();
}

}  // namespace
