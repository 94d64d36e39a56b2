// Applying a staged restore at start; see backup.h.
//
// Runs on the start-up thread while the single-instance lock is held and
// before the settings load or the database opens, so nothing else touches
// the data folder meanwhile. Everything moves by renames inside the data
// folder: what is replaced goes into backups/replaced-<stamp>, what is
// staged comes out of restore-pending. The marker "applying" names that
// folder once it exists and before anything moves; a start that finds the
// marker resumes where the interrupted one stopped, and the steps after it
// are written so that doing one of them twice changes nothing.
#include <cstdio>
#include <system_error>

#include "core/backup/backup.h"
#include "core/backup/backup_internal.h"
#include "core/backup/village_in_place.h"
#include "core/base/time.h"
#include "core/base/unicode.h"
#include "core/db/open.h"
#include "core/db/persons_villages.h"
#include "core/platform/files.h"
#include "core/platform/os_error.h"
#include "core/settings/settings.h"

namespace vorlen::backup {

namespace fs = std::filesystem;

namespace {

Error fs_error(const std::error_code& ec) { return os_error(ec.value()); }

std::optional<std::string> read_text(const fs::path& p) {
  auto bytes = read_own_file(p);
  if (!bytes) return std::nullopt;
  return bytes.take();
}

fs::path with_suffix(const fs::path& p, std::string_view suffix) {
  return fs::path(p.native() + std::string(suffix));
}

std::vector<fs::path> database_files(const fs::path& db) {
  return {db, with_suffix(db, "-wal"), with_suffix(db, "-shm")};
}

Status write_marker(const fs::path& marker, const fs::path& folder) {
  return write_file_atomic(marker, folder.native());
}

// Step 10 for one entry: the staged copy takes the entry's place; without
// one, the place is left, or made as an empty folder when it is missing.
Status place_entry(const fs::path& staged, const fs::path& current, const fs::path& replaced) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(staged, ec))) {
    if (!fs::exists(fs::symlink_status(current, ec))) {
      fs::create_directories(current, ec);
      if (ec) return fs_error(ec);
    }
    return ok_status();
  }
  fs::file_status st = fs::symlink_status(current, ec);
  if (fs::exists(st)) {
    bool empty_folder = fs::is_directory(st) && fs::is_empty(current, ec) && !ec;
    if (empty_folder) {
      fs::remove(current, ec);
      if (ec) return fs_error(ec);
    } else {
      VORLEN_TRY(move_aside(current, replaced));
    }
  }
  fs::rename(staged, current, ec);
  if (ec) return fs_error(ec);
  return ok_status();
}

// `folder`/`stem`, or `stem`-<n> with the first free n from 2.
fs::path free_name(const fs::path& folder, const std::string& stem) {
  std::error_code ec;
  fs::path out = folder / stem;
  for (unsigned n = 2; fs::exists(fs::symlink_status(out, ec)); ++n) {
    out = folder / (stem + "-" + std::to_string(n));
  }
  return out;
}

// The folder the marker of a restore not yet proven names: one of the
// program's own in backups/, never another place a damaged marker names.
std::optional<fs::path> unproven_replaced(const Paths& paths) {
  const std::optional<std::string> text = read_text(paths.root / kRestoreUnproven);
  if (!text) return std::nullopt;
  const fs::path named(std::string(trim(*text)));
  if (named.parent_path() != paths.root / "backups" ||
      !named.filename().string().starts_with(kReplacedPrefix)) {
    return std::nullopt;
  }
  return named;
}

}  // namespace

bool restore_unproven(const Paths& paths) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(paths.root / kRestoreUnproven, ec));
}

void restore_proven(const Paths& paths) { detail::remove_quietly(paths.root / kRestoreUnproven); }

Result<std::optional<std::string>> give_way_to_replaced(const Paths& paths, std::string_view why) {
  const std::optional<fs::path> replaced = unproven_replaced(paths);
  std::error_code ec;
  const fs::path db_name = paths.db_path.filename();
  if (!replaced || !fs::is_regular_file(fs::symlink_status(*replaced / db_name, ec))) {
    restore_proven(paths);
    return std::optional<std::string>();
  }
  const fs::path refused =
      free_name(paths.root / "backups", "refused-restore-" + vorlen::file_stamp(local_now()));
  fs::create_directories(refused, ec);
  if (ec) return fs_error(ec);
  const std::vector<std::string> entries = restore_entries(true);
  for (const fs::path& f : database_files(paths.db_path)) VORLEN_TRY(move_aside(f, refused));
  for (const std::string& e : entries) VORLEN_TRY(move_aside(paths.root / e, refused));
  for (const fs::path& f : database_files(paths.db_path)) {
    if (!fs::exists(fs::symlink_status(*replaced / f.filename(), ec))) continue;
    fs::rename(*replaced / f.filename(), f, ec);
    if (ec) return fs_error(ec);
  }
  for (const std::string& e : entries) {
    if (!fs::exists(fs::symlink_status(*replaced / e, ec))) continue;
    fs::rename(*replaced / e, paths.root / e, ec);
    if (ec) return fs_error(ec);
  }
  restore_proven(paths);
  return std::optional<std::string>("the restored village could not be opened (" +
                                    std::string(why) +
                                    "); the village it replaced is back in its place, and the "
                                    "restored one is kept in " +
                                    refused.string());
}

std::vector<std::string> restore_entries(bool workspaces) {
  std::vector<std::string> out = {"attachments"};
  if (workspaces) out.push_back("workspaces");
  out.push_back("kept");
  out.push_back("saves");
  return out;
}

