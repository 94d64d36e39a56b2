// Addresses as browsers read them, and the rules on hosts and addresses that
// keep the web tools on the public internet.
#include "core/web/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/web/address.h"
#include "core/web/client.h"

namespace vorlen::web {
namespace {

struct UrlCase {
  const char* input;
  const char* base;      // nullptr: none
  const char* expected;  // nullptr: not an address
};

TEST(UrlTest, ParsesAndNormalizesLikeABrowser) {
  const UrlCase cases[] = {
      {"http://Example.COM", nullptr, "http://example.com/"},
      {"  https://example.com/a b?c d#e f \n", nullptr, "https://example.com/a%20b?c%20d#e%20f"},
      {"ht\ttp://exa\nmple.com/", nullptr, "http://example.com/"},
      {"http://example.com:80/x", nullptr, "http://example.com/x"},
      {"https://example.com:443", nullptr, "https://example.com/"},
      {"http://example.com:0008080/", nullptr, "http://example.com:8080/"},
      {"HTTP:\\\\example.com\\a\\b", nullptr, "http://example.com/a/b"},
      {"http:example.com/p", nullptr, "http://example.com/p"},
      {"http://user:pa ss@example.com/", nullptr, "http://user:pa%20ss@example.com/"},
      {"http://example.com/a/./b/../c", nullptr, "http://example.com/a/c"},
      {"http://example.com/%2e%2E/x/%2e", nullptr, "http://example.com/x/"},
      {"http://ex%41mple.com/", nullptr, "http://example.com/"},
      {"http://example.com/\xC3\xA4?\xC3\xA4", nullptr, "http://example.com/%C3%A4?%C3%A4"},
      {"http://example.com/?q='x'<y>", nullptr, "http://example.com/?q=%27x%27%3Cy%3E"},
      {"http://b\xC3\xBC"
       "cher.example/",
       nullptr, "http://xn--bcher-kva.example/"},
      {"http://B\xC3\x9C"
       "CHER.example/",
       nullptr, "http://xn--bcher-kva.example/"},
      // Numeric hosts in every form a browser accepts are IPv4 addresses.
      {"http://0x7f.1/", nullptr, "http://127.0.0.1/"},
      {"http://2130706433/", nullptr, "http://127.0.0.1/"},
      {"http://0177.0.0.1/", nullptr, "http://127.0.0.1/"},
      {"http://10.1/", nullptr, "http://10.0.0.1/"},
      {"http://1.2.3.4./", nullptr, "http://1.2.3.4/"},
      // IPv6 literals are normalized and keep their brackets.
      {"http://[::1]/", nullptr, "http://[::1]/"},
      {"http://[0:0:0:0:0:0:0:1]:8080/", nullptr, "http://[::1]:8080/"},
      {"http://[::ffff:127.0.0.1]/", nullptr, "http://[::ffff:7f00:1]/"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", nullptr, "http://[2001:db8::1:0:0:1]/"},
      // Not addresses.
      {"example.com", nullptr, nullptr},
      {"", nullptr, nullptr},
      {"http://", nullptr, nullptr},
      {"http://exa mple.com/", nullptr, nullptr},
      {"http://[::1/", nullptr, nullptr},
      {"http://[::1::2]/", nullptr, nullptr},
      {"http://1.2.3.4.5/", nullptr, nullptr},
      {"http://256.0.0.1/", nullptr, nullptr},
      {"http://0x100000000/", nullptr, nullptr},
      {"http://99999999999999999999999/", nullptr, nullptr},
      {"http://08.1.1.1/", nullptr, nullptr},
      {"http://example.com:65536/", nullptr, nullptr},
      {"http://example.com:8a/", nullptr, nullptr},
      {"http://a@/", nullptr, nullptr},
      {"http://exa<mple.com/", nullptr, nullptr},
      // Relative addresses (a redirect's Location) against a base.
      {"/c", "http://example.com/a/b?x#y", "http://example.com/c"},
      {"c", "http://example.com/a/b?x#y", "http://example.com/a/c"},
      {"?z", "http://example.com/a/b?x#y", "http://example.com/a/b?z"},
      {"#f", "http://example.com/a/b?x#y", "http://example.com/a/b?x#f"},
      {"", "http://example.com/a/b?x#y", "http://example.com/a/b?x"},
      {"../../../x", "http://example.com/a/b", "http://example.com/x"},
      {"//other.example/p", "http://example.com/a", "http://other.example/p"},
      {"\\\\other.example\\p", "http://example.com/a", "http://other.example/p"},
      {"http:c", "http://example.com/a/b", "http://example.com/a/c"},
      {"https:c", "http://example.com/a/b", "https://c/"},
      {"https://secure.example:8443/", "http://example.com/", "https://secure.example:8443/"},
      {"//127.0.0.1:9/", "https://example.com/", "https://127.0.0.1:9/"},
  };
  for (const UrlCase& c : cases) {
    std::optional<Url> base;
    if (c.base) {
      base = parse_url(c.base);
      ASSERT_TRUE(base) << c.base;
    }
    auto url = parse_url(c.input, base ? &*base : nullptr);
    if (!c.expected) {
      EXPECT_FALSE(url) << "'" << c.input << "' read as " << url->href();
    } else {
      ASSERT_TRUE(url) << "'" << c.input << "'";
      EXPECT_EQ(url->href(), c.expected) << "'" << c.input << "'";
    }
  }
}

TEST(UrlTest, OtherSchemesAreReadOnlyAsFarAsTheScheme) {
  const std::pair<const char*, const char*> cases[] = {
      {"mailto:someone@example.com", "mailto"},
      {"file:///etc/passwd", "file"},
      {"JavaScript:alert(1)", "javascript"},
      {"ftp://files.example/x", "ftp"},
  };
  for (const auto& [input, scheme] : cases) {
    auto url = parse_url(input);
    ASSERT_TRUE(url) << input;
    EXPECT_EQ(url->scheme, scheme);
  }
  EXPECT_FALSE(parse_url("mailto:x")->special);
}

TEST(UrlTest, HostKindsPortsAndLiteralAddresses) {
  auto v6 = parse_url("https://[2001:db8::5]/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host_kind, Url::HostKind::ipv6);
  EXPECT_EQ(v6->host, "[2001:db8::5]");
  ASSERT_TRUE(v6->host_ip());
  EXPECT_EQ(v6->host_ip()->text(), "2001:db8::5");
  EXPECT_EQ(v6->port_or_default(), 443);

  auto v4 = parse_url("http://0xA000001:81/p?q");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->host_kind, Url::HostKind::ipv4);
  EXPECT_EQ(v4->host_ip()->text(), "10.0.0.1");
  EXPECT_EQ(v4->port_or_default(), 81);
  EXPECT_EQ(v4->request_target(), "/p?q");

  auto name = parse_url("http://Pages.Example./");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->host_kind, Url::HostKind::domain);
  EXPECT_EQ(name->host, "pages.example.");
  EXPECT_FALSE(name->host_ip());
  EXPECT_EQ(name->port_or_default(), 80);
}

TEST(UrlTest, FormEncodingBothWays) {
  EXPECT_EQ(form_encode("tide tables & times/\xC3\xA9*-._~"),
            "tide+tables+%26+times%2F%C3%A9*-._%7E");
  auto pairs = form_pairs("a=1&uddg=https%3A%2F%2Fx.example%2F%3Fq%3D1+2&&flag&bad=%ff");
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"a", "1"}));
  EXPECT_EQ(pairs[1].second, "https://x.example/?q=1 2");
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"flag", ""}));
  EXPECT_EQ(pairs[3].second, "\xEF\xBF\xBD");
}

