// The cloud backup's container, recovery code and id: round trips, every
// accepted way of typing a code, every refusal, and containers changed by a
// single bit.
#include <gtest/gtest.h>

#include <random>

#include "core/cloud_backup/cloud_backup.h"
#include "tests/db/db_fixture.h"

namespace vorlen::cloud_backup {
namespace {

using db::testing::must;

BackupKey key_from(std::uint32_t seed) {
  std::mt19937 rng(seed);
  BackupKey k;
  for (auto& b : k) b = static_cast<unsigned char>(rng());
  return k;
}

TEST(RecoveryCode, RoundTrips) {
  for (std::uint32_t seed = 0; seed < 200; ++seed) {
    BackupKey key = key_from(seed);
    std::string code = make_recovery_code(key);
    ASSERT_EQ(code.size(), 64u);
    for (std::size_t i = 0; i < code.size(); ++i) {
      if (i % 5 == 4) {
        EXPECT_EQ(code[i], '-') << code;
      } else {
        EXPECT_NE(kCodeAlphabet.find(code[i]), std::string_view::npos) << code;
      }
    }
    EXPECT_EQ(must(parse_recovery_code(code)), key) << code;
  }
  BackupKey zeros{};
  EXPECT_EQ(make_recovery_code(zeros),
            "AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA");
  BackupKey ones;
  ones.fill(0xFF);
  // 255 ones then a last group of one bit filled with zeros: "9...9" and "S".
  EXPECT_EQ(make_recovery_code(ones),
            "9999-9999-9999-9999-9999-9999-9999-9999-9999-9999-9999-9999-999S");
}

TEST(RecoveryCode, TypedForms) {
  BackupKey key = key_from(7);
  const std::string code = make_recovery_code(key);
  std::string plain;
  for (char c : code) {
    if (c != '-') plain += c;
  }
  std::string lower;
  for (char c : code) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string spaced = code;
  for (char& c : spaced) {
    if (c == '-') c = ' ';
  }
  struct Case {
    const char* name;
    std::string typed;
    std::string error;  // empty: decodes to the key
  };
  const Case cases[] = {
      {"printed", code, ""},
      {"lower case", lower, ""},
      {"spaces", spaced, ""},
      {"no separators", plain, ""},
      {"punctuation and a tab", "  " + code.substr(0, 10) + ".,\t" + code.substr(10) + "!  ", ""},
      {"a letter outside ASCII is dropped", code.substr(0, 5) + "é" + code.substr(5), ""},
      {"one more symbol", plain + "A", ""},
      {"51 symbols", plain.substr(0, 51), "that recovery code is too short"},
      {"empty", "", "that recovery code is too short"},
      {"I", "I" + plain.substr(1), "that recovery code has a letter it can't have"},
      {"O", plain.substr(0, 51) + "O", "that recovery code has a letter it can't have"},
      {"0", "0" + plain.substr(1), "that recovery code has a letter it can't have"},
      {"1", plain.substr(0, 20) + "1" + plain.substr(21),
       "that recovery code has a letter it can't have"},
      {"both faults: the letter is told", "ABC1", "that recovery code has a letter it can't have"},
  };
  for (const Case& c : cases) {
    auto r = parse_recovery_code(c.typed);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().render();
      EXPECT_EQ(*r, key) << c.name;
      EXPECT_EQ(backup_id(*r), backup_id(key)) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().render(), c.error) << c.name;
    }
  }
  // The last symbol gives only its highest bit: its four low bits are free.
  std::string last_changed = plain;
  std::size_t at = kCodeAlphabet.find(plain.back());
  last_changed.back() = kCodeAlphabet[(at & 16) | (~at & 15)];
  EXPECT_EQ(must(parse_recovery_code(last_changed)), key);
}

TEST(BackupId, DependsOnTheKeyAlone) {
  std::string id = backup_id(key_from(3));
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(id, backup_id(key_from(3)));
  EXPECT_NE(id, backup_id(key_from(4)));
}

TEST(Container, SealsAndOpens) {
  BackupKey key = key_from(11);
  for (std::string plain : {std::string(), std::string("x"), std::string(100'000, 'z')}) {
    std::string a = must(encrypt_backup(key, plain));
    std::string b = must(encrypt_backup(key, plain));
    EXPECT_EQ(a.size(), plain.size() + 33);
    EXPECT_EQ(a.substr(0, 5), "DNMB1");
    EXPECT_NE(a, b);  // a fresh nonce each time
    EXPECT_EQ(must(decrypt_backup(key, a)), plain);
    EXPECT_EQ(must(decrypt_backup(key, b)), plain);
  }
}

TEST(Container, Refusals) {
  BackupKey key = key_from(12);
  const std::string sealed = must(encrypt_backup(key, "the settlement's archive"));
  struct Case {
    const char* name;
    std::string container;
    BackupKey key;
    std::string error;
  };
  std::string other_magic = sealed;
  other_magic[4] = '2';
  std::vector<Case> cases = {
      {"wrong key", sealed, key_from(13), std::string(kWrongCode)},
      {"cut to 20 bytes", sealed.substr(0, 20), key, std::string(kWrongCode)},
      {"cut to 32 bytes", sealed.substr(0, 32), key, std::string(kWrongCode)},
      {"cut to 10 bytes", sealed.substr(0, 10), key, std::string(kNotACloudBackup)},
      {"cut to 16 bytes", sealed.substr(0, 16), key, std::string(kNotACloudBackup)},
      {"other magic", other_magic, key, std::string(kNotACloudBackup)},
  };
  // Every single bit of the nonce, the ciphertext and the tag.
  for (std::size_t byte = 5; byte < sealed.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string changed = sealed;
      changed[byte] = static_cast<char>(changed[byte] ^ (1 << bit));
      cases.push_back({"one bit", changed, key, std::string(kWrongCode)});
    }
  }
  for (const Case& c : cases) {
    auto r = decrypt_backup(c.key, c.container);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().render(), c.error) << c.name;
  }
}

TEST(Container, SizeLimitOfAnUpload) {
  EXPECT_FALSE(oversize_text(20'971'520));
  EXPECT_EQ(oversize_text(20'971'521),
            "this village is 20 MB without work folders, over the 20 MB a cloud backup can hold; "
            "export it to a file instead");
  EXPECT_EQ(oversize_text(52'428'800),
            "this village is 50 MB without work folders, over the 20 MB a cloud backup can hold; "
            "export it to a file instead");
}

TEST(Rfc3339, Reading) {
  struct Case {
    const char* text;
    std::int64_t epoch;  // -1: refused
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2025-03-01T14:22:33+01:00", 1740835353},
      {"2025-03-01T13:22:33Z", 1740835353},
      {"2025-03-01T08:22:33-05:00", 1740835353},
      {"2025-03-01T13:22:33.250Z", 1740835353},
      {"2025-03-01 13:22:33Z", -1},
      {"2025-03-01T13:22:33", -1},
      {"2025-13-01T13:22:33Z", -1},
      {"2025-02-29T13:22:33Z", -1},  // no such day in 2025
      {"not a time", -1},
      {"", -1},
      {"2025-03-01T13:22:33+0100", -1},
      {"2025-03-01T13:22:33Z trailing", -1},
  };
  for (const Case& c : cases) {
    auto t = parse_rfc3339(c.text);
    if (c.epoch < 0) {
      EXPECT_FALSE(t) << c.text;
    } else {
      ASSERT_TRUE(t) << c.text;
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count(),
                c.epoch)
          << c.text;
    }
  }
}

}  // namespace
}  // namespace vorlen::cloud_backup
