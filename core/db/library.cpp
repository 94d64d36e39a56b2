// The library's statements; see library.h.
//
// The search splits the typed text itself and quotes every term, so the text
// reaches FTS5 only as quoted strings joined by OR: quotes, stars, brackets,
// colons and FTS5 keywords typed by the human are separators or plain
// letters, never syntax. A failing search is reported, never replaced by the
// newest notes.
#include "core/db/library.h"

#include <algorithm>

#include "core/base/time.h"
#include "core/base/unicode.h"
#include "core/db/kv.h"
#include "core/db/text_hash.h"

namespace vorlen::db {

namespace {

constexpr std::string_view kSearch =
    "SELECT l.* FROM library_fts f JOIN library l ON l.id=f.rowid\n"
    "WHERE library_fts MATCH ? AND l.vorlen_id=? ORDER BY bm25(library_fts) LIMIT ?";

constexpr std::string_view kNewest =
    "SELECT * FROM library WHERE vorlen_id=? ORDER BY id DESC LIMIT ?";

Result<LibraryNote> read_note(const Row& r) {
  LibraryNote n;
  n.id = VORLEN_TRY(r.get<std::int64_t>("id"));
  n.vorlen_id = VORLEN_TRY(r.get<std::int64_t>("vorlen_id"));
  n.title = VORLEN_TRY(r.get<std::string>("title"));
  n.body = VORLEN_TRY(r.get<std::string>("body"));
  n.tags = VORLEN_TRY(r.get<std::string>("tags"));
  n.author = VORLEN_TRY(r.get<std::string>("author"));
  n.created_at = VORLEN_TRY(r.get<std::string>("created_at"));
  return n;
}

}  // namespace

OrderedJson LibraryNote::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["id"] = id;
  j["vorlen_id"] = vorlen_id;
  j["title"] = title;
  j["body"] = body;
  j["tags"] = tags;
  j["author"] = author;
  j["created_at"] = created_at;
  return j;
}

Result<std::int64_t> insert_library_note(Connection& c, std::int64_t vorlen_id,
                                         std::string_view title, std::string_view body,
                                         std::string_view tags, std::string_view author) {
  VORLEN_TRY(c.execute(
      "INSERT INTO library(vorlen_id,title,body,tags,author,created_at) VALUES(?,?,?,?,?,?)",
      {vorlen_id, title, body, tags, author, now_rfc3339()}));
  return c.last_insert_rowid();
}

Result<std::optional<LibraryNote>> library_note_by_id(Connection& c, std::int64_t id) {
  auto row = VORLEN_TRY(c.query_opt("SELECT * FROM library WHERE id=?", {id}));
  if (!row) return std::optional<LibraryNote>();
  return std::optional<LibraryNote>(VORLEN_TRY(read_note(*row)));
}

Result<bool> library_has_same_note(Connection& c, std::int64_t vorlen_id, std::string_view title,
                                   std::string_view body) {
  const std::string want_title = text_hash(title);
  const std::string want_body = text_hash(body);
  auto st = VORLEN_TRY(c.prepare("SELECT title, body FROM library WHERE vorlen_id=?"));
  VORLEN_TRY(st.bind({vorlen_id}));
  for (;;) {
    auto row = VORLEN_TRY(st.next());
    if (!row) return false;
    auto t = VORLEN_TRY(row->get<std::string>(0));
    if (text_hash(t) != want_title) continue;
    auto b = VORLEN_TRY(row->get<std::string>(1));
    if (text_hash(b) == want_body) return true;
  }
}

std::string library_match_expression(std::string_view query) {
  std::string expr;
  std::u32string word;
  auto flush = [&] {
    if (word.empty()) return;
    std::string utf8 = to_utf8(word);
    word.clear();
    if (utf8.size() <= 1) return;  // a lone ASCII letter or digit
    if (!expr.empty()) expr += " OR ";
    append_fts_string(expr, to_lower(utf8));
    expr += '*';
  };
  for (char32_t ch : to_u32(query)) {
    if (is_alphanumeric(ch)) {
      word.push_back(ch);
    } else {
      flush();
    }
  }
  flush();
  return expr;
}

Result<std::vector<LibraryNote>> search_library(Connection& c, std::int64_t vorlen_id,
                                                std::string_view query, std::int64_t limit) {
  std::string expr = library_match_expression(query);
  if (expr.empty()) return c.query_map<LibraryNote>(kNewest, {vorlen_id, limit}, read_note);
  return c.query_map<LibraryNote>(kSearch, {expr, vorlen_id, limit}, read_note);
}

Result<std::int64_t> library_count(Connection& c, std::int64_t vorlen_id) {
  return c.query_value<std::int64_t>("SELECT count(*) FROM library WHERE vorlen_id=?", {vorlen_id});
}

std::string notes_mark_key(std::int64_t agent_id) {
  return "notes_read:" + std::to_string(agent_id);
}

std::string library_mark_key(std::int64_t note_id) {
  return "library_read:" + std::to_string(note_id);
}

Status carry_notes_mark_to_library(Connection& c, std::int64_t agent_id, std::int64_t note_id) {
  std::string mark = VORLEN_TRY(kv_get(c, notes_mark_key(agent_id))).value_or("");
  if (mark.empty()) return ok_status();
  return kv_set(c, library_mark_key(note_id), mark);
}

Status join_notes_mark(Connection& c, std::int64_t agent_id, std::string_view source) {
  if (source.empty()) return ok_status();
  constexpr std::string_view kAnd = " and ";
  std::string mark = VORLEN_TRY(kv_get(c, notes_mark_key(agent_id))).value_or("");
  for (std::size_t from = 0; from <= mark.size();) {
    std::size_t end = std::min(mark.find(kAnd, from), mark.size());
    if (std::string_view(mark).substr(from, end - from) == source) return ok_status();
    from = end + kAnd.size();
  }
  return kv_set(c, notes_mark_key(agent_id),
                mark.empty() ? std::string(source) : mark + std::string(kAnd) + std::string(source));
}

Status carry_notes_mark_to_notes(Connection& c, std::int64_t from, std::int64_t to) {
  std::string added = VORLEN_TRY(kv_get(c, notes_mark_key(from))).value_or("");
  return join_notes_mark(c, to, added);
}

}  // namespace vorlen::db
