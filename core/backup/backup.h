// Backups of the settlement on this computer: the archive (`.dunmir`, a ZIP
// with the manifest, the settings without secrets, a cleaned copy of the
// database and the data folder's working folders), exporting one, reading
// and checking one, staging one for the next start, and applying the staged
// restore at start.
//
// Secrets never enter an archive: the API keys and the [cloud] table are
// left out of its settings, paired phones and pairing codes out of its
// database, and the vault's folder is not walked. Nothing a restore replaces
// is deleted: the settlement before a restore goes to
// `backups/before-restore-<stamp>.dunmir`, and what the applied restore
// displaces to `backups/replaced-<stamp>`.
//
// Everything here is synchronous and runs on the caller's thread (an
// operation's, or the start-up's). The database lock is held only while the
// live database is copied and while the lists of the manifest are read.
// Restores run one at a time within the process; exports may overlap, each
// with a temporary copy of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/platform/data_dir.h"

namespace vorlen {
struct CoreState;
struct LocalTime;
}  // namespace vorlen

namespace vorlen::backup {

inline constexpr std::string_view kFormat = "dunmir-backup";
inline constexpr std::uint32_t kVersion = 1;

// The staging folders of a restore, in the data folder.
inline constexpr std::string_view kPending = "restore-pending";
inline constexpr std::string_view kPendingPart = "restore-pending.part";
inline constexpr std::string_view kApplyingMarker = "applying";
// The step a test may stop at while a staged restore is applied: after the
// marker is written, after each move, after `kRestoreUnproven` is written
// and once the staging holds nothing but the marker.
inline constexpr std::string_view kApplyingStep = "restore: applying";

// The messages of reading and restoring.
inline constexpr std::string_view kNotABackup = "that isn't a Dunmir backup";
inline constexpr std::string_view kNewerBackup =
    "that backup is from a newer Dunmir; update Dunmir first";
inline constexpr std::string_view kStrangePlace = "that backup has a file in a strange place";
inline constexpr std::string_view kNoVillage = "the backup has no village in it";
inline constexpr std::string_view kVillageUnreadable = "the backup's village can't be read";
inline constexpr std::string_view kVillageEmpty = "the backup's village is empty";
inline constexpr std::string_view kNoRoom = "there isn't room on this disk to restore that backup";
inline constexpr std::string_view kRestoreNotApplied =
    "the village in place is as it was, and the restore is not applied";

// What a restore leaves free beyond the bytes it unpacks: a tenth of them,
// and never less than this.
inline constexpr std::uint64_t kRestoreSpareBytes = 512ull << 20;

// A manifest larger than this is no backup of ours.
inline constexpr std::size_t kMaxManifest = 1u << 20;
// A backup's settings text larger than this is not staged nor read: the
// restore goes on and this computer's settings stay as they are. The
// program's own file is a few kilobytes.
inline constexpr std::size_t kMaxBackupSettings = 256u << 10;

// The manifest of an archive, and what exporting, reading and restoring
// return (`bytes` then holds the archive file's size).
struct BackupInfo {
  std::string format{kFormat};
  std::uint32_t version = kVersion;
  std::string created_at;
  std::string app_version;
  std::vector<std::string> villages;
  std::uint64_t agents = 0;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  bool workspaces = true;
  bool operator==(const BackupInfo&) const = default;
};

// The manifest as the archive stores it: keys in declaration order, two
// spaces a level, no final line break.
std::string manifest_text(const BackupInfo& info);
// Reads a manifest; the errors name the field ("missing field `created_at`",
// "duplicate field `format`", "invalid type: ..., expected ...") and the
// place in the text.
Result<BackupInfo> parse_manifest(std::string_view text);
// The record as an operation answers it (keys in ascending order).
Json backup_info_json(const BackupInfo& info);

// ---- Export ----

// The local time as "%Y%m%d-%H%M%S", the stamp of temporary copies,
// before-restore copies, replaced folders and saves.
std::string file_stamp();

// One file of the archive: its entry name below "files/" and where it is.
struct BackupFile {
  std::string name;  // relative to the data folder, forward slashes
  std::filesystem::path path;
};

// Appends every regular file under `folder` in listing order, depth first.
// Links met inside are skipped, never followed, and so are special files
// (a FIFO would hold the export up for ever); `folder` itself may be a link
// to a folder. A missing folder adds nothing; a folder that cannot be
// listed fails.
Status collect_backup_files(const std::filesystem::path& root, const std::filesystem::path& folder,
                            std::vector<BackupFile>& list);

// The `settings.toml` entry: the file's text without the API keys and
// [cloud]; empty when the file cannot be read or is not TOML.
std::string settings_without_secrets(const std::filesystem::path& settings_path);

// Writes one archive of the running settlement to `target` (through a part
// file of its own beside it, "<target's name>-<unique tail>.dunmir-part",
// moved into place when complete) and returns its manifest with `bytes` the
// archive's size.
Result<BackupInfo> write_backup(CoreState& state, const std::filesystem::path& target,
                                bool include_workspaces);
// `write_backup` with the workspaces.
Result<BackupInfo> export_backup(CoreState& state, const std::filesystem::path& target);
// The default target of an export: backups/Dunmir-<%Y-%m-%d-%H%M%S>.dunmir.
std::filesystem::path default_export_path(const Paths& paths, const LocalTime& now);

// ---- Reading and restoring ----

// Opens and checks an archive and returns its manifest with `bytes` the
// file's size. Reads only the central directory and the manifest.
Result<BackupInfo> read_backup(const std::filesystem::path& path);

// The entry's path inside the folder it is unpacked to ("." steps dropped,
// ".." steps applied), or "that backup has a file in a strange place" for a
// name holding NUL, an absolute one, or one that climbs above the top.
Result<std::filesystem::path> check_entry_name(std::string_view name);

// The staged village ("vorlen.sqlite" in `folder`) read as rows into a
// database of the program's own (db::read_village_rows: nothing of the
// backup's schema comes along, nor any phone or pairing code), which takes
// its place; `kRowsRead` is then written beside it, so that the start that
// applies the restore knows it for one of its own. Fails, the staged file
// as it was, with `kVillageUnreadable` and the reason, or with `kNoRoom`
// and the room needed and free when the disk has none for the rows (or
// runs out while they are written).
inline constexpr std::string_view kRowsRead = "rows-read";
Status read_staged_village(const std::filesystem::path& folder);

// The staged database opens as the live one does (its migrations run; a
// copy an earlier version's file needs goes into `backups`) and holds at
// least one settlement.
Status check_settlement(const std::filesystem::path& staged_db,
                        const std::filesystem::path& backups);

// Checks the archive, unpacks what a restore takes into `restore-pending`,
// writes the before-restore copy and answers the archive's manifest. The
// running settlement is not changed; the next start applies the restore.
// An archive whose staged entries declare more than the disk can hold, with
// room to spare, is refused before anything is written; a restore that
// fails later leaves no staging folder behind, and a restore staged before
// it stays pending (a new one replaces it only once whole). A clean stop of
// the program waits for a staging under way to end, as for a load
// (core/state/stop_gate.h); one asked for once the stop has begun is
// refused with `kStoppingNoRestore`.
Result<BackupInfo> restore_backup(CoreState& state, const std::filesystem::path& path);
inline constexpr std::string_view kStoppingNoRestore =
    "Dunmir is quitting, so the backup was not restored; restore it again once Dunmir has "
    "started";

// Whether a staged restore waits for the next start.
bool restore_pending(const Paths& paths);

// Whether a start was applying a staged restore when it stopped (its
// marker is still there): the next start finishes the apply, and the
// village it puts in place is judged only once that is done.
bool restore_applying(const Paths& paths);

// ---- Applying at start ----

// The data-folder entries a restore replaces, in order.
std::vector<std::string> restore_entries(bool workspaces);

// Renames `path` into `folder` under its own name, or "<name>.<n>" with the
// first free n from 1 when the name is taken there. Nothing when nothing is
// at `path` (links followed).
Status move_aside(const std::filesystem::path& path, const std::filesystem::path& folder);

// Finishes the swap of a village read as rows in its place
// (`finish_interrupted_rows_swap`), finishes or undoes a load a kill
// interrupted (`finish_interrupted_load`),
// keeps the villages loads set aside (`keep_set_aside_villages`), and
// removes what an interrupted export, save, load, cloud backup or staging
// left behind: only names this program makes. Runs at start under the
// single-instance lock, before the database opens; returns the lines to
// tell the person; fails only when a village set aside cannot be put back
// in its empty place.
Result<std::vector<std::string>> tidy_data_folder(const Paths& paths);

// Applies a staged restore: true when one was applied, false when none was
// pending. An interrupted apply is finished by the next call. Of the
// staged settings only the person's preferences are taken
// (`take_restored_preferences`): a backup may come from anyone.
Result<bool> apply_pending_restore(const Paths& paths);
Result<bool> apply_pending_restore(const Paths& paths, const LocalTime& now);

// A restore applied leaves `kRestoreUnproven` in the data folder, naming
// the folder in backups/ that holds the village it replaced, until a start
// with the restored village has opened it (`restore_proven`). While it is
// there and no apply is under way (a start failed with the restored
// village, or stopped before it had it open), `give_way_to_replaced` puts
// the replaced village back in its place and the restored one into
// backups/refused-restore-<stamp>, and answers the line that tells so,
// `why` the restored one could not be opened; none when no restore waits
// to be proven or the village it replaced held no database (the restored
// one then stays).
//
// The undoing is made of renames. Before the first, `kGivingWay` (written
// whole under a temporary name) names the two folders, the names to move
// back and why; a start that finds it (`restore_giving_way`) finishes the
// undoing through `give_way_to_replaced` before anything opens the village,
// and answers the same line. `kRestoreUnproven` goes after the last rename,
// the record after it.
inline constexpr std::string_view kRestoreUnproven = "restore-unproven";
inline constexpr std::string_view kGivingWay = "restore-giving-way";
// The step a test may stop at: after the record is written, after each
// rename and after `kRestoreUnproven` is removed.
inline constexpr std::string_view kGivingWayStep = "restore: giving way";
bool restore_unproven(const Paths& paths);
void restore_proven(const Paths& paths);
bool restore_giving_way(const Paths& paths);
Result<std::optional<std::string>> give_way_to_replaced(const Paths& paths, std::string_view why);

}  // namespace vorlen::backup
