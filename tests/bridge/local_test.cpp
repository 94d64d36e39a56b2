// Which requests count as coming from this computer's own browser.
#include "core/bridge/local.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/http/beast_server.h"

namespace vorlen::bridge {
namespace {

TEST(IsLocalHost, AcceptsOnlyTheThreeLoopbackNamesExactly) {
  struct Case {
    const char* value;
    bool local;
  } cases[] = {
      {"localhost:7777", true},
      {"localhost", true},
      {"127.0.0.1:7777", true},
      {"[::1]:7777", true},
      {"[::1]", true},
      {"http://localhost:5173", true},
      {"https://127.0.0.1", true},
      {"http://[::1]:7777", true},
      {"LOCALHOST:7777", false},
      {"127.0.0.5:7777", false},
      {"192.168.1.20:7777", false},
      {"localhost.evil.test", false},
      {"null", false},
      {"", false},
      {"::1", false},  // unbracketed: the host is the text before the first ":"
  };
  for (const Case& c : cases) EXPECT_EQ(is_local_host(c.value), c.local) << c.value;
}

TEST(IsLocalClient, LoopbackPeerWithLocalHostAndNoRelayHeaders) {
  struct Case {
    const char* what;
    const char* peer;
    Headers headers;
    bool local;
  } cases[] = {
      {"plain local request", "127.0.0.1", {{"Host", "localhost:7777"}}, true},
      {"forwarded",
       "127.0.0.1",
       {{"Host", "localhost:7777"}, {"X-Forwarded-For", "1.2.3.4"}},
       false},
      {"empty cf header counts",
       "127.0.0.1",
       {{"Host", "localhost:7777"}, {"cf-connecting-ip", ""}},
       false},
      {"tailscale",
       "127.0.0.1",
       {{"Host", "localhost:7777"}, {"Tailscale-User-Login", "x"}},
       false},
      {"lan host", "127.0.0.1", {{"Host", "192.168.1.20:7777"}}, false},
      {"lan origin",
       "127.0.0.1",
       {{"Host", "localhost:7777"}, {"Origin", "http://192.168.1.20:7777"}},
       false},
      {"null origin", "127.0.0.1", {{"Host", "localhost:7777"}, {"Origin", "null"}}, false},
      {"own origin",
       "127.0.0.1",
       {{"Host", "localhost:7777"}, {"Origin", "http://localhost:7777"}},
       true},
      {"own origin by address",
       "127.0.0.1",
       {{"Host", "127.0.0.1:7777"}, {"Origin", "http://127.0.0.1:7777"}},
       true},
      {"a page of another local port",
       "127.0.0.1",
       {{"Host", "127.0.0.1:7777"}, {"Origin", "http://127.0.0.1:8080"}},
       false},
      {"a local dev server",
       "127.0.0.1",
       {{"Host", "localhost:7777"}, {"Origin", "http://localhost:5173"}},
       false},
      {"unreadable origin",
       "127.0.0.1",
       {{"Host", "localhost:7777"}, {"Origin", "http://\xc3\xa9vil"}},
       false},
      {"no host", "127.0.0.1", {}, false},
      {"unreadable host", "127.0.0.1", {{"Host", "localhost\x01"}}, false},
      {"other loopback peer", "127.0.0.5", {{"Host", "127.0.0.1:7777"}}, true},
      {"host names the peer, not a local name", "127.0.0.5", {{"Host", "127.0.0.5:7777"}}, false},
      {"ipv6 loopback", "::1", {{"Host", "[::1]:7777"}, {"Origin", "http://[::1]:7777"}}, true},
      {"mapped ipv4 is not loopback", "::ffff:127.0.0.1", {{"Host", "localhost:7777"}}, false},
      {"lan peer", "192.168.1.5", {{"Host", "localhost:7777"}}, false},
      {"upper-case host", "127.0.0.1", {{"Host", "LOCALHOST:7777"}}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_local_client(c.peer, c.headers, 7777), c.local) << c.what;
}

// Only a page this bridge served itself: its own loopback names and port,
// over plain HTTP, as a browser writes the Origin.
TEST(IsOwnOrigin, NamesALoopbackHostAndThisBridgesPort) {
  struct Case {
    const char* origin;
    std::uint16_t port;
    bool own;
  } cases[] = {
      {"http://localhost:7777", 7777, true},
      {"http://127.0.0.1:7777", 7777, true},
      {"http://[::1]:7777", 7777, true},
      {"http://localhost", 80, true},
      {"http://localhost", 7777, false},
      {"http://localhost:80", 7777, false},
      {"http://localhost:77770", 7777, false},
      {"http://localhost:777", 7777, false},
      {"http://127.0.0.1:8080", 7777, false},
      {"https://localhost:7777", 7777, false},
      {"http://localhost:7777/", 7777, false},
      {"http://localhost.evil.test:7777", 7777, false},
      {"http://127.0.0.5:7777", 7777, false},
      {"http://LOCALHOST:7777", 7777, false},
      {"http://::1:7777", 7777, false},
      {"null", 7777, false},
      {"", 7777, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_own_origin(c.origin, c.port), c.own) << c.origin << " " << c.port;
}

TEST(IsLocalClient, TheFirstHostHeaderDecides) {
  Headers h = {{"host", "localhost:7777"}, {"Host", "evil.test"}};
  EXPECT_TRUE(is_local_client("127.0.0.1", h, 7777));
  Headers g = {{"host", "evil.test"}, {"Host", "localhost:7777"}};
  EXPECT_FALSE(is_local_client("127.0.0.1", g, 7777));
}

// Whose places a request holds: the caller the tunnel client names in its
// header, only on a connection from this computer's loopback whose socket
// is this user's, and only when the header holds one address and nothing
// else; anyone else stays the address he connects from.
TEST(RequestPeer, TheTunnelsHeaderCountsOnlyFromThisUsersLoopback) {
  struct Case {
    const char* name;
    std::string peer;
    Headers headers;
    bool mine;
    std::string counts_as;
  } cases[] = {
      {"the tunnel client",
       "127.0.0.1",
       {{"Cf-Connecting-IP", "198.51.100.7"}},
       true,
       "198.51.100.7"},
      {"an IPv6 caller", "::1", {{"cf-connecting-ip", "2001:db8:1:2::7"}}, true, "2001:db8:1:2::7"},
      {"a bridge on :: sees IPv4 mapped",
       "::ffff:127.0.0.1",
       {{"CF-CONNECTING-IP", "198.51.100.7"}},
       true,
       "198.51.100.7"},
      {"blanks around the address",
       "127.0.0.1",
       {{"Cf-Connecting-IP", " 198.51.100.7\t"}},
       true,
       "198.51.100.7"},
      {"a mapped caller is its IPv4",
       "127.0.0.1",
       {{"Cf-Connecting-IP", "::ffff:198.51.100.7"}},
       true,
       "198.51.100.7"},
      {"no header", "127.0.0.1", {{"X-Forwarded-For", "198.51.100.7"}}, true, "127.0.0.1"},
      {"another user on loopback",
       "127.0.0.1",
       {{"Cf-Connecting-IP", "198.51.100.7"}},
       false,
       "127.0.0.1"},
      {"a peer on the network",
       "192.0.2.20",
       {{"Cf-Connecting-IP", "198.51.100.7"}},
       true,
       "192.0.2.20"},
      {"a peer on the network over IPv6",
       "2001:db8:5::20",
       {{"Cf-Connecting-IP", "198.51.100.7"}},
       true,
       "2001:db8:5::20"},
      {"the header twice",
       "127.0.0.1",
       {{"Cf-Connecting-IP", "198.51.100.7"}, {"Cf-Connecting-IP", "203.0.113.9"}},
       true,
       "127.0.0.1"},
      {"a list",
       "127.0.0.1",
       {{"Cf-Connecting-IP", "198.51.100.7, 203.0.113.9"}},
       true,
       "127.0.0.1"},
      {"a port", "127.0.0.1", {{"Cf-Connecting-IP", "198.51.100.7:443"}}, true, "127.0.0.1"},
      {"brackets", "127.0.0.1", {{"Cf-Connecting-IP", "[2001:db8::1]"}}, true, "127.0.0.1"},
      {"a zone", "127.0.0.1", {{"Cf-Connecting-IP", "fe80::1%eth0"}}, true, "127.0.0.1"},
      {"a name", "127.0.0.1", {{"Cf-Connecting-IP", "phone.example"}}, true, "127.0.0.1"},
      {"empty", "127.0.0.1", {{"Cf-Connecting-IP", ""}}, true, "127.0.0.1"},
      {"too long", "127.0.0.1", {{"Cf-Connecting-IP", std::string(4096, '1')}}, true, "127.0.0.1"},
      {"not an address", "127.0.0.1", {{"Cf-Connecting-IP", "1.2.3.4.5"}}, true, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto peer = boost::asio::ip::make_address(c.peer);
    const std::uint32_t owner = c.mine ? this_user() : this_user() + 1;
    const bool named = c.counts_as != c.peer && c.counts_as != "127.0.0.1";
    // A caller named counts as itself; the connection as its peer and, on
    // loopback, the owner of its socket.
    const auto want = beast_server::peer_of(boost::asio::ip::make_address(c.counts_as),
                                            named ? std::nullopt : std::optional(owner));
    // The owner settles it only on loopback, with a caller named.
    EXPECT_EQ(may_be_relayed(peer, c.headers), named || !c.mine);
    EXPECT_TRUE(request_peer(peer, c.headers, owner) == want);
    // A request with the header is never local, whoever sent it.
    Headers with_host = c.headers;
    with_host.emplace_back("Host", "127.0.0.1:7777");
    if (relayed_caller(c.headers)) {
      EXPECT_FALSE(is_local_client(c.peer, with_host, 7777));
    }
  }
}

// Seeded fuzz of the header's reading: random bytes and mangled addresses,
// of any length, give one address written in at most 45 characters, or
// none; never a crash, never a caller read from a longer or stranger text.
TEST(RelayedCaller, FuzzedValuesGiveOneShortAddressOrNone) {
  std::mt19937 rng(1917);
  const std::string seeds[] = {"198.51.100.7", "2001:db8:1:2::7",  "::ffff:198.51.100.7",
                               "fe80::1%eth0", "1.2.3.4, 5.6.7.8", "[::1]:80"};
  constexpr char kAlphabet[] = "0123456789abcdefABCDEF:.%[], \t\r\n\0xyz";
  const std::string alphabet(kAlphabet, sizeof kAlphabet - 1);
  for (int round = 0; round < 20000; ++round) {
    std::string v = seeds[rng() % std::size(seeds)];
    const int edits = static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = v.empty() ? 0 : rng() % (v.size() + 1);
      switch (rng() % 4) {
        case 0: v.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        case 1:
          if (at < v.size()) v.erase(at, 1);
          break;
        case 2: v.insert(at, std::string(rng() % 300, alphabet[rng() % alphabet.size()])); break;
        default: v += static_cast<char>(rng() % 256);
      }
    }
    auto caller = relayed_caller({{"Cf-Connecting-IP", v}});
    if (!caller) continue;
    const std::string text = caller->to_string();
    EXPECT_LE(text.size(), kMaxCallerText) << v;
    EXPECT_EQ(v.find_first_not_of("0123456789abcdefABCDEF:. \t"), std::string::npos) << v;
  }
}

// A stranger who moves to another address of his own network (any address
// of loopback, of his /24 or /48) stays one source of wrong codes; another
// user of this computer, or another network, is another.
TEST(WrongCodeSource, OneForEachNetworkAndOnLoopbackEachUser) {
  auto source = [](const char* address, std::optional<std::uint32_t> owner = std::nullopt) {
    return wrong_code_source(beast_server::peer_of(boost::asio::ip::make_address(address), owner));
  };
  struct Case {
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {source("127.0.0.1", 1000), source("127.0.0.2", 1000), true},
      {source("127.0.0.1", 1000), source("::1", 1000), true},
      {source("127.0.0.1", 1000), source("::ffff:127.9.9.9", 1000), true},
      {source("127.0.0.1", 1000), source("127.0.0.1", 1001), false},
      {source("127.0.0.1", 1000), source("127.0.0.1"), false},
      {source("203.0.113.9"), source("203.0.113.200"), true},
      {source("203.0.113.9"), source("203.0.114.9"), false},
      {source("2001:db8:1:2::5"), source("2001:db8:1:ffff::7"), true},
      {source("2001:db8:1::5"), source("2001:db8:2::5"), false},
  };
  for (const Case& k : cases) EXPECT_EQ(k.a == k.b, k.same) << k.a << " " << k.b;
}

}  // namespace
}  // namespace vorlen::bridge
