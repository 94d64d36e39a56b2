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
// those this folder gave since the newest restore it recorded (an earlier
// version restored a backup whole, whatever phones it held), and only
// from plain tables that no trigger of the village's own names; a virtual
// table or a view standing in for them carries none. The copy keeps the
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
// The bound on each value the reading takes: a little above the largest
// the program itself writes in that column, so that every value of the
// person's own villages reads back, whichever version wrote it, and a file
// from elsewhere brings none larger. A text the person's page sends (a
// message, a queued request, a prompt: up to the bridge's 64 MiB) and an
// upload's text (a text file's 25 MiB, a PDF's 32 MiB of text with its page
// headings, an Office file's 64 MiB of parts) fit in every column; the
// columns that gather several such texts as JSON (a message's blocks with
// its tool calls and results, shelved answers, a share's snapshot, the
// key-value entries that keep tool results and chats' contexts, a held
// message's chain) take twice as much. The reading holds one row at a
// time, so its memory is bounded by its columns' bounds.
inline constexpr std::int64_t kMaxVillageTextBytes = std::int64_t{72} << 20;
inline constexpr std::int64_t kMaxVillageGatheredBytes = 2 * kMaxVillageTextBytes;
// The largest of them: no value of any column is read past it.
inline constexpr int kMaxVillageFileValueBytes = static_cast<int>(kMaxVillageGatheredBytes);
constexpr std::int64_t village_value_bound(std::string_view table, std::string_view column) {
  struct Gathered {
    std::string_view table, column;
  };
  constexpr Gathered kGathered[] = {
      {"messages", "blocks"},
      {"alternatives", "messages"},
      {"context_shares", "snapshot"},
      {"context_shares", "items"},
      {"kv", "value"},
      {"pending_says", "chain"},
      {"paused_work", "chain"},
  };
  for (const Gathered& g : kGathered) {
    if (g.table == table && g.column == column) return kMaxVillageGatheredBytes;
  }
  return kMaxVillageTextBytes;
}
// What the refusal of a value past its bound says, after `kNotAsDunmirWrites`.
inline constexpr std::string_view kValueTooLarge = "it holds a value larger than";
// The longest attachment path this program stores ("attachments/<chat>/"
// and a name of at most 255 bytes, or a whole path an earlier version
// kept), with room to spare.
inline constexpr std::int64_t kMaxAttachmentPathBytes = 8192;

// The whole numbers a village file may hold: every reader of them holds
// them exactly up to 2^53 - 1, the page's JSON among them. Its ids, the
// sequences of ids given and the counters of ids stay further below, so
// that the ids the program gives after the file's are still held exactly.
inline constexpr std::int64_t kMaxVillageFileInteger = (std::int64_t{1} << 53) - 1;
inline constexpr std::int64_t kMaxVillageFileId = std::int64_t{1} << 52;

// Whole numbers the program itself keeps past that bound: the stores hold
// any amount a 64-bit number holds (a friend's offer can bring that many),
// and a cart whose journey is past counting arrives at the largest; a save
// of either is the person's own.
constexpr bool village_wide_count(std::string_view table, std::string_view column) {
  return (table == "stock" && column == "amount") || (table == "carts" && column == "arrives_at");
}

// The columns that keep goods as text (goods.h: a JSON object of whole
// counts by resource), read by the stores' settling and the carts: each
// value is such an object, of at most `kMaxGoodsEntries` entries, each a
// whole number from `least` up to the largest 64-bit number (a trade's
// goods are what the stores held or a friend offered). An escrow row from
// before the want was kept holds '' there.
struct GoodsColumn {
  std::string_view table, column;
  std::int64_t least;
  bool may_be_empty = false;
};
inline constexpr std::int64_t kGoodsAnyCount = INT64_MIN;
inline constexpr GoodsColumn kVillageGoodsColumns[] = {
    {"trade_pending", "paid", 0}, {"trade_pending", "due", 0},
    {"trade_escrow", "goods", 0}, {"trade_escrow", "want", 0, true},
    {"carts", "goods", 0},        {"earnings", "goods", kGoodsAnyCount},
};
// Far above the kinds of goods the village knows.
inline constexpr std::int64_t kMaxGoodsEntries = 1000;
// The goods column `table`.`column`; null when it is none.
constexpr const GoodsColumn* village_goods_column(std::string_view table, std::string_view column) {
  for (const GoodsColumn& g : kVillageGoodsColumns) {
    if (g.table == table && g.column == column) return &g;
  }
  return nullptr;
}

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
// does not fit the program's table, a value of a type its column never
// holds or a number past those above, goods that are not as the program
// writes them (`GoodsColumn`), an attachment path longer than any
// the program stores, or a value past the bound), when the reading takes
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

// What the data folder itself recorded of how the village in place came
// to be there: the moment (seconds since the epoch) of the newest restore
// whose set-aside folder it holds, when there is one. Only a restore of an
// earlier version ever put a file's phones in place: every version's load
// kept the phones paired then, and no save or backup any version wrote
// holds one. `now` bounds the time a phone was paired.
struct InPlaceHistory {
  std::optional<std::int64_t> restored_at;
  std::string restore_folder;  // the restore's folder, as the start names it
  std::int64_t now = 0;
};

// The village in place at a start, or a daily copy of it, read the same
// way, with two differences: the reading may take longer (at least
// `kVillageInPlaceTimeLimit`, more for a village whose size asks for more),
// and its paired phones and pairing codes come along, from plain tables of
// the program's (none from a table of another kind, with a generated
// column, or named by a trigger of the village's own). After a restore,
// only those this folder gave since (`InPlaceHistory`) come: a phone whose
// row says, in the program's own form, that it was paired between the
// restore and now, and a pairing code given in that time. `from`'s log must
// be folded in first (`fold_log_and_digest_schema`); the new database is on
// disk when this answers.
inline constexpr std::chrono::minutes kVillageInPlaceTimeLimit{20};
struct InPlaceRows {
  // What of the phones and pairing codes stayed behind, and why, as the
  // start tells it; empty when all came along.
  std::string rights_left;
};
Result<InPlaceRows> read_village_in_place_rows(const std::filesystem::path& from,
                                               const std::filesystem::path& into,
                                               const InPlaceHistory& history);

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
