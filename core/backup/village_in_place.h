// The village in place at a start, made the program's own.
//
// An earlier version could load or restore a database from elsewhere as the
// village itself, schema and all: a CHECK, a collation that does not exist,
// a virtual table standing in for the paired phones. So the start tells
// whether the database in place is one this program left: after every open
// (the start's, a load's) a record in the data folder (`kSchemaRecord`)
// holds a digest of its schema, and a start whose database does not match
// it (or finds no record: the first start after an update) reads the
// village as rows into a new database of the program's own schema
// (db::read_village_in_place_rows) and puts that in its place, the old
// files kept in backups/. Its paired phones and pairing codes come along,
// but after a restore only those this folder gave since: an earlier
// version's restore put a backup's database in place whole, phones and
// all, and the newest restore's folder in backups/ (replaced-<stamp>/, made
// when it was applied) says when that was. No load of any version brought
// a phone. A normal start costs one reading of the schema.
//
// The swap is made of renames in the data folder. The new database is whole
// and on disk before a marker (`kRowsSwapMarker`) names the folder the old
// files go to; a start that finds the marker finishes the swap, and one that
// finds the new database without a marker removes it (the old one never
// moved). A village that can't be read as rows is never opened whole: it is
// treated as a damaged one, set aside, and the newest daily copy that reads
// as rows stands in; with none, the start fails and nothing is moved.
//
// The new database needs room beside the old: without room for the
// village's size and a margin (`detail::room_for_rows`) the start fails
// before anything is written, saying how much is needed and free where,
// and a disk that fills during the reading leaves no new database behind.
// Neither that nor a reading past its time limit is the file's fault: the
// village in place stays, untouched, and the next start tries again.
//
// Runs on the start-up thread under the single-instance lock, before the
// database is opened as the village.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/platform/data_dir.h"

namespace vorlen {
struct LocalTime;
}

namespace vorlen::db {
class Connection;
}

namespace vorlen::backup {

// The names in the data folder: the record of the schema this program left,
// the new database while it is made, the marker of the swap.
inline constexpr std::string_view kSchemaRecord = "village-schema";
inline constexpr std::string_view kRowsFile = ".village-rows.sqlite";
inline constexpr std::string_view kRowsSwapMarker = ".village-rows-swap";
// The folders in backups/ that keep what was in place.
inline constexpr std::string_view kAsItWasPrefix = "village-as-it-was-";
inline constexpr std::string_view kUnreadablePrefix = "village-unreadable-";

// Records the schema of the village open on `c` as the one this program
// left.
Status note_village_schema(db::Connection& c, const Paths& paths);
// The same for the database in place, closed, which this program made.
Status note_village_schema(const Paths& paths);

// What making the village in place the program's own did.
struct InPlace {
  // The line to tell on stderr, when anything was done.
  std::optional<std::string> told;
  // The daily copy that stands in for a village that could not be read.
  std::optional<std::string> stood_in;
  // With no daily copy to stand in for a village of values no column
  // holds: what the page says of the new village started in its place.
  std::optional<std::string> set_aside;
};

// As above. Nothing when there is no database in place, when it matches the
// record, or when it is damaged (the open that follows finds that and
// recovers, then calls this again). Fails, nothing moved, when the village
// can be read neither as it is nor from a daily copy, when the disk has no
// room for the new database or the reading runs past its time, or a file
// can't be moved.
Result<InPlace> make_village_in_place_own(const Paths& paths);
Result<InPlace> make_village_in_place_own(const Paths& paths, const LocalTime& now);

// A start that failed on a value of a type or range its column never holds
// (`holds_a_value_no_column_holds`: a reading's "Invalid column type", or
// SQLite's "datatype mismatch") was given it by a village an earlier
// version took in whole, and whose schema is this program's all the same.
// The start after it reads the village as rows even so, through the same
// checked reader: when its values read, nothing is done (the failure was
// not theirs); when the reader refuses one, the village is treated as a
// damaged one as above: kept in backups/village-unreadable-<stamp>/, the
// newest daily copy that reads stands in, and `told` says why.
Result<InPlace> check_village_in_place_values(const Paths& paths);
Result<InPlace> check_village_in_place_values(const Paths& paths, const LocalTime& now);
bool holds_a_value_no_column_holds(const Error& e);

// Finishes a swap a kill interrupted, or removes a new database that never
// took the village's place. Runs with the start's tidying.
Status finish_interrupted_rows_swap(const Paths& paths);

}  // namespace vorlen::backup
