// The accept loop that the bridge and the MCP endpoint share: every socket it
// accepts sends at once (TCP_NODELAY), so that an answer larger than a
// segment is not held back until the peer acknowledges its first part; and
// after a failed accept, only a want of descriptors or memory while a
// connection waits lets one connection go, one at a time; while a line it
// feeds is crowded, it takes no new connection.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/http/beast_server.h"

namespace vorlen {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// What an accepted socket was set to, as the session finds it.
struct Seen {
  std::promise<int> no_delay;
};

class RecordingSession {
 public:
  RecordingSession(tcp::socket socket, std::shared_ptr<Seen> seen)
      : socket_(std::move(socket)), seen_(std::move(seen)) {}
  void run() {
    int on = -1;
    socklen_t len = sizeof on;
    if (::getsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, &len) != 0) on = -1;
    seen_->no_delay.set_value(on);
  }

 private:
  tcp::socket socket_;
  std::shared_ptr<Seen> seen_;
};

TEST(BeastListener, EveryAcceptedSocketSendsAtOnce) {
  net::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  auto seen = std::make_shared<Seen>();
  auto answer = seen->no_delay.get_future();
  std::make_shared<beast_server::Listener<RecordingSession, std::shared_ptr<Seen>>>(
      ioc, std::move(acceptor), seen)
      ->run();
  std::thread runner([&] { ioc.run(); });

  net::io_context client_ioc;
  tcp::socket client(client_ioc);
  client.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_NE(answer.get(), 0) << "TCP_NODELAY is off on the accepted socket";

  ioc.stop();
  runner.join();
}

// A crowd of loopback connections whose owners the test keeps "being
// read" until it settles them: each session stands in the crowd's line as
// it starts, and sends one byte, so that its client knows it was served.
class CrowdSession;
struct Crowd {
  std::shared_ptr<beast_server::PendingLine> line;
  std::mutex m;
  std::vector<std::shared_ptr<CrowdSession>> sessions;  // guarded by m
  std::size_t made() {
    std::lock_guard<std::mutex> l(m);
    return sessions.size();
  }
};

class CrowdSession : public std::enable_shared_from_this<CrowdSession> {
 public:
  CrowdSession(tcp::socket socket, std::shared_ptr<Crowd> crowd)
      : socket_(std::move(socket)), crowd_(std::move(crowd)) {}
  void run() {
    beast_server::Peer being_read = beast_server::peer_of(net::ip::make_address("127.0.0.1"));
    being_read.owner_pending = true;
    ticket_ = crowd_->line->enter(being_read, give_way());
    boost::system::error_code ignored;
    net::write(socket_, net::buffer("x", 1), ignored);
    std::lock_guard<std::mutex> l(crowd_->m);
    crowd_->sessions.push_back(shared_from_this());
  }
  // The reading found its owner: the place moves there in one step.
  void settle(std::uint32_t owner) {
    net::dispatch(socket_.get_executor(), [self = shared_from_this(), owner] {
      self->ticket_ = self->crowd_->line->enter(
          beast_server::peer_of(net::ip::make_address("127.0.0.1"), owner), self->give_way(),
          self->ticket_);
    });
  }
  void give_way(std::uint64_t ticket) {
    if (ticket == ticket_) beast_server::drop(socket_);
  }

 private:
  beast_server::PendingLine::GiveWay give_way() {
    return beast_server::give_way_on(weak_from_this(), socket_.get_executor());
  }
  tcp::socket socket_;
  std::shared_ptr<Crowd> crowd_;
  std::uint64_t ticket_ = 0;
};

