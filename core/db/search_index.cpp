// The search box's trigram indexes; see search_index.h.
#include "core/db/search_index.h"

#include <string>
#include <vector>

#include "core/base/unicode.h"
#include "core/db/kv.h"

namespace vorlen::db {

namespace {

// One index: the name of its mark in `search_index`, the table it covers,
// the columns it splits and how it splits them.
struct Indexed {
  std::string_view mark;
  std::string_view table;
  std::string_view index;
  std::vector<std::string_view> columns;
  std::string_view options;
  bool words = false;  // split by the word tokenizer
};

const std::vector<Indexed>& indexes() {
  static const std::vector<Indexed> all = {
      {"messages", "messages", "messages_trigram", {"text"}, "tokenize='trigram', detail=none"},
      {"library",
       "library",
       "library_trigram",
       {"title", "body"},
       "tokenize='trigram', detail=none"},
      // Positions kept: a phrase's words must stand next to each other.
      {"messages_words", "messages", "messages_words", {"text"}, "tokenize='vorlen_words'", true},
      {"library_words",
       "library",
       "library_words",
       {"title", "body"},
       "tokenize='vorlen_words'",
       true},
  };
  return all;
}

std::string joined(const std::vector<std::string_view>& columns, std::string_view prefix) {
  std::string out;
  for (std::string_view col : columns) {
    if (!out.empty()) out += ", ";
    out += prefix;
    out += col;
  }
  return out;
}

// The index table and its triggers. Each trigger compares the row's id with
// the index's mark, so that a row the filling has not reached yet is neither
// added twice nor taken out of an index that never held it (which would
// damage an external-content index).
std::string index_sql(const Indexed& t) {
  const std::string cols = joined(t.columns, "");
  const std::string news = joined(t.columns, "new.");
  const std::string olds = joined(t.columns, "old.");
  const std::string index(t.index);
  const std::string table(t.table);
  const std::string within =
      "(SELECT upto FROM search_index WHERE name='" + std::string(t.mark) + "')";
  return "CREATE VIRTUAL TABLE IF NOT EXISTS " + index + " USING fts5(" + cols + ", content='" +
         table + "', content_rowid='id', " + std::string(t.options) + ", columnsize=0);\n" +
         "CREATE TRIGGER IF NOT EXISTS " + index + "_ai AFTER INSERT ON " + table +
         "\nWHEN new.id <= " + within + " BEGIN\n  INSERT INTO " + index + "(rowid, " + cols +
         ") VALUES (new.id, " + news + ");\nEND;\n" + "CREATE TRIGGER IF NOT EXISTS " + index +
         "_ad AFTER DELETE ON " + table + "\nWHEN old.id <= " + within + " BEGIN\n  INSERT INTO " +
         index + "(" + index + ", rowid, " + cols + ") VALUES ('delete', old.id, " + olds +
         ");\nEND;\n" + "CREATE TRIGGER IF NOT EXISTS " + index + "_au AFTER UPDATE OF id, " +
         cols + " ON " + table + " BEGIN\n  INSERT INTO " + index + "(" + index + ", rowid, " +
         cols + ") SELECT 'delete', old.id, " + olds + "\n  WHERE old.id <= " + within + ";\n" +
         "  INSERT INTO " + index + "(rowid, " + cols + ") SELECT new.id, " + news +
         "\n  WHERE new.id <= " + within + ";\nEND;\n";
}

constexpr std::string_view kMarks = R"sql(
CREATE TABLE IF NOT EXISTS search_index (
  name TEXT PRIMARY KEY,
  upto INTEGER NOT NULL
);
)sql";

// The word indexes' tokens as this version splits them. Indexes written by
// an earlier split would miss rows, so they are dropped and filled again.
constexpr std::string_view kWordSplit = "words-v2";

// At most this many pieces go into one query: any subset still keeps every
// match, and more pieces only add index lists to walk.
constexpr std::size_t kMostPieces = 16;

}  // namespace

Status ensure_search_index(Connection& c) {
  auto sp = VORLEN_TRY(Savepoint::begin(c, "search_index"));
  VORLEN_TRY(c.exec(kMarks));
  if (VORLEN_TRY(kv_get(c, "word_split")) != kWordSplit) {
    for (const Indexed& t : indexes()) {
      if (!t.words) continue;
      VORLEN_TRY(c.exec("DROP TABLE IF EXISTS " + std::string(t.index)));
      VORLEN_TRY(c.execute("DELETE FROM search_index WHERE name=?", {t.mark}));
    }
    VORLEN_TRY(kv_set(c, "word_split", kWordSplit));
  }
  for (const Indexed& t : indexes()) {
    VORLEN_TRY(c.exec(index_sql(t)));
    bool any = VORLEN_TRY(c.query_value<std::int64_t>("SELECT EXISTS(SELECT 1 FROM " +
                                                      std::string(t.table) + ")")) != 0;
    VORLEN_TRY(c.execute("INSERT OR IGNORE INTO search_index(name, upto) VALUES(?, ?)",
                         {t.mark, any ? std::int64_t{0} : kIndexComplete}));
  }
  return sp.release();
}

Result<bool> fill_search_index(Connection& c, std::int64_t rows) {
  if (rows < 1) rows = 1;
  auto sp = VORLEN_TRY(Savepoint::begin(c, "fill_search_index"));
  bool complete = true;
  for (const Indexed& t : indexes()) {
    auto upto = VORLEN_TRY(c.query_opt("SELECT upto FROM search_index WHERE name=?", {t.mark}));
    if (!upto) continue;  // no index to fill
    std::int64_t from = VORLEN_TRY(upto->get<std::int64_t>(0));
    if (from == kIndexComplete) continue;
    const std::string table(t.table);
    auto last = VORLEN_TRY(
        c.query_opt("SELECT id FROM " + table + " WHERE id > ?1 ORDER BY id LIMIT 1 OFFSET ?2",
                    {from, rows - 1}));
    std::int64_t to = last ? VORLEN_TRY(last->get<std::int64_t>(0)) : kIndexComplete;
    const std::string cols = joined(t.columns, "");
    VORLEN_TRY(c.execute("INSERT INTO " + std::string(t.index) + "(rowid, " + cols +
                             ") SELECT id, " + cols + " FROM " + table +
                             " WHERE id > ?1 AND id <= ?2",
                         {from, to}));
    VORLEN_TRY(c.execute("UPDATE search_index SET upto=? WHERE name=?", {to, t.mark}));
    if (to != kIndexComplete) complete = false;
  }
  VORLEN_TRY(sp.release());
  return complete;
}

Result<bool> search_index_complete(Connection& c, std::string_view mark) {
  auto exists = VORLEN_TRY(c.query_value<std::int64_t>(
      "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='search_index'"));
  if (exists == 0) return false;
  auto upto = VORLEN_TRY(c.query_opt("SELECT upto FROM search_index WHERE name=?", {mark}));
  if (!upto) return false;
  return VORLEN_TRY(upto->get<std::int64_t>(0)) == kIndexComplete;
}

Result<bool> every_search_index_complete(Connection& c) {
  for (const Indexed& t : indexes()) {
    if (!VORLEN_TRY(search_index_complete(c, t.mark))) return false;
  }
  return true;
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
    append_fts_string(query, piece);
  }
  return query;
}

}  // namespace vorlen::db
