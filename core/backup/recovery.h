// Recovery of a damaged database at start.
//
// When the settlement's database cannot be opened because SQLite finds the
// file damaged, the start-up open asks `recover_damaged_database` for the
// newest daily copy that SQLite still finds sound. With one, the damaged file
// (and its "-wal" and "-shm" companions) is moved into the copy folder as
// "damaged-<stamp>.sqlite" and the copy takes its place; the copy itself
// stays where it was. Without one, nothing is touched.
//
// Runs only during start-up, while the single-instance lock is held and
// before any connection to the live database exists.
#pragma once

#include <optional>
#include <string>

#include "core/base/error.h"
#include "core/platform/data_dir.h"

namespace vorlen {
struct LocalTime;
}

namespace vorlen::backup {

// Whether a failed open means a damaged file: some error along the chain is
// an SQLite failure with primary code SQLITE_CORRUPT or SQLITE_NOTADB. Busy,
// locked, read-only, permission, full, I/O and cannot-open failures are not.
bool is_damaged_database(const Error& e);

// Whether the file at `path` opens read-only and "PRAGMA quick_check"
// answers exactly "ok". Never fails; any failure is "no".
bool is_sound_copy(const std::string& path);

// Puts the newest sound daily copy in place of the damaged database and
// returns its file name; none when no copy passes (nothing is touched then).
// A failure to move the damaged files or to copy is returned unchanged; what
// was moved before it stays moved.
Result<std::optional<std::string>> recover_damaged_database(const Paths& paths);
// The same with the clock that stamps the damaged copy's name given.
Result<std::optional<std::string>> recover_damaged_database(const Paths& paths,
                                                            const LocalTime& now);

}  // namespace vorlen::backup
