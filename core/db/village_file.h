// A village's database that comes from outside (a save to load, the village
// of a backup staged for a restore) before it is opened as the live one.
// Its schema is outside input: a view in the place of a table can give rows
// for ever, a trigger can run for ever on the first write, a generated
// column can make a value of any size on every read. So it is first read,
// on a connection of its own with a time limit and a bound on every value,
// for what this program writes: tables, their indexes, the full-text
// indexes and triggers. A view, a generated column or a virtual table of
// another kind refuses the file; the triggers are dropped, and the open
// that follows makes the program's own again. Paths of attachments longer
// than any the program stores refuse it too.
//
// The file is changed only by dropping its triggers: call it on the
// program's own copy (a load's private copy, a restore's staged file).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/base/error.h"

namespace vorlen::db {

// How long the reading may take, and the largest value it reads.
inline constexpr std::chrono::seconds kVillageFileTimeLimit{60};
inline constexpr int kMaxVillageFileValueBytes = 16 << 20;
// The longest attachment path this program stores ("attachments/<chat>/"
// and a name of at most 255 bytes, or a whole path an earlier version
// kept), with room to spare.
inline constexpr std::int64_t kMaxAttachmentPathBytes = 8192;

// What the refusals begin with.
inline constexpr std::string_view kNotAsDunmirWrites =
    "that village's database is not as Dunmir writes one";

// Reads the file as above; fails, leaving it as it was, when it is refused
// (`kNotAsDunmirWrites`, also when it can't be read within the limits) or
// can't be read at all (SQLite's error).
Status ready_village_file(const std::filesystem::path& file);

}  // namespace vorlen::db
