// The interface's search box: one typed text looked for, as a plain
// substring, in the messages of every agent and the library notes of every
// settlement.
//
// The match is SQLite's LIKE with the text escaped, so percent signs,
// underscores and backslashes the human types match only themselves. Hits are
// free JSON maps (sorted keys), message hits first, newest first in each
// group. The library panel's ranked full-text search is library.h's.
//
// A text of two or more words is looked up through the word indexes, any
// other text of three or more characters through the trigram indexes
// (search_index.h), once the index is complete; either reads only rows that
// can match, and every row is still checked with the same LIKE, so the hits
// are those of the scan, in the same order. Shorter texts, and any search
// while no index for it is complete, scan.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/db/sqlite.h"

namespace vorlen::db {

// One hit: {"agent_id","at","id","kind":"message","project_id","session_id","text"}
// or {"at","id","kind":"note","text","title","vorlen_id"}.
using SearchHit = Json;

// The text as a LIKE operand with the escape character backslash:
// backslashes doubled, then "%" and "_" preceded by a backslash.
std::string escape_like(std::string_view text);

// How the rows are found: through the indexes where they can serve, or (for
// comparisons and measurements) through the trigram indexes alone or by
// reading every row.
enum class SearchPath { best, trigrams, scan };

// Up to `limit` message hits, then up to `limit` note hits. A query that is
// empty after trimming Unicode white space gives the empty list, unread; one
// too long for LIKE (SQLite's pattern limit, 50,000 bytes once escaped) is
// refused with "the search text is too long", whichever path would run.
Result<std::vector<SearchHit>> search_messages_and_library(Connection& c, std::string_view query,
                                                           std::int64_t limit,
                                                           SearchPath path = SearchPath::best);

}  // namespace vorlen::db
