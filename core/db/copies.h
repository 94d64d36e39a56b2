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

// Makes today's copy in the copy folder beside `db_path` unless it exists
// (without an open temporary chat),
// then deletes the oldest daily copies beyond `keep`. Returns the copy made
// now, or none when today's already existed.
Result<std::optional<std::filesystem::path>> daily_backup(Connection& c,
                                                          const std::filesystem::path& db_path,
                                                          std::size_t keep);

// A temporary chat open now is kept nowhere but in the live village: a copy
// (today's, a save, an export, a backup) leaves out its messages, shelved
// answers, files' rows, what waits to run for it (as its closing would take)
// and its sessions (whose entries go with them by the store's triggers), and
// merges the search indexes, which keep the words of deleted rows until
// then. Runs on the copy's own connection; the caller vacuums after it.
Status leave_out_temporary_chats(Connection& copy);

// Whether the database holds a temporary chat.
Result<bool> has_temporary_chat(Connection& c);

// The daily copies in `folder`, in listing order (callers sort).
Result<std::vector<std::filesystem::path>> daily_backup_files(const std::filesystem::path& folder);

}  // namespace vorlen::db
