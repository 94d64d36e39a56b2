// The bridge's lines against one stranger: the strangers' WebSockets
// waiting to sign in, the replies being written, the connections that have
// not finished a request. A stranger from one address holds more places
// than a line keeps and goes on opening more; a client from another
// address keeps its place all the while and is served: a pairing screen
// that waits and then pairs, a reply read slowly that comes whole, a
// request sent slowly that is answered.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "core/bridge/bridge.h"
#include "core/phone/pairing.h"
#include "tests/bridge/bridge_fixture.h"
#include "tests/fakes/half_open.h"
#include "tests/fakes/ws_client.h"

namespace vorlen::bridge {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBigFile = 8u << 20;  // far more than the sockets' buffers hold
constexpr const char* kPage = "<!doctype html>hello";

// A raw connection from 127.0.0.3, the other address.
struct RawClient {
  int fd = -1;
  std::string got;
  explicit RawClient(std::uint16_t port, int receive_buffer = 0)
      : fd(fakes::connect_from("127.0.0.3", port, receive_buffer)) {}
  ~RawClient() {
    if (fd >= 0) ::close(fd);
  }
  bool send(std::string_view bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Reads what has come within `limit`, at most `most` bytes; false once the
  // connection has ended.
  bool read_some(std::chrono::milliseconds limit, std::size_t most) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return true;
    std::string buf(most, '\0');
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return false;
    got.append(buf.data(), static_cast<std::size_t>(n));
    return true;
  }
  // Reads until the server closes (or resets) the connection, or `limit`.
  void read_to_end(std::chrono::seconds limit) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until && read_some(100ms, 1u << 16)) {
    }
  }
  std::string body() const {
    auto at = got.find("\r\n\r\n");
    return at == std::string::npos ? "" : got.substr(at + 4);
  }
};

// What the client from the other address does: starts, so that it takes its
// place in the line; takes one slow step each time the stranger opens one
// more; and then finishes, true when it was served whole.
struct Client {
  virtual ~Client() = default;
  virtual bool step() = 0;
  virtual bool finish() = 0;
};

// A phone's pairing screen: its socket waits while the person types, then
// sends the code.
struct PairingScreen : Client {
  std::shared_ptr<CoreState> core;
  std::unique_ptr<fakes::WsClient> ws;
  PairingScreen(std::uint16_t port, std::shared_ptr<CoreState> c) : core(std::move(c)) {
    ws = fakes::WsClient::connect(port, {{"Origin", "http://phone.test"}}, std::nullopt,
                                  "127.0.0.3");
    EXPECT_TRUE(ws);
    // Its first frame comes once it waits in the line.
    if (ws) {
      EXPECT_EQ(ws->read(20s), R"({"auth":"required","passcode":false})");
    }
  }
  bool step() override { return ws && !ws->ended(); }
  bool finish() override {
    if (!ws) return false;
    std::string code;
    {
      auto db = core->lock_db();
      code = phone::make_pairing_code(*db, true).take().display;
    }
    if (!ws->send_text(R"({"auth":{"pair":")" + code + R"(","name":"Pixel"}})")) return false;
    auto accepted = ws->read(20s);
    if (!accepted) return false;
    Json j = Json::parse(*accepted);
    return j["auth"] == "ok" && j["token"].is_string();
  }
};

