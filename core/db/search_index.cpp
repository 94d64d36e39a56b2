// The search box's trigram indexes; see search_index.h.
#include "core/db/search_index.h"

#include <array>
#include <vector>

#include "core/base/unicode.h"

namespace vorlen::db {

namespace {

// One indexed table: its mark's name, its index, and the statements that
// fill a slice of it.
struct Indexed {
  std::string_view name;
  std::string_view any_row;
  std::string_view slice_end;
  std::string_view fill;
};

constexpr std::array<Indexed, 2> kIndexed = {{
    {"messages", "SELECT EXISTS(SELECT 1 FROM messages)",
     "SELECT id FROM messages WHERE id > ?1 ORDER BY id LIMIT 1 OFFSET ?2",
     "INSERT INTO messages_trigram(rowid, text) SELECT id, text FROM messages "
     "WHERE id > ?1 AND id <= ?2"},
    {"library", "SELECT EXISTS(SELECT 1 FROM library)",
     "SELECT id FROM library WHERE id > ?1 ORDER BY id LIMIT 1 OFFSET ?2",
     "INSERT INTO library_trigram(rowid, title, body) SELECT id, title, body FROM library "
     "WHERE id > ?1 AND id <= ?2"},
}};

// Each trigger compares the row's id with the table's mark, so that a row
// the filling has not reached yet is neither added twice nor taken out of
// an index that never held it (which would damage an external-content
// index).
constexpr std::string_view kTables = R"sql(
CREATE TABLE IF NOT EXISTS search_index (
  name TEXT PRIMARY KEY,
  upto INTEGER NOT NULL
);
CREATE VIRTUAL TABLE IF NOT EXISTS messages_trigram USING fts5(text, content='messages', content_rowid='id', tokenize='trigram', detail=none, columnsize=0);
CREATE TRIGGER IF NOT EXISTS messages_trigram_ai AFTER INSERT ON messages
WHEN new.id <= (SELECT upto FROM search_index WHERE name='messages') BEGIN
  INSERT INTO messages_trigram(rowid, text) VALUES (new.id, new.text);
END;
CREATE TRIGGER IF NOT EXISTS messages_trigram_ad AFTER DELETE ON messages
WHEN old.id <= (SELECT upto FROM search_index WHERE name='messages') BEGIN
  INSERT INTO messages_trigram(messages_trigram, rowid, text) VALUES ('delete', old.id, old.text);
END;
CREATE TRIGGER IF NOT EXISTS messages_trigram_au AFTER UPDATE OF id, text ON messages BEGIN
  INSERT INTO messages_trigram(messages_trigram, rowid, text) SELECT 'delete', old.id, old.text
  WHERE old.id <= (SELECT upto FROM search_index WHERE name='messages');
  INSERT INTO messages_trigram(rowid, text) SELECT new.id, new.text
  WHERE new.id <= (SELECT upto FROM search_index WHERE name='messages');
END;
CREATE VIRTUAL TABLE IF NOT EXISTS library_trigram USING fts5(title, body, content='library', content_rowid='id', tokenize='trigram', detail=none, columnsize=0);
CREATE TRIGGER IF NOT EXISTS library_trigram_ai AFTER INSERT ON library
WHEN new.id <= (SELECT upto FROM search_index WHERE name='library') BEGIN
  INSERT INTO library_trigram(rowid, title, body) VALUES (new.id, new.title, new.body);
END;
CREATE TRIGGER IF NOT EXISTS library_trigram_ad AFTER DELETE ON library
WHEN old.id <= (SELECT upto FROM search_index WHERE name='library') BEGIN
  INSERT INTO library_trigram(library_trigram, rowid, title, body)
  VALUES ('delete', old.id, old.title, old.body);
END;
CREATE TRIGGER IF NOT EXISTS library_trigram_au AFTER UPDATE OF id, title, body ON library BEGIN
  INSERT INTO library_trigram(library_trigram, rowid, title, body)
  SELECT 'delete', old.id, old.title, old.body
  WHERE old.id <= (SELECT upto FROM search_index WHERE name='library');
  INSERT INTO library_trigram(rowid, title, body) SELECT new.id, new.title, new.body
  WHERE new.id <= (SELECT upto FROM search_index WHERE name='library');
END;
)sql";

// At most this many pieces go into one query: any subset still keeps every
// match, and more pieces only add index lists to walk.
constexpr std::size_t kMostPieces = 16;

}  // namespace

