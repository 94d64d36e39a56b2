// The search box's indexes, two kinds of SQLite FTS5 table over the
// messages' text and over the library notes' titles and bodies:
//
// - `trigram` indexes narrow a substring search to the rows that hold every
//   three-character piece of the typed text. They keep no positions
//   (`detail=none`): under a third of the size of a positional one.
// - word indexes (word_tokenizer.h) keep each word's place, so a typed
//   phrase is found as words standing next to each other. Common words
//   make every trigram of a phrase common, and a rare phrase of them would
//   have the trigram index walk long lists and hand over thousands of rows
//   to check; the words' own lists are short. A piece of one word, and a
//   lone word in too many rows to read them all, are the trigram index's
//   to find.
//
// Both only narrow: the search still checks each row it reads with the same
// LIKE the scan uses, so an index can never change what is found (their
// case folding is wider than LIKE's ASCII-only folding, so they keep a
// superset of the matches). Neither keeps a copy of the text (external
// content) nor row lengths (`columnsize=0`, which only ranking needs).
//
// A row is in an index when its id is at most the index's mark in
// `search_index` (name, upto): "messages" and "library" for the trigram
// indexes, "messages_words" and "library_words" for the word indexes. A new
// database starts complete (the mark at the largest id); an older one gets
// the tables with the mark at 0 and is filled a slice at a time by
// `fill_search_index` while the program runs, the scan (or the other index)
// answering until then. Triggers keep indexed rows in step with inserts,
// updates and deletes on both sides of the mark. Word indexes split as an
// earlier version split them (`word_split` in `kv` says how) are dropped
// and filled again the same way.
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

// Indexes up to `rows` more rows of each unfinished index in one
// transaction. True once all are complete.
Result<bool> fill_search_index(Connection& c, std::int64_t rows);

// Whether the index of that mark's name is complete; false for any other
// name or a database without the marks.
Result<bool> search_index_complete(Connection& c, std::string_view mark);

// Whether every index is complete.
Result<bool> every_search_index_complete(Connection& c);

// The FTS5 query that keeps only rows holding every three-character piece
// of `text` (each quoted, AND-ed); none when `text` has fewer than three
// characters, is not valid UTF-8 or holds a NUL.
std::optional<std::string> trigram_query(std::string_view text);

}  // namespace vorlen::db
