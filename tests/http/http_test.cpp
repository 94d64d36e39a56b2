// The HTTP client against loopback fakes: statuses are answers, failures are
// typed errors that never carry a header value, TLS trusts only the given
// authority, and time-outs, cancellation, streaming and proxies work.
#include "core/http/http.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "tests/base/scoped_env.h"
#include "tests/fakes/fake_server.h"
#include "tests/fakes/test_ca.h"

namespace vorlen {
namespace {

using fakes::FakeRequest;
using fakes::FakeResponse;
using fakes::FakeServer;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using test_support::ScopedEnv;

// No proxy from the environment unless a test sets one.
class HttpClientTest : public ::testing::Test {
 protected:
  ScopedEnv p1_{"http_proxy", std::nullopt}, p2_{"https_proxy", std::nullopt},
      p3_{"all_proxy", std::nullopt}, p4_{"HTTPS_PROXY", std::nullopt},
      p5_{"ALL_PROXY", std::nullopt}, p6_{"no_proxy", std::nullopt}, p7_{"NO_PROXY", std::nullopt};
};

HttpOptions trusting_test_ca() {
  HttpOptions o;
  o.ca_file = fakes::test_ca().ca_file;
  return o;
}

TEST_F(HttpClientTest, StatusesAreAnswersWithHeadersAndBody) {
  FakeServer server;
  server.route("POST", "/v1/echo", [](const FakeRequest& r) {
    FakeResponse out;
    out.status = 201;
    out.body = "got " + r.body;
    out.headers = {{"X-Reply", "yes"}};
    return out;
  });
  server.route("GET", "/teapot",
               [](const FakeRequest&) { return FakeResponse{.status = 418, .body = "short"}; });
  server.route("GET", "/moved", [](const FakeRequest&) {
    return FakeResponse{.status = 302, .headers = {{"Location", "/teapot"}}};
  });
  HttpClient client;

  HttpRequest post;
  post.method = "POST";
  post.url = server.base_url() + "/v1/echo?x=1";
  post.headers = {{"Content-Type", "application/json"}, {"X-Api-Key", "k-1"}, {"X-Empty", ""}};
  post.body = "{\"a\":1}";
  auto r = client.send(post);
  ASSERT_TRUE(r.ok()) << r.error().render();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "got {\"a\":1}");
  EXPECT_EQ(r->header("x-reply"), "yes");
  ASSERT_EQ(server.request_count(), 1u);
  FakeRequest seen = server.requests()[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/v1/echo");
  EXPECT_EQ(seen.query, "x=1");
  EXPECT_EQ(seen.header("x-api-key"), "k-1");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_FALSE(seen.header("Expect").has_value());

  for (auto [path, status] : {std::pair{"/teapot", 418}, {"/nowhere", 404}, {"/moved", 302}}) {
    SCOPED_TRACE(path);
    auto g = client.send(HttpRequest{.url = server.base_url() + path});
    ASSERT_TRUE(g.ok()) << g.error().render();
    EXPECT_EQ(g->status, status);  // a redirect is not followed
  }
}

// A server that reads the request and hangs up without a word: the request
// went out, so the server may have acted on it.
TEST_F(HttpClientTest, AConnectionLostAfterSendingCountsAsSent) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::thread server([listener] {
    int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    ssize_t got = ::read(c, buf, sizeof buf);
    (void)got;
    ::close(c);
  });
  HttpClient client;
  HttpRequest req{
      .method = "POST",
      .url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1/trade/offers",
      .body = "{}",
      .timeout = 5s};
  auto r = client.send(req);
  server.join();
  ::close(listener);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(http_failure_kind(r.error()), HttpFailure::Connect) << r.error().render();
  EXPECT_TRUE(http_request_sent(r.error())) << r.error().render();
}

TEST_F(HttpClientTest, FailuresAreTypedAndNeverShowHeaderValues) {
  FakeServer tls_server(FakeServer::Tls::On);
  FakeServer slow;
  slow.route("GET", "/slow", [](const FakeRequest&) { return FakeResponse{.delay = 30s}; });
  fakes::TestCa other = fakes::make_test_ca("other");
  HttpOptions other_ca;
  other_ca.ca_file = other.ca_file;

  struct Case {
    const char* name;
    HttpOptions options;
    std::string url;
    std::string header_value;
    std::optional<std::chrono::milliseconds> timeout;
    HttpFailure::Kind kind;
    bool sent;  // the request went out, so the server may have acted
  };
  const Case cases[] = {
      {"nothing listens",
       {},
       fakes::unreachable_url() + "/v1/models",
       "sk-SECRET-1",
       {},
       HttpFailure::Connect,
       false},
      {"untrusted certificate",
       {},
       tls_server.base_url() + "/",
       "sk-SECRET-2",
       {},
       HttpFailure::Tls,
       false},
      {"another authority",
       other_ca,
       tls_server.base_url() + "/",
       "sk-SECRET-3",
       {},
       HttpFailure::Tls,
       false},
      {"time-out", {}, slow.base_url() + "/slow", "sk-SECRET-4", 200ms, HttpFailure::Timeout, true},
      {"malformed address",
       {},
       "http://127.0.0.1:99999999/",
       "sk-SECRET-5",
       {},
       HttpFailure::Malformed,
       false},
      {"not http", {}, "file:///etc/passwd", "sk-SECRET-6", {}, HttpFailure::Malformed, false},
      {"header with a line break",
       {},
       slow.base_url() + "/",
       "sk-SECRET-7\r\nX-Evil: 1",
       {},
       HttpFailure::Malformed,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(c.options);
    HttpRequest req{.url = c.url, .headers = {{"x-api-key", c.header_value}}, .timeout = c.timeout};
    auto r = client.send(req);
    ASSERT_FALSE(r.ok()) << "status " << r->status;
    EXPECT_EQ(http_failure_kind(r.error()), c.kind) << r.error().render();
    EXPECT_EQ(http_request_sent(r.error()), c.sent);
    EXPECT_FALSE(r.error().render().empty());
    EXPECT_THAT(r.error().render(), Not(HasSubstr("SECRET")));
  }
  EXPECT_EQ(slow.request_count(), 1u);  // the refused header never went out
}

TEST_F(HttpClientTest, HttpsWithTheTestAuthority) {
  FakeServer server(FakeServer::Tls::On);
  server.route("GET", "/v1/models", [](const FakeRequest&) { return FakeResponse{.body = "[]"}; });
  HttpClient client(trusting_test_ca());
  for (int i = 0; i < 2; ++i) {  // the second rides the shared caches
    auto r = client.send(HttpRequest{.url = server.base_url() + "/v1/models"});
    ASSERT_TRUE(r.ok()) << r.error().render();
    EXPECT_EQ(r->body, "[]");
  }
  // The same authority under the name localhost.
  auto r = client.send(
      HttpRequest{.url = "https://localhost:" + std::to_string(server.port()) + "/v1/models"});
  ASSERT_TRUE(r.ok()) << r.error().render();
}

TEST_F(HttpClientTest, StreamedBodyArrivesInPieces) {
  FakeServer server;
  server.route("POST", "/stream", [](const FakeRequest&) {
    return FakeResponse{.content_type = "text/event-stream",
                        .chunks = {"data: one\n\n", "data: two\n\n", "data: three\n\n"},
                        .gap = 20ms};
  });
  HttpClient client;
  std::string seen;
  int pieces = 0;
  HttpRequest req{.method = "POST", .url = server.base_url() + "/stream", .body = "{}"};
  req.on_body = [&](std::string_view piece) {
    seen += piece;
    ++pieces;
    return true;
  };
  auto r = client.send(req);
  ASSERT_TRUE(r.ok()) << r.error().render();
  EXPECT_EQ(seen, "data: one\n\ndata: two\n\ndata: three\n\n");
  EXPECT_GE(pieces, 2);
  EXPECT_EQ(r->body, "");

  // The reader can stop the stream.
  int taken = 0;
  req.on_body = [&](std::string_view) { return ++taken < 1; };
  r = client.send(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(http_failure_kind(r.error()), HttpFailure::Cancelled);
}

TEST_F(HttpClientTest, StreamIfKeepsAnErrorPageWhole) {
  FakeServer server;
  server.route("POST", "/stream", [](const FakeRequest& r) {
    FakeResponse out{.content_type = "text/event-stream", .chunks = {"data: a\n\n", "data: b\n\n"}};
    if (r.body == "fail")
      out = FakeResponse{.status = 502, .content_type = "text/html", .body = "<html>bad</html>"};
    return out;
  });
  HttpClient client;
  for (std::string body : {"ok", "fail"}) {
    std::string streamed;
    std::vector<long> asked;
    HttpRequest req{.method = "POST", .url = server.base_url() + "/stream", .body = body};
    req.on_body = [&](std::string_view piece) {
      streamed += piece;
      return true;
    };
    req.stream_if = [&](long status, const HttpHeaders& headers) {
      asked.push_back(status);
      bool sse = false;
      for (const auto& [k, v] : headers)
        sse = sse || (k == "Content-Type" && v.find("event-stream") != v.npos);
      return status == 200 && sse;
    };
    auto r = client.send(req);
    ASSERT_TRUE(r.ok()) << r.error().render();
    ASSERT_EQ(asked.size(), 1u) << body;  // once, before the first piece
    if (body == "ok") {
      EXPECT_EQ(streamed, "data: a\n\ndata: b\n\n");
      EXPECT_EQ(r->body, "");
    } else {
      EXPECT_EQ(asked[0], 502);
      EXPECT_EQ(streamed, "");
      EXPECT_EQ(r->body, "<html>bad</html>");
    }
  }
}

TEST_F(HttpClientTest, CancelTokenEndsASilentStream) {
  FakeServer server;
  // One piece, then silence for a minute (cut short when the server stops).
  server.route("POST", "/stream", [](const FakeRequest&) {
    return FakeResponse{
        .content_type = "text/event-stream", .chunks = {"data: a\n\n", "data: b\n\n"}, .gap = 60s};
  });
  HttpClient client;
  CancelToken token;
  HttpRequest req{.method = "POST", .url = server.base_url() + "/stream", .body = "{}"};
  req.cancel = token;
  std::thread canceller;
  req.on_body = [&](std::string_view) {
    if (!canceller.joinable()) canceller = std::thread([&] { token.cancel(); });
    return true;
  };
  auto r = client.send(req);
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(http_failure_kind(r.error()), HttpFailure::Cancelled);
  server.stop();
}

TEST_F(HttpClientTest, CancellationEndsAWaitingRequest) {
  FakeServer server;
  server.route("GET", "/hang", [](const FakeRequest&) { return FakeResponse{.delay = 60s}; });
  HttpClient client;
  std::atomic<int> polls{0};
  HttpRequest req{.url = server.base_url() + "/hang", .headers = {{"x-left-over", "1"}}};
  // Answers "go on" for the first few polls, so the request is under way
  // when it is cancelled from the progress callback.
  req.cancelled = [&] { return ++polls > 3; };
  auto r = client.send(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(http_failure_kind(r.error()), HttpFailure::Cancelled);
  EXPECT_EQ(r.error().render(), "the request was cancelled");

  // The client's next request (on the handle the cancelled one gave back)
  // starts clean: no leftover callback, header or time limit.
  server.route("GET", "/ok", [](const FakeRequest& r) {
    return FakeResponse{.status = r.header("x-left-over") ? 500 : 200};
  });
  auto next = client.send(HttpRequest{.url = server.base_url() + "/ok"});
  ASSERT_TRUE(next.ok()) << next.error().render();
  EXPECT_EQ(next->status, 200);
}

TEST_F(HttpClientTest, ManyThreadsShareOneClient) {
  FakeServer server;
  server.route("POST", "/n", [](const FakeRequest& r) { return FakeResponse{.body = r.body}; });
  HttpClient client;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string body = std::to_string(t) + ":" + std::to_string(i);
        auto r = client.send(
            HttpRequest{.method = "POST", .url = server.base_url() + "/n", .body = body});
        if (r.ok() && r->status == 200 && r->body == body) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 80);
}

TEST_F(HttpClientTest, StatusWithoutReadingTheBody) {
  FakeServer server;
  server.route("GET", "/api/tags",
               [](const FakeRequest&) { return FakeResponse{.body = std::string(1 << 20, 'x')}; });
  HttpClient client;
  auto r = client.send(HttpRequest{.url = server.base_url() + "/api/tags", .read_body = false});
  ASSERT_TRUE(r.ok()) << r.error().render();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body.empty());
}

TEST_F(HttpClientTest, ProxyFromTheEnvironment) {
  FakeServer proxy;
  proxy.fallback([](const FakeRequest&) { return FakeResponse{.body = "via proxy"}; });
  ScopedEnv env("http_proxy", proxy.base_url());
  HttpClient client;
  auto r = client.send(HttpRequest{.url = "http://models.example.invalid/v1/models"});
  ASSERT_TRUE(r.ok()) << r.error().render();
  EXPECT_EQ(r->body, "via proxy");
  ASSERT_EQ(proxy.request_count(), 1u);
  EXPECT_EQ(proxy.requests()[0].header("Host"), "models.example.invalid");
}

}  // namespace
}  // namespace vorlen