Status move_aside(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return ok_status();
  fs::path name = path.filename();
  fs::path to = folder / name;
  for (unsigned n = 1; fs::exists(fs::symlink_status(to, ec)); ++n) {
    to = folder / fs::path(name.native() + "." + std::to_string(n));
  }
  fs::rename(path, to, ec);
  if (ec) return fs_error(ec);
  return ok_status();
}

Result<bool> apply_pending_restore(const Paths& paths) {
  return apply_pending_restore(paths, local_now());
}

Result<bool> apply_pending_restore(const Paths& paths, const LocalTime& now) {
  std::error_code ec;
  const fs::path staging = paths.root / kPending;
  const fs::path marker = staging / kApplyingMarker;
  const fs::path staged_db = staging / "vorlen.sqlite";
  // Every file of the staging is read only when it is an ordinary file:
  // a pipe in the place of one is never waited on and counts as missing.
  const std::optional<std::string> marker_text = read_text(marker);
  if (!fs::exists(staged_db, ec) && !marker_text) return false;
  // The staged database is a file this program wrote; a pipe or a folder in
  // its place would take the village's place and hold or fail every open.
  // Nothing moves, so the village in place stays as it is.
  if (fs::file_status st = fs::status(staged_db, ec); fs::exists(st) && !fs::is_regular_file(st)) {
    return Error("the restore staged in " + staging.string() + " can't be applied: " +
                 staged_db.filename().string() + " there is " + std::string(kNotOrdinaryFile) +
                 ", or move " + staging.string() + " away to start without the restore");
  }

  // A village staged by another version was not read as rows into a
  // database of this program's own: it is now, before anything moves. One
  // that is refused stays out of the way, kept for the person, and the
  // village in place starts.
  std::error_code rows_ec;
  const bool read_as_rows = fs::is_regular_file(fs::symlink_status(staging / kRowsRead, rows_ec));
  if (!marker_text && !read_as_rows && fs::exists(staged_db, ec)) {
    if (Status ready = read_staged_village(staging); !ready) {
      // No room is this disk's state, not the backup's: the restore stays
      // staged for a start with room, and the village in place starts.
      if (ready.error().render().starts_with(kNoRoom)) {
        std::fprintf(stderr,
                     "the staged restore was not applied (it stays staged for the next "
                     "start): %s\n",
                     ready.error().render().c_str());
        return false;
      }
      const fs::path backups = paths.root / "backups";
      fs::create_directories(backups, ec);
      if (ec) return fs_error(ec);
      const fs::path kept = free_name(backups, "refused-restore-" + vorlen::file_stamp(now));
      fs::rename(staging, kept, ec);
      if (ec) return fs_error(ec);
      std::fprintf(stderr, "the staged restore was not applied (kept in %s): %s\n", kept.c_str(),
                   ready.error().render().c_str());
      return false;
    }
  }

  bool workspaces = true;
  if (auto text = detail::read_own_file(staging / "manifest.json", kMaxManifest)) {
    if (auto info = parse_manifest(*text)) workspaces = info->workspaces;
  }
  const std::vector<std::string> entries = restore_entries(workspaces);

  fs::path replaced;
  if (marker_text) {
    replaced = fs::path(std::string(trim(*marker_text)));
  } else {
    replaced = paths.root / "backups" / (std::string(kReplacedPrefix) + vorlen::file_stamp(now));
    fs::create_directories(replaced, ec);
    if (ec) return fs_error(ec);
    VORLEN_TRY(write_marker(marker, replaced));
    for (const fs::path& f : database_files(paths.db_path)) VORLEN_TRY(move_aside(f, replaced));
    for (const std::string& e : entries) VORLEN_TRY(move_aside(paths.root / e, replaced));
  }

  fs::create_directories(replaced, ec);
  if (ec) return fs_error(ec);
  for (const std::string& e : entries) {
    VORLEN_TRY(place_entry(staging / "files" / e, paths.root / e, replaced));
  }

  // The backup's attachments brought its own record of villages (or none):
  // the person's villages this data folder knew stay known.
  VORLEN_TRY(db::keep_villages_known(paths.root, replaced));

  // The backup's settings may come from anyone: only the person's
  // preferences are taken from them. A text that can't be read, or a file
  // here that can't take them, leaves this computer's settings as they are
  // and the village's restore goes on.
  if (auto text = detail::read_own_file(staging / "settings.toml", kMaxBackupSettings)) {
    if (auto restored = parse_settings_toml(*text)) {
      if (Status taken = take_restored_preferences(*restored, paths.settings_path); !taken) {
        std::fprintf(stderr, "the restored backup's settings were not taken: %s\n",
                     taken.error().render().c_str());
      }
    }
  }

  if (fs::exists(staged_db, ec)) {
    // A village this program read as rows: the start opens it as it is.
    // Without the record it is read as rows once more, nothing lost.
    const bool ours = fs::is_regular_file(fs::symlink_status(staging / kRowsRead, rows_ec));
    for (const fs::path& f : database_files(paths.db_path)) VORLEN_TRY(move_aside(f, replaced));
    fs::rename(staged_db, paths.db_path, ec);
    if (ec) return fs_error(ec);
    if (ours) (void)note_village_schema(paths);
  }

  // Until a start has the restored village open, the one it replaced can
  // take its place again.
  VORLEN_TRY(write_file_atomic(paths.root / kRestoreUnproven, replaced.native()));
  fs::remove_all(staging, ec);
  if (ec) return fs_error(ec);
  return true;
}

}  // namespace vorlen::backup
