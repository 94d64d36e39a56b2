// A loopback HTTP or HTTPS server for tests: the stand-in for model APIs, the
// cloud service, OAuth providers and connector APIs.
//
// It listens on 127.0.0.1 at a free port from construction until it is
// destroyed (or `stop`ped), answers each request with the handler of its
// method and path (404 when none matches), and records every request it saw.
// With TLS it presents a certificate of the test authority (`test_ca()`),
// which clients trust through its `ca_file`.
//
// Answers can be delayed (for time-out tests) and streamed in pieces (for
// server-sent events); both waits end early when the server stops, so a test
// never sits out a long delay. Handlers run on the server's threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlen::fakes {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

struct FakeRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // what followed "?" in the request target, as sent; empty when none
  FakeHeaders headers;
  std::string body;

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

struct FakeResponse {
  int status = 200;
  FakeHeaders headers;
  std::string content_type = "application/json";
  std::string body;
  // When not empty the answer is streamed: each piece is sent on its own
  // (chunked transfer encoding), `gap` apart; `body` is then not sent.
  std::vector<std::string> chunks;
  // After `chunks`, the answer goes on with the pieces this gives (the n-th
  // from 0) until it gives an empty one, the client goes away or the server
  // stops: with a function that never gives an empty piece, an answer
  // without end.
  std::function<std::string(std::size_t n)> more;
  // After its pieces, the connection is closed without the answer's end
  // (no last chunk): a server or a link that went away mid-answer.
  bool drop = false;
  std::chrono::milliseconds gap{0};
  // Waits this long before answering, or until the server stops.
  std::chrono::milliseconds delay{0};
};

using FakeHandler = std::function<FakeResponse(const FakeRequest&)>;

class FakeServer {
 public:
  enum class Tls { Off, On };
  explicit FakeServer(Tls tls = Tls::Off);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Answers `method` (upper case; "*" for any) on exactly `path`. A later
  // route for the same method and path replaces the earlier one.
  void route(std::string method, std::string path, FakeHandler handler);
  // Answers what no route matches (default: 404 with an empty body).
  void fallback(FakeHandler handler);

  int port() const;
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string base_url() const;

  std::vector<FakeRequest> requests() const;
  std::size_t request_count() const;

  // Stops listening and ends pending delays; later requests are refused.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An address on 127.0.0.1 where nothing listens (a port that was just free).
std::string unreachable_url(bool tls = false);

}  // namespace vorlen::fakes
