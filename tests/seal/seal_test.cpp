// The sealed box: its primitives against published vectors, the format's
// edges, and boxes compared byte for byte with Node's built-in crypto.
#include "seal/seal.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "seal/seal_internal.h"

namespace vorlen::seal {
namespace {

using detail::base64url_decode;
using detail::base64url_encode;

std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

Key key_of(std::string_view hex_text) {
  std::string b = unhex(hex_text);
  Key k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

std::string text_of(const Key& k) { return std::string(k.begin(), k.end()); }

// ---- Published vectors ----

TEST(SealPrimitives, X25519MatchesRfc7748) {
  struct Case {
    const char* scalar;
    const char* point;  // empty: the base point
    const char* result;
  };
  const Case cases[] = {
      // Section 5.2.
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
      // Section 6.1: both public keys and the shared secret.
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a", "",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb", "",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scalar);
    Key got{};
    if (std::string_view(c.point).empty()) {
      got = detail::x25519_base(key_of(c.scalar));
    } else {
      auto r = detail::x25519(key_of(c.scalar), key_of(c.point));
      ASSERT_TRUE(r);
      got = *r;
    }
    EXPECT_EQ(hex(text_of(got)), c.result);
  }
}

TEST(SealPrimitives, HkdfMatchesRfc5869) {
  std::string ikm2, salt2, info2;
  for (int i = 0x00; i < 0x50; ++i) ikm2 += static_cast<char>(i);
  for (int i = 0x60; i < 0xb0; ++i) salt2 += static_cast<char>(i);
  for (int i = 0xb0; i < 0x100; ++i) info2 += static_cast<char>(i);
  struct Case {
    std::string ikm, salt, info;
    std::size_t length;
    const char* okm;
  };
  const Case cases[] = {
      {std::string(22, '\x0b'), unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"),
       42, "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {ikm2, salt2, info2, 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c6"
       "5e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {std::string(22, '\x0b'), "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    auto okm = detail::hkdf_sha256(c.salt, c.ikm, c.info, c.length);
    ASSERT_TRUE(okm);
    EXPECT_EQ(hex(*okm), c.okm);
  }
}

TEST(SealPrimitives, AesGcmMatchesTheGcmSpecification256BitCases) {
  const std::string k15 = unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const std::string p15 = unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449"
      "a6b525b16aedf5aa0de657ba637b391aafd255");
  const std::string c15 =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10568"
      "28838c5f61e6393ba7a0abcc9f662898015ad";
  struct Case {
    std::string key, iv, aad, plaintext;
    std::string sealed;  // ciphertext then tag, hex
  };
  const Case cases[] = {
      // Test cases 13 to 16.
      {std::string(32, '\0'), std::string(12, '\0'), "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {std::string(32, '\0'), std::string(12, '\0'), "", std::string(16, '\0'),
       "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {k15, unhex("cafebabefacedbaddecaf888"), "", p15, c15 + "b094dac5d93471bdec1a502270e3cc6c"},
      {k15, unhex("cafebabefacedbaddecaf888"), unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2"),
       p15.substr(0, 60), c15.substr(0, 120) + "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sealed);
    auto sealed = detail::aes256gcm_seal(c.key, c.iv, c.aad, c.plaintext);
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_EQ(hex(sealed.value()), c.sealed);
    auto opened = detail::aes256gcm_open(c.key, c.iv, c.aad, unhex(c.sealed));
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened.value(), c.plaintext);
    std::string bad = unhex(c.sealed);
    bad.back() ^= 1;
    EXPECT_EQ(detail::aes256gcm_open(c.key, c.iv, c.aad, bad).error(),
              "the box doesn't open with this key");
  }
}

TEST(SealPrimitives, Base64UrlIsStrict) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"", ""},
      {"Zg", "f"},
      {"Zm8", "fo"},
      {"Zm9v", "foo"},
      {"-_8", "\xfb\xff"},
      {"Zg==", std::nullopt},   // padding
      {"Zh", std::nullopt},     // bits beyond the last byte
      {"Z", std::nullopt},      // one symbol carries no byte
      {"+/8", std::nullopt},    // the standard alphabet
      {"Zm 9v", std::nullopt},  // white space inside
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64url_decode(c.text), c.bytes);
    if (c.bytes) {
      EXPECT_EQ(base64url_encode(*c.bytes), c.text);
    }
  }
}

