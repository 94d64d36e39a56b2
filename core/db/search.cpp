// The combined search over messages and library notes; see search.h.
//
// Messages of kind "system" are never found; messages of removed agents and
// of every settlement are. Only a message's text is searched, not its blocks.
// A message of an open temporary chat's earlier session is found in that
// chat's project.
// The two statements run one after the other without a transaction; they
// only read.
#include "core/db/search.h"

#include "core/base/unicode.h"
#include "core/db/search_index.h"
#include "core/db/word_tokenizer.h"

namespace vorlen::db {

namespace {

constexpr std::string_view kMessageHits =
    "SELECT m.id, m.agent_id, m.session_id, COALESCE(c.project_id, ce.project_id), m.text,\n"
    "  m.created_at FROM messages m\n"
    "LEFT JOIN conversations c ON c.session_id = m.session_id\n"
    "LEFT JOIN earlier_sessions e ON e.session_id = m.session_id\n"
    "LEFT JOIN conversations ce ON ce.id = e.conversation_id\n"
    "WHERE m.text LIKE ?1 ESCAPE '\\' AND m.kind <> 'system' ORDER BY m.id DESC LIMIT ?2";

constexpr std::string_view kNoteHits =
    "SELECT id, vorlen_id, title, body, created_at FROM library\n"
    "WHERE title LIKE ?1 ESCAPE '\\' OR body LIKE ?1 ESCAPE '\\' ORDER BY id DESC LIMIT ?2";

// The same, reading only the rows an index keeps, newest first; ?3 is the
// index query.
std::string indexed_message_hits(std::string_view index) {
  const std::string i(index);
  return "SELECT m.id, m.agent_id, m.session_id, COALESCE(c.project_id, ce.project_id), m.text,\n"
         "  m.created_at\n"
         "FROM " +
         i + " JOIN messages m ON m.id = " + i +
         ".rowid\n"
         "LEFT JOIN conversations c ON c.session_id = m.session_id\n"
         "LEFT JOIN earlier_sessions e ON e.session_id = m.session_id\n"
         "LEFT JOIN conversations ce ON ce.id = e.conversation_id\n"
         "WHERE " +
         i +
         " MATCH ?3 AND m.text LIKE ?1 ESCAPE '\\' AND m.kind <> 'system'\n"
         "ORDER BY " +
         i + ".rowid DESC LIMIT ?2";
}

std::string indexed_note_hits(std::string_view index) {
  const std::string i(index);
  return "SELECT l.id, l.vorlen_id, l.title, l.body, l.created_at\n"
         "FROM " +
         i + " JOIN library l ON l.id = " + i +
         ".rowid\n"
         "WHERE " +
         i +
         " MATCH ?3 AND (l.title LIKE ?1 ESCAPE '\\' OR l.body LIKE ?1 ESCAPE "
         "'\\')\n"
         "ORDER BY " +
         i + ".rowid DESC LIMIT ?2";
}

// One table's two indexes, each with its statement, built once. A word
// index's mark in `search_index` is its own name; the trigram indexes' marks
// are their tables' names.
struct Indexes {
  std::string words;
  std::string trigram_mark;
  std::string words_hits;
  std::string trigram_hits;
};

const Indexes& message_indexes() {
  static const Indexes ix{"messages_words", "messages", indexed_message_hits("messages_words"),
                          indexed_message_hits("messages_trigram")};
  return ix;
}

const Indexes& note_indexes() {
  static const Indexes ix{"library_words", "library", indexed_note_hits("library_words"),
                          indexed_note_hits("library_trigram")};
  return ix;
}

// The statement through an index and its query.
struct Lookup {
  const std::string& sql;
  const std::string& match;
};

// A lone whole word goes to the word index while the rows it is in, in
// messages and notes together, stay under this: each is read and checked
// (about 2 µs a row once in the page cache). A more common word is left to
// the trigrams, whose pieces across its neighbours' edges narrow further
// ("t m" of "harvest m").
constexpr std::int64_t kLoneWordRows = 8'000;

// The rows a lone word is in, counted up to `most`.
Result<std::int64_t> lone_word_rows(Connection& c, std::string_view index, const std::string& match,
                                    std::int64_t most) {
  const std::string i(index);
  return c.query_value<std::int64_t>(
      "SELECT count(*) FROM (SELECT 1 FROM " + i + " WHERE " + i + " MATCH ?1 LIMIT ?2)",
      {match, most});
}

// When a complete index can answer: the word index for a phrase of words
// or a lone whole word within `rows_left` (which its rows then use up),
// else the trigram index.
Result<std::optional<Lookup>> lookup(Connection& c, const Indexes& ix,
                                     const std::optional<WordQuery>& words,
                                     const std::optional<std::string>& pieces,
                                     std::int64_t& rows_left) {
  if (words && VORLEN_TRY(search_index_complete(c, ix.words))) {
    if (!words->lone_word) return std::optional<Lookup>(Lookup{ix.words_hits, words->match});
    if (rows_left > 0) {
      const std::int64_t rows = VORLEN_TRY(lone_word_rows(c, ix.words, words->match, rows_left));
      if (rows < rows_left) {
        rows_left -= rows;
        return std::optional<Lookup>(Lookup{ix.words_hits, words->match});
      }
    }
  }
  if (pieces && VORLEN_TRY(search_index_complete(c, ix.trigram_mark))) {
    return std::optional<Lookup>(Lookup{ix.trigram_hits, *pieces});
  }
  return std::optional<Lookup>();
}

Result<SearchHit> message_hit(const Row& r) {
  SearchHit h = Json::object();
  h["id"] = VORLEN_TRY(r.get<std::int64_t>(0));
  h["agent_id"] = VORLEN_TRY(r.get<std::int64_t>(1));
  h["session_id"] = VORLEN_TRY(r.get<std::int64_t>(2));
  auto project = VORLEN_TRY(r.get<std::optional<std::int64_t>>(3));
  h["project_id"] = project ? Json(*project) : Json(nullptr);
  h["text"] = VORLEN_TRY(r.get<std::string>(4));
  h["at"] = VORLEN_TRY(r.get<std::string>(5));
  h["kind"] = "message";
  return h;
}

Result<SearchHit> note_hit(const Row& r) {
  SearchHit h = Json::object();
  h["id"] = VORLEN_TRY(r.get<std::int64_t>(0));
  h["vorlen_id"] = VORLEN_TRY(r.get<std::int64_t>(1));
  h["title"] = VORLEN_TRY(r.get<std::string>(2));
  h["text"] = VORLEN_TRY(r.get<std::string>(3));
  h["at"] = VORLEN_TRY(r.get<std::string>(4));
  h["kind"] = "note";
  return h;
}

}  // namespace

std::string escape_like(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char ch : text) {
    if (ch == '\\' || ch == '%' || ch == '_') out += '\\';
    out += ch;
  }
  return out;
}

