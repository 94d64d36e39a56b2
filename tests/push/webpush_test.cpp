// The push key file and Web Push's cryptography: RFC 8291's worked example
// byte for byte, the body's layout, the VAPID token's claims, and the key
// file's life (made once, kept, never replaced when it cannot be read).
#include "core/push/webpush.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/base/base64.h"
#include "core/base/json.h"
#include "core/base/p256.h"
#include "core/platform/files.h"
#include "core/push/push_key.h"
#include "tests/bridge/bridge_fixture.h"

namespace vorlen::push {
namespace {

std::string b64(std::string_view s) { return base64url_decode(s).value(); }

TEST(WebPushEncryption, ReproducesTheRfcExampleByteForByte) {
  std::string as_private = b64("yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw");
  EXPECT_EQ(
      push_public_key(as_private),
      "BP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A8");
  auto body = encrypt_push_payload("When I grow up, I want to be a watermelon",
                                   b64("BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-"
                                       "AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4"),
                                   b64("BTBZMqHH6r4Tts7J_aSIgg"), as_private,
                                   b64("DGv6ra1nlYgDCS1FRnbzlw"));
  ASSERT_TRUE(body.ok()) << body.error().render();
  EXPECT_EQ(
      base64url_encode(*body),
      "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInm"
      "YWAmS6TlzAC8wEqKK6PBru3jl7A_yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQ"
      "exSgSxsj_Qulcy4a-fN");
}

TEST(WebPushEncryption, LayoutLimitsAndBadKeys) {
  std::string ua = *p256::public_point(*p256::generate_scalar());
  std::string eph = *p256::generate_scalar();
  std::string salt(16, '\x07');
  auto body = encrypt_push_payload("0123456789", ua, "auth-secret-16b!", eph, salt);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->size(), 113u);
  EXPECT_EQ(body->substr(0, 16), salt);
  EXPECT_EQ(body->substr(16, 5), std::string("\x00\x00\x10\x00\x41", 5));
  EXPECT_EQ(body->substr(21, 65), *p256::public_point(eph));

  struct Case {
    std::string name;
    std::size_t payload;
    std::string p256dh;
    std::string error;
  };
  std::string off = ua;
  off[64] = static_cast<char>(off[64] ^ 1);
  std::vector<Case> cases = {
      {"one whole record", kMaxPayload, ua, ""},
      {"a byte more than a record", kMaxPayload + 1, ua,
       "the notice is too long for one push message (4080 bytes; at most 4079)"},
      {"key off the curve", 10, off, "bad p256dh key"},
      {"key of 64 bytes", 10, ua.substr(1), "bad p256dh key"},
      {"empty key", 10, "", "bad p256dh key"},
  };
  for (const Case& c : cases) {
    auto r = encrypt_push_payload(std::string(c.payload, 'x'), c.p256dh, "a", eph, salt);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name;
      EXPECT_EQ(r->size(), c.payload + 103) << c.name;
    } else {
      EXPECT_EQ(r.ok() ? "<ok>" : r.error().render(), c.error) << c.name;
    }
  }
}

