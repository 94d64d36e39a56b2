// What a stopped run left in the data folder; see backup.h.
//
// Only names this program makes are touched, each by the file that makes
// it, and only when they are ordinary files: the temporary copies of a load
// (not the village it set aside, which is kept; see saves.h), an export, a
// save and a cloud backup ("." + a fixed prefix), their SQLite side files,
// a file written whole under a temporary name at the top (the load's
// marker, the settings), the part files of archives in `backups` and of a
// staged restore, the part file of an export outside the data folder,
// which the export's note names, and the copies uploads were read from. Runs at start under the
// single-instance lock, so none of them is in use.
#include <optional>
#include <string>
#include <system_error>

#include "core/backup/backup.h"
#include "core/backup/backup_internal.h"
#include "core/backup/saves.h"
#include "core/backup/village_in_place.h"
#include "core/db/open.h"
#include "core/platform/file_names.h"
#include "core/platform/files.h"

namespace vorlen::backup {

namespace fs = std::filesystem;

namespace {

// A temporary file of ours: `prefix`, anything, then `suffix`, maybe with
// one of SQLite's side-file endings after it.
struct TempName {
  std::string_view prefix;
  std::string_view suffix;
};

// ".load-" covers ".load-old-" too, whose villages `remove_temps` passes over.
constexpr TempName kRootTemps[] = {
    {kLoadCopyPrefix, ".sqlite"},   {kExportCopyPrefix, ".sqlite"},
    {".cloud-backup-", ".dunmir"},  {".cloud-backup-", kPartExtension},
    {".cloud-restore-", ".dunmir"}, {".cloud-restore-", kPartExtension},
};
constexpr TempName kSavesTemps[] = {{".save-", ".sqlite"}};
constexpr TempName kBackupsTemps[] = {{"", kPartExtension}};

bool is_temp(std::string_view name, const TempName& t) {
  if (!name.starts_with(t.prefix)) return false;
  for (std::string_view side : {"", "-wal", "-shm", "-journal"}) {
    if (name.size() <= side.size() || !name.ends_with(side)) continue;
    std::string_view stem = name.substr(0, name.size() - side.size());
    if (stem.size() > t.prefix.size() + t.suffix.size() && stem.ends_with(t.suffix)) {
      return true;
    }
  }
  return false;
}

// A file `write_file_atomic` was writing: ".<name>.tmp-<pid>-<n>".
bool is_atomic_write_temp(std::string_view name) {
  return is_hidden_temp_name(name, kAtomicWriteMark);
}

// An interrupted export's part file, named by its note when it is one of
// ours: a regular file whose name ends in ".dunmir-part". The caller has
// seen that the note is an ordinary file.
void remove_noted_part(const fs::path& note) {
  if (auto text = detail::read_own_file(note, 4096)) {
    fs::path part(*text);
    std::error_code ec;
    if (part.is_absolute() && part.filename().native().ends_with(kPartExtension) &&
        fs::is_regular_file(fs::symlink_status(part, ec))) {
      detail::remove_quietly(part);
    }
  }
  detail::remove_quietly(note);
}

template <std::size_t N>
void remove_temps(const fs::path& folder, const TempName (&names)[N], bool atomic_writes = false) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::string name = it->path().filename().native();
    // The program writes ordinary files alone; anything else is not ours
    // (and a pipe would hold the start if it were opened).
    std::error_code st_ec;
    if (!fs::is_regular_file(it->symlink_status(st_ec))) continue;
    if (name.starts_with(kExportCopyPrefix) && name.ends_with(kExportNoteSuffix)) {
      remove_noted_part(it->path());
      continue;
    }
    // A village set aside by a load is the person's
    // (`keep_set_aside_villages`); only its index goes, SQLite makes it again.
    if (name.starts_with(kLoadAsidePrefix) && !name.ends_with("-shm")) continue;
    if (atomic_writes && is_atomic_write_temp(name)) {
      detail::remove_quietly(it->path());
      continue;
    }
    for (const TempName& t : names) {
      if (is_temp(name, t)) {
        detail::remove_quietly(it->path());
        break;
      }
    }
  }
}

// The copies an upload's text was read from ("upload-" and a random tail);
// nothing else of that folder.
void remove_upload_copies(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::error_code st_ec;
    if (!fs::is_regular_file(it->symlink_status(st_ec))) continue;
    if (it->path().filename().native().starts_with("upload-")) detail::remove_quietly(it->path());
  }
}

}  // namespace

Result<std::vector<std::string>> tidy_data_folder(const Paths& paths) {
  // The village's database read as rows, taking its place when a kill came.
  VORLEN_TRY(finish_interrupted_rows_swap(paths));
  VORLEN_TRY(finish_interrupted_load(paths));
  std::vector<std::string> told = VORLEN_TRY(keep_set_aside_villages(paths));
  remove_temps(paths.root, kRootTemps, true);
  remove_temps(paths.saves, kSavesTemps);
  remove_temps(paths.root / "backups", kBackupsTemps);
  remove_upload_copies(paths.root / "tmp" / "attach");
  std::error_code ec;
  fs::remove_all(paths.root / kPendingPart, ec);
  return told;
}

}  // namespace vorlen::backup
