// File modes and safe writes. The data folder and the files that hold secrets
// (settings.toml, the vault's files, the push key, the MCP config file) must
// not be readable by other users: folders are made 0700 and secret files
// 0600, whatever the umask says. A file that others read while we write it
// (settings.toml, for one) is replaced atomically: a temporary file in the
// same folder is written, flushed to disk and renamed over the old one, so a
// reader sees the old text or the new, never half of one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace vorlen {

inline constexpr unsigned kPrivateFileMode = 0600;
inline constexpr unsigned kPrivateDirMode = 0700;

// Creates `dir` and its missing parents; every folder it makes gets mode
// 0700. Folders that exist are left as they are. A path that exists but is
// not a folder fails with "File exists".
Status create_private_dir(const std::filesystem::path& dir);

// What marks the temporary names the two writes below use:
// ".<name>.tmp-<pid>-<n>" (see `hidden_temp_name`).
inline constexpr std::string_view kAtomicWriteMark = ".tmp-";

// Writes `bytes` to `path` atomically with mode `mode` (the umask is not
// applied). The folder must exist. On failure the old file is untouched and
// no temporary file is left behind.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                         unsigned mode = kPrivateFileMode);

// Makes the renames and removals done in `folder` durable. Some file
// systems cannot sync a folder; that is not reported.
Status sync_folder(const std::filesystem::path& folder);

// Writes a new file at `path` whole, with mode `mode`, only when no file has
// that name: false (nothing written) when one exists. Of several writers
// racing for one name exactly one succeeds, and no reader ever sees the new
// file partly written.
Result<bool> write_file_exclusive(const std::filesystem::path& path, std::string_view bytes,
                                  unsigned mode = kPrivateFileMode);

// Creates an empty file with mode 0600 when none exists; an existing file is
// left as it is. Used for files that other code then opens and fills.
Status create_private_file(const std::filesystem::path& path);

// Sets the permission bits of an existing file or folder.
Status set_file_mode(const std::filesystem::path& path, unsigned mode);

// The permission bits of a file or folder.
Result<unsigned> file_mode(const std::filesystem::path& path);

// The whole content of a file.
Result<std::string> read_file(const std::filesystem::path& path);

// What a file that is no ordinary file is told as, where the program keeps
// one of its own.
inline constexpr std::string_view kNotOrdinaryFile =
    "not an ordinary file (a pipe, a device or a folder is never written there by Dunmir); "
    "move it out of the way";

// The whole content of a file this program writes itself (settings.toml,
// the vault's files, the push key, what a staged restore holds), only when
// it is an ordinary file; a link is followed to what it names. The open
// never waits: a pipe or a device in the file's place is let go at once and
// fails with "reading <path>: " + kNotOrdinaryFile. A missing file fails
// with ENOENT, as with `read_file`.
Result<std::string> read_own_file(const std::filesystem::path& path);

// The last `most` bytes (all of it when shorter) of such a file, a log for
// one, read the same way.
Result<std::string> read_own_file_tail(const std::filesystem::path& path, std::uintmax_t most);

// Overwrites a regular file in place with zero bytes over its whole length
// and flushes them to disk, so that the old bytes do not outlive the file
// once it is deleted. A symbolic link is refused ("Too many levels of
// symbolic links"), never followed; a missing file fails with its error.
Status overwrite_with_zeros(const std::filesystem::path& path);

// The whole content of a file of at most `limit` bytes; nullopt, with no
// more than `limit` bytes read, when the file opened is larger. Only an
// ordinary file is read, as `read_own_file` reads one.
Result<std::optional<std::string>> read_file_at_most(const std::filesystem::path& path,
                                                     std::uintmax_t limit);

// What tells one version of a file from another: its modification time alone
// misses two writes within one tick of the file system's clock, but every
// atomic replace brings a new inode. Two writes in place within one tick
// that leave the size as it was still share a stamp.
struct FileStamp {
  std::filesystem::file_time_type mtime;
  std::uintmax_t inode = 0;
  std::uintmax_t size = 0;
  bool operator==(const FileStamp&) const = default;
};
// The file's stamp, or nullopt when its status cannot be read.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// A piece of a file of at most `limit` bytes: up to `length` bytes from
// `offset` on (fewer at its end, none from past it), the size of the file
// opened and the stamp of the version the bytes came from; nullopt when the
// file is larger than `limit`. Only the piece is read, never the rest of the
// file. Only an ordinary file is read, as `read_own_file` reads one.
//
// A file written in place while the piece is read would give bytes of two
// versions: the read is tried again, and when the file kept changing the
// stamp is absent, saying the bytes belong to no one version.
struct FilePiece {
  std::string bytes;
  std::uintmax_t size = 0;
  std::optional<FileStamp> stamp;
};
Result<std::optional<FilePiece>> read_file_piece(const std::filesystem::path& path,
                                                 std::uintmax_t offset, std::size_t length,
                                                 std::uintmax_t limit);

}  // namespace vorlen
