// A savepoint for the store operations of several statements that must take
// effect together (stores.cpp, roads.cpp). Unlike BEGIN it nests inside a
// transaction the caller may hold; it rolls back unless released, and a
// release that fails rolls back too (db::Savepoint).
#pragma once

#include "core/db/sqlite.h"

namespace vorlen::db::internal {

using Savepoint = db::Savepoint;

}  // namespace vorlen::db::internal
