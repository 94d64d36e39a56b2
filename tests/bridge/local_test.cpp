// Which requests count as coming from this computer's own browser.
#include "core/bridge/local.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vorlen::bridge