// Waits (with a generous limit) until `done`.
template <class Done>
bool eventually(Done done) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Past a line's hard bound, with every place's owner being read, nobody is
// pushed out: the listener takes no new connection, which waits in the
// kernel's queue, neither served nor closed. Once the reading settles the
// places and the line is back within its bound, the listener takes it and
// it is served.
TEST(BeastListener, ACrowdedLineHoldsNewConnectionsInTheListenQueue) {
  constexpr std::size_t kBound = 2;
  constexpr std::size_t kCrowd =
      beast_server::PendingLine::kHardBoundTimes * kBound + 1;  // just past the hard bound
  net::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  const tcp::endpoint at = acceptor.local_endpoint();
  auto crowd = std::make_shared<Crowd>();
  crowd->line = std::make_shared<beast_server::PendingLine>(kBound);
  std::make_shared<beast_server::Listener<CrowdSession, std::shared_ptr<Crowd>>>(
      ioc, std::move(acceptor), crowd, std::vector{crowd->line})
      ->run();
  std::thread runner([&] { ioc.run(); });

  net::io_context client_ioc;
  std::vector<tcp::socket> clients;
  for (std::size_t i = 0; i < kCrowd; ++i) {
    clients.emplace_back(client_ioc).connect(at);
    ASSERT_TRUE(eventually([&] { return crowd->made() == i + 1; })) << i;
  }
  EXPECT_TRUE(crowd->line->crowded());

  // The next one: the kernel completes its handshake and queues it.
  tcp::socket late(client_ioc);
  late.connect(at);
  late.non_blocking(true);
  std::this_thread::sleep_for(300ms);  // time enough to take it, were the line not crowded
  EXPECT_EQ(crowd->made(), kCrowd) << "taken while the line was crowded";
  char byte = 0;
  boost::system::error_code ec;
  late.read_some(net::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, net::error::would_block) << "served or closed: " << ec.message();

  // The reading settles them (another user's); those past the bound go.
  std::vector<std::shared_ptr<CrowdSession>> settled;
  {
    std::lock_guard<std::mutex> l(crowd->m);
    settled = crowd->sessions;
  }
  for (auto& session : settled) session->settle(65534);
  ASSERT_TRUE(eventually([&] { return crowd->made() == kCrowd + 1; }))
      << "never taken once the line was within its bound";
  EXPECT_FALSE(crowd->line->crowded());
  late.non_blocking(false);
  ec = {};
  late.read_some(net::buffer(&byte, 1), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(byte, 'x');

  ioc.stop();
  runner.join();
  std::lock_guard<std::mutex> l(crowd->m);
  crowd->sessions.clear();
}

// A client holds two places; a stranger enters many more from several
// addresses that count as one (one IPv6 /64; an IPv4 address and its
// IPv4-mapped form). Each of the stranger's pushes out one of its own,
// never the client's; counted address by address, the client would hold
// the most places and give way.
TEST(PendingLine, AnIpv6Slash64AndAMappedIpv4CountAsOneAddress) {
  struct Case {
    const char* name;
    std::vector<std::string> stranger;
    std::string client;
  } cases[] = {
      {"one /64",
       {"2001:db8:1:2::a", "2001:db8:1:2::b", "2001:db8:1:2:ffff::1"},
       "2001:db8:1:3::1"},
      {"a mapped IPv4", {"127.0.0.2", "::ffff:127.0.0.2"}, "127.0.0.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    beast_server::PendingLine line(4);
    int client_let_go = 0, stranger_let_go = 0;
    auto peer = [](const std::string& a) {
      return beast_server::peer_of(net::ip::make_address(a));
    };
    for (int i = 0; i < 2; ++i) {
      line.enter(peer(c.client), [&](std::uint64_t, std::function<void()>) { ++client_let_go; });
    }
    for (std::size_t i = 0; i < 12; ++i) {
      line.enter(peer(c.stranger[i % c.stranger.size()]),
                 [&](std::uint64_t, std::function<void()>) { ++stranger_let_go; });
    }
    EXPECT_EQ(client_let_go, 0);
    EXPECT_EQ(stranger_let_go, 10);
  }
}

// A client holds the first place of a line of `bound`; a stranger enters
// `entered` more, the `i`th as `stranger(i)`: only the stranger's give way,
// past the bound and for a failed accept alike.
void only_the_stranger_gives_way(const beast_server::Peer& client,
                                 const std::function<beast_server::Peer(std::size_t)>& stranger,
                                 std::size_t bound, std::size_t entered) {
  beast_server::PendingLine line(bound);
  int client_let_go = 0, stranger_let_go = 0;
  line.enter(client, [&](std::uint64_t, std::function<void()>) { ++client_let_go; });
  for (std::size_t i = 0; i < entered; ++i) {
    line.enter(stranger(i), [&](std::uint64_t, std::function<void()>) { ++stranger_let_go; });
  }
  EXPECT_EQ(client_let_go, 0);
  EXPECT_EQ(stranger_let_go, static_cast<int>(entered - (bound - 1)));
  // With no descriptor free, the settled connection let go is the
  // stranger's too.
  EXPECT_TRUE(line.let_one_go(std::chrono::seconds(0), {}));
  EXPECT_EQ(client_let_go, 0);
}

// A phone holds one place; a stranger fills the line past its bound.
// Beside the phone in its own IPv6 /64, as any device of a home network
// is, a stranger from one address, or from the few a machine takes (IPv6
// privacy addresses), pushes out only its own: within the /64 the address
// holding the most places goes first. A stranger with a new address on
// every connection, in a /64 of its own, still counts as one against a
// phone elsewhere. So does a failed accept's choice among the settled ones.
TEST(PendingLine, AStrangerBesideThePhoneInItsSlash64PushesOutOnlyItsOwn) {
  auto addresses_of = [](std::string prefix, std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 1; i <= n; ++i) out.push_back(prefix + std::to_string(i));
    return out;
  };
  struct Case {
    const char* name;
    std::string phone;
    std::vector<std::string> stranger;
  } cases[] = {
      {"one address of the phone's /64", "2001:db8:1:2::7", {"2001:db8:1:2::a"}},
      {"two of the phone's /64", "2001:db8:1:2::7", {"2001:db8:1:2::a", "2001:db8:1:2:8e3f::1"}},
      {"four of the phone's /64",
       "2001:db8:1:2::7",
       {"2001:db8:1:2::a", "2001:db8:1:2::b", "2001:db8:1:2:8e3f::1", "2001:db8:1:2:ffff::2"}},
      {"a new one of another /64 each time", "2001:db8:1:2::7", addresses_of("2001:db8:9:9::", 48)},
      {"a new one of a /64 against an IPv4 phone", "198.51.100.7",
       addresses_of("2001:db8:9:9::", 48)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = [](const std::string& a) {
      return beast_server::peer_of(net::ip::make_address(a));
    };
    only_the_stranger_gives_way(
        peer(c.phone), [&](std::size_t i) { return peer(c.stranger[i % c.stranger.size()]); }, 8,
        48);
  }
}

// Which place goes, by the line's rule: the places enter in the order
// given and the line keeps one less, so the last one pushes out one. The
// same place is the one a failed accept lets go from the line holding them
// all. Wider networks give way first: an IPv6 address counts in its /48,
// its /56, its /64 and alone; an IPv4 address (mapped or not) in its /24
// and alone. Among equals, the oldest.
TEST(PendingLine, WiderNetworksGiveWayFirst) {
  struct Case {
    const char* name;
    std::vector<std::string> places;  // in the order they enter
    std::size_t goes;                 // which of them
  } cases[] = {
      {"the /48 holding the most, though each of its /56s holds one",
       {"2001:db8:5:100::1", "2001:db8:1:2::7", "2001:db8:1:2::7", "2001:db8:5:200::1",
        "2001:db8:5:300::1"},
       0},
      {"within the /48, the /56 holding the most, though a /64 of another holds more",
       {"2001:db8:5:a00::1", "2001:db8:5:b00::1", "2001:db8:5:b00::1", "2001:db8:5:a01::1",
        "2001:db8:5:a02::1"},
       0},
      {"within the /56, the /64 holding the most, though an address elsewhere holds more",
       {"2001:db8:5:a00::1", "2001:db8:5:a00::2", "2001:db8:5:a01::1", "2001:db8:5:a01::1",
        "2001:db8:5:a00::3"},
       0},
      {"the phone inside the stranger's /48, in another /56",
       {"2001:db8:5:ff00::7", "2001:db8:5:ab01::1", "2001:db8:5:ab02::1", "2001:db8:5:ab03::1"},
       1},
      {"the phone inside the stranger's /56, in another /64, against one of its /64s",
       {"2001:db8:5:ab00::7", "2001:db8:5:ab01::1", "2001:db8:5:ab01::2", "2001:db8:5:ab01::3"},
       1},
      {"the phone's /64: a privacy address holding more",
       {"2001:db8:1:2::7", "2001:db8:1:2::a", "2001:db8:1:2::b", "2001:db8:1:2::a"},
       1},
      {"one /64 of many addresses against an address elsewhere",
       {"2001:db8:7:1::7", "2001:db8:7:1::7", "2001:db8:1:2::a", "2001:db8:1:2::b",
        "2001:db8:1:2::c"},
       2},
      {"an IPv4 /24 holding the most, one place an address",
       {"198.51.100.7", "203.0.113.1", "203.0.113.2", "203.0.113.3"},
       1},
      {"the phone in the stranger's /24, the stranger from one address",
       {"203.0.113.7", "203.0.113.9", "203.0.113.9"},
       1},
      {"mapped IPv4 addresses count in their /24",
       {"::ffff:198.51.100.7", "::ffff:203.0.113.1", "203.0.113.2", "::ffff:203.0.113.3"},
       1},
      {"a mapped address is its IPv4 address",
       {"203.0.113.7", "203.0.113.9", "::ffff:203.0.113.9"},
       1},
      {"an IPv6 address ending in an IPv4 one is no IPv4 address",
       {"203.0.113.7", "::cb00:7101", "::cb00:7109", "198.51.100.1"},
       1},
      {"among equals the oldest, whichever its network",
       {"198.51.100.7", "203.0.114.1", "2001:db8:7::1", "192.0.2.1"},
       0},
  };
  auto peer = [](const std::string& a) { return beast_server::peer_of(net::ip::make_address(a)); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> let_go(c.places.size(), 0);
    auto enter_all = [&](beast_server::PendingLine& line) {
      for (std::size_t i = 0; i < c.places.size(); ++i) {
        line.enter(peer(c.places[i]),
                   [&let_go, i](std::uint64_t, std::function<void()>) { ++let_go[i]; });
      }
    };
    std::vector<int> expected(c.places.size(), 0);
    expected[c.goes] = 1;
    {
      beast_server::PendingLine line(c.places.size() - 1);
      enter_all(line);
      EXPECT_EQ(let_go, expected) << "past the bound";
    }
    std::fill(let_go.begin(), let_go.end(), 0);
    {
      beast_server::PendingLine line(c.places.size());
      enter_all(line);
      EXPECT_TRUE(line.let_one_go(std::chrono::seconds(0), {}));
      EXPECT_EQ(let_go, expected) << "for a failed accept";
    }
  }
}

// A phone holds one place; a stranger enters a great many, from any number
// of networks inside one /56, one /48 or one IPv4 /24, mapped or not, and
// pushes out only its own, whatever the line's bound; so does a failed
// accept's choice. Counted by /64 and IPv4 address alone, as many of its
// networks as the line has places would tie with the phone, and the
// phone, the oldest, would go.
TEST(PendingLine, AStrangersOwnPrefixNeverPushesOutAPhoneOutsideIt) {
  auto of_56 = [](std::size_t networks) {
    return [networks](std::size_t i) {
      char text[64];
      std::snprintf(text, sizeof text, "2001:db8:5:ab%02zx::%zx", i % networks, i + 1);
      return std::string(text);
    };
  };
  auto of_48 = [](std::size_t i) {
    char text[64];
    // A new /56 each time, and a /64 of it.
    std::snprintf(text, sizeof text, "2001:db8:5:%zx::%zx", (i % 256) << 8 | (i * 7 % 256), i + 1);
    return std::string(text);
  };
  auto of_24 = [](std::size_t i) {
    return (i % 2 ? "::ffff:203.0.113." : "203.0.113.") + std::to_string(i % 256);
  };
  struct Case {
    const char* name;
    std::string phone;
    std::function<std::string(std::size_t)> stranger;
  } cases[] = {
      {"one /56, one of its /64s", "2001:db8:1:2::7", of_56(1)},
      {"one /56, two of its /64s", "2001:db8:1:2::7", of_56(2)},
      {"one /56, 16 of its /64s", "2001:db8:1:2::7", of_56(16)},
      {"one /56, 64 of its /64s", "2001:db8:1:2::7", of_56(64)},
      {"one /56, all 256 of its /64s", "2001:db8:1:2::7", of_56(256)},
      {"one /56, against the phone in another /56 of its /48", "2001:db8:5:ff00::7", of_56(256)},
      {"one /48, a new /56 each time", "2001:db8:1:2::7", of_48},
      {"one /48, against an IPv4 phone", "198.51.100.7", of_48},
      {"one /48, against the phone in another /48 of its /32", "2001:db8:6:ab00::7", of_48},
      {"one IPv4 /24, a new address each time", "198.51.100.7", of_24},
      {"one IPv4 /24, against the phone in the /24 beside it", "203.0.112.255", of_24},
      {"one IPv4 /24, against an IPv6 phone", "2001:db8:1:2::7", of_24},
  };
  auto peer = [](const std::string& a) { return beast_server::peer_of(net::ip::make_address(a)); };
  for (const Case& c : cases) {
    for (std::size_t bound : {8, 64}) {
      SCOPED_TRACE(std::string(c.name) + ", bound " + std::to_string(bound));
      only_the_stranger_gives_way(
          peer(c.phone), [&](std::size_t i) { return peer(c.stranger(i)); }, bound, 600);
    }
  }
}

// The one grouping of places: how many of their networks, widest first,
// two peers share, and how many each counts in. All of loopback
// (127.0.0.0/8, ::1, 127.0.0.0/8 mapped) is one network, inside which each
// user's processes count apart, then each address; an IPv4 address counts
// in its /24, an IPv6 one in its /48, /56 and /64; an owner counts only on
// loopback.
TEST(NetworksOf, AllOfLoopbackIsOneNetworkEachUserApart) {
  constexpr std::uint32_t kMe = 1000, kOther = 65534;
  constexpr auto kNone = beast_server::Peer::kNoOwner;
  struct Case {
    std::string a;
    std::uint32_t a_owner;
    std::string b;
    std::uint32_t b_owner;
    std::size_t shared;  // networks they share, widest first
    std::size_t steps;   // networks `a` counts in
  } cases[] = {
      {"127.0.0.1", kOther, "127.1.5.1", kOther, 2, 3},
      {"127.0.0.1", kOther, "127.255.255.254", kOther, 2, 3},
      {"127.1.5.1", kOther, "127.1.6.1", kOther, 2, 3},
      {"127.0.0.1", kOther, "::1", kOther, 2, 3},
      {"::1", kOther, "::ffff:127.3.4.5", kOther, 2, 3},
      {"127.0.0.1", kOther, "::ffff:127.0.0.1", kOther, 3, 3},
      {"127.0.0.1", kMe, "127.0.0.1", kOther, 1, 3},
      {"127.0.0.1", kMe, "127.1.5.1", kMe, 2, 3},
      {"::1", kMe, "127.0.0.1", kMe, 2, 3},
      {"127.0.0.1", kNone, "127.0.0.1", kOther, 1, 3},
      {"127.0.0.1", kNone, "127.9.9.9", kNone, 2, 3},
      {"127.0.0.1", kOther, "10.0.0.1", kNone, 0, 3},
      {"127.0.0.1", kOther, "128.0.0.1", kNone, 0, 3},
      {"127.0.0.1", kOther, "::2", kNone, 0, 3},
      {"10.0.0.1", kNone, "10.0.0.2", kNone, 1, 2},
      {"10.0.0.1", kNone, "10.0.1.1", kNone, 0, 2},
      {"192.168.1.7", kNone, "::ffff:192.168.1.7", kNone, 2, 2},
      {"192.168.1.7", kNone, "192.168.1.8", kNone, 1, 2},
      // Off loopback no owner counts.
      {"192.168.1.7", kMe, "192.168.1.7", kOther, 2, 2},
      {"2001:db8::1", kNone, "2001:db8::2", kNone, 3, 4},
      {"2001:db8::1", kNone, "2001:db8:0:1::1", kNone, 2, 4},
      {"2001:db8::1", kNone, "2001:db8:0:100::1", kNone, 1, 4},
      {"2001:db8::1", kNone, "2001:db9::1", kNone, 0, 4},
      {"2001:db8::1", kMe, "2001:db8::1", kOther, 4, 4},
      {"::ffff:10.0.0.1", kNone, "::a00:1", kNone, 0, 2},
  };
  auto peer = [](const std::string& a, std::uint32_t owner) {
    beast_server::Peer p = beast_server::peer_of(net::ip::make_address(a));
    if (p.is_loopback()) p.owner = owner;
    return p;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " and " + c.b);
    const auto a = beast_server::networks_of(peer(c.a, c.a_owner));
    const auto b = beast_server::networks_of(peer(c.b, c.b_owner));
    EXPECT_EQ(a.size, c.steps);
    std::size_t shared = 0;
    while (shared < std::min(a.size, b.size) && a[shared] == b[shared]) ++shared;
    EXPECT_EQ(shared, c.shared);
    // Once apart, they stay apart: no holder lies in two wider ones.
    for (std::size_t i = shared; i < std::min(a.size, b.size); ++i) EXPECT_FALSE(a[i] == b[i]);
  }
  // What `peer_of` keeps of an owner: only a loopback peer's.
  EXPECT_EQ(beast_server::peer_of(net::ip::make_address("127.3.4.5"), kMe).owner, kMe);
  EXPECT_EQ(beast_server::peer_of(net::ip::make_address("::ffff:127.3.4.5"), kMe).owner, kMe);
  EXPECT_EQ(beast_server::peer_of(net::ip::make_address("::1"), kMe).owner, kMe);
  EXPECT_EQ(beast_server::peer_of(net::ip::make_address("10.0.0.1"), kMe).owner, kNone);
  EXPECT_EQ(beast_server::peer_of(net::ip::make_address("127.3.4.5")).owner, kNone);
}

// A client holds one place; another user of this computer enters a great
// many, over loopback's addresses, and pushes out only his own, whatever
// the bound; so does a failed accept's choice. The client: a phone
// elsewhere, a process of the person's own on loopback (from 127.0.0.1,
// ::1, or an address the stranger also takes), a third user's, or one
// whose owner is not known. Counted by /24, each /24 of his would tie with
// the client's, and the client, the oldest, would go.
TEST(PendingLine, AnotherUserSpreadOverLoopbackPushesOutOnlyHisOwn) {
  constexpr std::uint32_t kMe = 1000, kOther = 65534;
  constexpr auto kNone = beast_server::Peer::kNoOwner;
  auto peer = [](const std::string& a, std::uint32_t owner) {
    return beast_server::peer_of(net::ip::make_address(a),
                                 owner == kNone ? std::nullopt : std::optional(owner));
  };
  auto over_24s = [](std::size_t i) {
    return "127." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".1";
  };
  auto over_all = [](std::size_t i) {
    switch (i % 3) {
      case 0: return "127.1." + std::to_string(i % 256) + ".1";
      case 1: return "::ffff:127.2." + std::to_string(i % 256) + ".1";
      default: return std::string("::1");
    }
  };
  struct Case {
    const char* name;
    std::string client;
    std::uint32_t client_owner;
    std::function<std::string(std::size_t)> stranger;
    std::uint32_t stranger_owner;
  } cases[] = {
      {"a phone elsewhere, his /24s", "198.51.100.7", kNone, over_24s, kOther},
      {"an IPv6 phone, his /24s", "2001:db8:1:2::7", kNone, over_24s, kOther},
      {"the person's own from 127.0.0.1, his /24s", "127.0.0.1", kMe, over_24s, kOther},
      {"the person's own from ::1, his /24s", "::1", kMe, over_24s, kOther},
      {"the person's own from his first address", "127.0.0.1", kMe,
       [](std::size_t) { return std::string("127.0.0.1"); }, kOther},
      {"a phone elsewhere, loopback mapped and ::1", "198.51.100.7", kNone, over_all, kOther},
      {"the person's own, loopback mapped and ::1", "127.0.0.1", kMe, over_all, kOther},
      {"a third user's", "127.0.0.9", 1001, over_24s, kOther},
      {"an owner not known, his /24s", "127.0.0.1", kNone, over_24s, kOther},
      {"the person's own, owners not known", "127.0.0.1", kMe, over_24s, kNone},
  };
  for (const Case& c : cases) {
    for (std::size_t bound : {8, 64}) {
      SCOPED_TRACE(std::string(c.name) + ", bound " + std::to_string(bound));
      only_the_stranger_gives_way(
          peer(c.client, c.client_owner),
          [&](std::size_t i) { return peer(c.stranger(i), c.stranger_owner); }, bound, 600);
    }
  }
}

// A listener on "::" sees an IPv4 connection's ends in their mapped form;
// the owner is asked about the IPv4 socket they are, and the peer counts as
// its IPv4 address on loopback, with that owner.
TEST(EndsOf, AMappedConnectionIsAskedAboutAsIpv4) {
  net::io_context ioc;
  tcp::acceptor acceptor(ioc);
  boost::system::error_code ec;
  acceptor.open(tcp::v6(), ec);
  if (!ec) acceptor.set_option(net::ip::v6_only(false), ec);
  if (!ec) acceptor.bind(tcp::endpoint(net::ip::address_v6::any(), 0), ec);
  if (!ec) acceptor.listen(8, ec);
  if (ec) GTEST_SKIP() << "no IPv6 listener here: " << ec.message();
  tcp::socket client(ioc);
  client.connect(
      tcp::endpoint(net::ip::make_address("127.0.0.1"), acceptor.local_endpoint().port()));
  tcp::socket accepted = acceptor.accept();
  ASSERT_TRUE(accepted.remote_endpoint().address().is_v6()) << "not seen mapped";

  auto ends = beast_server::ends_of(accepted);
  ASSERT_TRUE(ends);
  EXPECT_EQ(ends->peer.ip, "127.0.0.1");
  EXPECT_EQ(ends->peer.port, client.local_endpoint().port());
  EXPECT_EQ(ends->own.ip, "127.0.0.1");
  EXPECT_TRUE(beast_server::is_loopback(ends->address));
  std::vector<std::string> asked;
  const PeerOwner owner = [&](const TcpEnd& peer, const TcpEnd& own) {
    asked.push_back(peer.ip + " " + own.ip);
    return std::optional<std::uint32_t>(4242);
  };
  const auto now = beast_server::owner_now(*ends, owner);
  EXPECT_TRUE(now.answered);
  EXPECT_EQ(now.uid, 4242u);
  EXPECT_EQ(asked, (std::vector<std::string>{"127.0.0.1 127.0.0.1"}));
  // Without a stand-in the kernel names this process's user.
  EXPECT_EQ(beast_server::owner_now(*ends).uid, this_user());
  EXPECT_EQ(beast_server::owner_from_tables(*ends), this_user());
  EXPECT_TRUE(beast_server::peer_of(ends->address, 4242) ==
              beast_server::peer_of(net::ip::make_address("127.0.0.1"), 4242));
}

// Whose a connection is, as a session is told: a peer elsewhere at once
// with no owner asked; a loopback peer at once when the kernel can tell;
// else at once as an unknown owner's and, once the tables are read off the
// network thread, again with its owner, on its strand, unless the session
// went meanwhile.
struct Told {
  beast_server::Peer peer;
  bool settled;
  bool on_strand;
};
class SortedSession {
 public:
  explicit SortedSession(net::strand<net::io_context::executor_type> strand)
      : strand_(std::move(strand)) {}
  void sorted(beast_server::Peer peer, bool settled) {
    told.push_back(Told{peer, settled, strand_.running_in_this_thread()});
  }
  std::vector<Told> told;

 private:
  net::strand<net::io_context::executor_type> strand_;
};

TEST(SortConnection, TheKernelAtOnceElseTheTablesOffTheNetworkThread) {
  const beast_server::OwnerNow kCanTell{true, 4242};
  const beast_server::OwnerNow kCannot{false, std::nullopt};
  static beast_server::OwnerNow now;
  auto ask_now = [](const beast_server::Ends&, const PeerOwner&) { return now; };
  std::atomic<int> tables_asked{0};
  const PeerOwner tables = [&](const TcpEnd&, const TcpEnd&) {
    ++tables_asked;
    return std::optional<std::uint32_t>(4343);
  };
  struct Case {
    const char* name;
    std::string peer;
    beast_server::OwnerNow kernel;
    bool session_goes;
    std::vector<std::pair<std::uint32_t, bool>> told;  // owner, settled
    int tables;
  } cases[] = {
      {"a peer elsewhere",
       "198.51.100.7",
       kCanTell,
       false,
       {{beast_server::Peer::kNoOwner, true}},
       0},
      {"the kernel can tell", "127.1.2.3", kCanTell, false, {{4242, true}}, 0},
      {"only the tables can",
       "::1",
       kCannot,
       false,
       {{beast_server::Peer::kNoOwner, false}, {4343, true}},
       1},
      {"the session went before",
       "127.0.0.1",
       kCannot,
       true,
       {{beast_server::Peer::kNoOwner, false}},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now = c.kernel;
    tables_asked = 0;
    net::io_context ioc;
    std::optional<beast_server::OwnerLookups> lookups(std::in_place);
    auto strand = net::make_strand(ioc);
    auto session = std::make_shared<SortedSession>(strand);
    std::weak_ptr<SortedSession> weak = session;
    const auto address = net::ip::make_address(c.peer);
    const beast_server::Ends ends{address, TcpEnd{c.peer, 5000}, TcpEnd{c.peer, 7777}};
    std::vector<Told> told;
    // The reader reads nothing more until the session is let go (or not):
    // it is held in a reading of its own before.
    std::promise<void> go;
    lookups->ask(
        ends,
        [f = go.get_future().share()](const TcpEnd&, const TcpEnd&) {
          f.wait();
          return std::optional<std::uint32_t>();
        },
        {}, [](std::optional<std::uint32_t>) {});
    net::dispatch(strand, [&] {
      beast_server::sort_connection(session, ends, *lookups, strand, tables, +ask_now);
      if (c.session_goes) {
        told = session->told;
        session.reset();
      }
      go.set_value();
    });
    ioc.run();
    lookups.reset();  // joins its reader
    ioc.restart();
    ioc.run();  // what the pool posted back
    if (auto s = weak.lock()) told = s->told;
    ASSERT_EQ(told.size(), c.told.size());
    for (std::size_t i = 0; i < told.size(); ++i) {
      EXPECT_EQ(told[i].peer.owner, c.told[i].first) << i;
      EXPECT_EQ(told[i].settled, c.told[i].second) << i;
      EXPECT_TRUE(told[i].on_strand) << i;
      EXPECT_TRUE(told[i].peer.prefix(128) == beast_server::peer_of(address)) << i;
      // Until its owner is read, it gives way in a line only past its hard
      // bound.
      EXPECT_EQ(told[i].peer.owner_pending, !told[i].settled) << i;
    }
    EXPECT_EQ(tables_asked, c.tables);
  }
}

// Connections opened in one moment on a kernel that can't tell their
// owners at once all wait for one reading of its tables: a stranger's,
// spread over loopback's /24s, and the person's own, which comes when his
// already fill the line to its hard bound. None of them gives way
// meanwhile, past the bound or past the hard bound (the line is crowded
// then, and its listener waits), nor for a failed accept; as the reading
// settles them (each enters again as whose it is), the stranger's push out
// only their own, down to the bound.
TEST(PendingLine, APlaceWhoseOwnerIsBeingReadNeverGivesWay) {
  using beast_server::Peer;
  constexpr std::size_t kBound = 4;
  constexpr std::size_t kHardBound = beast_server::PendingLine::kHardBoundTimes * kBound;
  constexpr std::uint32_t kMine = 1000;
  constexpr std::uint32_t kHis = 65534;
  beast_server::PendingLine line(kBound);
  std::vector<std::uint64_t> gone;
  auto note = [&gone](std::uint64_t ticket, std::function<void()> after) {
    gone.push_back(ticket);
    if (after) after();
  };
  auto peer = [](const std::string& address, std::optional<std::uint32_t> owner) {
    Peer p = beast_server::peer_of(net::ip::make_address(address), owner);
    p.owner_pending = !owner;
    return p;
  };
  std::vector<std::pair<std::string, std::uint64_t>> his;
  auto his_enters = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::string a = "127.1." + std::to_string(his.size()) + ".1";
      his.emplace_back(a, line.enter(peer(a, std::nullopt), note));
    }
  };
  his_enters(kHardBound);
  EXPECT_FALSE(line.crowded());
  std::uint64_t mine = line.enter(peer("127.0.0.1", std::nullopt), note);
  his_enters(3);
  EXPECT_TRUE(gone.empty());
  EXPECT_TRUE(line.crowded());
  EXPECT_FALSE(line.let_one_go(std::chrono::seconds(0), {}));
  EXPECT_TRUE(gone.empty());

  mine = line.enter(peer("127.0.0.1", kMine), note, mine);
  std::vector<std::uint64_t> his_settled;
  for (auto& [a, ticket] : his) his_settled.push_back(line.enter(peer(a, kHis), note, ticket));
  EXPECT_EQ(std::count(gone.begin(), gone.end(), mine), 0);
  EXPECT_EQ(gone.size(), his.size() + 1 - kBound);
  EXPECT_FALSE(line.crowded());
  for (std::uint64_t t : gone) {
    EXPECT_NE(std::find(his_settled.begin(), his_settled.end(), t), his_settled.end());
  }
  // Settled, they give way as on any kernel: a failed accept lets his go.
  EXPECT_TRUE(line.let_one_go(std::chrono::seconds(0), {}));
  EXPECT_EQ(std::count(gone.begin(), gone.end(), mine), 0);
}

