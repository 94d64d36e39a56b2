// Seeded random drivers for the cloud service's readers of outside bytes:
// the service's JSON replies and the lines of the process listing. Any input
// ends in a value or in nothing, never in a crash; a value holds what the
// reader promises. Seeds are fixed, so a failure reproduces.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/cloud/cloud.h"
#include "core/cloud/tunnel.h"

namespace vorlen::cloud {
namespace {

using Rng = std::mt19937_64;

std::size_t pick(Rng& rng, std::size_t n) {
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

std::string mutate(Rng& rng, std::string text, const std::vector<std::string>& atoms) {
  for (std::size_t n = 1 + pick(rng, 4); n > 0; --n) {
    std::size_t at = pick(rng, text.size() + 1);
    switch (pick(rng, 3)) {
      case 0: text.insert(at, atoms[pick(rng, atoms.size())]); break;
      case 1:
        if (at < text.size()) text.erase(at, 1 + pick(rng, 4));
        break;
      default:
        if (at < text.size()) text[at] = static_cast<char>(pick(rng, 256));
        break;
    }
  }
  return text;
}

TEST(CloudFuzz, ServiceReplies) {
  Rng rng(0xc10d0001);
  const std::vector<std::string> seeds = {
      R"({"mac_id":"m","secret":"s"})",
      R"({"public_url":"https://x","mac_id":"m","secret":"s","tunnel_token":"t"})",
      R"({"error":"no"})",
      R"({"error":{"nested":[1,2,{"a":null}]}})",
      R"([])",
  };
  const std::vector<std::string> atoms = {"{", "}",    "[",         "]",          ",",
                                          ":", "\"",   "\\u0000",   "\\ud800",    "1e999",
                                          "-", "null", "\"error\"", "\"secret\"", "\xff"};
  for (int i = 0; i < 20000; ++i) {
    std::string body = mutate(rng, seeds[pick(rng, seeds.size())], atoms);
    Json value = reply_json(body);
    for (const char* key : {"mac_id", "secret", "error", "public_url"}) {
      auto text = reply_string(value, key);
      if (text) {
        ASSERT_TRUE(value.is_object() && value.at(key).is_string()) << body;
      }
    }
  }
  // Nesting far past any reply's is no JSON, read without recursing deeper.
  for (const char* open : {"[", "{\"a\":"}) {
    std::string deep;
    while (deep.size() < kMaxReply - 8) deep += open;
    EXPECT_TRUE(reply_json(deep).is_null());
  }
  EXPECT_TRUE(reply_json("{\"a\":1} trailing").is_null());
  EXPECT_EQ(reply_string(reply_json(R"({"secret":"s"})"), "secret"), "s");
}

TEST(CloudFuzz, ProcessListingLines) {
  Rng rng(0xc10d0002);
  const std::vector<std::string> seeds = {
      "  4242     1 /usr/bin/cloudflared tunnel --no-autoupdate --pidfile /d/tunnel.pid run",
      "1 0 /sbin/init",
      "+7 +1 x",
      "4294967295 4294967295 y",
  };
  const std::vector<std::string> atoms = {" ",          "\t", "\u3000",   "\u00a0", "+", "9",
                                          "4294967296", "\r", "\xe2\x80", "\xff",   "-1"};
  for (int i = 0; i < 20000; ++i) {
    std::string line = mutate(rng, seeds[pick(rng, seeds.size())], atoms);
    auto got = parse_process_line(line);
    if (!got) continue;
    // A read line has a command without white space at either end.
    ASSERT_FALSE(got->command.empty()) << line;
    ASSERT_NE(got->command.front(), ' ') << line;
    ASSERT_NE(got->command.back(), ' ') << line;
  }
}

}  // namespace
}  // namespace vorlen::cloud
