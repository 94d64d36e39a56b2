// Which attachment files a row may reach: only a file that a row of its own
// village made. A village can come from elsewhere (a save dropped into the
// saves folder), and its rows then name whatever path they like; one that
// names the person's own file must neither serve it nor remove it.
//
// A file stored since names had their random tag is named
// "<id>-<16 hex digits>-<name>": the tag is drawn when the file is made and
// is known only to the rows of the village that made it (and their saves
// and backups), so naming the file is proof enough. A file stored before
// that is named "<id>-<name>", which anyone can guess; such a file is
// reached only by a row that says of it what the row that made it said
// (where it lies, its size and the second it came), as recorded once, when
// this data folder's attachments first met this version: the record of
// older files, in the attachments folder, so that it travels with the files
// in a backup and is made again from a restored backup of an earlier
// version. It holds digests, never names.
//
// Serving (whole and in pieces, opening, the model's media and pictures)
// and removing all go through `made_attachment_file`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/db/sqlite.h"

namespace vorlen::db {

// What an attachment row says of its file, as `kAttachmentFileColumns`
// select it.
struct AttachmentFileRow {
  std::string path;
  std::int64_t size = 0;
  std::string created_at;
};
inline constexpr std::string_view kAttachmentFileColumns = "path, size, created_at";
// Reads the three columns from `first` on.
Result<AttachmentFileRow> attachment_file_row(const Row& row, std::size_t first = 0);

// The file of the row, found from the data folder (`attachment_file_path`),
// when a row of this village made it; empty otherwise, so that the row is
// listed as gone and nothing of it is ever removed.
std::filesystem::path made_attachment_file(const std::filesystem::path& root,
                                           const AttachmentFileRow& row);

// The file a picture kept in a message's blocks names (a prepared picture's
// copy, or a scanned PDF), found from the data folder, when an attachment
// row of this village made it; empty otherwise.
std::filesystem::path made_picture_file(Connection& c, const std::filesystem::path& root,
                                        std::string_view kept);

// Whether a stored file's name carries its upload's random tag.
bool has_upload_tag(std::string_view file_name);

// The record of older files, in the data folder's attachments folder.
inline constexpr std::string_view kOlderFilesName = ".older-files";
// How much of the record is read, and how much of the saves it is made from.
inline constexpr std::uintmax_t kMaxOlderFilesBytes = 32u << 20;
inline constexpr std::size_t kMaxSealedSaves = 1000;
inline constexpr std::int64_t kMaxSealedRowsPerVillage = 200'000;

// At start, when the attachments folder holds no record (its first start
// with this version, or a backup of an earlier version restored): records
// the older files that the live village's rows and the saves in `saves`
// name, each only when it is there with the size its row says. Files with a
// tag need no record. A record that is there, even unreadable, is left as it
// is: made again it could take in a save dropped in since.
Status record_older_files(Connection& live, const std::filesystem::path& root,
                          const std::filesystem::path& saves);

}  // namespace vorlen::db
