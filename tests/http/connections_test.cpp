// The program's three local listeners (the bridge, the coding agents' MCP
// endpoint, a sign-in's loopback listener) against strangers that open
// connections and never finish a request: each keeps only so many of them,
// whoever opened them, serves a new client at once, and lets one stranger's
// connections push out only that stranger's own; and an accept that finds
// no descriptor free neither spins a core, nor stops the accepting, nor
// costs the connection it accepted a moment before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/bridge/bridge.h"
#include "core/claude_code/mcp.h"
#include "core/oauth/loopback.h"
#include "core/phone/pairing.h"
#include "tests/agents/engine_fixture.h"
#include "tests/fakes/half_open.h"
#include "tests/fakes/other_user.h"
#include "tests/fakes/ws_client.h"

namespace vorlen {
namespace {

using namespace std::chrono_literals;
using agents::testing::Engine;
using agents::testing::must;
using Clock = std::chrono::steady_clock;

// Sends `request` on `fd` and gives what comes back until the server closes
// or `limit` passes.
std::string exchange(int fd, const std::string& request, std::chrono::seconds limit) {
  if (!request.empty() && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                              static_cast<ssize_t>(request.size())) {
    return "";
  }
  std::string got;
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    // The MCP endpoint keeps the connection: a whole small answer is enough.
    if (got.find("\r\n\r\n") != std::string::npos && got.find("}") != std::string::npos) break;
  }
  return got;
}

// One listener as a test drives it.
struct Listener {
  virtual ~Listener() = default;
  virtual std::uint16_t port() const = 0;
  // Served over `fd`, a connection to the port made before: true when the
  // listener answered what a new client of its own asks.
  virtual bool serves(int fd, std::chrono::seconds limit) = 0;
};

struct BridgeListener : Listener {
  Engine e;
  std::unique_ptr<bridge::Bridge> b;
  BridgeListener() {
    bridge::BridgeOptions o;
    o.bind_host = "127.0.0.1";
    // Far longer than any test here takes: only the bound closes a stranger.
    o.request_time = 60s;
    b = must(bridge::start_bridge(e.state, 0, bridge::UiSource::folder(e.root), std::nullopt, o));
  }
  std::uint16_t port() const override { return b->port(); }
  // A new page: its socket is upgraded, signed in as this computer's, and
  // its first operation answered.
  bool serves(int fd, std::chrono::seconds limit) override {
    std::string host = "127.0.0.1:" + std::to_string(port());
    std::string upgrade = "GET /ws HTTP/1.1\r\nHost: " + host +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n\r\n";
    std::string got = exchange(fd, upgrade, limit);
    if (!got.starts_with("HTTP/1.1 101")) return false;
    // The first frame, unmasked from the server: {"auth":"ok","local":true}.
    auto until = Clock::now() + limit;
    while (got.find("\"auth\":\"ok\"") == std::string::npos && Clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got.find("\"auth\":\"ok\"") != std::string::npos;
  }
};

struct McpListener : Listener {
  Engine e;
  std::unique_ptr<claude_code::McpRegistration> reg;
  std::uint16_t port_ = 0;
  McpListener() {
    agents::ToolServices s;
    s.catalogue = [](const db::Agent&) {
      return std::vector<providers::ToolSpec>{{"echo", "Echo", Json{{"type", "object"}}}};
    };
    agents::set_tool_services(std::move(s));
    std::int64_t session;
    {
      auto db = e.state->lock_db();
      session = must(db::current_session(*db, e.mayor));
    }
    claude_code::McpRun run{{"notes"}, {}, e.mayor, session, CancelToken()};
    reg = must(claude_code::register_mcp_run(claude_code::mcp_hub(*e.state), run));
    port_ = must(claude_code::ensure_mcp_endpoint(e.state));
  }
  std::uint16_t port() const override { return port_; }
  // The run's program lists its tools with its token.
  bool serves(int fd, std::chrono::seconds limit) override {
    const std::string body = R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})";
    std::string got = exchange(
        fd,
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
        "application/json\r\nAuthorization: Bearer " +
            reg->token() + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
        limit);
    return got.starts_with("HTTP/1.1 200") && got.find("\"echo\"") != std::string::npos;
  }
};

