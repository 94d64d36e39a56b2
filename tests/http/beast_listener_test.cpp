// The accept loop that the bridge and the MCP endpoint share: every socket it
// accepts sends at once (TCP_NODELAY), so that an answer larger than a
// segment is not held back until the peer acknowledges its first part; and
// after a failed accept, only a want of descriptors or memory while a
// connection waits lets one connection go, one at a time.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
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
    const std::size_t bound = 8, entered = 48;
    beast_server::PendingLine line(bound);
    int phone_let_go = 0, stranger_let_go = 0;
    auto peer = [](const std::string& a) {
      return beast_server::peer_of(net::ip::make_address(a));
    };
    line.enter(peer(c.phone), [&](std::uint64_t, std::function<void()>) { ++phone_let_go; });
    for (std::size_t i = 0; i < entered; ++i) {
      line.enter(peer(c.stranger[i % c.stranger.size()]),
                 [&](std::uint64_t, std::function<void()>) { ++stranger_let_go; });
    }
    EXPECT_EQ(phone_let_go, 0);
    EXPECT_EQ(stranger_let_go, static_cast<int>(entered - (bound - 1)));
    // With no descriptor free, the settled connection let go is the
    // stranger's too.
    EXPECT_TRUE(line.let_one_go(std::chrono::seconds(0), {}));
    EXPECT_EQ(phone_let_go, 0);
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
      const std::size_t entered = 600;
      beast_server::PendingLine line(bound);
      int phone_let_go = 0, stranger_let_go = 0;
      line.enter(peer(c.phone), [&](std::uint64_t, std::function<void()>) { ++phone_let_go; });
      for (std::size_t i = 0; i < entered; ++i) {
        line.enter(peer(c.stranger(i)),
                   [&](std::uint64_t, std::function<void()>) { ++stranger_let_go; });
      }
      EXPECT_EQ(phone_let_go, 0);
      EXPECT_EQ(stranger_let_go, static_cast<int>(entered - (bound - 1)));
      EXPECT_TRUE(line.let_one_go(std::chrono::seconds(0), {}));
      EXPECT_EQ(phone_let_go, 0);
    }
  }
}

// The line keeps its counts as places enter and leave, and walks from its
// front to pick; counted afresh from the places it holds, the rule picks
// the same place after any mix of entries, leavings and failed accepts'
// choices. The addresses share every step with others: two /48s, two /56s
// of each, two /64s of each, two addresses of each, and two IPv4 /24s,
// some written mapped.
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
  // The rule, counted afresh from the places, oldest first.
  auto pick = [](const std::vector<std::pair<std::uint64_t, Peer>>& places) -> std::uint64_t {
    auto steps = [](const Peer& p) -> std::vector<unsigned> {
      if (p.is_ipv4()) return {120, 128};
      return {48, 56, 64, 128};
    };
    std::vector<std::pair<std::uint64_t, Peer>> group = places;
    for (std::size_t step = 0;; ++step) {
      auto key = [&](const Peer& p) { return p.prefix(steps(p)[step]); };
      std::size_t most = 0;
      for (const auto& [t, p] : group) {
        std::size_t n = 0;
        for (const auto& [u, q] : group) n += steps(q).size() > step && key(q) == key(p);
        most = std::max(most, n);
      }
      Peer chosen;
      for (const auto& [t, p] : group) {
        std::size_t n = 0;
        for (const auto& [u, q] : group) n += steps(q).size() > step && key(q) == key(p);
        if (n == most) {
          chosen = key(p);
          break;
        }
      }
      std::vector<std::pair<std::uint64_t, Peer>> inside;
      for (const auto& place : group) {
        if (key(place.second) == chosen) inside.push_back(place);
      }
      if (step + 1 == steps(inside.front().second).size()) return inside.front().first;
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