// Through the tunnel on a kernel that can't tell owners at once, a
// stranger's older connections count as its callers beside the phone (one
// place on each of a few addresses, as few as the phone's) while its newest
// wait under loopback for the tables to be read. The rule ties there, and
// the phone, the oldest, must not go: nobody does, nor for a failed
// accept, nor past the hard bound, where the line is crowded. Once the
// reading settles them as his callers, his addresses hold more than the
// phone's and only his go, down to the bound.
TEST(PendingLine, AStrangersPlacesBeingReadNeverMakeThePhoneGoOnATie) {
  using beast_server::Peer;
  const std::size_t kTimes = beast_server::PendingLine::kHardBoundTimes;
  struct Case {
    const char* name;
    std::size_t bound;
    std::string phone;
    std::vector<std::string> stranger;  // one place on each at first
  } cases[] = {
      {"two addresses of the phone's /64",
       4,
       "2001:db8:1:2::7",
       {"2001:db8:1:2::a1", "2001:db8:1:2:8e3f:1:2:3"}},
      {"four addresses of the phone's /64",
       8,
       "2001:db8:1:2::7",
       {"2001:db8:1:2::a1", "2001:db8:1:2:8e3f:1:2:3", "2001:db8:1:2::a3",
        "2001:db8:1:2:ffff:ffff:ffff:fffe"}},
      {"four addresses of the phone's IPv4 /24",
       8,
       "198.51.100.7",
       {"198.51.100.8", "::ffff:198.51.100.9", "198.51.100.10", "198.51.100.11"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    beast_server::PendingLine line(c.bound);
    std::vector<std::uint64_t> gone;
    auto note = [&gone](std::uint64_t ticket, std::function<void()> after) {
      gone.push_back(ticket);
      if (after) after();
    };
    auto caller = [](const std::string& a) {
      return beast_server::peer_of(net::ip::make_address(a));
    };
    Peer waiting = beast_server::peer_of(net::ip::make_address("127.0.0.1"));
    waiting.owner_pending = true;
    std::size_t held = 0;  // places in the line
    auto enter = [&](const Peer& p, std::uint64_t moved = 0) {
      const std::size_t before = gone.size();
      const std::uint64_t t = line.enter(p, note, moved);
      held = held + (moved == 0 ? 1 : 0) - (gone.size() - before);
      return t;
    };

    const std::uint64_t phone = enter(caller(c.phone));
    for (const std::string& a : c.stranger) enter(caller(a));
    std::vector<std::uint64_t> his_waiting;
    while (held < kTimes * c.bound) his_waiting.push_back(enter(waiting));
    EXPECT_TRUE(gone.empty());
    EXPECT_FALSE(line.let_one_go(std::chrono::seconds(0), {}));
    EXPECT_TRUE(gone.empty());

    EXPECT_FALSE(line.crowded());
    // Past the hard bound still nobody goes.
    for (int i = 0; i < 3; ++i) his_waiting.push_back(enter(waiting));
    EXPECT_TRUE(gone.empty());
    EXPECT_EQ(held, kTimes * c.bound + 3);
    EXPECT_TRUE(line.crowded());
    EXPECT_FALSE(line.let_one_go(std::chrono::seconds(0), {}));

    // Read, each waiting place moves to its caller in one step.
    for (std::size_t i = 0; i < his_waiting.size(); ++i) {
      enter(caller(c.stranger[i % c.stranger.size()]), his_waiting[i]);
    }
    EXPECT_EQ(std::count(gone.begin(), gone.end(), phone), 0);
    EXPECT_EQ(held, c.bound);
    EXPECT_FALSE(line.crowded());
    // Settled, a failed accept lets his go.
    EXPECT_TRUE(line.let_one_go(std::chrono::seconds(0), {}));
    EXPECT_EQ(std::count(gone.begin(), gone.end(), phone), 0);
  }
}

// The line keeps its counts as places enter and leave, and walks from its
// front to pick; counted afresh from the places it holds, the rule picks
// the same place after any mix of entries, leavings and failed accepts'
// choices. The addresses share every step with others: two /48s, two /56s
// of each, two /64s of each, two addresses of each, two IPv4 /24s, some
// written mapped, and loopback with three owners over its addresses.
TEST(PendingLine, GivesWayAsCountingAfreshWould) {
  using beast_server::Peer;
  std::vector<Peer> pool;
  for (const char* f : {"2001:db8:%x:%x00::%x", "2001:db8:%x:%x01::%x"}) {
    for (unsigned a : {5u, 6u}) {
      for (unsigned b : {0xabu, 0xcdu}) {
        for (unsigned c : {1u, 2u}) {
          char text[64];
          std::snprintf(text, sizeof text, f, a, b, c);
          pool.push_back(beast_server::peer_of(net::ip::make_address(text)));
        }
      }
    }
  }
  for (const char* a : {"203.0.113.1", "::ffff:203.0.113.1", "203.0.113.2", "203.0.113.3",
                        "198.51.100.1", "::ffff:198.51.100.2"}) {
    pool.push_back(beast_server::peer_of(net::ip::make_address(a)));
  }
  // Loopback: two users and owners not known, over two addresses of it.
  for (const char* a : {"127.0.0.1", "::ffff:127.0.0.1", "127.1.2.1", "::1"}) {
    for (std::optional<std::uint32_t> owner :
         {std::optional<std::uint32_t>(1000), std::optional<std::uint32_t>(65534),
          std::optional<std::uint32_t>()}) {
      pool.push_back(beast_server::peer_of(net::ip::make_address(a), owner));
    }
  }
  // The rule, counted afresh from the places, oldest first.
  auto pick = [](const std::vector<std::pair<std::uint64_t, Peer>>& places) -> std::uint64_t {
    std::vector<std::pair<std::uint64_t, Peer>> group = places;
    for (std::size_t step = 0;; ++step) {
      auto key = [&](const Peer& p) { return beast_server::networks_of(p)[step]; };
      auto steps = [](const Peer& p) { return beast_server::networks_of(p).size; };
      std::size_t most = 0;
      for (const auto& [t, p] : group) {
        std::size_t n = 0;
        for (const auto& [u, q] : group) n += steps(q) > step && key(q) == key(p);
        most = std::max(most, n);
      }
      beast_server::Network chosen;
      for (const auto& [t, p] : group) {
        std::size_t n = 0;
        for (const auto& [u, q] : group) n += steps(q) > step && key(q) == key(p);
        if (n == most) {
          chosen = key(p);
          break;
        }
      }
      std::vector<std::pair<std::uint64_t, Peer>> inside;
      for (const auto& place : group) {
        if (key(place.second) == chosen) inside.push_back(place);
      }
      if (step + 1 == steps(inside.front().second)) return inside.front().first;
      group = std::move(inside);
    }
  };
  std::uint32_t seed = 20261216;
  auto next = [&seed](std::uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % n;
  };
  for (std::size_t bound : {1, 3, 8, 20}) {
    SCOPED_TRACE("bound " + std::to_string(bound));
    beast_server::PendingLine line(bound);
    std::vector<std::pair<std::uint64_t, Peer>> places;  // as the line should hold them
    std::vector<std::uint64_t> let_go;
    auto record = [&let_go](std::uint64_t t, std::function<void()>) { let_go.push_back(t); };
    auto take = [&places](std::uint64_t t) {
      std::erase_if(places, [t](const auto& place) { return place.first == t; });
      return t;
    };
    for (int i = 0; i < 5000; ++i) {
      const std::uint32_t what = next(10);
      let_go.clear();
      std::vector<std::uint64_t> expected;
      if (what < 6 || places.empty()) {
        const Peer p = pool[next(static_cast<std::uint32_t>(pool.size()))];
        const std::uint64_t t = line.enter(p, record);
        places.emplace_back(t, p);
        while (places.size() > bound) expected.push_back(take(pick(places)));
      } else if (what < 9) {
        const std::size_t at = next(static_cast<std::uint32_t>(places.size()));
        line.leave(places[at].first);
        places.erase(places.begin() + static_cast<std::ptrdiff_t>(at));
      } else {
        expected.push_back(take(pick(places)));
        EXPECT_TRUE(line.let_one_go(std::chrono::seconds(0), {}));
      }
      ASSERT_EQ(let_go, expected) << "step " << i;
    }
  }
}

// What one failed accept did: whether it asked for a connection to be let
// go, and when the next accept came.
struct AfterFailure {
  bool asked = false;
  bool next = false;
  std::chrono::steady_clock::duration waited{};
};

AfterFailure fail_once(net::io_context& ioc, beast_server::AcceptRetry& retry, int error,
                       tcp::acceptor& listener) {
  AfterFailure out;
  const auto start = std::chrono::steady_clock::now();
  retry.after(
      boost::system::error_code(error, boost::system::system_category()), listener.native_handle(),
      [&](beast_server::PendingLine::Clock::duration settled, std::function<void()> after) {
        out.asked = true;
        EXPECT_EQ(settled, beast_server::kSettledInLine);
        net::post(ioc, std::move(after));  // as if the connection were closed now
        return true;
      },
      [&] {
        out.next = true;
        out.waited = std::chrono::steady_clock::now() - start;
      });
  ioc.restart();
  while (!out.next && ioc.run_one_for(10s) > 0) {
  }
  return out;
}

TEST(AcceptRetry, OnlyAShortageWhileAConnectionWaitsLetsOneGo) {
  net::io_context ioc;
  tcp::acceptor waited_on(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  tcp::acceptor idle(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  net::io_context client_ioc;
  tcp::socket client(client_ioc);
  client.connect(waited_on.local_endpoint());  // waits in the queue, never accepted
  struct Case {
    int error;
    bool lets_go;
  } cases[] = {
      {EMFILE, true}, {ENFILE, true},
      {ENOMEM, true}, {ENOBUFS, true},  // accept(2): a want of memory
      {EPERM, false}, {EPROTO, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    beast_server::AcceptRetry retry(ioc.get_executor());
    AfterFailure first = fail_once(ioc, retry, c.error, waited_on);
    EXPECT_EQ(first.asked, c.lets_go);
    EXPECT_TRUE(first.next) << "the accepting stopped";
    if (!c.lets_go) {
      EXPECT_GE(first.waited, beast_server::kAcceptPause);
    }
    // Right after a connection was let go, a second shortage lets nobody
    // go before the pause.
    AfterFailure second = fail_once(ioc, retry, c.error, waited_on);
    EXPECT_FALSE(second.asked);
    EXPECT_TRUE(second.next);
    EXPECT_GE(second.waited, beast_server::kAcceptPause);
  }
  // The kernel takes a descriptor before it looks for a connection: with
  // none waiting, the shortage costs nobody a connection.
  beast_server::AcceptRetry retry(ioc.get_executor());
  AfterFailure nobody = fail_once(ioc, retry, EMFILE, idle);
  EXPECT_FALSE(nobody.asked);
  EXPECT_TRUE(nobody.next);
}

}  // namespace
}  // namespace vorlen
