// The database's tables, indexes, FTS5 index and triggers.
//
// Every statement is "IF NOT EXISTS", so running the batches on a database
// that already has them changes nothing. The batches create only declared
// columns; columns added in later versions are appended by the migrations
// (migrate.h), which keeps the column order of new and migrated databases
// alike.
#pragma once

#include <array>
#include <string_view>

#include "core/base/error.h"
#include "core/db/sqlite.h"

namespace vorlen::db {

// The nine schema batches, in the order they run. The first begins with the
// WAL journal-mode and foreign-key pragmas.
extern const std::array<std::string_view, 9> kSchemaBatches;

// Runs the nine batches in order; the first failing statement ends it.
Status create_schema(Connection& c);

}  // namespace vorlen::db