struct SignInListener : Listener {
  std::unique_ptr<oauth::LoopbackListener> l = must(oauth::LoopbackListener::bind());
  std::future<Result<std::string>> code;
  SignInListener() {
    code = std::async(std::launch::async, [this] {
      oauth::LoopbackLimits limits;
      limits.whole = 120s;
      limits.idle = 60s;
      return l->await_redirect("st8", limits);
    });
  }
  // A wait the test did not end is ended as cancelled, so that its thread
  // joins.
  ~SignInListener() override {
    if (!code.valid()) return;
    int fd = fakes::connect_from("127.0.0.1", port());
    if (fd >= 0) {
      (void)exchange(fd, "GET /?error=access_denied&state=st8 HTTP/1.1\r\n\r\n", 10s);
      ::close(fd);
    }
    code.wait();
  }
  std::uint16_t port() const override { return l->port(); }
  // The browser comes back with the code.
  bool serves(int fd, std::chrono::seconds limit) override {
    std::string got =
        exchange(fd, "GET /cb?code=c0de&state=st8 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", limit);
    if (got.find("Dunmir is connected") == std::string::npos) return false;
    if (code.wait_for(limit) != std::future_status::ready) return false;
    Result<std::string> r = code.get();
    return r.ok() && *r == "c0de";
  }
};

struct Case {
  const char* name;
  std::function<std::unique_ptr<Listener>()> start;
  std::string partial;  // what each stranger sends, never the whole head
  std::size_t bound;    // the unfinished connections the listener keeps
};

std::vector<Case> cases() {
  return {
      {"the bridge", [] { return std::make_unique<BridgeListener>(); },
       "GET / HTTP/1.1\r\nHost: x\r\n", bridge::kMaxUnfinishedRequests},
      {"the MCP endpoint", [] { return std::make_unique<McpListener>(); },
       "POST /mcp HTTP/1.1\r\nHost: x\r\n", claude_code::kMaxMcpStrangers},
      {"the sign-in's listener", [] { return std::make_unique<SignInListener>(); }, "GET /cb?co",
       oauth::kMaxWaitingRequests},
  };
}

// Strangers hold many more half-open connections than the listener keeps
// (and more than the MCP endpoint's bound of runs' connections): the
// listener's own descriptors stay within its bound, and a new client is
// answered at once.
TEST(Connections, StrangersHalfOpenConnectionsNeverKeepANewClientOut) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Listener> l = c.start();
    const long before = fakes::open_descriptors();
    fakes::HalfOpen strangers;
    const std::size_t many = c.bound + 200;
    ASSERT_TRUE(strangers.open(l->port(), c.partial, many));
    // Well within the time each listener allows a connection to send its
    // request: only the bound, not the time, may have closed the others.
    EXPECT_TRUE(strangers.wait_until_kept(c.bound, 8s))
        << strangers.size() - strangers.closed() << " of " << many << " are kept open";
    // What the listener holds: the descriptors beyond those of the strangers.
    auto held = [&] { return fakes::open_descriptors() - before - static_cast<long>(many); };
    auto until = Clock::now() + 30s;
    while (held() > static_cast<long>(c.bound) + 8 && Clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_LE(held(), static_cast<long>(c.bound) + 8) << "descriptors the listener holds";

    int fd = fakes::connect_from("127.0.0.1", l->port());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(l->serves(fd, 20s)) << "a new client was not served beside the strangers";
    ::close(fd);
  }
}

// With no descriptor free the accept fails for as long as the shortage
// lasts: the listener waits between tries (it used well over a core
// retrying at once), and once descriptors are free again it serves the
// client that waited.
TEST(Connections, AnAcceptWithoutADescriptorNeitherSpinsNorStopsAccepting) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Listener> l = c.start();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(l->port());
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    double used = 0;
    {
      fakes::NoFreeDescriptor none;
      ASSERT_TRUE(none.ok());
      // The connection waits in the kernel's queue; every accept of it fails.
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
      std::this_thread::sleep_for(200ms);
      const double start = fakes::own_cpu_seconds();
      std::this_thread::sleep_for(1500ms);
      used = fakes::own_cpu_seconds() - start;
    }
    EXPECT_LT(used, 0.3) << "seconds of processor time while no descriptor was free";
    EXPECT_TRUE(l->serves(fd, 20s)) << "the accepting did not resume";
    ::close(fd);
  }
}

