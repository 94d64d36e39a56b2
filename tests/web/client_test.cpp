// The web client against loopback fakes: it connects only to the addresses
// it checked, reads at most its byte limit, keeps one time limit for the
// whole exchange and stops at once when cancelled.
#include "core/web/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/fakes/fake_server.h"
#include "tests/fakes/test_ca.h"
#include "tests/fakes/web_fake.h"

namespace vorlen::web {
namespace {

using fakes::FakeRequest;
using fakes::FakeResponse;
using fakes::FakeServer;
using namespace std::chrono_literals;

FakeResponse text_response(std::string body, int status = 200) {
  FakeResponse r;
  r.status = status;
  r.content_type = "text/plain";
  r.body = std::move(body);
  return r;
}

Url url_of(const std::string& text) {
  auto url = parse_url(text);
  EXPECT_TRUE(url) << text;
  return url ? *url : Url{};
}

TEST(WebClientTest, ConnectsToThePinnedAddressWithoutASecondLookup) {
  FakeServer server;
  server.route("GET", "/page", [](const FakeRequest&) { return text_response("hello"); });
  // ".invalid" never resolves through the system: only the pin can reach it.
  auto asked = std::make_shared<std::vector<std::string>>();
  WebClientOptions options;
  options.resolver = fakes::table_resolver({{"pinned.invalid", {"127.0.0.1"}}}, asked);
  options.loopback_names = true;
  WebClient client(options);

  Url url = url_of("http://pinned.invalid:" + std::to_string(server.port()) + "/page");
  auto to = client.checked_destination(url, client.deadline_from_now(), CancelToken());
  ASSERT_TRUE(std::holds_alternative<Destination>(to));
  auto response =
      client.get(url, std::get<Destination>(to), client.deadline_from_now(), CancelToken());
  ASSERT_TRUE(response) << response.error().render();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "hello");
  EXPECT_EQ(response->content_type, "text/plain");
  EXPECT_EQ(*asked, std::vector<std::string>{"pinned.invalid"});
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].header("user-agent"), std::string(kUserAgent));
}

TEST(WebClientTest, RefusesToOpenAConnectionToAnUncheckedAddress) {
  FakeServer server;
  server.route("GET", "/", [](const FakeRequest&) { return text_response("secret"); });
  WebClient client;
  Url url = url_of(server.base_url() + "/");
  auto response = client.get(url, Destination{{*parse_ip("203.0.113.7")}},
                             client.deadline_from_now(), CancelToken());
  EXPECT_FALSE(response);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(WebClientTest, LoopbackForNamesOnlyWhenTheTestSwitchAllowsIt) {
  const std::pair<bool, bool> cases[] = {{false, false}, {true, true}};
  for (const auto& [loopback_names, reached] : cases) {
    WebClient client(fakes::test_web_options({{"public.example", {"127.0.0.1"}}}, loopback_names));
    auto to = client.checked_destination(url_of("http://public.example/"),
                                         client.deadline_from_now(), CancelToken());
    EXPECT_EQ(std::holds_alternative<Destination>(to), reached) << loopback_names;
    // A literal is judged as always.
    auto literal = client.checked_destination(url_of("http://127.0.0.1/"),
                                              client.deadline_from_now(), CancelToken());
    EXPECT_TRUE(std::holds_alternative<Refusal>(literal));
  }
}

TEST(WebClientTest, DestinationRefusals) {
  WebClient client(
      fakes::test_web_options({{"public.example", {"93.184.216.34"}},
                               {"mixed.example", {"93.184.216.34", "10.0.0.7"}},
                               {"mapped.example", {"2606:4700::1", "::ffff:192.168.0.1"}},
                               {"empty.example", {}}},
                              false));
  struct Case {
    const char* url;
    std::optional<Refusal::Kind> refusal;
  };
  const Case cases[] = {
      {"http://public.example/", std::nullopt},
      {"http://93.184.216.34/", std::nullopt},
      {"https://[2001:db8::1]/", std::nullopt},
      {"http://mixed.example/", Refusal::Kind::not_public},
      {"http://mapped.example/", Refusal::Kind::not_public},
      {"http://empty.example/", Refusal::Kind::not_public},
      {"http://nowhere.example/", Refusal::Kind::unresolved},
      {"http://[::1]/", Refusal::Kind::not_public},
      {"http://[fe80::1]/", Refusal::Kind::not_public},
      {"http://0x7f000001/", Refusal::Kind::not_public},
      {"http://localhost/", Refusal::Kind::by_name},
      {"http://a.b.localhost/", Refusal::Kind::by_name},
  };
  for (const Case& c : cases) {
    auto to = client.checked_destination(url_of(c.url), client.deadline_from_now(), CancelToken());
    if (!c.refusal) {
      EXPECT_TRUE(std::holds_alternative<Destination>(to)) << c.url;
    } else {
      ASSERT_TRUE(std::holds_alternative<Refusal>(to)) << c.url;
      EXPECT_EQ(std::get<Refusal>(to).kind, *c.refusal) << c.url;
    }
  }
}

TEST(WebClientTest, BodyReadUpToTheByteLimit) {
  FakeServer server;
  server.route("GET", "/big", [](const FakeRequest&) {
    FakeResponse r = text_response("");
    r.chunks.assign(64, std::string(64 * 1024, 'x'));  // 4 MiB, streamed
    return r;
  });
  WebClientOptions options;
  options.max_body_bytes = 1 << 20;
  WebClient client(options);
  Url url = url_of(server.base_url() + "/big");
  auto response = client.get(url, Destination{{*parse_ip("127.0.0.1")}}, client.deadline_from_now(),
                             CancelToken());
  ASSERT_TRUE(response) << response.error().render();
  EXPECT_EQ(response->body.size(), std::size_t{1} << 20);
  EXPECT_TRUE(response->body_cut);
}

TEST(WebClientTest, OneTimeLimitAndCancellation) {
  FakeServer server;
  server.route("GET", "/slow", [](const FakeRequest&) {
    FakeResponse r = text_response("late");
    r.delay = 30s;
    return r;
  });
  Url url = url_of(server.base_url() + "/slow");
  Destination here{{*parse_ip("127.0.0.1")}};

  WebClientOptions options;
  options.timeout = 300ms;
  WebClient quick(options);
  auto timed_out = quick.get(url, here, quick.deadline_from_now(), CancelToken());
  ASSERT_FALSE(timed_out);
  EXPECT_NE(timed_out.error().render().find("timed out"), std::string::npos)
      << timed_out.error().render();

  WebClient client;
  CancelToken cancel;
  std::thread stopper([cancel] {
    std::this_thread::sleep_for(100ms);
    cancel.cancel();
  });
  auto cancelled = client.get(url, here, client.deadline_from_now(), cancel);
  stopper.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().render(), "the request was cancelled");
}

