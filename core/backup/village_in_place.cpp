// The village in place made the program's own; see village_in_place.h.
//
// The swap's states, each left by one rename or removal, and what a start
// that finds it does (`finish_interrupted_rows_swap`):
//   the new database being written, no marker: it is removed; the village
//     in place is as it was, and the check runs again;
//   the marker written: the old files go to the folder it names, the new
//     database takes their place, the marker goes;
//   the old database moved, or the new one in place: the same, from there.
// The record of the schema is written with the new database's digest before
// the marker, so whichever database a kill leaves in place, the next start
// reads it as rows again only when it is not the new one.
#include "core/backup/village_in_place.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "core/backup/backup.h"
#include "core/backup/backup_internal.h"
#include "core/backup/recovery.h"
#include "core/base/time.h"
#include "core/base/unicode.h"
#include "core/db/copies.h"
#include "core/db/open.h"
#include "core/db/village_file.h"
#include "core/platform/files.h"
#include "core/platform/os_error.h"

namespace vorlen::backup {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMostRecordBytes = 4096;
constexpr std::string_view kBackups = "backups";
// The most entries of backups/ looked at for the newest restore's folder.
constexpr std::size_t kMostBackupsEntries = 10'000;

fs::path side_file(const fs::path& p, std::string_view suffix) {
  return fs::path(p.native() + std::string(suffix));
}

Result<bool> is_there(const fs::path& p) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return os_error("cannot look at " + db::lossy_path_string(p), ec);
  }
  return fs::exists(st);
}

Status move_if_present(const fs::path& from, const fs::path& to) {
  if (!VORLEN_TRY(is_there(from))) return ok_status();
  return detail::move_file(from, to);
}

void remove_rows_file(const Paths& paths) {
  const fs::path rows = paths.root / kRowsFile;
  for (std::string_view side : {"", "-wal", "-shm", "-journal"}) {
    detail::remove_quietly(side_file(rows, side));
  }
}

