// A village's database that comes from outside (a save to load, the village
// of a backup to restore) is read as rows, never used as a database of its
// own. Its schema is outside input: a CHECK constraint can fail or slow
// every later write, a collation that does not exist can fail every start,
// a virtual table can stand in for a plain one, a view or a trigger can run
// for ever. So the program makes a new database with its own schema (the
// tables, columns, indexes and triggers a fresh village has, before the
// data migrations) and copies into it the columns it knows of the tables it
// knows, from plain tables of the file only. The file is read on a
// connection of its own, read-only, with `trusted_schema=OFF`, none of the
// program's functions, a time limit and a bound on every value; nothing of
// its schema but the names of its tables and columns is ever used, and it
// is never opened as the village.
//
// Rights never come from a file: paired devices and pairing codes (with
// their passkeys and push subscriptions) are not read. The one exception is
// the village in place at a start (`read_village_in_place_rows`): its
// phones were paired in this very folder, so they are carried, but only
// when the folder's record of its villages shows it the person's (an
// earlier version loaded a save from elsewhere whole, its phones with it),
// and only from plain tables; a virtual table or a view standing in for
// them carries none. The copy keeps the
// file's key-value entries, the markers of its migrations among them, so
// the open that follows brings an earlier version's rows forward as it
// always has; the full-text indexes are made again from the copied rows by
// the program's own triggers and filling.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace vorlen::db {

struct VillagesRecords;

// How long the reading may take. Nothing of the file's runs while it is
// read, so its time follows its size: a base, and an allowance for each
// started gigabyte of the file (and its log) on a disk far slower than the
// one the figure was measured on, up to a bound no village of this
// program's reaches on any working disk.
inline constexpr std::chrono::seconds kVillageFileTimeLimit{60};
inline constexpr std::chrono::seconds kVillageFileTimePerGigabyte{300};
inline constexpr std::chrono::hours kVillageFileMostTime{6};
std::chrono::seconds village_file_time_limit(std::uint64_t bytes);
// The bytes of a database file and of its log beside it; what can't be
// looked at counts as nothing (its open then says why).
std::uint64_t bytes_with_log(const std::filesystem::path& file);
// The largest value the reading takes.
inline constexpr int kMaxVillageFileValueBytes = 16 << 20;
// The longest attachment path this program stores ("attachments/<chat>/"
// and a name of at most 255 bytes, or a whole path an earlier version
// kept), with room to spare.
inline constexpr std::int64_t kMaxAttachmentPathBytes = 8192;

// What the refusals begin with.
inline constexpr std::string_view kNotAsDunmirWrites =
    "that village's database is not as Dunmir writes one";
// What a reading past its time limit begins with: this computer was slower
// than the limit allows for the file's size, which says nothing of the file.
inline constexpr std::string_view kReadTookTooLong = "reading that village's database (";

// Reads the village file `from` as rows into a new database at `into` (an
// empty file, or none), as above; `from` is never changed. The village it
// makes says, under persons_villages.h `kReadFromKey`, the digest of
// `from`'s bytes, and nothing a file brought there. Fails when the
// file is refused (`kNotAsDunmirWrites` and the reason: a view or a virtual
// table in the place of a table it reads, a generated column, a row that
// does not fit the program's table, an attachment path longer than any the
// program stores, or a value past the bound), when the reading takes
// longer than `village_file_time_limit` allows for the file's size
// (`kReadTookTooLong`), or can't be read at all (SQLite's error, a full
// disk among them); `into` then holds nothing to use, and the caller
// removes it.
Status read_village_rows(const std::filesystem::path& from, const std::filesystem::path& into);

// The first settlement's and its first Mayor's rows of the village file
// `from`, as `village_founding` digests them (each value as text, empty for
// none), read as above within `most` and with no value longer than
// `kMaxFoundingValueBytes`. An error when the file can't be read so, or its
// tables are not plain ones; empty values when it has no settlement.
// Beside them, the identity the village says it has (empty for none), read
// the same way; none at all when the file has no plain key-value table or
// the entry can't be read so (only read when it has a settlement). And,
// read from the schema's own tables only, what the file has of the held
// messages' table and of the table of a temporary chat's earlier sessions,
// which later versions add at every open (also only with a settlement).
inline constexpr int kMaxFoundingValueBytes = 4096;
enum class SaysTable {
  none,   // no `pending_says` at all
  plain,  // a plain table
  other,  // a view or a virtual table, or columns that can't be read
};
struct FoundingRows {
  std::string settlement_id, settlement_at, mayor_id, mayor_at;
  std::optional<std::string> identity;
  // A secret (persons_villages.h kVillageSecretKey) in its plain key-value
  // table.
  bool secret = false;
  SaysTable says = SaysTable::none;
  // A `session_id` column in the plain `pending_says`.
  bool says_session = false;
  // Anything named `earlier_sessions`, of whatever kind.
  bool earlier_sessions = false;
};
Result<FoundingRows> read_founding_rows(const std::filesystem::path& from,
                                        std::chrono::milliseconds most);

// The village in place at a start, or a daily copy of it, read the same
// way, with two differences: the reading may take longer (at least
// `kVillageInPlaceTimeLimit`, more for a village whose size asks for more),
// and its paired phones and pairing codes come along from plain tables of
// the program's (none from a table of another kind or with a generated
// column) when the records of the data folder's villages show the rows
// read as the person's village (`why_not_recorded_as_persons`). `from`'s
// log must be folded in first (`fold_log_and_digest_schema`); the new
// database is on disk when this answers.
inline constexpr std::chrono::minutes kVillageInPlaceTimeLimit{20};
struct InPlaceRows {
  // Why the phones and pairing codes stayed behind (the person pairs each
  // phone again); empty when they came along.
  std::string rights_left;
};
Result<InPlaceRows> read_village_in_place_rows(const std::filesystem::path& from,
                                               const std::filesystem::path& into,
                                               const VillagesRecords& records);

// A digest of a database's schema (each entry's kind, names and statement,
// never where its pages lie), to tell whether it is the schema this
// program left. A schema no village of ours has (too many entries, too
// much text) gets a digest no record holds.
class Connection;
Result<std::string> schema_digest(Connection& c);

// Opens the database at `path` as it stands (its log and any journal a
// crash left are read, nothing of its schema runs: no function of ours,
// `trusted_schema=OFF`, a time limit that follows the size of the file and
// its log), answers `schema_digest`, and folds
// its write-ahead log into the file, so that a reading of the file alone
// (`read_village_in_place_rows`) misses no committed row.
Result<std::string> fold_log_and_digest_schema(const std::filesystem::path& path);

}  // namespace vorlen::db

namespace vorlen::db::detail {

// A test shortens the limit of every reading of rows (never of the
// folding of a log) to `most`, as a disk far slower than any real one would
// make it; none puts the limits above back.
void set_rows_time_limit(std::optional<std::chrono::milliseconds> most);

}  // namespace vorlen::db::detail
