// Which attachment files a row may reach: only a file that a row of its own
// village made. A village can come from elsewhere (a save dropped into the
// saves folder), and its rows then name whatever path they like; one that
// names the person's own file must neither serve it nor remove it.
//
// A file stored since names had their random tag is named
// "<id>-<16 hex digits>-<name>": the tag is drawn when the file is made and
// is known only to the rows of the village that made it (and their saves
// and backups), so naming the file is proof enough. A file stored before
// that is named "<id>-<name>", which anyone can guess; such a file was made
// in this data folder by one of the person's own villages, so it is reached
// by a row of a village the data folder names as the person's
// (persons_villages.h), when the file is an ordinary file of the size the
// row says. The village is the one the row was read from: its identity
// comes with the row (`kAttachmentFileColumns`), so a row read before a
// load and removed after it still answers for its own village.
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

// What an attachment row says of its file, and the identity of the village
// it was read from, as `kAttachmentFileColumns` select them.
struct AttachmentFileRow {
  std::string path;
  std::int64_t size = 0;
  std::string village;
};
inline constexpr std::string_view kAttachmentFileColumns =
    "path, size, coalesce((SELECT CAST(value AS TEXT) FROM kv WHERE key='identity' AND "
    "length(value)=32), '')";
// Reads the columns from `first` on.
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

}  // namespace vorlen::db
