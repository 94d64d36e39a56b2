// Staging a restore and applying it at the next start: what is staged, the
// safety copy, what the apply replaces and keeps, and an apply interrupted
// at each stage that the next start finishes with the same result.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include "core/backup/backup.h"
#include "core/base/time.h"
#include "core/vorlen/vorlen.h"
#include "tests/backup/backup_fixture.h"
#include "tests/backup/raw_zip.h"

namespace vorlen::backup {
namespace {

namespace fs = std::filesystem;
using testing::must;

using testing::DataFolder;
using testing::names_in;
using testing::read_bytes;
using testing::write_archive;
using testing::at;
using testing::write_bytes;

// A backup made in another data folder: settlement "There", its own files,
// its own settings (theme "night", a key of its own that must not travel).
fs::path backup_from_elsewhere(const fs::path& where, bool workspaces = true) {
  DataFolder other("elsewhere");
  other.found("There");
  write_bytes(other.dir() / "attachments" / "t.txt", "their attachment");
  write_bytes(other.dir() / "workspaces" / "1-mayor" / "w.md", "their work");
  write_bytes(other.dir() / "saves" / "s-1.vorlen", "their save");
  write_bytes(other.paths().settings_path,
              "theme = \"night\"\ndaily_budget = 9.5\n[anthropic]\napi_key = \"sk-ant-theirs\"\n"
              "[phone]\nport = 8123\n");
  fs::path p = where / (workspaces ? "there.dunmir" : "there-cloud.dunmir");
  must(write_backup(other.state(), p, workspaces));
  return p;
}

void fill_current(DataFolder& data) {
  data.found("Here");
  write_bytes(data.dir() / "attachments" / "h.txt", "our attachment");
  write_bytes(data.dir() / "workspaces" / "1-mayor" / "ours.md", "our work");
  write_bytes(data.dir() / "kept" / "k.txt", "kept");
  write_bytes(
      data.paths().settings_path,
      "# ours\ntheme = \"ledger\"\n[anthropic]\napi_key = \"sk-ant-ours\"\n"
      "[cloud]\nurl = \"https://c.example\"\nsecret = \"our-secret\"\n[prices.m]\ninput = 1\n"
      "output = 2\n");
}

TEST(RestoreBackup, StagesWithoutTouchingTheRunningSettlement) {
  DataFolder data;
  fill_current(data);
  fs::path scratch = testing::fresh_folder("stage");
  fs::path archive = backup_from_elsewhere(scratch);
  // An entry that a restore does not take.
  {
    auto entries = testing::archive_entries(archive);
    entries.push_back({"notes.txt", "skip me"});
    entries.push_back({"other/x.txt", "skip me"});
    write_archive(archive, entries);
  }
  std::string settings_before = read_bytes(data.paths().settings_path);

  BackupInfo info = must(restore_backup(data.state(), archive));
  EXPECT_EQ(info.villages, std::vector<std::string>{"There"});
  EXPECT_EQ(info.bytes, fs::file_size(archive));

  fs::path pending = data.dir() / kPending;
  EXPECT_EQ(names_in(pending),
            (std::vector<std::string>{"files", "manifest.json", std::string(kRowsRead),
                                      "settings.toml", "vorlen.sqlite"}));
  EXPECT_EQ(read_bytes(pending / "files" / "attachments" / "t.txt"), "their attachment");
  EXPECT_FALSE(fs::exists(data.dir() / kPendingPart));
  EXPECT_TRUE(restore_pending(data.paths()));

  // The running settlement is as it was; the safety copy reads as a backup.
  EXPECT_EQ(data.text("SELECT name FROM vorlens"), "Here");
  EXPECT_EQ(read_bytes(data.paths().settings_path), settings_before);
  auto backups = names_in(data.dir() / "backups");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(backups[0].starts_with("before-restore-")) << backups[0];
  EXPECT_EQ(must(read_backup(data.dir() / "backups" / backups[0])).villages,
            std::vector<std::string>{"Here"});

  // The backup file may go at once; a second restore replaces the first and
  // keeps a safety copy of its own.
  fs::remove(archive);
  fs::path second = backup_from_elsewhere(scratch, false);
  must(restore_backup(data.state(), second));
  EXPECT_EQ(names_in(data.dir() / "backups").size(), 2u);
  EXPECT_FALSE(must(parse_manifest(read_bytes(pending / "manifest.json"))).workspaces);
}

// A small archive can declare more than the disk holds: such a restore is
// refused before anything is written, and an earlier pending restore stays
// as it was. Entries a restore skips do not count.
TEST(RestoreBackup, AnArchiveTooBigForTheDiskIsRefusedBeforeAnythingIsWritten) {
  DataFolder data;
  fill_current(data);
  fs::path scratch = testing::fresh_folder("no-room");
  must(restore_backup(data.state(), backup_from_elsewhere(scratch)));
  const fs::path pending = data.dir() / kPending;
  const std::string staged_db = read_bytes(pending / "vorlen.sqlite");
  const auto backups_before = names_in(data.dir() / "backups");

  std::vector<testing::RawEntry> real;
  for (auto& [name, content] : testing::archive_entries(backup_from_elsewhere(scratch))) {
    real.push_back({name, content});
  }
  // Entries of a byte each that say they hold almost 4 GiB (the most a
  // directory entry without ZIP64 sizes says), enough of them to pass the
  // free space of this disk.
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(data.dir().c_str(), &vfs), 0);
  const std::uint64_t free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  constexpr std::uint64_t kEach = 0xfffffffeu;
  const std::uint64_t count = free / kEach + 2;
  if (count > 60000) GTEST_SKIP() << "this disk has more room than an archive can claim";
  auto claiming = [&](const std::string& folder) {
    auto entries = real;
    for (std::uint64_t i = 0; i < count; ++i) {
      entries.push_back({folder + std::to_string(i), "x", false, kEach});
    }
    return testing::raw_zip(entries);
  };

