// The search box's word indexes split text into SQLite's own `unicode61`
// words (case folded, diacritics kept) and keep each word four times at the
// same place: as it is, backwards behind a mark byte, and as its first and
// its last three characters behind marks of their own. A query can then
// ask for a word that ends with a text as readily as for one that begins
// with it, which is what a typed phrase needs at its two ends ("lomi ka"
// ends one word and starts the next); a short end, which fits too many
// words to gather them all, is asked for as one edge's list.
//
// A database holding these indexes needs the tokenizer on every connection
// that writes its messages or notes: `Connection::open` installs it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/db/sqlite.h"

namespace vorlen::db {

// The tokenizer's name in a table's `tokenize=` option.
inline constexpr std::string_view kWordTokenizer = "vorlen_words";

// Installs the tokenizer on a raw connection handle (`sqlite3*`).
Status install_word_tokenizer(void* db);

// What the word index is asked for a typed text.
struct WordQuery {
  std::string match;  // the FTS5 query
  // One whole word and nothing else to chain it to: its list can be as long
  // as the word is common, so it is worth reading only when that is short.
  bool lone_word = false;
};

// The FTS5 query that keeps only rows holding `text`'s words in a row: each
// word enclosed by the text as itself, the first and last (when the text
// begins or ends inside a word) as the end or the start of a word. An open
// end under five characters is asked for as the edge it ends or begins
// with, and only when the text holds no whole word; one under three is left
// out. None when no word is left or only an open one (a piece of a word is
// the trigram index's to answer), when the text is not valid UTF-8 or holds
// a NUL.
Result<std::optional<WordQuery>> word_phrase_query(Connection& c, std::string_view text);

}  // namespace vorlen::db
