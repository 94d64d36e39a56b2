// The bounded CBOR reader and the COSE key check: tables of byte strings
// with the value or the exact error they give, and a fuzz pass over
// mutated attestation-shaped input that must never crash or over-read.
#include "core/passkey/cbor.h"

#include <gtest/gtest.h>

#include <random>

#include "core/base/hex.h"
#include "core/base/p256.h"

namespace vorlen::passkey {
namespace {

std::string unhex(std::string_view h) { return hex_decode(h).value(); }

using V = CborValue;

V arr(std::vector<V> items) { return V{V::Array(std::move(items))}; }
V map(std::vector<std::pair<V, V>> pairs) { return V{V::Map(std::move(pairs))}; }

// Nests an empty array `levels` levels below a top array.
std::string nested(int levels) {
  std::string out;
  for (int i = 0; i < levels; ++i) out += "\x81";
  return out + "\x80";
}

TEST(ReadCbor, ValuesAndErrors) {
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<V> value;
    std::string error;
    std::size_t end = 0;  // position after a value
  };
  std::vector<Case> cases = {
      {"small uint", unhex("17"), V::uint(23), "", 1},
      {"uint in 8 bytes", unhex("1b0000000100000000"), V::uint(1ull << 32), "", 9},
      {"negative", unhex("26"), V::integer(-7), "", 1},
      {"bytes", unhex("43010203"), V::bytes("\x01\x02\x03"), "", 4},
      {"text", unhex("6161"), V::text("a"), "", 2},
      {"tag dropped", unhex("d8184101"), V::bytes("\x01"), "", 4},
      {"float bits kept", unhex("f93c00"), V{V::Simple{0x3c00}}, "", 3},
      {"true", unhex("f5"), V{V::Simple{21}}, "", 1},
      {"duplicate keys kept", unhex("a201020103"),
       map({{V::uint(1), V::uint(2)}, {V::uint(1), V::uint(3)}}), "", 5},
      {"trailing bytes are the caller's", unhex("0102"), V::uint(1), "", 1},
      {"8 levels below the top", nested(8), std::nullopt, "", 9},
      {"9 levels below the top", nested(9), std::nullopt, "CBOR nests too deeply"},
      {"empty input", "", std::nullopt, "CBOR is truncated"},
      {"argument cut short", unhex("1901"), std::nullopt, "CBOR is truncated"},
      {"indefinite map", unhex("bf"), std::nullopt, "indefinite-length CBOR isn't supported"},
      {"lone break", unhex("ff"), std::nullopt, "indefinite-length CBOR isn't supported"},
      {"reserved info", unhex("1c"), std::nullopt, "indefinite-length CBOR isn't supported"},
      {"bytes longer than the input", unhex("5a7fffffff00"), std::nullopt,
       "CBOR length is too large"},
      {"bytes past the end", unhex("4501020304"), std::nullopt, "CBOR is truncated"},
      {"huge array count", unhex("9bffffffffffffffff"), std::nullopt, "CBOR length is too large"},
      {"huge map count", unhex("ba00ffffff"), std::nullopt, "CBOR length is too large"},
      {"array missing items", unhex("830102"), std::nullopt, "CBOR is truncated"},
      {"invalid UTF-8", unhex("62c328"), std::nullopt, "CBOR text isn't valid UTF-8"},
  };
  for (const Case& c : cases) {
    std::size_t pos = 0;
    auto got = read_cbor(c.bytes, pos, 0);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().render(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().render();
    if (c.value) {
      EXPECT_EQ(*got, *c.value) << c.name;
    }
    EXPECT_EQ(pos, c.end) << c.name;
  }
}

TEST(ReadCbor, WriterRoundTripsWhatItReads) {
  V v = map({{V::text("authData"), V::bytes(std::string(300, 'x'))},
             {V::integer(-3), arr({V::uint(70000), V::integer(-1000), V{V::Simple{22}}})}});
  std::string bytes = write_cbor(v);
  std::size_t pos = 0;
  auto back = read_cbor(bytes, pos, 0);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, v);
  EXPECT_EQ(pos, bytes.size());
}

V cose(std::string x, std::string y, std::int64_t kty = 2, std::int64_t alg = -7,
       std::optional<std::int64_t> crv = 1) {
  std::vector<std::pair<V, V>> pairs = {{V::integer(1), V::integer(kty)},
                                        {V::integer(3), V::integer(alg)}};
  if (crv) pairs.emplace_back(V::integer(-1), V::integer(*crv));
  pairs.emplace_back(V::integer(-2), V::bytes(std::move(x)));
  pairs.emplace_back(V::integer(-3), V::bytes(std::move(y)));
  return map(std::move(pairs));
}

TEST(CoseKey, OnlyEs256PointsOnTheCurve) {
  std::string point = *p256::public_point(*p256::generate_scalar());
  std::string x = point.substr(1, 32), y = point.substr(33, 32);
  const std::string kNotP256 = "the passkey isn't a P-256 key";
  const std::string kOnly = "only ES256 (P-256) passkeys are supported";
  V with_extra = cose(x, y);
  std::get<V::Map>(with_extra.v).emplace_back(V::text("extra"), V::uint(1));
  V dup = cose(x, y);
  // A later duplicate of the key type does not count.
  std::get<V::Map>(dup.v).emplace_back(V::integer(1), V::integer(1));
  std::string off = y;
  off[31] = static_cast<char>(off[31] ^ 1);
  struct Case {
    std::string name;
    V key;
    std::string error;
  };
  std::vector<Case> cases = {
      {"ES256", cose(x, y), ""},
      {"extra entries", with_extra, ""},
      {"first of duplicates", dup, ""},
      {"not a map", V::bytes(point), kNotP256},
      {"Ed25519",
       map({{V::integer(1), V::integer(1)},
            {V::integer(3), V::integer(-8)},
            {V::integer(-2), V::bytes(x)}}),
       kNotP256},
      {"X is text", map({{V::integer(-2), V::text("x")}, {V::integer(-3), V::bytes(y)}}), kNotP256},
      {"X of 33 bytes", cose(x + "\x01", y), kOnly},
      {"other algorithm", cose(x, y, 2, -35), kOnly},
      {"other curve", cose(x, y, 2, -7, 2), kOnly},
      {"no curve", cose(x, y, 2, -7, std::nullopt), kOnly},
      {"RSA key type", cose(x, y, 3), kOnly},
      {"off the curve", cose(x, off), "the passkey's public key isn't on the curve"},
  };
  for (const Case& c : cases) {
    auto got = check_cose_key(c.key);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().render();
      EXPECT_EQ(*got, point) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().render(), c.error) << c.name;
    }
  }
}

// Random mutations of a well-formed structure: the reader either reads a
// value that lies within the input or fails with one of its texts.
TEST(ReadCbor, FuzzedInputNeverReadsPastTheEnd) {
  V base = map({{V::text("fmt"), V::text("none")},
                {V::text("attStmt"), map({})},
                {V::text("authData"), V::bytes(std::string(80, '\x41'))},
                {V::uint(7), arr({arr({arr({V::integer(-1)})})})}});
  std::string good = write_cbor(base);
  std::mt19937 rng(1234);
  for (int i = 0; i < 20000; ++i) {
    std::string b = good;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      std::size_t at = rng() % b.size();
      switch (rng() % 3) {
        case 0: b[at] = static_cast<char>(rng()); break;
        case 1: b.erase(at, 1 + rng() % 8); break;
        default: b.insert(at, 1, static_cast<char>(rng())); break;
      }
      if (b.empty()) b = "\x00";
    }
    std::size_t pos = 0;
    auto got = read_cbor(b, pos, 0);
    if (got.ok()) {
      EXPECT_LE(pos, b.size());
    } else {
      EXPECT_FALSE(got.error().render().empty());
    }
  }
}

}  // namespace
}  // namespace vorlen::passkey
