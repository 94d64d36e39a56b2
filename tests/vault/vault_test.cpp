// The vault's entries: name rules, trimmed values, private files replaced
// whole, reads that never fail, and removal that overwrites before deleting.
#include "core/vault/vault.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/platform/files.h"
#include "tests/base/file_bytes.h"
#include "tests/platform/platform_test_util.h"

namespace vorlen::vault {
namespace {

namespace fs = std::filesystem;
using test_support::read_bytes;
using test_support::write_bytes;
using vorlen::testing::TempFolder;

TEST(Vault, EntryNames) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"signin.google.write", true},
      {"agent.7.openai", true},
      {"backup.key", true},
      {"a", true},
      {std::string(80, 'a'), true},
      {std::string(81, 'a'), false},
      {"", false},
      {"Github", false},
      {".env", false},
      {"a..b", false},
      {"a/b", false},
      {"../x", false},
      {"a b", false},
      {"caf\xc3\xa9", false},
  };
  TempFolder t;
  for (const Case& c : cases) {
    EXPECT_EQ(valid_entry_name(c.name), c.ok) << c.name;
    Status w = vault_write(t.path(), c.name, "secret");
    EXPECT_EQ(w.ok(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(w.error().render(), kBadName) << c.name;
      EXPECT_EQ(vault_read(t.path(), c.name), std::nullopt) << c.name;
      EXPECT_TRUE(vault_remove(t.path(), c.name).ok()) << "a bad name does nothing: " << c.name;
    }
  }
  // Nothing was written outside the folder or under a made-up name.
  EXPECT_FALSE(fs::exists(t.path() / "x.token"));
  EXPECT_FALSE(fs::exists(vault_path(t.path(), "../x")));
}

TEST(Vault, APipeInAnEntrysPlaceIsNoValueAndIsNeverWaitedOn) {
  TempFolder t;
  const fs::path p = vault_path(t.path(), "github");
  fs::create_directories(p.parent_path());
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  EXPECT_EQ(vault_read(t.path(), "github"), std::nullopt);
  EXPECT_FALSE(vault_has(t.path(), "github"));
}

TEST(Vault, ValuesAreTrimmedAndFilesPrivate) {
  TempFolder t;
  Status empty = vault_write(t.path(), "github", " \n\t ");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().render(), kEmptyValue);
  EXPECT_FALSE(fs::exists(t.path() / "connectors")) << "a refused value creates nothing";

  ASSERT_TRUE(vault_write(t.path(), "github", "  abc \n").ok());
  fs::path p = t.path() / "connectors" / "github.token";
  EXPECT_EQ(vault_path(t.path(), "github"), p);
  EXPECT_EQ(read_bytes(p), "abc");
  EXPECT_EQ(vault_read(t.path(), "github"), std::optional<std::string>("abc"));
  EXPECT_TRUE(vault_has(t.path(), "github"));
  EXPECT_EQ(*file_mode(p), 0600u);
  EXPECT_EQ(*file_mode(t.path() / "connectors"), 0700u);

  // A second write replaces the file whole: a new file, not the old rewritten.
  struct stat before {};
  ::stat(p.c_str(), &before);
  ASSERT_TRUE(vault_write(t.path(), "github", "defgh").ok());
  struct stat after {};
  ::stat(p.c_str(), &after);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(vault_read(t.path(), "github"), std::optional<std::string>("defgh"));
  // No temporary file is left beside it.
  int files = 0;
  for (const auto& e : fs::directory_iterator(t.path() / "connectors")) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);
}

TEST(Vault, ReadsOfWhatWasNotStoredAreAbsent) {
  TempFolder t;
  struct Case {
    const char* what;
    std::string bytes;  // empty: no file
  } cases[] = {
      {"missing", ""},
      {"blank", " \n \t"},
      {"not utf-8", "ab\xff\xfe"},
  };
  for (const Case& c : cases) {
    std::string name = std::string("e-") + std::to_string(&c - cases);
    if (!c.bytes.empty()) write_bytes(vault_path(t.path(), name), c.bytes);
    EXPECT_EQ(vault_read(t.path(), name), std::nullopt) << c.what;
    EXPECT_FALSE(vault_has(t.path(), name)) << c.what;
  }
  // A folder where the file should be reads as absent too.
  fs::create_directories(vault_path(t.path(), "dir"));
  EXPECT_EQ(vault_read(t.path(), "dir"), std::nullopt);
}

TEST(Vault, RemovalOverwritesBeforeDeleting) {
  TempFolder t;
  ASSERT_TRUE(vault_write(t.path(), "agent.7.openai", "sk-secret-key").ok());
  fs::path p = vault_path(t.path(), "agent.7.openai");
  // A second name for the same file shows what became of its bytes.
  fs::path witness = t.path() / "witness";
  fs::create_hard_link(p, witness);
  ASSERT_TRUE(vault_remove(t.path(), "agent.7.openai").ok());
  EXPECT_FALSE(fs::exists(p));
  EXPECT_EQ(read_bytes(witness), std::string(13, '\0'));

  // A missing entry: an error, and nothing is created.
  Status again = vault_remove(t.path(), "agent.7.openai");
  EXPECT_FALSE(again.ok());
  EXPECT_FALSE(fs::exists(p));
}

TEST(Vault, LinksAreNeverWrittenThrough) {
  TempFolder t;
  fs::path outside = t.path() / "outside.txt";
  write_bytes(outside, "keep me");
  fs::create_directories(t.path() / "connectors");
  fs::path p = vault_path(t.path(), "github");

  // Removing an entry that is a link deletes the link, not what it names.
  fs::create_symlink(outside, p);
  ASSERT_TRUE(vault_remove(t.path(), "github").ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(p)));
  EXPECT_EQ(read_bytes(outside), "keep me");

  // Writing over a link replaces the link.
  fs::create_symlink(outside, p);
  ASSERT_TRUE(vault_write(t.path(), "github", "tok").ok());
  EXPECT_FALSE(fs::is_symlink(p));
  EXPECT_EQ(read_bytes(outside), "keep me");
  EXPECT_EQ(vault_read(t.path(), "github"), std::optional<std::string>("tok"));
}

}  // namespace
}  // namespace vorlen::vault
