// Reading and checking backups: every check from opening the file to the
// staged settlement, each given by a small hand-made archive, and damaged
// archives that must be refused without harm.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <random>

#include "core/backup/backup.h"
#include "tests/backup/backup_fixture.h"

namespace vorlen::backup {
namespace {

namespace fs = std::filesystem;
using testing::must;

using testing::DataFolder;
using testing::read_bytes;
using testing::write_archive;
using testing::write_bytes;
using Entries = std::vector<std::pair<std::string, std::string>>;

std::string manifest(const std::string& format = "dunmir-backup", int version = 1) {
  return R"({"format":")" + format + R"(","version":)" + std::to_string(version) +
         R"(,"created_at":"2025-01-01T00:00:00+00:00","app_version":"0.2.8",)"
         R"("villages":["Oakhold"],"agents":1,"files":0,"bytes":12345})";
}

// A database file holding `villages` settlements (no table when negative).
std::string database(const fs::path& scratch, int villages) {
  fs::path p = scratch / ("db-" + std::to_string(villages) + ".sqlite");
  fs::remove(p);
  {
    auto c = must(db::Connection::open(p.string()));
    if (villages >= 0) {
      must(c.exec("CREATE TABLE vorlens (id INTEGER PRIMARY KEY, name TEXT)"));
      for (int i = 0; i < villages; ++i) must(c.exec("INSERT INTO vorlens (name) VALUES ('v')"));
    } else {
      must(c.exec("CREATE TABLE other (x)"));
    }
  }
  return read_bytes(p);
}

// The archive with the checksum of its first entry spoiled alike in its
// local header and in the central directory, so that only the content's
// check finds it.
std::string spoil_first_checksum(std::string bytes) {
  bytes[14] ^= 0x5A;
  std::size_t at = bytes.find(std::string("PK\x01\x02", 4));
  bytes[at + 16] ^= 0x5A;
  return bytes;
}

TEST(ReadBackup, EveryReadingCheck) {
  fs::path dir = testing::fresh_folder("read");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;  // nothing made: the file is missing
    std::string error;  // the whole text, or a prefix when it ends with "…"
  };
  auto archive = [](Entries e) { return [e](const fs::path& p) { write_archive(p, e); }; };
  const Case cases[] = {
      {"1 missing file", nullptr, "can't open <path>: No such file or directory"},
      {"2 not a ZIP", [](const fs::path& p) { write_bytes(p, "just some text\n"); },
       "that isn't a Dunmir backup: no ZIP central directory found"},
      {"3 no manifest", archive({{"settings.toml", ""}}),
       "that isn't a Dunmir backup: the archive has no manifest.json"},
      {"3 manifest in a folder", archive({{"backup/manifest.json", manifest()}}),
       "that isn't a Dunmir backup: the archive has no manifest.json"},
      {"3 manifest behind ./", archive({{"./manifest.json", manifest()}}),
       "that isn't a Dunmir backup: the archive has no manifest.json"},
      {"4 manifest checksum",
       [](const fs::path& p) {
         write_archive(p, {{"manifest.json", manifest()}});
         write_bytes(p, spoil_first_checksum(read_bytes(p)));
       },
       "checksum mismatch"},
      {"5 manifest not an object", archive({{"manifest.json", "[]"}}),
       "that isn't a Dunmir backup: invalid type: sequence, expected struct BackupInfo…"},
      {"5 manifest over 1 MiB",
       archive({{"manifest.json", std::string(kMaxManifest + 1, ' ') + "{}"}}),
       "that isn't a Dunmir backup: its manifest.json is larger than 1 MiB"},
      {"5 missing field", archive({{"manifest.json", R"({"format":"dunmir-backup"})"}}),
       "that isn't a Dunmir backup: missing field `version`…"},
      {"6 format in other case", archive({{"manifest.json", manifest("Dunmir-backup")}}),
       "that isn't a Dunmir backup"},
      {"6 format with a blank", archive({{"manifest.json", manifest("dunmir-backup ")}}),
       "that isn't a Dunmir backup"},
      {"7 newer version", archive({{"manifest.json", manifest("dunmir-backup", 2)}}),
       "that backup is from a newer Dunmir; update Dunmir first"},
      {"version 0 reads", archive({{"manifest.json", manifest("dunmir-backup", 0)}}), ""},
      {"version 1 reads", archive({{"notes.txt", "x"}, {"manifest.json", manifest()}}), ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    fs::path p = dir / ("case-" + std::to_string(n++) + ".dunmir");
    if (c.make) c.make(p);
    auto r = read_backup(p);
    std::string want = c.error;
    if (auto at = want.find("<path>"); at != std::string::npos) want.replace(at, 6, p.string());
    if (want.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().render();
      EXPECT_EQ(r->bytes, fs::file_size(p)) << c.name;
      EXPECT_EQ(r->villages, std::vector<std::string>{"Oakhold"}) << c.name;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    if (want.ends_with("…")) {
      want.resize(want.size() - std::string("…").size());
      EXPECT_EQ(r.error().render().substr(0, want.size()), want) << c.name;
    } else {
      EXPECT_EQ(r.error().render(), want) << c.name;
    }
  }
}

// What the person picks may be no file at all. A pipe must not hold the
// request (nor a restore's lock) until something writes to it; each is
// refused with what it is.
TEST(ReadBackup, PickedPathsThatAreNoFile) {
  fs::path dir = testing::fresh_folder("read-no-file");
  fs::path good = dir / "good.dunmir";
  write_archive(good, {{"manifest.json", manifest()}});
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string error;  // empty: it reads
  };
  const Case cases[] = {
      {"a folder", [](const fs::path& p) { fs::create_directory(p); },
       "that isn't a Dunmir backup: it is a folder, not a file"},
      {"a pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "that isn't a Dunmir backup: it is a pipe or a device, not a file"},
      {"a link to a device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "that isn't a Dunmir backup: it is a pipe or a device, not a file"},
      {"a link to a folder", [&](const fs::path& p) { fs::create_directory_symlink(dir, p); },
       "that isn't a Dunmir backup: it is a folder, not a file"},
      {"a link to a backup", [&](const fs::path& p) { fs::create_symlink(good, p); }, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    fs::path p = dir / ("picked-" + std::to_string(n++));
    c.make(p);
    for (bool restore : {false, true}) {
      DataFolder data;
      if (restore && c.error.empty()) continue;
      auto answer = std::async(std::launch::async, [&]() -> Status {
        auto r = restore ? restore_backup(data.state(), p) : read_backup(p);
        if (!r) return r.error();
        return ok_status();
      });
      // Generous: only a wait that never ends is the fault looked for.
      if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        // Lets a reader held in its open go, so the test itself ends.
        int writer = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
        ADD_FAILURE() << c.name << ": still waiting";
        answer.wait();
        continue;
      }
      Status r = answer.get();
      if (c.error.empty()) {
        EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().render();
        continue;
      }
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().render(), c.error) << c.name << (restore ? " (restore)" : "");
      EXPECT_FALSE(restore_pending(data.paths())) << c.name;
    }
  }
}

TEST(ReadBackup, EntryNames) {
  struct Case {
    std::string name;
    std::string path;  // "!" when strange
  };
  const Case cases[] = {
      {"manifest.json", "manifest.json"},
      {"a/../manifest.json", "manifest.json"},
      {"./files/./a//b.txt", "files/a/b.txt"},
      {"files\\workspaces\\x.md", "files/workspaces/x.md"},
      {"files/a/../../b", "b"},
      {"../outside.txt", "!"},
      {"files/../../outside.txt", "!"},
      {"/etc/x", "!"},
      {"\\\\server\\share\\x", "!"},
      {"C:/x", "!"},
      {"c:x", "!"},
      {std::string("files/a\0b", 9), "!"},
      {"files/", "files"},
  };
  for (const Case& c : cases) {
    auto r = check_entry_name(c.name);
    if (c.path == "!") {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().render(), kStrangePlace) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name;
      EXPECT_EQ(r->generic_string(), c.path) << c.name;
    }
  }
}

TEST(RestoreBackup, EveryRestoreCheck) {
  DataFolder data;
  data.found("Here");
  fs::path scratch = testing::fresh_folder("restore-checks");
  struct Case {
    const char* name;
    Entries entries;
    std::string error;  // prefix
  };
  const Case cases[] = {
      {"9 climbs out",
       {{"manifest.json", manifest()},
        {"vorlen.sqlite", database(scratch, 1)},
        {"../outside.txt", "x"}},
       std::string(kStrangePlace)},
      {"9 absolute, even when skipped",
       {{"manifest.json", manifest()}, {"/etc/x", "x"}},
       std::string(kStrangePlace)},
      {"9 drive", {{"manifest.json", manifest()}, {"C:/x", "x"}}, std::string(kStrangePlace)},
      // No database entry: SQLite's complaint of the missing table, never
      // the text of a database that does not open.
      {"11 no database",
       {{"manifest.json", manifest()}},
       std::string(kVillageUnreadable) + ": no such table: vorlens"},
      {"11 not a database",
       {{"manifest.json", manifest()}, {"vorlen.sqlite", "garbage garbage"}},
       std::string(kVillageUnreadable) + ": "},
      // Read as rows, a database without the program's tables holds no
      // village.
      {"11 no settlements table",
       {{"manifest.json", manifest()}, {"vorlen.sqlite", database(scratch, -1)}},
       std::string(kVillageEmpty)},
      {"12 empty",
       {{"manifest.json", manifest()}, {"vorlen.sqlite", database(scratch, 0)}},
       std::string(kVillageEmpty)},
  };
  int n = 0;
  for (const Case& c : cases) {
    fs::path p = scratch / ("r-" + std::to_string(n++) + ".dunmir");
    write_archive(p, c.entries);
    auto r = restore_backup(data.state(), p);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().render().substr(0, c.error.size()), c.error)
        << c.name << ": " << r.error().render();
    EXPECT_FALSE(fs::exists(data.dir() / kPending)) << c.name;
    EXPECT_FALSE(fs::exists(data.dir() / kPendingPart))
        << c.name << ": a failed restore leaves no staging";
    EXPECT_FALSE(fs::exists(scratch.parent_path() / "outside.txt")) << c.name;
  }
  // 10: the staged database cannot even be opened.
  fs::create_directory(scratch / "a-folder.sqlite");
  auto r = check_settlement(scratch / "a-folder.sqlite", scratch / "backups");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().render().rfind(std::string(kNoVillage) + ": ", 0), 0u) << r.error().render();
}