TEST(WebClientTest, TlsWithTheTrustedAuthority) {
  FakeServer server(FakeServer::Tls::On);
  server.route("GET", "/html/", [](const FakeRequest&) { return text_response("secure"); });
  Url url = url_of(server.base_url() + "/html/");
  Destination here{{*parse_ip("127.0.0.1")}};

  WebClient trusting(fakes::test_web_options({}, false));
  auto ok = trusting.get(url, here, trusting.deadline_from_now(), CancelToken());
  ASSERT_TRUE(ok) << ok.error().render();
  EXPECT_EQ(ok->body, "secure");

  WebClient system_store;
  EXPECT_FALSE(system_store.get(url, here, system_store.deadline_from_now(), CancelToken()));
}

TEST(SystemResolverTest, AnswersFromTheSystemAndGivesUpAtTheDeadline) {
  auto here =
      system_resolve("localhost", 80, std::chrono::steady_clock::now() + 10s, CancelToken());
  ASSERT_TRUE(here) << here.error().render();
  ASSERT_FALSE(here->empty());
  for (const IpAddress& ip : *here) EXPECT_TRUE(is_loopback_ip(ip)) << ip.text();

  // Whether the closed network answers at once or never, the wait ends by
  // the deadline with an error.
  auto start = std::chrono::steady_clock::now();
  auto nowhere = system_resolve("no-such-host.invalid", 80, start + 300ms, CancelToken());
  EXPECT_FALSE(nowhere);
  CancelToken cancelled;
  cancelled.cancel();
  EXPECT_FALSE(system_resolve("slow.invalid", 80, start + 60s, cancelled));
}

TEST(ProcessClientTest, OneClientUntilReplaced) {
  auto first = web_client();
  EXPECT_EQ(web_client(), first);
  EXPECT_EQ(first->options().timeout, kWebTimeout);
  EXPECT_FALSE(first->options().loopback_names);
  {
    fakes::ScopedWebClient scoped(fakes::test_web_options({}, true));
    EXPECT_TRUE(web_client()->options().loopback_names);
  }
  EXPECT_FALSE(web_client()->options().loopback_names);
}

}  // namespace
}  // namespace vorlen::web
