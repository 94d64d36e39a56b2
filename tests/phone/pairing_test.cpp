// Pairing codes, device tokens and the names devices are stored under.
#include "core/phone/pairing.h"

#include <gtest/gtest.h>

#include "core/base/base64.h"
#include "core/base/digest.h"
#include "core/base/text.h"
#include "core/db/open.h"

namespace vorlen::phone {
namespace {

constexpr std::int64_t kNow = 1'700'000'000;

struct PairingTest : ::testing::Test {
  db::Connection c = db::open_memory_database().take();

  std::string issue(std::int64_t now = kNow, bool face_id = true) {
    auto code = make_pairing_code(c, face_id, now);
    EXPECT_TRUE(code.ok()) << code.error().render();
    return code->display;
  }
  std::int64_t pair_rows() {
    return c.query_value<std::int64_t>("SELECT COUNT(*) FROM pair_codes").take();
  }
};

TEST_F(PairingTest, CodesUseTheAlphabetInDisplayFormAndExpireInTenMinutes) {
  auto code = make_pairing_code(c, true, kNow);
  ASSERT_TRUE(code.ok());
  ASSERT_EQ(code->display.size(), 9u);
  EXPECT_EQ(code->display[4], '-');
  for (std::size_t i = 0; i < 9; ++i) {
    if (i == 4) continue;
    EXPECT_NE(kPairAlphabet.find(code->display[i]), std::string_view::npos) << code->display;
  }
  EXPECT_EQ(code->expires_at, kNow + 600);
  // Only the hash is stored, in base64url (43 characters), never the code.
  auto stored = c.query_value<std::string>("SELECT code_hash FROM pair_codes").take();
  EXPECT_EQ(stored.size(), 43u);
  EXPECT_EQ(stored.find(code->display.substr(0, 4)), std::string::npos);
  std::string symbols = code->display.substr(0, 4) + code->display.substr(5);
  EXPECT_EQ(stored, base64url_encode(sha256(symbols)));
}

TEST_F(PairingTest, TypedFormsOfTheCodeAllRedeem) {
  struct Case {
    std::string (*form)(const std::string&);
  } forms[] = {
      {[](const std::string& d) { return d; }},
      {[](const std::string& d) {
        std::string s = d;
        for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return s;
      }},
      {[](const std::string& d) { return d.substr(0, 4) + d.substr(5); }},
      {[](const std::string& d) {
        return d.substr(0, 2) + " " + d.substr(2, 2) + " " + d.substr(5);
      }},
      {[](const std::string& d) { return "  " + d + "  "; }},
  };
  for (const auto& f : forms) {
    std::string code = issue();
    auto paired = pair_phone(c, f.form(code), "Pixel", std::nullopt, kNow);
    ASSERT_TRUE(paired.ok()) << f.form(code) << ": " << paired.error().render();
    EXPECT_EQ(paired->device.name, "Pixel");
    EXPECT_TRUE(paired->device.passkey_setup);
    EXPECT_EQ(paired->token.size(), 43u);
  }
}

TEST_F(PairingTest, LookAlikesExpiryAndReuseAreRefusedAlike) {
  std::string code = issue();
  std::string swapped = code;
  // Put a look-alike in place of the first symbol; it is never in a code.
  swapped[0] = 'O';
  EXPECT_EQ(pair_phone(c, swapped, "x", std::nullopt, kNow).error().message(), kBadCodeText);

  EXPECT_TRUE(pair_phone(c, code, "x", std::nullopt, kNow + 600).ok())
      << "valid through its expiry second";
  EXPECT_EQ(pair_phone(c, code, "x", std::nullopt, kNow + 600).error().message(), kBadCodeText);

  std::string late = issue();
  EXPECT_EQ(pair_phone(c, late, "x", std::nullopt, kNow + 601).error().message(), kBadCodeText);
}

TEST_F(PairingTest, MakingACodeSweepsExpiredButKeepsUsedUnexpiredRows) {
  std::string used = issue(kNow);
  ASSERT_TRUE(pair_phone(c, used, "x", std::nullopt, kNow).ok());
  issue(kNow - 1000);  // already expired at kNow
  EXPECT_EQ(pair_rows(), 2);
  issue(kNow + 10);
  EXPECT_EQ(pair_rows(), 2);  // the expired one went, the used one stayed
}

TEST_F(PairingTest, ReviewCode) {
  // Eight letters and digits with a dash, typed without it in the other case.
  auto paired = pair_phone(c, "abcd2345", "Review", std::string("ABCD-2345"), kNow);
  ASSERT_TRUE(paired.ok()) << paired.error().render();
  EXPECT_FALSE(paired->device.passkey_setup);
  EXPECT_EQ(pair_rows(), 0);
  // Seven characters never match, and an issued code still works beside it.
  EXPECT_FALSE(pair_phone(c, "ABC2345", "x", std::string("ABC-2345"), kNow).ok());
  std::string code = issue();
  EXPECT_TRUE(pair_phone(c, code, "x", std::string("ABCD-2345"), kNow).ok());
}

TEST_F(PairingTest, DeviceTokensFindTheirDeviceUntilRevoked) {
  auto paired = pair_phone(c, issue(), "Phone", std::nullopt, kNow).take();
  auto found = device_for_token(c, "  " + paired.token + "\n", kNow);
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->id, paired.device.id);
  // The stored hash is of the token text, and the token itself is nowhere.
  auto hash = c.query_value<std::string>("SELECT token_hash FROM devices").take();
  EXPECT_EQ(hash, hash_text(paired.token));
  ASSERT_TRUE(db::revoke_device(c, paired.device.id).ok());
  EXPECT_FALSE(*device_for_token(c, paired.token, kNow));
  EXPECT_FALSE(*device_for_token(c, "not-a-token", kNow));
}

TEST(DeviceName, TrimmedDefaultedAndCut) {
  EXPECT_EQ(device_name("  Pixel 8 \t"), "Pixel 8");
  EXPECT_EQ(device_name(" \n "), "A phone");
  std::string long_name;
  for (int i = 0; i < 61; ++i) long_name += "\xc3\xa9";  // é, two bytes each
  EXPECT_EQ(device_name(long_name), long_name.substr(0, 120));
  // Shown in one line on every page: what would break it is dropped.
  const std::pair<std::string, std::string> broken[] = {
      {"Ada's\nPixel", "Ada'sPixel"},
      {"\x1b[2J\x1b[31mPixel\x07", "[2J[31mPixel"},
      {"Pixel\xe2\x80\xa8\xc2\x85 8", "Pixel 8"},
      {"\x01\x02\n", "A phone"},
  };
  for (const auto& [sent, kept] : broken) EXPECT_EQ(device_name(sent), kept) << echo_text(sent);
}

TEST(PairLink, AddressTrimmedAndCodeWithoutDash) {
  EXPECT_FALSE(pair_link("  ", "ABCD-EFGH"));
  EXPECT_FALSE(pair_link("///", "ABCD-EFGH"));
  EXPECT_EQ(*pair_link(" https://mac.example.net/// ", "ABCD-EFGH"),
            "https://dunmir.invalid/p#u=https://mac.example.net&pair=ABCDEFGH");
}

TEST(HashPairCode, TrimsAndUpperCases) {
  EXPECT_EQ(hash_pair_code(" abcd2345 "), hash_text("ABCD2345"));
  EXPECT_EQ(normalize_code("ab-cd 23_45!"), "abcd2345");
}

}  // namespace
}  // namespace vorlen::phone
