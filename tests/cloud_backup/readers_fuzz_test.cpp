// Seeded random drivers for the cloud backup's readers of outside bytes: the
// recovery code as typed, the container as the service sends it, and the
// time stored in the database. Any input ends in a value or one of the
// readers' own error texts; a value holds what the reader promises. Seeds
// are fixed, so a failure reproduces.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/base/time.h"
#include "core/cloud_backup/cloud_backup.h"
#include "tests/db/db_fixture.h"

namespace vorlen::cloud_backup {
namespace {

using db::testing::must;
using Rng = std::mt19937_64;

std::size_t pick(Rng& rng, std::size_t n) {
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

std::string random_bytes_of(Rng& rng, std::size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(pick(rng, 256));
  return s;
}

BackupKey random_key(Rng& rng) {
  BackupKey k;
  for (auto& b : k) b = static_cast<unsigned char>(pick(rng, 256));
  return k;
}

TEST(CloudBackupFuzz, TypedCodes) {
  Rng rng(0xc0de0001);
  // Pieces a human (or a paste) may put into the field.
  const std::vector<std::string> atoms = {
      "A",  "h",  "Z",  "2", "9",    "-",    " ",
      "\t", "\n", "I",  "o", "0",    "1",    ".",
      "ß",  "ǆ",  "Ａ", "é", "\xff", "\xc3", std::string(1, '\0'),
      "ﬀ",  "İ"};
  const std::set<std::string> errors = {"that recovery code has a letter it can't have",
                                        "that recovery code is too short"};
  for (int i = 0; i < 5000; ++i) {
    BackupKey key = random_key(rng);
    std::string text = make_recovery_code(key);
    // Some runs keep the code and change it; others are noise.
    if (pick(rng, 3) == 0) text.clear();
    for (std::size_t n = pick(rng, 12); n > 0; --n) {
      std::size_t at = text.empty() ? 0 : pick(rng, text.size() + 1);
      switch (pick(rng, 3)) {
        case 0: text.insert(at, atoms[pick(rng, atoms.size())]); break;
        case 1:
          if (!text.empty()) text.erase(pick(rng, text.size()), 1 + pick(rng, 3));
          break;
        default: text.insert(at, random_bytes_of(rng, 1 + pick(rng, 4))); break;
      }
    }
    auto got = parse_recovery_code(text);
    if (!got) {
      ASSERT_TRUE(errors.count(got.error().render())) << got.error().render();
      continue;
    }
    // A code that reads gives a key whose own code reads back to it.
    ASSERT_EQ(must(parse_recovery_code(make_recovery_code(*got))), *got);
  }
  // A very long paste is read without keeping more than the key.
  std::string long_code = make_recovery_code(random_key(rng));
  std::string pasted = long_code;
  while (pasted.size() < 4'000'000) pasted += "-2345";
  EXPECT_EQ(must(parse_recovery_code(pasted)), must(parse_recovery_code(long_code)));
}

TEST(CloudBackupFuzz, Containers) {
  Rng rng(0xc0de0002);
  const std::set<std::string> errors = {std::string(kNotACloudBackup), std::string(kWrongCode)};
  BackupKey key = random_key(rng);
  for (int i = 0; i < 3000; ++i) {
    std::string plain = random_bytes_of(rng, pick(rng, 200));
    std::string sealed = must(encrypt_backup(key, plain));
    std::string container;
    switch (pick(rng, 4)) {
      case 0: container = random_bytes_of(rng, pick(rng, 80)); break;
      case 1: container = std::string(kMagic) + random_bytes_of(rng, pick(rng, 80)); break;
      case 2:  // one bit flipped anywhere
        container = sealed;
        container[pick(rng, container.size())] ^= static_cast<char>(1u << pick(rng, 8));
        break;
      default:  // cut or lengthened
        container = sealed.substr(0, pick(rng, sealed.size() + 1)) +
                    (pick(rng, 2) ? random_bytes_of(rng, pick(rng, 8)) : std::string());
        break;
    }
    auto got = decrypt_backup(key, container);
    if (container == sealed) {
      ASSERT_EQ(must(std::move(got)), plain);
    } else if (got) {
      FAIL() << "a changed container opened";
    } else {
      ASSERT_TRUE(errors.count(got.error().render())) << got.error().render();
    }
  }
}

TEST(CloudBackupFuzz, StoredTimes) {
  Rng rng(0xc0de0003);
  const std::string atoms = "0123456789-:+TtZz. x\xff";
  for (int i = 0; i < 20000; ++i) {
    SysTime t{std::chrono::seconds(std::int64_t(pick(rng, 4'000'000'000)))};
    std::string text = rfc3339(local_time(t));
    const bool changed = pick(rng, 4) != 0;
    if (changed) {
      for (std::size_t n = 1 + pick(rng, 3); n > 0; --n) {
        std::size_t at = pick(rng, text.size() + 1);
        switch (pick(rng, 3)) {
          case 0: text.insert(at, 1, atoms[pick(rng, atoms.size())]); break;
          case 1:
            if (at < text.size()) text.erase(at, 1);
            break;
          default:
            if (at < text.size()) text[at] = atoms[pick(rng, atoms.size())];
            break;
        }
      }
    }
    auto got = parse_rfc3339(text);
    if (!changed) {
      ASSERT_TRUE(got) << text;
      ASSERT_EQ(*got, t) << text;
    }
  }
}

}  // namespace
}  // namespace vorlen::cloud_backup