  fs::path p = scratch / "big.dunmir";
  write_bytes(p, claiming("files/attachments/"));
  ASSERT_LT(fs::file_size(p), 20u << 20);
  ASSERT_TRUE(read_backup(p).ok()) << "the archive itself reads";
  auto r = restore_backup(data.state(), p);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().render().starts_with(std::string(kNoRoom) + ": it needs "))
      << r.error().render();
  EXPECT_NE(r.error().render().find(" is free"), std::string::npos) << r.error().render();
  EXPECT_FALSE(fs::exists(data.dir() / kPendingPart));
  EXPECT_TRUE(fs::is_empty(pending / "files" / "attachments") ||
              !fs::exists(pending / "files" / "attachments" / "0"));
  EXPECT_EQ(read_bytes(pending / "vorlen.sqlite"), staged_db);
  EXPECT_EQ(names_in(data.dir() / "backups"), backups_before);

  // The same sizes in entries the restore skips are never unpacked.
  write_bytes(p, claiming("elsewhere/"));
  auto skipped = restore_backup(data.state(), p);
  EXPECT_TRUE(skipped.ok()) << skipped.error().render();
}

// An entry whose data inflates past the size its directory declares is
// stopped there, and the failed restore leaves no staging folder.
TEST(RestoreBackup, AnEntryInflatingPastItsSizeIsStopped) {
  DataFolder data;
  fill_current(data);
  fs::path scratch = testing::fresh_folder("inflating");
  std::vector<testing::RawEntry> entries;
  for (auto& [name, content] : testing::archive_entries(backup_from_elsewhere(scratch))) {
    entries.push_back({name, content, true});
  }
  entries.push_back({"files/attachments/bomb.bin", std::string(8u << 20, '\0'), true, 1000});
  fs::path p = scratch / "lying.dunmir";
  write_bytes(p, testing::raw_zip(entries));
  auto r = restore_backup(data.state(), p);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(fs::exists(data.dir() / kPending));
  EXPECT_FALSE(fs::exists(data.dir() / kPendingPart));

  // The same archive with honest sizes restores.
  entries.back().declared.reset();
  write_bytes(p, testing::raw_zip(entries));
  auto honest = restore_backup(data.state(), p);
  ASSERT_TRUE(honest.ok()) << honest.error().render();
  EXPECT_EQ(fs::file_size(data.dir() / kPending / "files" / "attachments" / "bomb.bin"), 8u << 20);
}