// A phone on a slow link: reads the large file a little at a time.
struct SlowReader : Client {
  RawClient c;
  explicit SlowReader(std::uint16_t port) : c(port, 4096) {
    EXPECT_TRUE(c.send("GET /big.js HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    // The reply has begun: it is being written, and stands in that line.
    EXPECT_TRUE(c.read_some(20s, 4096));
    EXPECT_FALSE(c.got.empty());
  }
  bool step() override { return c.read_some(0ms, 4096); }
  bool finish() override {
    c.read_to_end(60s);
    return c.got.starts_with("HTTP/1.1 200") && c.body().size() == kBigFile;
  }
};

// A phone on a slow link sends its request a few bytes at a time.
struct SlowSender : Client {
  RawClient c;
  const std::string request = "GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::size_t sent = 0;
  explicit SlowSender(std::uint16_t port) : c(port) { EXPECT_TRUE(step()); }
  bool step() override {
    std::size_t n = std::min<std::size_t>(2, request.size() - 1 - sent);  // never the end
    if (!c.send(std::string_view(request).substr(sent, n))) return false;
    sent += n;
    return true;
  }
  bool finish() override {
    if (!c.send(std::string_view(request).substr(sent))) return false;
    c.read_to_end(20s);
    return c.got.starts_with("HTTP/1.1 200") && c.body() == kPage;
  }
};

struct Case {
  const char* line;
  std::function<void(BridgeOptions&, std::size_t bound)> bound;
  std::string stranger_sends;  // on each connection, never reading what comes back
  int stranger_buffer;         // the stranger's receive buffer; 0: the system's
  std::function<std::unique_ptr<Client>(std::uint16_t, std::shared_ptr<CoreState>)> client;
};

std::string stranger_upgrade(std::uint16_t port) {
  return "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nOrigin: http://stranger.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

TEST(BridgeLines, OneStrangerNeverPushesOutAClientFromAnotherAddress) {
  const std::size_t bound = 4;
  const Case cases[] = {
      {"strangers waiting to sign in",
       [](BridgeOptions& o, std::size_t b) { o.max_waiting_strangers = b; }, "", 0,
       [](std::uint16_t port, std::shared_ptr<CoreState> core) -> std::unique_ptr<Client> {
         return std::make_unique<PairingScreen>(port, std::move(core));
       }},
      {"replies being written", [](BridgeOptions& o, std::size_t b) { o.max_writing = b; },
       "GET /big.js HTTP/1.1\r\nHost: x\r\n\r\n", 4096,
       [](std::uint16_t port, std::shared_ptr<CoreState>) -> std::unique_ptr<Client> {
         return std::make_unique<SlowReader>(port);
       }},
      {"unfinished requests", [](BridgeOptions& o, std::size_t b) { o.max_unfinished = b; },
       "GET / HTTP/1.1\r\nHost: x\r\n", 0,
       [](std::uint16_t port, std::shared_ptr<CoreState>) -> std::unique_ptr<Client> {
         return std::make_unique<SlowSender>(port);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto root = testing::bridge_temp("lines");
    std::filesystem::create_directories(root / "ui");
    std::ofstream(root / "ui" / "big.js", std::ios::binary) << std::string(kBigFile, 'x');
    std::ofstream(root / "ui" / "index.html") << kPage;
    auto core = testing::make_core(root);
    BridgeOptions o;
    o.bind_host = "127.0.0.1";
    // Far longer than the test takes: only the bound may close a connection.
    o.stranger_wait = 300s;
    o.request_time = 300s;
    c.bound(o, bound);
    auto started = start_bridge(core, 0, UiSource::folder(root / "ui"), std::nullopt, o);
    ASSERT_TRUE(started.ok()) << started.error().render();
    std::unique_ptr<Bridge> bridge = started.take();
    const std::uint16_t port = bridge->port();

    std::unique_ptr<Client> client = c.client(port, core);
    fakes::HalfOpen stranger({"127.0.0.2"}, c.stranger_buffer);
    const std::string sends = c.stranger_sends.empty() ? stranger_upgrade(port) : c.stranger_sends;
    // The stranger holds the line's places but the client's, and reopens
    // three times as many: under a rule of the oldest first the client
    // would have gone after `bound` of them.
    bool kept_its_place = true;
    for (std::size_t i = 0; i < 4 * bound; ++i) {
      ASSERT_TRUE(stranger.open(port, sends, 1));
      // Each one past the client's place pushes out one of the stranger's.
      if (!stranger.wait_until_kept(bound - 1, 20s)) {
        kept_its_place = false;
        break;
      }
      EXPECT_TRUE(client->step()) << "the client's connection ended";
    }
    EXPECT_TRUE(kept_its_place) << stranger.size() - stranger.closed() << " of the stranger's "
                                << stranger.size() << " are kept";
    EXPECT_TRUE(client->finish()) << "the client from another address was not served";
    client.reset();
    bridge.reset();
  }
}

}  // namespace
}  // namespace vorlen::bridge
