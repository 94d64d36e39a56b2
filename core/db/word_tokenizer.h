// The search box's word indexes split text into SQLite's own `unicode61`
// words (case folded, diacritics kept) and keep each word twice at the same
// place: as it is, and backwards behind a mark byte. A query can then ask
// for a word that ends with a text as readily as for one that begins with
// it, which is what a typed phrase needs at its two ends ("mi ka" ends one
// word and starts the next).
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
// begins or ends inside a word) as the end or the start of a word, or left
// out when shorter than three characters (such a piece stands for too many
// words to be worth reading). None when no word is left or only an open one
// (a piece of a word is the trigram index's to answer), when the text is not
// valid UTF-8 or holds a NUL.
Result<std::optional<WordQuery>> word_phrase_query(Connection& c, std::string_view text);

}  // namespace vorlen::db
