// Bringing a database written by an earlier version forward.
//
// Both open operations run `migrate_database`, then `migrate_work`, then
// `forget_deleted_chats`, then `mark_kept_try_agains`, after the schema
// batches. Every step either is harmless to repeat or is guarded by a marker
// in `kv`, so on a current database they change nothing (apart from capping
// old building levels, which every open does).
//
// Markers: `growth_units` = "tends", `economy` = "v2", `work` = "work-v1",
// `chat_ends` = "v1", `try_again_rows` = "v1".
#pragma once

#include <string_view>

#include "core/base/error.h"
#include "core/db/sqlite.h"

namespace vorlen::db {

// Appends `column` with `declaration` to `table` unless it is there already.
// `table`, `column` and `declaration` are fixed texts of the program.
Status add_column_if_missing(Connection& c, std::string_view table, std::string_view column,
                             std::string_view declaration);

// The columns later versions added (those of both migrations below), on
// every table that lacks them; nothing else.
Status add_later_columns(Connection& c);

// Missing columns, old trees folded into plantings, old stock names, building
// levels capped, growth converted to tends (once) and the first economy's
// buildings, trees and tree seeds refunded as lumber, stone and wheat (once).
Status migrate_database(Connection& c);

// The work columns, old road prints moved into their table, and once: a
// "General" project for each settlement without one and a conversation for
// each session without one, old allow rules dropped, `work` set.
Status migrate_work(Connection& c);

// Once: what earlier versions left named by the id of a deleted session or
// conversation, whose id a new one may take (its key-value entries,
// earnings and shelved answers; its conversation and that conversation's
// attachment rows; a task's or a share's mention), goes, as the store's
// triggers now take it with the row. Files stay: a save may name them.
Status forget_deleted_chats(Connection& c);

// Once: a "Try again" an earlier version kept for its agent, written before
// kept messages carried `retry`, is marked as one, so that it runs against
// the copy of its message its failed turn stored rather than storing it
// again.
Status mark_kept_try_agains(Connection& c);

// True for an existing database that holds settlements but has not had the
// one-time work step yet (the open copies such a file first). Reads only.
Result<bool> needs_work_snapshot(Connection& c);

}  // namespace vorlen::db
