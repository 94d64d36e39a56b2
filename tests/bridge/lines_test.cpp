// The bridge's lines against one stranger: the strangers' WebSockets
// waiting to sign in, the replies being written, the connections that have
// not finished a request. A stranger from one address holds more places
// than a line keeps and goes on opening more; a client from another
// address keeps its place all the while and is served: a pairing screen
// that waits and then pairs, a reply read slowly that comes whole, a
// request sent slowly that is answered. Through the tunnel client every
// caller connects from 127.0.0.1, named in its Cf-Connecting-IP header;
// the same holds there, for a stranger with a few addresses of the phone's
// own IPv6 /64, and for one that spreads over a /56, a /48 or an IPv4 /24
// of its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/bridge/bridge.h"
#include "core/phone/pairing.h"
#include "tests/bridge/bridge_fixture.h"
#include "tests/fakes/half_open.h"  // connect_from
#include "tests/fakes/other_user.h"
#include "tests/fakes/ws_client.h"

namespace vorlen::bridge {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBigFile = 8u << 20;  // far more than the sockets' buffers hold
constexpr const char* kPage = "<!doctype html>hello";

// How a client or a stranger comes in: the loopback address it connects
// from, and the caller the tunnel's header names (none: no header).
struct Way {
  std::string from;
  std::string caller;
  std::string to = "127.0.0.1";  // the bridge's address it connects to
  std::string header() const {
    return caller.empty() ? "" : "Cf-Connecting-IP: " + caller + "\r\n";
  }
};
const Way kOtherAddress{"127.0.0.3", ""};

// A raw connection.
struct RawClient {
  int fd = -1;
  std::string got;
  explicit RawClient(std::uint16_t port, const Way& way, int receive_buffer = 0)
      : fd(fakes::connect_from(way.from.c_str(), port, receive_buffer)) {}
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
  PairingScreen(std::uint16_t port, std::shared_ptr<CoreState> c, const Way& way)
      : core(std::move(c)) {
    fakes::WsHeaders headers{{"Origin", "http://phone.test"}};
    if (!way.caller.empty()) headers.emplace_back("Cf-Connecting-IP", way.caller);
    ws = fakes::WsClient::connect(port, headers, std::nullopt, way.from);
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
  SlowReader(std::uint16_t port, const Way& way) : c(port, way, 4096) {
    EXPECT_TRUE(
        c.send("GET /big.js HTTP/1.1\r\nHost: x\r\n" + way.header() + "Connection: close\r\n\r\n"));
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

// A phone on a slow link sends its request a few bytes at a time. Through
// the tunnel its head comes whole (the tunnel client sends it so) and its
// body (an upload) slowly.
struct SlowSender : Client {
  RawClient c;
  std::string request;
  std::size_t sent = 0;
  SlowSender(std::uint16_t port, const Way& way) : c(port, way) {
    if (way.caller.empty()) {
      request = "GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    } else {
      const std::string body(64, 'b');
      request = "POST /index.html HTTP/1.1\r\nHost: x\r\n" + way.header() +
                "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      sent = request.size();
      EXPECT_TRUE(c.send(request));
      request += body;
    }
    EXPECT_TRUE(step());
  }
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

// One of the bridge's lines, as a stranger fills it and a client holds a
// place in it.
struct Line {
  const char* name;
  std::function<void(BridgeOptions&, std::size_t bound)> bound;
  // What the stranger sends on each connection, never reading what comes
  // back: the text before and after its way's header, and its receive
  // buffer (0: the system's).
  std::string before_header;
  std::string after_header;
  int stranger_buffer;
  std::function<std::unique_ptr<Client>(std::uint16_t, std::shared_ptr<CoreState>, const Way&)>
      client;
};

const Line kLines[] = {
    {"strangers waiting to sign in",
     [](BridgeOptions& o, std::size_t b) { o.max_waiting_strangers = b; },
     "GET /ws HTTP/1.1\r\nHost: x\r\nOrigin: http://stranger.test\r\n",
     "Upgrade: websocket\r\nConnection: Upgrade\r\n"
     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
     0,
     [](std::uint16_t port, std::shared_ptr<CoreState> core,
        const Way& way) -> std::unique_ptr<Client> {
       return std::make_unique<PairingScreen>(port, std::move(core), way);
     }},
    {"replies being written", [](BridgeOptions& o, std::size_t b) { o.max_writing = b; },
     "GET /big.js HTTP/1.1\r\nHost: x\r\n", "\r\n", 4096,
     [](std::uint16_t port, std::shared_ptr<CoreState>, const Way& way) -> std::unique_ptr<Client> {
       return std::make_unique<SlowReader>(port, way);
     }},
    // Without the header a stranger leaves its head unfinished; through the
    // tunnel the head comes whole, and the body never does.
    {"unfinished requests", [](BridgeOptions& o, std::size_t b) { o.max_unfinished = b; },
     "POST / HTTP/1.1\r\nHost: x\r\n", "Content-Length: 100\r\n\r\n", 0,
     [](std::uint16_t port, std::shared_ptr<CoreState>, const Way& way) -> std::unique_ptr<Client> {
       return std::make_unique<SlowSender>(port, way);
     }},
};

// The stranger's connections, each sent its bytes and never read again;
// made by another user of this computer when `as` is given.
struct Stranger {
  std::vector<int> fds;
  fakes::AnotherUsersSockets* as = nullptr;
  ~Stranger() {
    for (int fd : fds) ::close(fd);
  }
  bool open(const Way& way, std::uint16_t port, const std::string& bytes, int receive_buffer) {
    int fd = as != nullptr ? as->socket(AF_INET) : ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    fds.push_back(fd);
    if (receive_buffer > 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in src{}, dst{};
    src.sin_family = dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    if (::inet_pton(AF_INET, way.from.c_str(), &src.sin_addr) != 1 ||
        ::inet_pton(AF_INET, way.to.c_str(), &dst.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
      return false;
    }
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // How many the bridge has not closed.
  std::size_t kept() const {
    std::vector<pollfd> p;
    for (int fd : fds) p.push_back(pollfd{fd, POLLRDHUP, 0});
    if (::poll(p.data(), p.size(), 0) < 0) return fds.size();
    std::size_t n = fds.size();
    for (const pollfd& q : p) {
      if (q.revents & (POLLRDHUP | POLLHUP | POLLERR)) --n;
    }
    return n;
  }
};

// Who the client and the stranger are; the stranger's `n`th connection
// comes in the way `stranger(n)` says.
struct Ways {
  const char* name;
  std::size_t bound;
  Way client;
  std::function<Way(std::size_t)> stranger;
  std::string bind = "127.0.0.1";
  PeerOwner owner = {};       // none: the kernel's socket table
  std::size_t opens = 0;      // how many the stranger opens in all; 0: five times the bound
  bool another_user = false;  // the stranger's sockets are another user's (needs root)
};

// Starts a bridge with `line` bounded to `ways.bound` and checks that every
// connection of the stranger's past its places is closed, and the client
// is served whole.
void hold_against_stranger(const Line& line, const Ways& ways) {
  SCOPED_TRACE(std::string(line.name) + ", " + ways.name);
  const auto root = testing::bridge_temp("lines");
  std::filesystem::create_directories(root / "ui");
  std::ofstream(root / "ui" / "big.js", std::ios::binary) << std::string(kBigFile, 'x');
  std::ofstream(root / "ui" / "index.html") << kPage;
  auto core = testing::make_core(root);
  BridgeOptions o;
  o.bind_host = ways.bind;
  o.peer_owner = ways.owner;
  // Far longer than the test takes: only the bound may close a connection.
  o.stranger_wait = 300s;
  o.request_time = 300s;
  const std::size_t bound = ways.bound;
  line.bound(o, bound);
  auto started = start_bridge(core, 0, UiSource::folder(root / "ui"), std::nullopt, o);
  ASSERT_TRUE(started.ok()) << started.error().render();
  std::unique_ptr<Bridge> bridge = started.take();
  const std::uint16_t port = bridge->port();

  // The stranger holds all the line's places but one; the client takes
  // that one, and the stranger reopens four times as many (or as `opens`
  // says): under a rule of the oldest first the client would go after
  // `bound` of them. (Through
  // the tunnel a connection counts as its caller once its head is read and
  // its socket's owner known: the stranger's first ones, which may not yet
  // count as its own when the client comes, are older than the client's.)
  Stranger stranger;
  std::optional<fakes::AnotherUsersSockets> other;
  if (ways.another_user) {
    other.emplace();
    ASSERT_TRUE(other->ok()) << "no process of another user";
    stranger.as = &*other;
  }
  auto open_one = [&](std::size_t i) {
    const Way way = ways.stranger(i);
    return stranger.open(way, port, line.before_header + way.header() + line.after_header,
                         line.stranger_buffer);
  };
  for (std::size_t i = 0; i + 1 < bound; ++i) ASSERT_TRUE(open_one(i));
  std::unique_ptr<Client> client = line.client(port, core, ways.client);
  auto kept = [&] { return stranger.kept(); };
  bool kept_its_place = true;
  const std::size_t opens = ways.opens > 0 ? ways.opens : 5 * bound;
  for (std::size_t i = bound - 1; i < opens; ++i) {
    ASSERT_TRUE(open_one(i));
    // Each one past the client's place pushes out one of the stranger's.
    // Paced at 20 ms: through the tunnel a connection counts as its caller
    // only once its head is read, and a stranger that opens faster than a
    // busy bridge reads heads holds its places under loopback's address
    // meanwhile, where its few addresses beside the phone tie with it.
    auto until = Clock::now() + 20s;
    while (kept() > bound - 1 && Clock::now() < until) std::this_thread::sleep_for(20ms);
    if (kept() > bound - 1) {
      kept_its_place = false;
      break;
    }
    EXPECT_TRUE(client->step()) << "the client's connection ended";
  }
  EXPECT_TRUE(kept_its_place) << kept() << " of the stranger's " << stranger.fds.size()
                              << " are kept";
  EXPECT_TRUE(client->finish()) << "the client was not served";
  client.reset();
  bridge.reset();
}

TEST(BridgeLines, OneStrangerNeverPushesOutAClientFromAnotherAddress) {
  const Ways ways{"from another address", 4, kOtherAddress, [](std::size_t) {
                    return Way{"127.0.0.2", ""};
                  }};
  for (const Line& line : kLines) hold_against_stranger(line, ways);
}

// Through the tunnel the phone and the stranger both connect from
// 127.0.0.1, each named in the header; a stranger with a few addresses of
// the phone's own /64 (as IPv6 privacy addresses) gives way by address,
// and one with a new address of another /64 each time still counts as one.
// The bound is the least a bridge ever has.
TEST(BridgeLines, ThroughTheTunnelEachCallerHoldsOnlyItsOwnPlaces) {
  const char* four[] = {"2001:db8:1:2::a1", "2001:db8:1:2:8e3f:1:2:3", "2001:db8:1:2::a3",
                        "2001:db8:1:2:ffff:ffff:ffff:fffe"};
  const Ways cases[] = {
      {"an IPv4 caller against another", 8, Way{"127.0.0.1", "198.51.100.7"},
       [](std::size_t) {
         return Way{"127.0.0.1", "203.0.113.9"};
       }},
      {"one address of the phone's /64", 8, Way{"127.0.0.1", "2001:db8:1:2::7"},
       [](std::size_t) {
         return Way{"127.0.0.1", "2001:db8:1:2::a1"};
       }},
      {"four addresses of the phone's /64", 8, Way{"127.0.0.1", "2001:db8:1:2::7"},
       [four](std::size_t i) {
         return Way{"127.0.0.1", four[i % 4]};
       }},
      {"a new address of another /64 each time", 8, Way{"127.0.0.1", "2001:db8:1:2::7"},
       [](std::size_t i) {
         char text[64];
         std::snprintf(text, sizeof text, "2001:db8:9:9::%zx", i + 1);
         return Way{"127.0.0.1", text};
       }},
  };
  for (const Ways& ways : cases) {
    for (const Line& line : kLines) hold_against_stranger(line, ways);
  }
}

// Through the tunnel, a stranger given a prefix of its own (a home line's
// /56, a server's /48, an IPv4 /24) names another network of it on each
// connection: counted by /64 or IPv4 address alone, as many of its
// networks as the line has places would tie with the phone, and the phone,
// the oldest, would go. Wider networks give way first, so it pushes out
// only its own, also against a phone in another /56 of its /48. Every line
// against 16 of its networks (twice the bound); the strangers' line, where
// the phone waits to pair, against every one of 256.
TEST(BridgeLines, ThroughTheTunnelAStrangersOwnPrefixNeverPushesOutThePhone) {
  const std::size_t bound = 8;
  auto caller = [](std::string text) { return Way{"127.0.0.1", std::move(text)}; };
  auto of_56 = [caller](std::size_t networks) {
    return [caller, networks](std::size_t i) {
      char text[64];
      std::snprintf(text, sizeof text, "2001:db8:5:ab%02zx::%zx", i % networks, i + 1);
      return caller(text);
    };
  };
  auto of_48 = [caller](std::size_t networks) {
    return [caller, networks](std::size_t i) {
      char text[64];
      std::snprintf(text, sizeof text, "2001:db8:5:%zx00::1", i % networks);
      return caller(text);
    };
  };
  // Mapped or not, as a relay may write it.
  auto of_24 = [caller](std::size_t networks) {
    return [caller, networks](std::size_t i) {
      return caller((i % 2 ? "::ffff:203.0.113." : "203.0.113.") + std::to_string(i % networks));
    };
  };
  const Way phone = caller("2001:db8:1:2::7");
  const Way phone_in_48 = caller("2001:db8:5:ff00::7");
  const Way phone_v4 = caller("198.51.100.7");
  struct Spread {
    const char* name;
    Way phone;
    std::function<std::function<Way(std::size_t)>(std::size_t)> stranger;
  } spreads[] = {
      {"one /56, its /64s", phone, of_56},
      {"one /56, its /64s, the phone in another /56 of its /48", phone_in_48, of_56},
      {"one /48, its /56s", phone, of_48},
      {"one IPv4 /24, its addresses", phone_v4, of_24},
  };
  for (const Spread& s : spreads) {
    for (std::size_t networks : {std::size_t{16}, std::size_t{256}}) {
      const std::string name = std::string(s.name) + ", " + std::to_string(networks);
      Ways ways{name.c_str(), bound, s.phone, s.stranger(networks)};
      // Every one of its networks, and the line's worth twice over.
      ways.opens = std::max(5 * bound, networks + 2 * bound);
      if (networks < 256) {
        for (const Line& line : kLines) hold_against_stranger(line, ways);
      } else {
        hold_against_stranger(kLines[0], ways);
      }
    }
  }
}

// A non-loopback address of this computer, or none.
std::optional<std::string> network_address() {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return std::nullopt;
  std::optional<std::string> out;
  for (ifaddrs* a = all; a != nullptr && !out; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    if (!std::string_view(text).starts_with("127.")) out = text;
  }
  ::freeifaddrs(all);
  return out;
}

// Another user of this computer opens his connections straight to the
// bridge, each from another /24 of loopback (127.1.n.1), and reads
// nothing; with the tunnel's header or without, which is not believed from
// him. All of loopback is one network, inside which each user's processes
// count apart, so he pushes out only his own: never a phone pairing
// through the tunnel or straight from the network, nor a process of the
// person's own on loopback beside his. Counted by /24 he would hold one
// place in each, as few as the client, and the client, the oldest, would
// go. Every line against 16 of loopback's /24s (twice the bound); the
// strangers' line, where the phone waits to pair, against every one of
// 256.
TEST(BridgeLines, AnotherUserSpreadOverLoopbackNeverPushesOutThePhone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to open connections as another user";
  const std::size_t bound = 8;
  auto spread = [](std::size_t networks, bool named) {
    return [networks, named](std::size_t i) {
      return Way{"127.1." + std::to_string(i % networks) + ".1",
                 named ? "203.0.113." + std::to_string(i % 250 + 1) : ""};
    };
  };
  struct Client {
    std::string name;
    Way way;
    std::string bind = "127.0.0.1";
  };
  std::vector<Client> clients{
      {"a phone through the tunnel", Way{"127.0.0.1", "198.51.100.7"}},
      {"a process of the person's own on loopback", kOtherAddress},
  };
  if (auto address = network_address()) {
    clients.push_back({"a phone on the network", Way{*address, ""}, "0.0.0.0"});
  } else {
    std::printf("no network address to connect from: that client is left out\n");
  }
  for (const Client& client : clients) {
    // A header he sends matters only beside the tunnel's.
    const bool through_tunnel = !client.way.caller.empty();
    for (bool named : {false, true}) {
      if (named && !through_tunnel) continue;
      for (std::size_t networks : {std::size_t{16}, std::size_t{256}}) {
        const std::string name = client.name + ", " + std::to_string(networks) + " /24s" +
                                 (named ? ", naming callers" : "");
        Ways ways{name.c_str(), bound, client.way, spread(networks, named), client.bind};
        ways.another_user = true;
        ways.opens = std::max(5 * bound, networks + 2 * bound);
        if (networks < 256 && !named) {
          for (const Line& line : kLines) hold_against_stranger(line, ways);
        } else {
          hold_against_stranger(kLines[0], ways);
        }
      }
    }
  }
}

// The header is believed only where the tunnel client connects from. A
// stranger who sends it himself, naming another caller on each connection,
// still counts as the address he comes from: another local user on
// loopback, or a peer on the network. Believed, he would hold one place
// per name, as few as the phone, and the phone would go.
TEST(BridgeLines, TheTunnelsHeaderFromAnyoneElseIsNotBelieved) {
  auto names = [](const std::string& from) {
    return [from](std::size_t i) {
      return Way{from, "203.0.113." + std::to_string(i % 250 + 1), from};
    };
  };
  std::vector<Ways> cases;
  cases.push_back(Ways{"another user on loopback", 4, kOtherAddress, [](std::size_t i) {
                         return Way{"127.0.0.2", "203.0.113." + std::to_string(i % 250 + 1)};
                       }});
  cases.back().owner = [](const TcpEnd& peer, const TcpEnd&) -> std::optional<std::uint32_t> {
    return peer.ip == "127.0.0.2" ? this_user() + 1 : this_user();
  };
  if (auto address = network_address()) {
    cases.push_back(Ways{"a peer on the network", 4, kOtherAddress, names(*address)});
    cases.back().bind = "0.0.0.0";
  } else {
    // A machine with loopback alone: the rule's own table (local_test)
    // holds the network peer's case.
    std::printf("no network address to connect from: that case is left out\n");
  }
  for (const Ways& ways : cases) hold_against_stranger(kLines[0], ways);
}

}  // namespace
}  // namespace vorlen::bridge