// ---- The box ----

TEST(SealBox, OpensOnlyWithItsKeyAndLabel) {
  SecretKey recipient = new_seal_keypair();
  SecretKey other = new_seal_keypair();
  std::string key = public_key_text(recipient);
  EXPECT_EQ(key.size(), 43u);
  const std::string message = "{\"access_token\":\"ya29.x\"}";
  auto box = seal_box(key, message, "slack:answer");
  ASSERT_TRUE(box) << box.error();
  auto opened = open_box(recipient, box.value(), "slack:answer");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened.value(), message);

  struct Case {
    const SecretKey* secret;
    std::string label;
  };
  const Case refused[] = {{&recipient, "slack:exchange"},
                          {&recipient, "notion:answer"},
                          {&recipient, ""},
                          {&other, "slack:answer"}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(open_box(*c.secret, box.value(), c.label).error(),
              "the box doesn't open with this key");
  }
}

TEST(SealBox, EmptyMessageAndFreshness) {
  SecretKey recipient = new_seal_keypair();
  std::string key = public_key_text(recipient);
  auto a = seal_box(key, "", "x");
  auto b = seal_box(key, "", "x");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a.value().size(), 82u);
  EXPECT_EQ(base64url_decode(a.value())->size(), 61u);
  EXPECT_NE(a.value(), b.value());  // a new ephemeral key and nonce each time
  auto opened = open_box(recipient, " \n" + a.value() + "\n", "x");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened.value(), "");
}