// A client from `from` connects first; `stranger` then opens more
// connections than the listener keeps, each pushing out one of its own,
// never the client's, which is then served. The client holds one place, so
// the stranger keeps one less than the bound; had the client been let go,
// the stranger would keep them all.
void client_keeps_its_place(const Case& c, const char* from, fakes::HalfOpen& stranger) {
  std::unique_ptr<Listener> l = c.start();
  int fd = fakes::connect_from(from, l->port());
  ASSERT_GE(fd, 0);
  const std::size_t many = 2 * c.bound + 10;
  EXPECT_TRUE(stranger.open(l->port(), c.partial, many));
  EXPECT_TRUE(stranger.wait_until_kept(c.bound - 1, 20s))
      << stranger.size() - stranger.closed() << " of the stranger's " << many << " are kept";
  EXPECT_TRUE(l->serves(fd, 20s)) << "the client lost its place";
  ::close(fd);
}

// One stranger (127.0.0.2) holds more connections than the listener keeps
// and goes on opening more: each pushes out one of its own, never the
// connection of a client from another address (127.0.0.3) that came
// before them all, which is then served.
TEST(Connections, OneStrangersConnectionsNeverPushOutAnotherAddresss) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    fakes::HalfOpen stranger({"127.0.0.2"});
    client_keeps_its_place(c, "127.0.0.3", stranger);
  }
}

// Another user of this computer (uid 65534) holds more connections than
// the listener keeps, each from another /24 of loopback (127.1.n.1), and
// goes on opening more: all of loopback is one network, inside which each
// user's processes count apart, so his push out only his own, never the
// connection of a process of the person's own that came before them all
// (the coding agent calling its endpoint, the browser coming back from a
// sign-in), from 127.0.0.1 as from another address. Counted by /24, each
// of his would tie with the client's, and the client, the oldest, would go.
TEST(Connections, AnotherUserSpreadOverLoopbackNeverPushesOutThePersonsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to open connections as another user";
  fakes::AnotherUsersSockets other;
  ASSERT_TRUE(other.ok());
  std::vector<std::string> spread;
  for (int n = 0; n < 256; ++n) spread.push_back("127.1." + std::to_string(n) + ".1");
  for (const Case& c : cases()) {
    for (const char* from : {"127.0.0.1", "127.0.0.3"}) {
      SCOPED_TRACE(std::string(c.name) + ", the client from " + from);
      fakes::HalfOpen stranger(spread, 0, [&other] { return other.socket(AF_INET); });
      client_keeps_its_place(c, from, stranger);
    }
  }
}

