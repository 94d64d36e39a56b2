// What the backup files share among themselves: private temporary files
// with names no other run or call can take, and the cleaned copy of the live
// database that both an archive and a save carry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/backup/zip_io.h"
#include "core/base/error.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::backup {

// Opens an archive for reading: "can't open <path>" with the system's reason
// when the file cannot be opened; "that isn't a Dunmir backup" with the
// reader's reason when it is no ZIP archive.
Result<ZipReader> open_backup_archive(const std::filesystem::path& path);

// The names a load uses in the data folder: the marker that names the two
// files while they move, the live database set aside, the save's copy.
inline constexpr std::string_view kLoadMarker = ".load-swap";
inline constexpr std::string_view kLoadAsidePrefix = ".load-old-";
inline constexpr std::string_view kLoadCopyPrefix = ".load-";
// The temporary database copy of an export, and the note beside it that
// names the archive's part file while it is written.
inline constexpr std::string_view kExportCopyPrefix = ".export-";
inline constexpr std::string_view kExportNoteSuffix = ".part-path";
inline constexpr std::string_view kPartExtension = ".dunmir-part";
// The folder in backups/ a restore moves what it replaces into, the start's
// stamp after it.
inline constexpr std::string_view kReplacedPrefix = "replaced-";

}  // namespace vorlen::backup

namespace vorlen::backup::detail {

// `prefix` + the stamp + "-" + the process id + "-" + a counter + `suffix`:
// a name no other call of this run makes, nor another run in the same
// second.
std::string unique_name(std::string_view prefix, std::string_view suffix);

// Creates a new empty file (mode 0600, created exclusively) in `folder`
// under a `unique_name`, and returns its path. Two calls never get the same
// name.
Result<std::filesystem::path> claim_unique_file(const std::filesystem::path& folder,
                                                std::string_view prefix, std::string_view suffix);

// A consistent copy of the live database (taken under the database lock)
// in a new private file of `folder`, without paired devices and pairing
// codes. On failure nothing of the copy is left.
Result<std::filesystem::path> cleaned_database_copy(CoreState& state,
                                                    const std::filesystem::path& folder,
                                                    std::string_view prefix);

// Deletes a file, ignoring every failure.
void remove_quietly(const std::filesystem::path& path);

// Moves `from` into the saves folder `folder` as the save `base` (a
// `save_file_name`), or, when a file has that name, the first of
// "<stem>-2.vorlen", "-3" and on that none has: never in another file's
// place, even against a save racing for the same name. Returns the name
// once it is on disk. On failure `from` is where it was.
Result<std::string> take_save_name(const std::filesystem::path& folder,
                                   const std::filesystem::path& from, const std::string& base);

// Renames `from` to `to`: "cannot move <from> to <to>" with the system's
// reason when the rename fails.
Status move_file(const std::filesystem::path& from, const std::filesystem::path& to);

// The steps of a change made of several file moves call this between them,
// so that a test can look at the disk as a kill at that step would leave
// it. Does nothing unless a test set a hook.
void at_step(std::string_view step);
void set_step_hook(std::function<void(std::string_view step)> hook);

// The same for a step that can fail: what a test's hook returns for `step`
// is taken as that step's failure. Succeeds unless a test set a hook.
Status fault_at(std::string_view step);
void set_fault_hook(std::function<Status(std::string_view step)> hook);

// The content of a file this program wrote whole, when it is an ordinary
// file of at most `limit` bytes; none otherwise (missing, unreadable, too
// big, or a pipe, a device, a folder or a link, which the program never
// writes there). Never waits: a pipe is opened without blocking and let go.
std::optional<std::string> read_own_file(const std::filesystem::path& path, std::size_t limit);

// Room on the disk for a village read as rows beside the one it came from
// (room.cpp). The bytes free to this user on the disk of `folder`; a test
// may answer in the disk's place.
Result<std::uint64_t> free_bytes(const std::filesystem::path& folder);
void set_free_bytes_probe(std::function<Result<std::uint64_t>(const std::filesystem::path&)> probe);
// What reading the database `file` (and its log) as rows into a new one
// beside it needs free: its size, and a tenth more (never less than
// `kRowsSpareBytes`) for the new database's own indexes and journal and
// what the data folder writes meanwhile.
inline constexpr std::uint64_t kRowsSpareBytes = 64ull << 20;
std::uint64_t room_for_rows(const std::filesystem::path& file);
// Whether an error (anywhere along its chain) is a disk that ran out of
// room: SQLite's "database or disk is full", or the system's ENOSPC or
// EDQUOT.
bool is_out_of_room(const Error& e);
// "<doing>: it needs N MB free in <folder> and only M MB are free there;
// <after>", the free bytes as they stand now. Fails with that text when
// `folder`'s disk has less than `needed` free; a disk that can't be asked
// is let through, and a write then says what it meets.
Error no_room(std::string_view doing, const std::filesystem::path& folder, std::uint64_t needed,
              std::string_view after);
Status check_room_for(std::string_view doing, const std::filesystem::path& folder,
                      std::uint64_t needed, std::string_view after);

// Fails with "the data folder was moved or deleted; nothing is being saved"
// when the live database file is no longer where it was opened.
Status check_data_folder(CoreState& state);

// Matches the connectors of a restored village (the database `staged_db`,
// not yet in place) to this computer, whose vault in `root` keeps their
// tokens: a connector the village it replaces (`replaced_db`) has keeps
// that village's row, and so does one only that village has; one only the
// restored village has stays unless the vault holds a token under its name
// (read or write), which its address must not steer. When the village
// replaced is missing or can't be read, the rule on tokens alone decides
// (and stderr says why). Runs again with the same result, so an apply cut
// short may repeat it. Fails, the staged file as it was, when the staged
// village can't be written.
Status keep_connectors_here(const std::filesystem::path& staged_db,
                            const std::filesystem::path& replaced_db,
                            const std::filesystem::path& root);

}  // namespace vorlen::backup::detail
