// Copies of the open database: `vacuum_into` (a compact, consistent copy
// taken while the connection stays in use) and the daily copies kept in the
// copy folder as "daily-<YYYY-MM-DD>.sqlite", newest seven kept.
//
// Only files named "daily-*.sqlite" count as daily copies; the pre-migration
// copy, damaged files and replaced settlements in the same folder are never
// pruned here.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/base/error.h"
#include "core/db/sqlite.h"

namespace vorlen::db {

inline constexpr std::size_t kDailyCopiesKept = 7;

// Writes a copy of the database to `target`, replacing a file there.
Status vacuum_into(Connection& c, const std::filesystem::path& target);

// Makes today's copy in the copy folder beside `db_path` unless it exists,
// then deletes the oldest daily copies beyond `keep`. Returns the copy made
// now, or none when today's already existed.
Result<std::optional<std::filesystem::path>> daily_backup(Connection& c,
                                                          const std::filesystem::path& db_path,
                                                          std::size_t keep);

// The daily copies in `folder`, in listing order (callers sort).
Result<std::vector<std::filesystem::path>> daily_backup_files(const std::filesystem::path& folder);

}  // namespace vorlen::db