// A restore that fails, after the archive's first checks or half-way
// through unpacking it, leaves the restore staged before it pending as it
// was; one that succeeds replaces it.
TEST(RestoreBackup, AFailedRestoreKeepsTheOneStagedBefore) {
  DataFolder data;
  fill_current(data);
  fs::path scratch = testing::fresh_folder("keep-staged");
  must(restore_backup(data.state(), backup_from_elsewhere(scratch)));
  const fs::path pending = data.dir() / kPending;
  const std::string staged_db = read_bytes(pending / "vorlen.sqlite");

  std::vector<testing::RawEntry> good;
  for (auto& [name, content] : testing::archive_entries(backup_from_elsewhere(scratch, false))) {
    good.push_back({name, content, true});
  }
  // An entry whose bytes cannot be read back as they were written.
  std::vector<testing::RawEntry> unreadable = good;
  unreadable.push_back({"files/attachments/bad.bin", std::string(1u << 20, 'z'), true, 1000});
  // A database with no settlement in it.
  std::vector<testing::RawEntry> empty;
  for (auto& e : good) {
    if (e.name == "vorlen.sqlite") continue;
    empty.push_back(e);
  }
  empty.push_back({"vorlen.sqlite", "not a database at all", true});
  const std::pair<const char*, std::vector<testing::RawEntry>*> failing[] = {
      {"unreadable entry", &unreadable}, {"no settlement", &empty}};
  for (const auto& [what, entries] : failing) {
    fs::path p = scratch / "failing.dunmir";
    write_bytes(p, testing::raw_zip(*entries));
    ASSERT_FALSE(restore_backup(data.state(), p).ok()) << what;
    EXPECT_TRUE(restore_pending(data.paths())) << what;
    EXPECT_EQ(read_bytes(pending / "vorlen.sqlite"), staged_db) << what;
    EXPECT_TRUE(must(parse_manifest(read_bytes(pending / "manifest.json"))).workspaces) << what;
    EXPECT_FALSE(fs::exists(data.dir() / kPendingPart)) << what;
  }

  fs::path p = scratch / "good.dunmir";
  write_bytes(p, testing::raw_zip(good));
  must(restore_backup(data.state(), p));
  EXPECT_FALSE(must(parse_manifest(read_bytes(pending / "manifest.json"))).workspaces);
  EXPECT_FALSE(fs::exists(data.dir() / kPendingPart));
}

TEST(ApplyPendingRestore, NothingPending) {
  DataFolder data;
  fill_current(data);
  data.close_state();
  EXPECT_FALSE(must(apply_pending_restore(data.paths(), at(0))));
  // A staging folder without database or marker is a leftover, not a restore.
  fs::create_directories(data.dir() / kPending / "files");
  EXPECT_FALSE(must(apply_pending_restore(data.paths(), at(0))));
  EXPECT_FALSE(fs::exists(data.dir() / "backups" / "replaced-20250402-100000"));
}

// What the data folder looks like after the apply, checked the same way
// whether it ran in one go or resumed.
void expect_applied(DataFolder& data, bool workspaces, bool kept_aside = true) {
  const fs::path& root = data.dir();
  fs::path replaced = root / "backups" / "replaced-20250402-100000";
  EXPECT_FALSE(fs::exists(root / kPending));
  EXPECT_EQ(read_bytes(root / "attachments" / "t.txt"), "their attachment");
  EXPECT_FALSE(fs::exists(root / "attachments" / "h.txt"));
  EXPECT_EQ(read_bytes(replaced / "attachments" / "h.txt"), "our attachment");
  if (workspaces) {
    EXPECT_EQ(read_bytes(root / "workspaces" / "1-mayor" / "w.md"), "their work");
    EXPECT_EQ(read_bytes(replaced / "workspaces" / "1-mayor" / "ours.md"), "our work");
  } else {
    EXPECT_EQ(read_bytes(root / "workspaces" / "1-mayor" / "ours.md"), "our work");
    EXPECT_FALSE(fs::exists(replaced / "workspaces"));
  }
  // The backup had no kept files: ours are set aside and an empty folder
  // takes their place; an apply interrupted before it set them aside leaves
  // them where they are.
  if (kept_aside) {
    EXPECT_TRUE(fs::is_directory(root / "kept"));
    EXPECT_TRUE(fs::is_empty(root / "kept"));
    EXPECT_EQ(read_bytes(replaced / "kept" / "k.txt"), "kept");
  } else {
    EXPECT_EQ(read_bytes(root / "kept" / "k.txt"), "kept");
  }
  EXPECT_TRUE(fs::exists(replaced / "vorlen.sqlite"));

  // The backup's preferences; this computer's budget, phone, keys, cloud
  // identity and prices.
  Settings s = must(load_settings(data.paths().settings_path));
  EXPECT_EQ(s.theme, "night");
  EXPECT_EQ(s.daily_budget, 5.0);
  EXPECT_EQ(s.phone.port, 7777);
  EXPECT_EQ(s.anthropic.api_key, std::optional<std::string>("sk-ant-ours"));
  EXPECT_EQ(s.cloud.secret, "our-secret");
  EXPECT_EQ(s.cloud.url, "https://c.example");
  EXPECT_EQ(s.prices.count("m"), 1u);
  EXPECT_EQ(read_bytes(data.paths().settings_path).rfind("# ours\n", 0), 0u);

  data.open_state();
  EXPECT_EQ(data.text("SELECT name FROM vorlens"), "There");
}

