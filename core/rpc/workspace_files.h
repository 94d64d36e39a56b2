// The files of an agent's workspace as the human sees them: the listing
// (newest first, with the folders that tools and package managers fill left
// out), the error texts of the operations that name one file, and the
// pieces in which `workspace_file` and `attachment_file` hand a file back.
//
// The walk reads the file system in place and never fails: folders and
// entries that cannot be read are passed over. It is bounded by the number of
// entries it looks at, so a copied repository or a dependency tree still
// answers quickly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/platform/files.h"

namespace vorlen::rpc {

// One listed file: its path relative to the workspace, names joined by "/",
// and its size in bytes.
struct WorkspaceEntry {
  std::string path;
  std::uintmax_t size = 0;
  bool operator==(const WorkspaceEntry&) const = default;
};

// Entries looked at in one walk, and files answered by `workspace_files`.
inline constexpr std::size_t kWalkEntryLimit = 20000;
inline constexpr std::size_t kWorkspaceListLimit = 300;
// The largest file `workspace_file` hands back (25 MiB).
inline constexpr std::uintmax_t kWorkspaceFetchLimit = 26214400;

// The largest piece of a file one answer carries (4 MiB): a page reads a
// big file piece by piece, each piece an answer that comes within its
// limit of silence even on a slow link.
inline constexpr std::int64_t kFilePieceLimit = 4 << 20;

// The piece of a file a request asks for.
struct PieceWanted {
  std::uintmax_t offset = 0;
  std::size_t length = 0;
};
// `offset` and `length` as a request gives them: none when both are absent
// and no version is asked for (the whole file, as before pieces); otherwise
// the offset (0 when absent) and the length (kFilePieceLimit when absent). A
// negative offset, and a length of 0 or less or above the limit, are
// refused.
Result<std::optional<PieceWanted>> piece_wanted(std::optional<std::int64_t> offset,
                                                std::optional<std::int64_t> length,
                                                const std::optional<std::string>& version = {});

// Pieces read one by one are each opened afresh, and the file may have been
// replaced or rewritten between two of them: every piece's answer names the
// version it came from, and a request that names the version of its first
// piece is refused when the file is another now, so pieces are never joined
// from two versions. The reader then starts again from the first piece.
inline constexpr std::string_view kFileChanged = "the file changed while it was read; try again";
// The version's name in an answer: opaque to the reader, who only compares.
std::string file_version(const FileStamp& stamp);
// Refuses a piece whose bytes are of no one version, or of another version
// than the one the request names.
Status check_version(const FilePiece& piece, const std::optional<std::string>& version);

// The answer with a piece: its bytes in base64 as "data", the file's name,
// the whole file's size and the version the piece is of.
Json piece_json(const std::string& name, const FilePiece& piece);

// Depth first from `root`: names beginning with "." and the names "venv",
// "target", "__pycache__" and "node_modules" are skipped with everything
// below them; links are neither followed nor listed; after `entry_limit`
// entries (skipped ones included) nothing more is taken. The files come
// most recently changed first, ties by path in byte order, at most `limit`.
std::vector<WorkspaceEntry> walk_workspace(const std::filesystem::path& root, std::size_t limit,
                                           std::size_t entry_limit = kWalkEntryLimit);

// "no such attachment": an attachment id that names none.
Error no_such_attachment();
// "no file called <path> in its workspace", with the path as the request
// gave it.
Error no_workspace_file(std::string_view path);

}  // namespace vorlen::rpc