// Damaged archives, made by flipping bytes of a good one: each is refused or
// read, never more, and a restore that refuses leaves nothing pending.
TEST(ReadBackup, DamagedArchivesAreRefusedCleanly) {
  DataFolder data;
  data.found("Here");
  fs::path scratch = testing::fresh_folder("fuzz");
  fs::path good = scratch / "good.dunmir";
  write_bytes(data.dir() / "attachments" / "a.txt", std::string(3000, 'a'));
  must(export_backup(data.state(), good));
  std::string bytes = read_bytes(good);
  std::mt19937 rng(1234);
  for (int i = 0; i < 200; ++i) {
    std::string bad = bytes;
    int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) bad[rng() % bad.size()] ^= static_cast<char>(1 + rng() % 255);
    if (i % 10 == 0) bad.resize(rng() % bad.size());
    fs::path p = scratch / "bad.dunmir";
    write_bytes(p, bad);
    (void)read_backup(p);
    auto r = restore_backup(data.state(), p);
    if (!r.ok()) {
      EXPECT_FALSE(fs::exists(data.dir() / kPending)) << i;
      EXPECT_FALSE(fs::exists(data.dir() / kPendingPart)) << i;
    }
    std::error_code ec;
    fs::remove_all(data.dir() / kPending, ec);
  }
}

}  // namespace
}  // namespace vorlen::backup
