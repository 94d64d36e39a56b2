// The search box's indexes: SQLite FTS5 tables with the `trigram` tokenizer
// over the messages' text and the library notes' titles and bodies, which
// narrow a substring search to the rows that hold every three-character
// piece of the typed text. They only narrow: the search still checks each
// row it reads with the same LIKE the scan uses, so the index can never
// change what is found (its case folding is wider than LIKE's ASCII-only
// folding, so it keeps a superset of the matches).
//
// The indexes keep no copy of the text (external content), no positions
// (`detail=none`) and no row lengths (`columnsize=0`, which only ranking
// needs): under a third of the size of a positional index, and the check
// with LIKE settles what positions would.
//
// A row is indexed when its id is at most its table's mark in
// `search_index` (name, upto). A new database starts complete (the mark at
// the largest id); an older one gets the tables with the mark at 0 and is
// filled a slice at a time by `fill_search_index` while the program runs,
// the scan answering until then. Triggers keep indexed rows in step with
// inserts, updates and deletes on both sides of the mark.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/db/sqlite.h"

namespace vorlen::db {

// The mark of a complete index: every id, present and future.
inline constexpr std::int64_t kIndexComplete = INT64_MAX;

// Creates the index tables, their triggers and marks when missing; harmless
// to repeat. Tables that hold no rows yet start complete.
Status ensure_search_index(Connection& c);

// Indexes up to `rows` more rows of each unfinished table in one
// transaction. True once both are complete.
Result<bool> fill_search_index(Connection& c, std::int64_t rows);

// Whether the index of "messages" or "library" is complete; false for any
// other name or a database without the marks.
Result<bool> search_index_complete(Connection& c, std::string_view table);

// The FTS5 query that keeps only rows holding every three-character piece
// of `text` (each quoted, AND-ed); none when `text` has fewer than three
// characters, is not valid UTF-8 or holds a NUL.
std::optional<std::string> trigram_query(std::string_view text);

}  // namespace vorlen::db
