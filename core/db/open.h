// Opening the settlement's database.
//
// `open_database` opens (or creates) the file in WAL mode with foreign keys
// on and a 5 s busy time-out, copies a file that still holds settlements from
// before the work records into the copy folder ("before-work-v1-<stamp>.sqlite",
// taken before anything is changed), then runs the schema batches and the
// migrations, and gives a database without a village identity its own (kv.h).
// A damaged file, or one that is not a database, fails with
// SQLite's SQLITE_CORRUPT or SQLITE_NOTADB code, before anything is written.
//
// Messages can hold keys, so at every open the database, its companions
// (-wal, -shm, -journal) and the copies in the copy folder are made the
// owner's alone (0600, the folder 0700), however they were made before; a new
// file is created 0600, and SQLite gives its companions the same mode.
//
// `checkpoint_database` folds the write-ahead log into the file and empties
// it, so that the file alone holds everything (a clean stop calls it last).
#pragma once

#include <filesystem>
#include <string>

#include "core/base/error.h"
#include "core/db/sqlite.h"

namespace vorlen::db {

inline constexpr int kBusyTimeoutMs = 5000;

// The page cache of a connection, in KiB: as much as SQLite may hold in the
// whole program, so that a connection searching alone can keep the thousands
// of scattered rows a search checks (SQLite's default is 2 MB), while the
// program's limit keeps every connection together within the same bound.
inline constexpr int kPageCacheKib = static_cast<int>(kSqliteMemoryBytes >> 10);

// The folder for copies of a database: "backups" beside the file.
std::filesystem::path copy_folder(const std::filesystem::path& db_path);

// Opens the database at `db_path`, with copies written to `backups_dir`.
Result<Connection> open_database(const std::filesystem::path& db_path,
                                 const std::filesystem::path& backups_dir);
// The same with the copy folder beside the file.
Result<Connection> open_database(const std::filesystem::path& db_path);

// The modes above, on their own (the open applies them first).
Status make_database_private(const std::filesystem::path& db_path,
                             const std::filesystem::path& backups_dir);

// PRAGMA wal_checkpoint(TRUNCATE); fails when the log could not be folded in
// whole (another connection reading, for one).
Status checkpoint_database(Connection& c);

// A new in-memory database with the full schema and migrations.
Result<Connection> open_memory_database();

// The path as text; bytes that are not valid UTF-8 become U+FFFD.
std::string lossy_path_string(const std::filesystem::path& path);

}  // namespace vorlen::db