TEST(ApplyPendingRestore, Applies) {
  for (bool workspaces : {true, false}) {
    DataFolder data;
    fill_current(data);
    fs::path scratch = testing::fresh_folder("apply");
    must(restore_backup(data.state(), backup_from_elsewhere(scratch, workspaces)));
    data.close_state();
    EXPECT_TRUE(must(apply_pending_restore(data.paths(), at(0))));
    expect_applied(data, workspaces);
  }
}

// The apply is stopped after each of its stages (by doing the stages by
// hand, as an interrupted start leaves them), then a start resumes it.
TEST(ApplyPendingRestore, ResumesAfterAnInterruption) {
  enum Stage { after_marker, after_database_moved, after_entries_moved, after_one_placed };
  for (Stage stage : {after_marker, after_database_moved, after_entries_moved, after_one_placed}) {
    DataFolder data;
    fill_current(data);
    fs::path scratch = testing::fresh_folder("resume");
    must(restore_backup(data.state(), backup_from_elsewhere(scratch)));
    data.close_state();

    const fs::path& root = data.dir();
    fs::path replaced = root / "backups" / "replaced-20250402-100000";
    fs::create_directories(replaced);
    write_bytes(root / kPending / kApplyingMarker, replaced.string() + "\n");
    if (stage >= after_database_moved) {
      for (std::string s : {"", "-wal", "-shm"}) {
        must(move_aside(fs::path(data.paths().db_path.string() + s), replaced));
      }
    }
    if (stage >= after_entries_moved) {
      for (const auto& e : restore_entries(true)) must(move_aside(root / e, replaced));
    }
    if (stage >= after_one_placed) {
      fs::rename(root / kPending / "files" / "attachments", root / "attachments");
    }
    // A later start's clock: the marker's folder is used, not a new one.
    EXPECT_TRUE(must(apply_pending_restore(data.paths(), at(30)))) << stage;
    EXPECT_FALSE(fs::exists(root / "backups" / "replaced-20250402-100030")) << stage;
    expect_applied(data, true, stage >= after_entries_moved);
  }
}

TEST(ApplyPendingRestore, MoveAsideNumbersTakenNames) {
  fs::path dir = testing::fresh_folder("aside");
  fs::create_directories(dir / "to");
  for (int i = 0; i < 3; ++i) {
    write_bytes(dir / "vorlen.sqlite", "copy " + std::to_string(i));
    must(move_aside(dir / "vorlen.sqlite", dir / "to"));
  }
  EXPECT_EQ(names_in(dir / "to"),
            (std::vector<std::string>{"vorlen.sqlite", "vorlen.sqlite.1", "vorlen.sqlite.2"}));
  EXPECT_EQ(read_bytes(dir / "to" / "vorlen.sqlite.2"), "copy 2");
  must(move_aside(dir / "missing", dir / "to"));
}

// The whole road at start: the open applies the staged restore, says so,
// and opens the restored settlement.
TEST(ApplyPendingRestore, ThroughTheOpen) {
  DataFolder data;
  fill_current(data);
  fs::path scratch = testing::fresh_folder("open");
  must(restore_backup(data.state(), backup_from_elsewhere(scratch)));
  data.close_state();
  OpenHooks hooks;
  hooks.apply_pending_restore = [](const Paths& p) { return apply_pending_restore(p); };
  ::testing::internal::CaptureStderr();
  auto state = open_vorlen(data.paths(), hooks);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(state.ok()) << state.error().render();
  EXPECT_NE(err.find(kRestoredLine), std::string::npos) << err;
  auto db = (*state)->lock_db();
  EXPECT_EQ(must(db->query_value<std::string>("SELECT name FROM vorlens ORDER BY id LIMIT 1")),
            "There");
}

}  // namespace
}  // namespace vorlen::backup
