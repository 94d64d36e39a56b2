// Applying a staged restore at start; see backup.h.
//
// Runs on the start-up thread while the single-instance lock is held and
// before the settings load or the database opens, so nothing else touches
// the data folder meanwhile. Everything moves by renames inside the data
// folder: what is replaced goes into backups/replaced-<stamp>, what is
// staged comes out of restore-pending. The marker "applying" names that
// folder once it exists and before anything moves; a start that finds the
// marker resumes where the interrupted one stopped, and the steps after it
// are written so that doing one of them twice changes nothing. A restored
// village that no start could open is undone the same way, from a record of
// its own (`kGivingWay`).
#include <algorithm>
#include <cstdio>
#include <system_error>

#include "core/backup/backup.h"
#include "core/backup/backup_internal.h"
#include "core/backup/village_in_place.h"
#include "core/base/json.h"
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

// The folder in backups/ that keeps a restored village refused, the time
// after it.
constexpr std::string_view kRefusedPrefix = "refused-restore-";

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

bool restore_giving_way(const Paths& paths) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(paths.root / kGivingWay, ec));
}

namespace {

// The record is a few hundred bytes; the reason in it is cut to this.
constexpr std::size_t kMostGivingWayBytes = 64u << 10;
constexpr std::size_t kMostWhyChars = 2000;

bool is_there(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// What the undoing of a restore moves, as its record holds it: the folder
// in backups/ holding the village the restore replaced, the folder the
// restored village goes to, the names the replaced folder held when the
// undoing began (they go back in place), and why it was undone.
struct GivingWay {
  fs::path replaced;
  fs::path refused;
  std::vector<std::string> back;
  std::string why;
};

// Every name of the data folder a restore puts in place: the database's
// files first, then the folders.
std::vector<std::string> village_names(const Paths& paths) {
  std::vector<std::string> out;
  for (const fs::path& f : database_files(paths.db_path)) out.push_back(f.filename().string());
  for (std::string& e : restore_entries(true)) out.push_back(std::move(e));
  return out;
}

std::string giving_way_text(const GivingWay& g) {
  Json back = Json::array();
  for (const std::string& e : g.back) back.push_back(e);
  return json_text(Json{{"replaced", g.replaced.filename().string()},
                        {"refused", g.refused.filename().string()},
                        {"back", std::move(back)},
                        {"why", g.why}});
}

// A folder of backups/ the record names: one leaf of the program's own kind
// there, never another place a damaged record names.
std::optional<fs::path> backups_leaf(const Paths& paths, const Json& name,
                                     std::string_view prefix) {
  if (!name.is_string()) return std::nullopt;
  const std::string& leaf = name.get_ref<const std::string&>();
  if (!leaf.starts_with(prefix) || leaf.find('/') != std::string::npos ||
      leaf.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return paths.root / "backups" / leaf;
}

// The record as this program wrote it; none when it is anything else.
std::optional<GivingWay> read_giving_way(const Paths& paths) {
  const std::optional<std::string> text =
      detail::read_own_file(paths.root / kGivingWay, kMostGivingWayBytes);
  if (!text) return std::nullopt;
  const std::optional<Json> j = try_parse_json(*text);
  if (!j || !j->is_object()) return std::nullopt;
  GivingWay g;
  auto replaced = backups_leaf(paths, json_member(*j, "replaced"), kReplacedPrefix);
  auto refused = backups_leaf(paths, json_member(*j, "refused"), kRefusedPrefix);
  const Json& back = json_member(*j, "back");
  const Json& why = json_member(*j, "why");
  if (!replaced || !refused || !back.is_array() || !why.is_string()) return std::nullopt;
  g.replaced = std::move(*replaced);
  g.refused = std::move(*refused);
  const std::vector<std::string> names = village_names(paths);
  for (const Json& e : back) {
    if (!e.is_string() ||
        std::find(names.begin(), names.end(), e.get_ref<const std::string&>()) == names.end()) {
      return std::nullopt;
    }
    g.back.push_back(e.get<std::string>());
  }
  g.why = std::string(take_chars(why.get_ref<const std::string&>(), kMostWhyChars));
  return g;
}

// From the record on, each move is made only while it is still to do, so a
// start after a stop makes the rest: a name goes aside unless the refused
// folder has it already or the person's came back in its place, and one of
// the person's comes back while the replaced folder still holds it. The
// restored village leaves whole before the person's comes back, their
// database last; the record goes last of all.
Status finish_giving_way(const Paths& paths, const GivingWay& g) {
  std::error_code ec;
  fs::create_directories(g.refused, ec);
  if (ec) return fs_error(ec);
  const auto came_back = [&](const std::string& name) {
    return std::find(g.back.begin(), g.back.end(), name) != g.back.end() &&
           !is_there(g.replaced / name);
  };
  const std::vector<std::string> names = village_names(paths);
  for (const std::string& name : names) {
    if (is_there(g.refused / name) || came_back(name) || !is_there(paths.root / name)) continue;
    VORLEN_TRY(detail::move_file(paths.root / name, g.refused / name));
    detail::at_step(kGivingWayStep);
  }
  // The folders, then the database's log and index, then the database.
  std::vector<std::string> back_order(names.rbegin(), names.rend());
  for (const std::string& name : back_order) {
    if (!is_there(g.replaced / name)) continue;
    // Nothing of the restored village stays in the way; what is there
    // (not put by this program) is kept beside it.
    VORLEN_TRY(move_aside(paths.root / name, g.refused));
    VORLEN_TRY(detail::move_file(g.replaced / name, paths.root / name));
    detail::at_step(kGivingWayStep);
  }
  for (const fs::path& folder : {paths.root, g.refused, g.replaced})
    VORLEN_TRY(sync_folder(folder));
  fs::remove(paths.root / kRestoreUnproven, ec);
  if (ec) return fs_error(ec);
  VORLEN_TRY(sync_folder(paths.root));
  detail::at_step(kGivingWayStep);
  fs::remove(paths.root / kGivingWay, ec);
  if (ec) return fs_error(ec);
  return sync_folder(paths.root);
}

}  // namespace

Result<std::optional<std::string>> give_way_to_replaced(const Paths& paths, std::string_view why) {
  GivingWay g;
  if (restore_giving_way(paths)) {
    // An undoing a stop cut is finished as it began.
    std::optional<GivingWay> read = read_giving_way(paths);
    if (!read) {
      return Error("a restore was being undone and its record " +
                   (paths.root / kGivingWay).string() +
                   " is not as Dunmir writes it; nothing was moved: the village the restore "
                   "replaced is in backups/" +
                   std::string(kReplacedPrefix) + "<stamp>");
    }
    g = std::move(*read);
  } else {
    const std::optional<fs::path> replaced = unproven_replaced(paths);
    std::error_code ec;
    if (!replaced ||
        !fs::is_regular_file(fs::symlink_status(*replaced / paths.db_path.filename(), ec))) {
      restore_proven(paths);
      return std::optional<std::string>();
    }
    // A rebuild of the restored village that a stop cut would take the
    // place of the person's village once it is back: it ends first.
    VORLEN_TRY(finish_interrupted_rows_swap(paths));
    g.replaced = *replaced;
    g.refused = free_name(paths.root / "backups",
                          std::string(kRefusedPrefix) + vorlen::file_stamp(local_now()));
    for (const std::string& name : village_names(paths)) {
      if (is_there(g.replaced / name)) g.back.push_back(name);
    }
    g.why = std::string(take_chars(why, kMostWhyChars));
    VORLEN_TRY(write_file_atomic(paths.root / kGivingWay, giving_way_text(g)));
    detail::at_step(kGivingWayStep);
  }
  VORLEN_TRY(finish_giving_way(paths, g));
  return std::optional<std::string>("the restored village could not be opened (" + g.why +
                                    "); the village it replaced is back in its place, and the "
                                    "restored one is kept in " +
                                    g.refused.string());
}

std::vector<std::string> restore_entries(bool workspaces) {
  std::vector<std::string> out = {"attachments"};
  if (workspaces) out.push_back("workspaces");
  out.push_back("kept");
  out.push_back("saves");
  return out;
}

namespace {

// The staging goes with its marker last: while the marker is there, the
// apply is under way (`restore_applying`) and the next start finishes it.
Status remove_staging(const fs::path& staging, const fs::path& marker) {
  std::error_code ec;
  std::vector<fs::path> rest;
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path() != marker) rest.push_back(it->path());
  }
  if (ec) return fs_error(ec);
  for (const fs::path& p : rest) {
    fs::remove_all(p, ec);
    if (ec) return fs_error(ec);
  }
  detail::at_step(kApplyingStep);
  fs::remove(marker, ec);
  if (ec) return fs_error(ec);
  fs::remove(staging, ec);
  if (ec) return fs_error(ec);
  return ok_status();
}

}  // namespace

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
      const fs::path kept =
          free_name(backups, std::string(kRefusedPrefix) + vorlen::file_stamp(now));
      fs::rename(staging, kept, ec);
      if (ec) return fs_error(ec);
      std::fprintf(stderr, "the staged restore was not applied (kept in %s): %s\n", kept.c_str(),
                   ready.error().render().c_str());
      return false;
    }
  }

  // The restored village is told from the person's by the folder's record
  // of its villages: one that can't be read would tell none, so that a
  // village claiming the person's identity would take their keys. The
  // restore stays staged for a start that can read it, and the village in
  // place starts.
  if (!marker_text) {
    if (Status readable = db::check_persons_villages(paths.root); !readable) {
      std::fprintf(stderr,
                   "the staged restore was not applied (it stays staged for the next start): "
                   "%s\n",
                   readable.error().render().c_str());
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
    detail::at_step(kApplyingStep);
    for (const fs::path& f : database_files(paths.db_path)) {
      VORLEN_TRY(move_aside(f, replaced));
      detail::at_step(kApplyingStep);
    }
    for (const std::string& e : entries) {
      VORLEN_TRY(move_aside(paths.root / e, replaced));
      detail::at_step(kApplyingStep);
    }
  }

  fs::create_directories(replaced, ec);
  if (ec) return fs_error(ec);
  for (const std::string& e : entries) {
    VORLEN_TRY(place_entry(staging / "files" / e, paths.root / e, replaced));
    detail::at_step(kApplyingStep);
  }

  // The backup's attachments brought its own record of villages (or none):
  // the person's villages this data folder knew stay known.
  VORLEN_TRY(db::keep_villages_known(paths.root, replaced));
  detail::at_step(kApplyingStep);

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
    // One staged by another version whose apply this start resumes is read
    // as rows here, so that its connectors can be matched to this
    // computer's; one that can't be read is left for the start's check,
    // which sets it aside, nothing of it used. Without room the start
    // fails and the next one resumes here.
    bool ours = fs::is_regular_file(fs::symlink_status(staging / kRowsRead, rows_ec));
    if (!ours) {
      Status ready = read_staged_village(staging);
      if (!ready && ready.error().render().starts_with(kNoRoom)) return ready.error();
      ours = ready.ok();
    }
    for (const fs::path& f : database_files(paths.db_path)) VORLEN_TRY(move_aside(f, replaced));
    detail::at_step(kApplyingStep);
    // The connectors' tokens stay in this computer's vault: the restored
    // village's table must not send them where the backup says.
    if (ours) {
      VORLEN_TRY(detail::keep_connectors_here(staged_db, replaced / paths.db_path.filename(),
                                              paths.root));
      detail::at_step(kApplyingStep);
    }
    fs::rename(staged_db, paths.db_path, ec);
    if (ec) return fs_error(ec);
    detail::at_step(kApplyingStep);
    if (ours) (void)note_village_schema(paths);
  }

  // Until a start has the restored village open, the one it replaced can
  // take its place again.
  VORLEN_TRY(write_file_atomic(paths.root / kRestoreUnproven, replaced.native()));
  detail::at_step(kApplyingStep);
  VORLEN_TRY(remove_staging(staging, marker));
  return true;
}

}  // namespace vorlen::backup