TEST(AddressTest, PublicAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"8.8.8.8", true},
      {"1.1.1.1", true},
      {"192.0.0.1", true},
      {"198.18.0.1", true},
      {"100.63.255.255", true},
      {"100.128.0.0", true},
      {"172.15.255.255", true},
      {"172.32.0.0", true},
      {"223.255.255.255", true},
      {"0.0.0.0", false},
      {"0.1.2.3", false},
      {"10.1.2.3", false},
      {"100.64.0.1", false},
      {"127.0.0.1", false},
      {"127.255.255.255", false},
      {"169.254.169.254", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"192.0.2.1", false},
      {"192.168.1.1", false},
      {"198.51.100.1", false},
      {"203.0.113.1", false},
      {"224.0.0.1", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"2001:db8::1", true},
      {"2606:4700::1111", true},
      {"::ffff:8.8.8.8", true},
      {"::8.8.8.8", true},
      {"64:ff9b::808:808", true},
      {"2002:808:808::1", true},
      {"::", false},
      {"::1", false},
      {"fc00::1", false},
      {"fdff:ffff::1", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"ff02::1", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:127.0.0.1", false},
      // IPv4-compatible, NAT64 and 6to4 forms of private addresses.
      {"::127.0.0.1", false},
      {"::10.0.0.1", false},
      {"::169.254.169.254", false},
      {"64:ff9b::7f00:1", false},
      {"64:ff9b::a9fe:a9fe", false},
      {"2002:7f00:1::1", false},
      {"2002:c0a8:101::1", false},
  };
  for (const auto& [text, expected] : cases) {
    auto ip = parse_ip(text);
    ASSERT_TRUE(ip) << text;
    EXPECT_EQ(is_public_ip(*ip), expected) << text;
  }
}

