// The key-value table: small persistent facts, one text value under one text
// key (markers of one-time migrations, the settlement shown now, budget
// records, and the like). Keys compare exactly; integers are stored as
// their decimal text.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/db/sqlite.h"

namespace vorlen::db {

// Facts the start-up and the page leave for every page of the data folder:
// a staged restore put in place at this start (its value the local time),
// and the connect screen turned away (value "1").
inline constexpr std::string_view kRestoredBackupKey = "restored_backup";
// A village a restore put in place could not be opened and gave way to the
// one it replaced: the words that say so.
inline constexpr std::string_view kRestoreGaveWayKey = "restore_gave_way";
// What the start said of a village set aside for a new one, until the
// person has read it.
inline constexpr std::string_view kVillageSetAsideKey = "village_set_aside";
inline constexpr std::string_view kConnectDismissedKey = "connect_dismissed";
// The marks of an agent's file steps that a stop may leave part way (a
// merge's, to finish; a removal's, to undo before it is kept and to finish
// after), each key ending in an agent's id. They speak of this data folder's files only: a village read from a
// file brings none.
inline constexpr std::string_view kMergeFilesKey = "merge_files:";
inline constexpr std::string_view kRemovalFilesKey = "removal_files:";

// The village's own name for itself: 32 hex digits drawn once, when its
// database is first opened, and kept in it, so it outlives restarts and goes
// wherever the database goes (a save loaded, a backup restored). A page
// keeps what it holds for a village (messages typed while its program was
// stopped, the guidance it closed) under it, because every data folder
// serves the page at the same address. Not a secret; given to signed-in
// pages only, with the snapshot.
inline constexpr std::string_view kVillageIdentityKey = "identity";
// A secret of the village (64 hex digits), drawn when its database is made
// or when it is first named the person's, kept in it and never shown or
// sent out; the record of the data folder's villages keeps a digest of it
// (persons_villages.h). A copy of the village holds it; a stranger can't.
inline constexpr std::string_view kVillageSecretKey = "village_secret";
// Draws the identity unless the database has one: a value that is not 32
// lower-case hex digits (only a file from elsewhere holds one) is replaced,
// as the identity also names folders and vault entries.
Status ensure_village_identity(Connection& c);

// The value under `key`, or none.
Result<std::optional<std::string>> kv_get(Connection& c, std::string_view key);
// Sets `key` to `value`, whether or not it existed.
Status kv_set(Connection& c, std::string_view key, std::string_view value);
// Removes `key`; an absent key is no failure.
Status kv_delete(Connection& c, std::string_view key);
// The value under `key` as an integer; 0 when absent or not an integer.
Result<std::int64_t> kv_get_int(Connection& c, std::string_view key);
Status kv_set_int(Connection& c, std::string_view key, std::int64_t value);

// Keys a caller sends with a request so that the request, sent again after
// its answer was lost, is done once. Each kind of request keeps its keys
// under a prefix of its own ("said_key:"), each naming the id of what it
// made, when, and what the request asked for (`request_digest` of its
// fields), as "<id> <unix seconds> <digest>".
//
// A key stands for one request: sent again with the same fields it answers
// what the first made; with other fields it is refused (`kKeyReused`), so a
// caller that reuses a key by mistake learns it instead of losing its
// second message to the first one's answer.
struct RequestKeys {
  std::string_view prefix;
  std::int64_t days;  // how long a key is kept after its request
};
inline constexpr std::string_view kKeyReused = "that key was already used for another message";
// What a request asked for, as 64 hex digits: SHA-256 over its fields, each
// with its length in front, so no two lists of fields share a digest.
std::string request_digest(std::initializer_list<std::string_view> fields);
// The id an earlier request with `key` made, or none; `kKeyReused` when
// that request asked for something other than `digest`. An entry that reads
// otherwise still marks the key used (its id reads 0); one kept without a
// digest (by an earlier version) answers any request.
Result<std::optional<std::int64_t>> request_key_get(Connection& c, const RequestKeys& kind,
                                                    std::string_view key, std::string_view digest);
// Keeps `key` as having made `id` at `now` for the request of `digest`, and
// lets go of keys past their time. Call it in the transaction that keeps
// what the request made, so a stop never leaves one without the other.
Status request_key_keep(Connection& c, const RequestKeys& kind, std::string_view key,
                        std::int64_t id, std::int64_t now, std::string_view digest);
Status request_key_drop(Connection& c, const RequestKeys& kind, std::string_view key);
// The id an earlier request with `key` made, whatever it asked for; none
// when the key is not kept.
Result<std::optional<std::int64_t>> request_key_made(Connection& c, const RequestKeys& kind,
                                                     std::string_view key);
// The keys of the kind kept now.
Result<std::vector<std::string>> request_keys_kept(Connection& c, const RequestKeys& kind);

// A text of one optional sign and one or more decimal digits, within the
// signed 64-bit range; nullopt for anything else.
std::optional<std::int64_t> parse_decimal_i64(std::string_view text);

}  // namespace vorlen::db