// How many connections wait in the queue of the IPv4 socket listening on
// `port`, as the kernel's table lists it, read from `table` (the table
// opened before, read again from its start: it needs no descriptor, so it
// can be read while none is free); none when it lists no such socket. The
// table lists listening sockets first, so the reading stops early, however
// many connections the machine has.
std::optional<unsigned long> queued(int table, std::uint16_t port) {
  char end[8];
  std::snprintf(end, sizeof end, ":%04X", static_cast<unsigned>(port));
  std::string pending;
  char buf[16 * 1024];
  bool header = true;
  for (off_t at = 0;;) {
    ssize_t n = ::pread(table, buf, sizeof buf, at);
    if (n <= 0) return std::nullopt;
    at += n;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t from = 0;
    for (std::size_t nl; (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1) {
      std::istringstream f(pending.substr(from, nl - from));
      if (header) {
        header = false;
        continue;
      }
      // sl local_address rem_address st tx_queue:rx_queue ...; a listening
      // socket's rx_queue is its queue of connections not yet accepted.
      std::string sl, local, remote, st, queues;
      if (!(f >> sl >> local >> remote >> st >> queues)) continue;
      if (st != "0A" || !local.ends_with(end)) continue;
      return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    pending.erase(0, from);
  }
}

// A shortage eases by one descriptor, and the listener accepts the first of two
// waiting clients with it; its accept of the second then fails for want of
// a descriptor. That failure must not cost the connection it accepted a
// moment before: once descriptors are free again, that client is served.
// Which descriptor the listener takes is not the test's to say: another
// thread of the process may close one meanwhile, or take the one freed, so
// the listener's queue tells when it has accepted, and one more is freed
// while it has not.
TEST(Connections, AConnectionAcceptedJustBeforeAFailedAcceptIsServed) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Listener> l = c.start();
    int first = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int second = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int table = ::open("/proc/net/tcp", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    ASSERT_GE(table, 0);
    ASSERT_TRUE(queued(table, l->port())) << "the listener is not in the kernel's table";
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(l->port());
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool accepted = false;
    {
      fakes::NoFreeDescriptor none;
      ASSERT_TRUE(none.ok());
      ASSERT_EQ(::connect(first, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
      ASSERT_EQ(::connect(second, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
      // Both wait in the kernel's queue while every accept fails.
      std::this_thread::sleep_for(200ms);
      // One more descriptor at a time, until the listener has taken one.
      auto until = Clock::now() + 20s;
      while (!accepted && Clock::now() < until) {
        rlimit one_more{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &one_more), 0);
        one_more.rlim_cur += 1;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &one_more), 0);
        auto settle = Clock::now() + 1s;
        while (!(accepted = queued(table, l->port()).value_or(2) < 2) && Clock::now() < settle) {
          std::this_thread::sleep_for(2ms);
        }
      }
      // The accept of the second follows the first at once, and fails.
      std::this_thread::sleep_for(200ms);
    }
    ::close(table);
    EXPECT_TRUE(accepted) << "the listener accepted neither client as descriptors were freed";
    EXPECT_TRUE(l->serves(first, 20s)) << "the connection accepted before the failure was let go";
    ::close(first);
    ::close(second);
  }
}

// A soft limit of open descriptors for the test's while, put back after.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0;
    rlimit l = saved_;
    l.rlim_cur = std::min(soft, saved_.rlim_max);
    ok_ = ok_ && ::setrlimit(RLIMIT_NOFILE, &l) == 0;
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// A stranger from 127.0.0.2 that opens a WebSocket every `every`, as a
// page elsewhere would (its Host is no name of this computer), signs in
// with a token nobody has, and never reads again: each socket stays open
// until the bridge closes it.
class RefusedStranger {
 public:
  RefusedStranger(std::uint16_t port, std::chrono::milliseconds every)
      : thread_([this, port, every] { run(port, every); }) {}
  ~RefusedStranger() {
    stopping_ = true;
    thread_.join();
  }
  RefusedStranger(const RefusedStranger&) = delete;
  RefusedStranger& operator=(const RefusedStranger&) = delete;

  void stop_opening() { opening_ = false; }
  // Sign-ins sent.
  std::size_t sent() const { return sent_; }
  // Sockets the bridge has not closed.
  std::size_t open() const { return open_; }
  bool wait_until_all_closed(std::chrono::seconds limit) const {
    auto until = Clock::now() + limit;
    while (open_ > 0 && Clock::now() < until) std::this_thread::sleep_for(20ms);
    return open_ == 0;
  }

 private:
  struct Socket {
    int fd;
    std::string got;
    bool signed_in = false;  // its sign-in is sent: nothing more is read
  };

  void run(std::uint16_t port, std::chrono::milliseconds every) {
    const std::string upgrade =
        "GET /ws HTTP/1.1\r\nHost: stranger.example\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n";
    const std::string auth = R"({"auth":{"token":"x"}})";
    // One masked text frame (a zero mask leaves the bytes as they are).
    const std::string frame =
        std::string("\x81") + static_cast<char>(0x80 | auth.size()) + std::string(4, '\0') + auth;
    std::vector<Socket> sockets;
    auto next = Clock::now();
    while (!stopping_) {
      if (opening_ && Clock::now() >= next) {
        next += every;
        int fd = fakes::connect_from("127.0.0.2", port);
        if (fd >= 0) {
          (void)::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL);
          sockets.push_back(Socket{fd, {}});
        }
      }
      std::vector<pollfd> p;
      for (const Socket& k : sockets) {
        p.push_back(
            pollfd{k.fd, static_cast<short>(k.signed_in ? POLLRDHUP : POLLIN | POLLRDHUP), 0});
      }
      if (::poll(p.data(), p.size(), 2) > 0) {
        std::vector<Socket> kept;
        for (std::size_t i = 0; i < sockets.size(); ++i) {
          Socket& k = sockets[i];
          bool gone = (p[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
          if (!gone && !k.signed_in && (p[i].revents & POLLIN)) {
            char buf[1024];
            ssize_t n = ::recv(k.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) k.got.append(buf, static_cast<std::size_t>(n));
            if (k.got.find("\r\n\r\n") != std::string::npos) {
              if (!k.got.starts_with("HTTP/1.1 101")) {
                gone = true;
              } else {
                (void)::send(k.fd, frame.data(), frame.size(), MSG_NOSIGNAL);
                k.signed_in = true;
                ++sent_;
              }
            }
          }
          if (gone) {
            ::close(k.fd);
          } else {
            kept.push_back(std::move(k));
          }
        }
        sockets = std::move(kept);
      }
      open_ = sockets.size();
    }
    for (const Socket& k : sockets) ::close(k.fd);
  }

  std::atomic<bool> stopping_{false};
  std::atomic<bool> opening_{true};
  std::atomic<std::size_t> sent_{0};
  std::atomic<std::size_t> open_{0};
  std::thread thread_;
};

// Refused sign-ins at a hundred a second, while each refused socket used to
// wait out the WebSocket's half minute of closing with a peer that never
// reads, hold more sockets than the process may open (here a few hundred
// past those it has; a desktop's 1,024 at forty a second): the person's own
// page was then taken for a stranger's, and a paired phone waited seconds.
// A refused socket stands in the strangers' line and is closed within
// seconds: the page is this computer's, the phone signs in at once, and
// the stranger's sockets are all closed soon after it stops.
TEST(Connections, RefusedSignInsNeverKeepThePersonOut) {
  DescriptorLimit limit(static_cast<rlim_t>(fakes::open_descriptors() + 300));
  ASSERT_TRUE(limit.ok());
  Engine e;
  bridge::BridgeOptions o;
  o.bind_host = "127.0.0.1";
  auto b =
      must(bridge::start_bridge(e.state, 0, bridge::UiSource::folder(e.root), std::nullopt, o));
  // A client that finds no descriptor free for itself could not connect.
  auto client = [&](std::optional<std::string> host,
                    std::optional<std::string> from) -> std::unique_ptr<fakes::WsClient> {
    try {
      return fakes::WsClient::connect(b->port(), {}, std::move(host), std::move(from));
    } catch (const std::exception&) {
      return nullptr;
    }
  };
  const std::string lan_host = "192.168.1.20:" + std::to_string(b->port());
  std::string token;
  {
    std::string code;
    {
      auto db = e.state->lock_db();
      code = phone::make_pairing_code(*db, true).take().display;
    }
    auto pairing = fakes::WsClient::connect(b->port(), {}, lan_host, "127.0.0.3");
    ASSERT_TRUE(pairing);
    ASSERT_TRUE(pairing->read(10s));
    pairing->send_text(R"({"auth":{"pair":")" + code + R"("}})");
    auto ok = pairing->read(10s);
    ASSERT_TRUE(ok);
    token = Json::parse(*ok)["token"].get<std::string>();
  }

  RefusedStranger stranger(b->port(), 10ms);
  // Past the second a refusal waits and the time its close may take.
  std::this_thread::sleep_for(5s);

  auto page = client(std::nullopt, std::nullopt);
  ASSERT_TRUE(page) << "the page could not connect";
  EXPECT_EQ(page->read(10s), R"({"auth":"ok","local":true})");

  const auto start = Clock::now();
  auto phone = client(lan_host, "127.0.0.3");
  ASSERT_TRUE(phone) << "the phone could not connect";
  EXPECT_EQ(phone->read(10s), R"({"auth":"required","passcode":false})");
  phone->send_text(R"({"auth":{"token":")" + token + R"("}})");
  auto signed_in = phone->read(10s);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(signed_in);
  EXPECT_EQ(Json::parse(*signed_in)["auth"], "ok");
  EXPECT_LT(took, 3s) << "the phone's sign-in took "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms";

  stranger.stop_opening();
  EXPECT_GT(stranger.sent(), 200u) << "refused sign-ins";
  EXPECT_TRUE(stranger.wait_until_all_closed(10s))
      << stranger.open() << " refused sockets are still open";
}

}  // namespace
}  // namespace vorlen
