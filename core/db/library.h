// The library: each settlement's shelf of notes that agents file and the
// human reads. Filing, reading by id, the duplicate check run before filing,
// the ranked full-text search with its fallback to the newest notes, and the
// count.
//
// The full-text index `library_fts` and the triggers that keep it in step
// with `library` belong to the schema; a note is searchable as soon as its
// insert returns. Notes are never updated in place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/db/sqlite.h"

namespace vorlen::db {

// One `library` row.
struct LibraryNote {
  std::int64_t id = 0;
  std::int64_t vorlen_id = 0;
  std::string title;
  std::string body;
  std::string tags;
  std::string author;
  std::string created_at;

  OrderedJson to_json() const;
};

// Files a note stamped now; returns its id.
Result<std::int64_t> insert_library_note(Connection& c, std::int64_t vorlen_id,
                                         std::string_view title, std::string_view body,
                                         std::string_view tags, std::string_view author);

// The note with that id in any settlement, or none.
Result<std::optional<LibraryNote>> library_note_by_id(Connection& c, std::int64_t id);

// True when a note of the settlement has the same title and body, compared
// by `text_hash` (letter case and white space do not count).
Result<bool> library_has_same_note(Connection& c, std::int64_t vorlen_id, std::string_view title,
                                   std::string_view body);

// The FTS5 match expression for a typed query: each word (a run of Unicode
// letters and digits) longer than one UTF-8 byte, lower-cased, as a quoted
// prefix term, joined by " OR ". Empty when no word remains. Each term is an
// FTS5 string with its quotes doubled, so no typed text can change the
// expression.
std::string library_match_expression(std::string_view query);

// The settlement's notes matching any word of the query as a prefix in
// title, body or tags, best BM25 rank first; with no usable word, its newest
// notes. At most `limit` notes.
Result<std::vector<LibraryNote>> search_library(Connection& c, std::int64_t vorlen_id,
                                                std::string_view query, std::int64_t limit);

// The number of the settlement's notes.
Result<std::int64_t> library_count(Connection& c, std::int64_t vorlen_id);

// Notes written after reading outside data carry that source's mark
// ("notes_read:" + agent id; "library_read:" + note id for a library note).
// When notes move, the mark goes with them, or reading them would no longer
// mark the reader's turn and purging that source's copies would miss them.
// Each runs under the caller's hold (and transaction) of the database.
std::string notes_mark_key(std::int64_t agent_id);
// The key of the outside-read mark a library note carries.
std::string library_mark_key(std::int64_t note_id);
// Agent `agent_id`'s notes became library note `note_id`.
Status carry_notes_mark_to_library(Connection& c, std::int64_t agent_id, std::int64_t note_id);
// Text read from `source` joined agent `agent_id`'s notes: the mark names
// it beside what it named before ("A and B"), once. An empty source adds
// nothing.
Status join_notes_mark(Connection& c, std::int64_t agent_id, std::string_view source);
// Agent `from`'s notes joined agent `to`'s: its mark joins theirs.
Status carry_notes_mark_to_notes(Connection& c, std::int64_t from, std::int64_t to);

}  // namespace vorlen::db