Status ensure_search_index(Connection& c) {
  auto sp = VORLEN_TRY(Savepoint::begin(c, "search_index"));
  VORLEN_TRY(c.exec(kTables));
  for (const Indexed& t : kIndexed) {
    bool any = VORLEN_TRY(c.query_value<std::int64_t>(t.any_row)) != 0;
    VORLEN_TRY(c.execute("INSERT OR IGNORE INTO search_index(name, upto) VALUES(?, ?)",
                         {t.name, any ? std::int64_t{0} : kIndexComplete}));
  }
  return sp.release();
}

Result<bool> fill_search_index(Connection& c, std::int64_t rows) {
  if (rows < 1) rows = 1;
  auto sp = VORLEN_TRY(Savepoint::begin(c, "fill_search_index"));
  bool complete = true;
  for (const Indexed& t : kIndexed) {
    auto upto = VORLEN_TRY(
        c.query_opt("SELECT upto FROM search_index WHERE name=?", {t.name}));
    if (!upto) continue;  // no index to fill
    std::int64_t from = VORLEN_TRY(upto->get<std::int64_t>(0));
    if (from == kIndexComplete) continue;
    auto last = VORLEN_TRY(c.query_opt(t.slice_end, {from, rows - 1}));
    std::int64_t to = last ? VORLEN_TRY(last->get<std::int64_t>(0)) : kIndexComplete;
    VORLEN_TRY(c.execute(t.fill, {from, to}));
    VORLEN_TRY(c.execute("UPDATE search_index SET upto=? WHERE name=?", {to, t.name}));
    if (to != kIndexComplete) complete = false;
  }
  VORLEN_TRY(sp.release());
  return complete;
}

Result<bool> search_index_complete(Connection& c, std::string_view table) {
  auto exists = VORLEN_TRY(c.query_value<std::int64_t>(
      "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='search_index'"));
  if (exists == 0) return false;
  auto upto = VORLEN_TRY(c.query_opt("SELECT upto FROM search_index WHERE name=?", {table}));
  if (!upto) return false;
  return VORLEN_TRY(upto->get<std::int64_t>(0)) == kIndexComplete;
}

std::optional<std::string> trigram_query(std::string_view text) {
  if (!is_valid_utf8(text) || text.find('\0') != std::string_view::npos) return std::nullopt;
  // Where each character starts, and the end.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  if (starts.size() < 3) return std::nullopt;
  const std::size_t windows = starts.size() - 3;  // pieces start at 0 .. windows
  starts.push_back(text.size());
  // Every piece, the overlapping ones too: those across a word's end and the
  // next one's start are what keep out most rows that hold both words apart,
  // and each row kept out is a row not read and checked.
  std::vector<std::size_t> picks;
  for (std::size_t w = 0; w <= windows; ++w) picks.push_back(w);
  if (picks.size() > kMostPieces) {
    std::vector<std::size_t> spread;
    for (std::size_t k = 0; k < kMostPieces; ++k) {
      spread.push_back(picks[k * (picks.size() - 1) / (kMostPieces - 1)]);
    }
    picks = std::move(spread);
  }
  std::vector<std::string_view> seen;
  std::string query;
  for (std::size_t w : picks) {
    std::string_view piece = text.substr(starts[w], starts[w + 3] - starts[w]);
    bool again = false;
    for (std::string_view s : seen) again = again || s == piece;
    if (again) continue;
    seen.push_back(piece);
    if (!query.empty()) query += " AND ";
    query += '"';
    for (char ch : piece) {
      if (ch == '"') query += '"';
      query += ch;
    }
    query += '"';
  }
  return query;
}

}  // namespace vorlen::db