TEST(Vapid, ClaimsHeaderAndSignature) {
  std::string key = *p256::generate_scalar();
  std::string point = *p256::public_point(key);
  struct Case {
    std::string endpoint;
    std::string aud, error;
  };
  std::vector<Case> cases = {
      {"https://push.example/wpush/v2/a-very-long/path?x=1#f", "https://push.example", ""},
      {"https://Push.Example:443/a", "https://push.example", ""},
      {"https://push.example:8443/a", "https://push.example:8443", ""},
      {"not a url", "", "the endpoint is not a URL"},
      {"mailto:x@example.com", "", "endpoint has no host"},
  };
  const std::int64_t now = 1'700'000'000;
  for (const Case& c : cases) {
    auto h = vapid_jwt(key, c.endpoint, "mailto:me@example.com", now);
    if (!c.error.empty()) {
      EXPECT_EQ(h.ok() ? "<ok>" : h.error().render(), c.error) << c.endpoint;
      continue;
    }
    ASSERT_TRUE(h.ok()) << c.endpoint;
    ASSERT_TRUE(h->starts_with("vapid t=")) << *h;
    auto comma = h->find(", k=");
    ASSERT_NE(comma, std::string::npos);
    EXPECT_EQ(h->substr(comma + 4), base64url_encode(point));
    std::string jwt = h->substr(8, comma - 8);
    auto dot1 = jwt.find('.'), dot2 = jwt.rfind('.');
    std::string header = jwt.substr(0, dot1);
    EXPECT_EQ(header.size(), 36u);
    EXPECT_EQ(b64(header), R"({"typ":"JWT","alg":"ES256"})");
    EXPECT_EQ(b64(jwt.substr(dot1 + 1, dot2 - dot1 - 1)),
              R"({"aud":")" + c.aud + R"(","exp":1700043200,"sub":"mailto:me@example.com"})");
    std::string raw = b64(jwt.substr(dot2 + 1));
    ASSERT_EQ(raw.size(), 64u);
    EXPECT_EQ(p256::verify_der(point, jwt.substr(0, dot2), *p256::raw_to_der(raw)),
              p256::Verify::ok);
  }
}

class PushKeyTest : public ::testing::Test {
 protected:
  std::filesystem::path dir = vorlen::testing::bridge_temp("pushkey");
  std::filesystem::path path = dir / "push-key";
  void write(const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  std::string read() { return read_file(path).value(); }
};

TEST_F(PushKeyTest, MadeOnceThenKept) {
  auto key = load_push_key(path);
  ASSERT_TRUE(key.ok()) << key.error().render();
  std::string stored = read();
  EXPECT_EQ(stored.size(), 43u);
  EXPECT_EQ(*file_mode(path), 0600u);
  std::string pub = push_public_key(*key);
  EXPECT_EQ(pub.size(), 87u);
  EXPECT_EQ(pub[0], 'B');
  EXPECT_EQ(push_public_key(*load_push_key(path)), pub);
  write("  " + stored + "\n");
  EXPECT_EQ(push_public_key(*load_push_key(path)), pub);
}

TEST_F(PushKeyTest, TwoFirstUsesEndWithOneKey) {
  std::string a, b;
  std::thread t1([&] { a = load_push_key(path).value(); });
  std::thread t2([&] { b = load_push_key(path).value(); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, b);
  EXPECT_EQ(base64url_encode(a), read());
}

TEST_F(PushKeyTest, AFileThatIsNotAKeyIsAnErrorAndStays) {
  std::string good = base64url_encode(*p256::generate_scalar());
  std::string std_alphabet = good;
  std_alphabet[3] = '+';
  struct Case {
    std::string name;
    std::string content;
  };
  std::vector<Case> cases = {
      {"padded", good + "="},
      {"standard alphabet", std_alphabet},
      {"not UTF-8", "\xff\xfe" + good.substr(2)},
      {"empty", ""},
      {"too short", good.substr(0, 40)},
      {"zero scalar", base64url_encode(std::string(32, '\0'))},
  };
  for (const Case& c : cases) {
    write(c.content);
    auto key = load_push_key(path);
    ASSERT_FALSE(key.ok()) << c.name;
    EXPECT_EQ(key.error().message(), kReadingText) << c.name;
    EXPECT_EQ(read(), c.content) << c.name;
  }
  // A name that cannot be read as a file at all is not replaced either.
  std::filesystem::remove(path);
  std::filesystem::create_directories(path);
  auto key = load_push_key(path);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().message(), kReadingText);
  EXPECT_TRUE(std::filesystem::is_directory(path));
  // Nor is a pipe, which is never waited on.
  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  key = load_push_key(path);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().message(), kReadingText);
  EXPECT_TRUE(std::filesystem::is_fifo(path));
}

}  // namespace
}  // namespace vorlen::push