Result<std::vector<SearchHit>> search_messages_and_library(Connection& c, std::string_view query,
                                                           std::int64_t limit, SearchPath path) {
  std::string_view q = trim(query);
  if (q.empty()) return std::vector<SearchHit>{};
  std::string pattern = "%";
  pattern += escape_like(q);
  pattern += '%';
  // LIKE refuses a pattern over SQLite's length limit. The scan fails on its
  // first row, but an index that hands over no row would not fail at all:
  // ask once, so that every path answers alike.
  if (!c.query_value<std::int64_t>("SELECT '' LIKE ?1 ESCAPE '\\'", {pattern})) {
    return Error("the search text is too long");
  }

  std::optional<WordQuery> words;
  std::optional<std::string> pieces;
  if (path == SearchPath::best) words = VORLEN_TRY(word_phrase_query(c, q));
  if (path != SearchPath::scan) pieces = trigram_query(q);
  std::int64_t rows_left = kLoneWordRows;
  std::vector<SearchHit> hits;
  if (auto via = VORLEN_TRY(lookup(c, message_indexes(), words, pieces, rows_left))) {
    hits = VORLEN_TRY(c.query_map<SearchHit>(via->sql, {pattern, limit, via->match}, message_hit));
  } else {
    hits = VORLEN_TRY(c.query_map<SearchHit>(kMessageHits, {pattern, limit}, message_hit));
  }
  std::vector<SearchHit> notes;
  if (auto via = VORLEN_TRY(lookup(c, note_indexes(), words, pieces, rows_left))) {
    notes = VORLEN_TRY(c.query_map<SearchHit>(via->sql, {pattern, limit, via->match}, note_hit));
  } else {
    notes = VORLEN_TRY(c.query_map<SearchHit>(kNoteHits, {pattern, limit}, note_hit));
  }
  hits.insert(hits.end(), std::make_move_iterator(notes.begin()),
              std::make_move_iterator(notes.end()));
  return hits;
}

}  // namespace vorlen::db