TEST(AddressTest, NamesRefusedBeforeAnyLookup) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},     {"LocalHost", true},
      {"localhost.", true},    {"app.localhost", true},
      {"printer.local", true}, {"Printer.LOCAL", true},
      {"db.internal", true},   {"db.internal.", true},
      {"example.com", false},  {"notlocalhost", false},
      {"local", false},        {"internal.example", false},
      {"mylocal", false},      {"localhost.example", false},
  };
  for (const auto& [host, refused] : cases) {
    EXPECT_EQ(host_refused_by_name(host), refused) << host;
  }
}

TEST(RedirectPolicyTest, JudgesTheNextHostAndTheCount) {
  struct Case {
    const char* next;
    std::size_t requested;
    RedirectDecision expected;
  };
  const Case cases[] = {
      {"https://example.org/next", 1, RedirectDecision::follow},
      {"https://example.org/next", 5, RedirectDecision::follow},
      {"https://example.org/next", 6, RedirectDecision::stop},
      {"http://127.0.0.1/", 1, RedirectDecision::stop},
      {"http://2130706433/", 1, RedirectDecision::stop},
      {"http://10.0.0.5/", 1, RedirectDecision::stop},
      {"http://[::1]/", 1, RedirectDecision::stop},
      {"http://[::ffff:192.168.0.1]/", 1, RedirectDecision::stop},
      {"http://LOCALHOST:8080/", 1, RedirectDecision::stop},
      {"http://nas.local/", 1, RedirectDecision::stop},
      {"http://metadata.google.internal/", 1, RedirectDecision::stop},
      {"http://admin.localhost/", 1, RedirectDecision::stop},
      {"http://93.184.216.34/", 1, RedirectDecision::follow},
  };
  Url first = *parse_url("https://start.example/");
  for (const Case& c : cases) {
    auto next = parse_url(c.next);
    ASSERT_TRUE(next) << c.next;
    std::vector<Url> requested(c.requested, first);
    EXPECT_EQ(web_redirect_policy(*next, requested), c.expected)
        << c.next << " after " << c.requested;
  }
  Url no_host = *parse_url("mailto:x");
  EXPECT_EQ(web_redirect_policy(no_host, {first}), RedirectDecision::stop);
}

}  // namespace
}  // namespace vorlen::web