TEST(SealBox, KeyTextsAreReadStrictly) {
  SecretKey secret = new_seal_keypair();
  std::string good = public_key_text(secret);
  auto low_order = [](const char* hex_text) { return base64url_encode(unhex(hex_text)); };
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {good, true},
      {"  " + good + "\n", true},
      {good + "=", false},
      {good.substr(1), false},
      {good + "AA", false},
      {std::string(201, ' ') + good, false},  // over 200 bytes, even if it trims
      {low_order("0000000000000000000000000000000000000000000000000000000000000000"), false},
      {low_order("0100000000000000000000000000000000000000000000000000000000000000"), false},
      {low_order("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"), false},
      {low_order("5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157"), false},
      {low_order("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), false},
      {low_order("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), false},
      {"not base64 at all!", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_public_key(c.text).has_value(), c.accepted);
    auto box = seal_box(c.text, "m", "l");
    if (c.accepted) {
      EXPECT_TRUE(box);
    } else {
      EXPECT_EQ(box.error(), "not a public key");
    }
  }
  // The last symbol of a 32-byte key carries four bits that must be zero.
  std::string stray = good;
  stray.back() = stray.back() == 'B' ? 'C' : 'B';
  EXPECT_FALSE(parse_public_key(stray).has_value());
}

TEST(SealBox, DamagedBoxesAreRefused) {
  SecretKey recipient = new_seal_keypair();
  auto made = seal_box(public_key_text(recipient), "hello there", "l");
  ASSERT_TRUE(made);
  const std::string bytes = *base64url_decode(made.value());

  auto version2 = bytes;
  version2[0] = 2;
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {base64url_encode(version2), "not a sealed box"},
      {base64url_encode(bytes.substr(0, 60)), "not a sealed box"},
      {"", "not a sealed box"},
      {made.value() + "=", "not a sealed box"},
      {"!!!!", "not a sealed box"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(open_box(recipient, c.text, "l").error(), c.error);
  }
  // Any byte after the header, and the nonce, is covered by the tag.
  for (std::size_t i = 33; i < bytes.size(); ++i) {
    std::string changed = bytes;
    changed[i] ^= 0x40;
    EXPECT_EQ(open_box(recipient, base64url_encode(changed), "l").error(),
              "the box doesn't open with this key")
        << "byte " << i;
  }
}

TEST(SealBox, LowOrderEphemeralKeyIsNotUsable) {
  SecretKey recipient = new_seal_keypair();
  std::string box(61, '\0');
  box[0] = 1;  // an ephemeral key of all zeros
  EXPECT_EQ(open_box(recipient, base64url_encode(box), "l").error(), "not a usable key");
  Key zero{};
  EXPECT_EQ(detail::derive_seal_key(recipient, zero, zero, zero).error(), "not a usable key");
}

// Random changes of a good box are refused without a fault; only the box as
// made opens.
TEST(SealBox, FuzzedBoxesNeverOpen) {
  SecretKey recipient = new_seal_keypair();
  auto made = seal_box(public_key_text(recipient), "a message of some length", "l");
  ASSERT_TRUE(made);
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::string text = made.value();
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      std::size_t at = rng() % (text.size() + 1);
      switch (rng() % 3) {
        case 0:
          if (at < text.size()) text[at] = static_cast<char>(rng() % 256);
          break;
        case 1: text.insert(at, 1, static_cast<char>(rng() % 256)); break;
        default:
          if (at < text.size()) text.erase(at, 1);
      }
    }
    if (text == made.value()) continue;
    auto opened = open_box(recipient, text, "l");
    EXPECT_FALSE(opened) << text;
  }
}

// ---- Against Node's built-in crypto ----

#ifdef VORLEN_NODE
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string node(const std::string& args) {
  return run(std::string(VORLEN_NODE) + " " + VORLEN_NODE_BOX + " " + args + " 2>&1");
}
#endif

TEST(SealBox, SameBytesAsNodeAndEachOpensTheOther) {
#ifndef VORLEN_NODE
  GTEST_SKIP() << "node is not installed";
#else
  const Key recipient_bytes =
      key_of("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const Key ephemeral_bytes =
      key_of("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  SecretKey recipient(recipient_bytes);
  SecretKey ephemeral(ephemeral_bytes);
  const std::string key_text = public_key_text(recipient);
  const std::string nonce = unhex("cafebabefacedbaddecaf888");
  const std::string message = "{\"code\":\"4/0Ab\",\"reply_key\":\"k\"}";
  const std::string label = "slack:exchange";

  auto ours = detail::seal_box_with(key_text, message, label, ephemeral, nonce);
  ASSERT_TRUE(ours) << ours.error();
  std::string theirs = node("seal " + key_text + " " + hex(text_of(ephemeral_bytes)) + " " +
                            hex(nonce) + " " + hex(message) + " " + label);
  EXPECT_EQ(theirs, ours.value());

  // Node opens ours; we open one Node made with another ephemeral key.
  EXPECT_EQ(node("open " + hex(text_of(recipient_bytes)) + " " + ours.value() + " " + label),
            hex(message));
  EXPECT_EQ(node("open " + hex(text_of(recipient_bytes)) + " " + ours.value() + " other"), "error");
  std::string node_box = node("seal " + key_text +
                              " a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4 " +
                              "000102030405060708090a0b " + hex("from node") + " " + label);
  auto opened = open_box(recipient, node_box, label);
  ASSERT_TRUE(opened) << opened.error() << " of " << node_box;
  EXPECT_EQ(opened.value(), "from node");
#endif
}

TEST(SealBox, WipeEmptiesTheString) {
  std::string s = "a secret token";
  s.reserve(64);
  const char* data = s.data();
  wipe(s);
  EXPECT_TRUE(s.empty());
  for (std::size_t i = 0; i < 14; ++i) EXPECT_EQ(data[i], '\0');
}

}  // namespace
}  // namespace vorlen::seal