// The folder the marker names, when the marker is one this program wrote:
// "backups/" and a folder of one of the two kinds, nothing else.
std::optional<fs::path> read_marker(const Paths& paths) {
  auto text = detail::read_own_file(paths.root / kRowsSwapMarker, kMostRecordBytes);
  if (!text) return std::nullopt;
  std::string_view name = trim(*text);
  const std::string prefix = std::string(kBackups) + "/";
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view leaf = name.substr(prefix.size());
  if (leaf.find('/') != std::string_view::npos || leaf.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  if (!leaf.starts_with(kAsItWasPrefix) && !leaf.starts_with(kUnreadablePrefix)) {
    return std::nullopt;
  }
  return paths.root / kBackups / std::string(leaf);
}

// From the marker on: the files in place go to `aside`, the new database
// takes their place, the marker goes. Each step runs only while its source
// is there, so a start after a kill runs what is left. When the new
// database is gone (not by this program), the village set aside goes back
// rather than leave its place empty.
Status complete_swap(const Paths& paths, const fs::path& aside) {
  const fs::path rows = paths.root / kRowsFile;
  const fs::path kept = aside / paths.db_path.filename();
  if (VORLEN_TRY(is_there(rows))) {
    VORLEN_TRY(create_private_dir(aside));
    // The log and any journal belong with the file they were written for.
    VORLEN_TRY(move_if_present(paths.db_path, kept));
    detail::at_step("rows: aside");
    for (std::string_view side : {"-wal", "-journal"}) {
      VORLEN_TRY(move_if_present(side_file(paths.db_path, side), side_file(kept, side)));
    }
    detail::remove_quietly(side_file(paths.db_path, "-shm"));
    std::error_code ec;
    fs::rename(rows, paths.db_path, ec);
    if (ec) return os_error("cannot move the new database into its place", ec);
    detail::at_step("rows: in place");
  } else if (!VORLEN_TRY(is_there(paths.db_path)) && VORLEN_TRY(is_there(kept))) {
    for (std::string_view side : {"-wal", "-journal"}) {
      VORLEN_TRY(move_if_present(side_file(kept, side), side_file(paths.db_path, side)));
    }
    VORLEN_TRY(move_if_present(kept, paths.db_path));
  }
  VORLEN_TRY(sync_folder(paths.root));
  std::error_code ec;
  fs::remove(paths.root / kRowsSwapMarker, ec);
  if (ec) return os_error("cannot remove " + std::string(kRowsSwapMarker), ec);
  VORLEN_TRY(sync_folder(paths.root));
  detail::at_step("rows: settled");
  return ok_status();
}

// What a start short of room says: it needs room for one more copy of the
// village beside it, and the village in place is as it was.
constexpr std::string_view kNoRoomToRead =
    "there isn't room to read the village into a new database, which is done once";
constexpr std::string_view kDiskFilled =
    "the disk filled while the village was read into a new database, which is done once";
constexpr std::string_view kNothingChanged =
    "nothing was changed, and the next start does it once there is room";
constexpr std::string_view kRemovedNothingChanged =
    "the new database was removed and nothing was changed, and the next start does it once "
    "there is room";

// A failure to write the new database or its record because the disk ran
// out of room, told as such; any other failure as it is.
Error told_room(const Paths& paths, std::uint64_t needed, Error e) {
  if (!detail::is_out_of_room(e)) return e;
  return Error::wrap(
      detail::no_room(kDiskFilled, paths.root, needed, kRemovedNothingChanged).message(),
      std::move(e));
}

// The new database read from a village.
struct ReadRows {
  std::string digest;  // of its schema
  // What of the phones and pairing codes stayed behind; empty when all came.
  std::string rights_left;
};

// The folder the newest restore moved what it replaced into: the last by
// its stamp, of the first `kMostBackupsEntries` entries of backups/; empty
// when there is none.
fs::path last_replaced(const Paths& paths) {
  fs::path out;
  std::error_code ec;
  std::size_t seen = 0;
  for (fs::directory_iterator it(paths.root / kBackups, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (++seen > kMostBackupsEntries) break;
    const std::string name = it->path().filename().native();
    std::error_code st;
    if (!name.starts_with(kReplacedPrefix) || !fs::is_directory(it->symlink_status(st))) continue;
    if (out.empty() || name > out.filename().native()) out = it->path();
  }
  return out;
}

// The moment a restore's folder names ("replaced-YYYYMMDD-HHMMSS", the
// local time the restore was applied), in seconds since the epoch; none
// for a name of another form.
std::optional<std::int64_t> stamped_moment(std::string_view name) {
  name.remove_prefix(std::min(name.size(), kReplacedPrefix.size()));
  if (name.size() < 15 || name[8] != '-') return std::nullopt;
  int parts[6];
  const std::size_t at[6] = {0, 4, 6, 9, 11, 13};
  const std::size_t width[6] = {4, 2, 2, 2, 2, 2};
  for (std::size_t i = 0; i < 6; ++i) {
    int v = 0;
    for (std::size_t k = at[i]; k < at[i] + width[i]; ++k) {
      if (name[k] < '0' || name[k] > '9') return std::nullopt;
      v = v * 10 + (name[k] - '0');
    }
    parts[i] = v;
  }
  std::tm tm{};
  tm.tm_year = parts[0] - 1900;
  tm.tm_mon = parts[1] - 1;
  tm.tm_mday = parts[2];
  tm.tm_hour = parts[3];
  tm.tm_min = parts[4];
  tm.tm_sec = parts[5];
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

// What the data folder recorded of how its village came in: the newest
// restore's folder in backups/, and when that restore was applied. Its
// name and the time the folder last changed (when the restore moved the
// last of what it replaced in) both say so: the earlier counts, as the
// time zone may have changed since, or a copy of the folder its times.
db::InPlaceHistory history_of(const Paths& paths) {
  db::InPlaceHistory out;
  out.now = now_seconds();
  const fs::path replaced = last_replaced(paths);
  if (replaced.empty()) return out;
  out.restore_folder = "backups/" + db::lossy_path_string(replaced.filename()) + "/";
  std::optional<std::int64_t> at = stamped_moment(replaced.filename().native());
  struct stat st {};
  if (::stat(replaced.c_str(), &st) == 0) {
    const std::int64_t changed = static_cast<std::int64_t>(st.st_mtime);
    at = at ? std::min(*at, changed) : changed;
  }
  // A folder that tells no time: no phone of the village is known to have
  // been paired since.
  out.restored_at = at.value_or(out.now + 1);
  return out;
}

// Reads `from` as rows into the new database; on failure nothing of it is
// left. Nothing is written without room for the whole new database beside
// `from`.
Result<ReadRows> read_into_rows(const Paths& paths, const fs::path& from, std::uint64_t needed) {
  const fs::path rows = paths.root / kRowsFile;
  remove_rows_file(paths);
  VORLEN_TRY(detail::check_room_for(kNoRoomToRead, paths.root, needed, kNothingChanged));
  Result<ReadRows> read = [&]() -> Result<ReadRows> {
    VORLEN_TRY(create_private_file(rows));
    detail::at_step("rows: reading");
    ReadRows out;
    out.rights_left =
        VORLEN_TRY(db::read_village_in_place_rows(from, rows, history_of(paths))).rights_left;
    VORLEN_TRY(sync_folder(paths.root));
    out.digest = VORLEN_TRY(db::fold_log_and_digest_schema(rows));
    return out;
  }();
  if (!read) {
    remove_rows_file(paths);
    return told_room(paths, needed, std::move(read).error());
  }
  return read;
}

// A new, empty village of the program's own schema in the place the rows
// are read into, whole on disk; its schema's digest. On failure nothing of
// it is left.
Result<std::string> new_village_rows(const Paths& paths) {
  const fs::path rows = paths.root / kRowsFile;
  remove_rows_file(paths);
  Result<std::string> made = [&]() -> Result<std::string> {
    VORLEN_TRY(create_private_file(rows));
    { auto c = VORLEN_TRY(db::open_database(rows, db::copy_folder(paths.db_path))); }
    VORLEN_TRY(sync_folder(paths.root));
    return db::fold_log_and_digest_schema(rows);
  }();
  if (!made) remove_rows_file(paths);
  return made;
}

// What the start says of phones left behind.
std::string rights_told(const ReadRows& read) {
  if (read.rights_left.empty()) return {};
  return "; " + read.rights_left;
}

// A folder name in backups/ that nothing has yet.
Result<fs::path> free_aside(const Paths& paths, std::string_view prefix, const LocalTime& now) {
  const std::string stem = std::string(prefix) + file_stamp(now);
  fs::path folder = paths.root / kBackups / stem;
  for (unsigned n = 2; VORLEN_TRY(is_there(folder)); ++n) {
    folder = paths.root / kBackups / (stem + "-" + std::to_string(n));
  }
  return folder;
}

Status write_record(const Paths& paths, std::string_view digest) {
  return write_file_atomic(paths.root / kSchemaRecord, std::string(digest) + "\n");
}

// Puts the new database, whole and on disk, in the village's place; the
// files in place go to `aside`. Until the marker is written nothing has
// moved, and a failure removes the new database.
Status swap_rows_in(const Paths& paths, const fs::path& aside, std::string_view digest,
                    std::uint64_t needed) {
  // Whichever of the two a kill leaves in place, only the new one matches.
  Status ready = write_record(paths, digest);
  detail::at_step("rows: read");
  if (ready) {
    ready = write_file_atomic(paths.root / kRowsSwapMarker,
                              std::string(kBackups) + "/" + aside.filename().native() + "\n");
  }
  if (!ready) {
    remove_rows_file(paths);
    return told_room(paths, needed, std::move(ready).error());
  }
  detail::at_step("rows: marked");
  // A failure from here on is finished by the next start's tidying.
  return complete_swap(paths, aside);
}

// A village refused only for a value larger than the bound of its column:
// the bounds sit above all the program writes, so this is no damage, and a
// daily copy in its place would lose its newest rows.
bool too_large(const Error& e) {
  return e.render().starts_with(std::string(db::kNotAsDunmirWrites) + ": " +
                                std::string(db::kValueTooLarge));
}

// A reading refused for the file's own sake (its schema, a row, a damaged
// page), as opposed to a value only too large or a failure of this
// computer: a full disk, or a reading past its time limit. Nothing of the
// file's runs while it is read (its tables are read in order, none of its
// indexes, triggers or functions), so its time follows its size, and the
// limit grows with the size; a reading that still runs past it met a disk
// slower than the limit allows for, which is no fault of the file. Taking
// the daily copy in its place would lose the person's newest rows for this
// computer's sake, so the start fails instead, nothing moved.
bool unreadable(const Error& e) {
  if (too_large(e)) return false;
  return e.render().starts_with(db::kNotAsDunmirWrites) || is_damaged_database(e);
}

// What stops the start rather than give way to an older daily copy: no
// room on the disk or a reading past its time (this computer's state, which
// may pass by the next start), or a value only too large.
bool for_now(const Error& e) {
  return detail::is_out_of_room(e) || e.render().find(db::kReadTookTooLong) != std::string::npos ||
         too_large(e);
}

std::string seconds_text(std::chrono::steady_clock::duration d) {
  auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

}  // namespace

Status note_village_schema(db::Connection& c, const Paths& paths) {
  return write_record(paths, VORLEN_TRY(db::schema_digest(c)));
}

Status note_village_schema(const Paths& paths) {
  return write_record(paths, VORLEN_TRY(db::fold_log_and_digest_schema(paths.db_path)));
}

namespace {

// `make_village_in_place_own`; with `values`, a village whose schema is the
// one this program left is read as rows too, only to know its values: when
// they read, it stays as it is.
Result<InPlace> own_in_place(const Paths& paths, const LocalTime& now, bool values) {
  const std::string where = db::lossy_path_string(paths.db_path);
  std::error_code ec;
  // A first start makes its database; a pipe or a folder in its place is
  // the open's to refuse.
  if (!fs::is_regular_file(fs::status(paths.db_path, ec))) return InPlace{};
  // The owner's alone and writable by them, as every open makes it, before
  // its log is folded in.
  VORLEN_TRY(db::make_database_private(paths.db_path, db::copy_folder(paths.db_path)));
  auto digest = db::fold_log_and_digest_schema(paths.db_path);
  if (!digest) {
    if (is_damaged_database(digest.error())) return InPlace{};
    return Error::wrap("reading the schema of the village's database " + where, digest.error());
  }
  auto record = detail::read_own_file(paths.root / kSchemaRecord, kMostRecordBytes);
  const bool as_left = record && trim(*record) == *digest;
  if (as_left && !values) return InPlace{};

  const auto began = std::chrono::steady_clock::now();
  // Its log was folded in just now: the file holds all of it.
  const std::uint64_t needed = detail::room_for_rows(paths.db_path);
  auto read = read_into_rows(paths, paths.db_path, needed);
  if (read && as_left) {
    remove_rows_file(paths);
    return InPlace{};
  }
  if (read) {
    const fs::path aside = VORLEN_TRY(free_aside(paths, kAsItWasPrefix, now));
    VORLEN_TRY(swap_rows_in(paths, aside, read->digest, needed));
    InPlace out;
    out.told = "the village was read as rows into a new database in " +
               seconds_text(std::chrono::steady_clock::now() - began) +
               "; its database as it was is kept in backups/" +
               db::lossy_path_string(aside.filename()) + "/" + rights_told(*read);
    return out;
  }
  if (!unreadable(read.error())) {
    return Error::wrap("the village's database " + where +
                           " could not be read into a new one; it is left as it was",
                       read.error());
  }

  // Treated as a damaged database: the newest daily copy that reads as
  // rows stands in, and the village in place is kept beside the copies.
  std::vector<fs::path> copies =
      db::daily_backup_files(db::copy_folder(paths.db_path)).value_or(std::vector<fs::path>{});
  std::sort(copies.begin(), copies.end());
  for (auto it = copies.rbegin(); it != copies.rend(); ++it) {
    const std::uint64_t room = detail::room_for_rows(*it);
    auto copy = read_into_rows(paths, *it, room);
    // A copy this computer could not read now (no room, too slow) stops
    // the start, nothing moved, rather than give way to an older copy and
    // lose the newer one's rows; any other failure gives way as before.
    if (!copy && !for_now(copy.error())) continue;
    if (!copy) {
      return Error::wrap("the village's database " + where + " can't be read as rows (" +
                             read.error().render() + "), and the daily copy " +
                             db::lossy_path_string(it->filename()) +
                             " could not be read in its place; both are left as they were",
                         copy.error());
    }
    const fs::path aside = VORLEN_TRY(free_aside(paths, kUnreadablePrefix, now));
    VORLEN_TRY(swap_rows_in(paths, aside, copy->digest, room));
    InPlace out;
    out.stood_in = db::lossy_path_string(it->filename());
    out.told = "the village's database can't be read as rows (" + read.error().render() +
               "); the daily copy " + *out.stood_in + " stands in for it, and the database as it " +
               "was is kept in backups/" + db::lossy_path_string(aside.filename()) + "/" +
               rights_told(*copy);
    return out;
  }
  // A village an earlier version took in whole, holding a value no column
  // holds: every start would fail on it, and the person could not reach
  // the page to load a save of theirs. It is kept beside the copies and a
  // new village starts in its place.
  if (values) {
    auto made = new_village_rows(paths);
    if (!made) {
      return Error::wrap("the village's database " + where + " can't be read as rows (" +
                             read.error().render() +
                             ") and no daily copy in backups/ can stand in for it; a new village "
                             "could not be made in its place, and it is left as it was",
                         made.error());
    }
    const fs::path aside = VORLEN_TRY(free_aside(paths, kUnreadablePrefix, now));
    VORLEN_TRY(swap_rows_in(paths, aside, *made, needed));
    const std::string kept = "backups/" + db::lossy_path_string(aside.filename()) + "/";
    InPlace out;
    out.told = "the village's database can't be read as rows (" + read.error().render() +
               ") and no daily copy in backups/ can stand in for it; it is kept in " + kept +
               " and a new village starts in its place";
    out.set_aside = "It holds a value Dunmir can't read (" + read.error().render() +
                    "), and no daily copy could stand in for it. It is kept in " + kept +
                    "; load a save of yours to go on.";
    return out;
  }
  return Error::wrap("the village's database " + where +
                         " can't be read as rows and no daily copy in backups/ can stand in for "
                         "it; it is left as it was",
                     read.error());
}

}  // namespace

Result<InPlace> make_village_in_place_own(const Paths& paths) {
  return make_village_in_place_own(paths, local_now());
}

Result<InPlace> make_village_in_place_own(const Paths& paths, const LocalTime& now) {
  return own_in_place(paths, now, false);
}

Result<InPlace> check_village_in_place_values(const Paths& paths) {
  return check_village_in_place_values(paths, local_now());
}

Result<InPlace> check_village_in_place_values(const Paths& paths, const LocalTime& now) {
  return own_in_place(paths, now, true);
}

bool holds_a_value_no_column_holds(const Error& e) {
  const std::string text = e.render();
  return text.find(db::kInvalidColumnType) != std::string::npos ||
         text.find("datatype mismatch") != std::string::npos;
}

Status finish_interrupted_rows_swap(const Paths& paths) {
  const fs::path marker = paths.root / kRowsSwapMarker;
  std::error_code ec;
  fs::file_status st = fs::symlink_status(marker, ec);
  std::optional<fs::path> aside;
  // Anything but an ordinary file of ours is no marker (and a pipe is never
  // opened for reading).
  if (fs::is_regular_file(st)) aside = read_marker(paths);
  if (!aside) {
    // Never marked: the new database never took the village's place.
    if (fs::is_regular_file(st)) detail::remove_quietly(marker);
    remove_rows_file(paths);
    return ok_status();
  }
  if (Status done = complete_swap(paths, *aside); !done) {
    return Error::wrap("finishing the new database of the village (named by " +
                           db::lossy_path_string(marker) + ")",
                       done.error());
  }
  return ok_status();
}

}  // namespace vorlen::backup
