// The search box's word tokenizer; see word_tokenizer.h.
#include "core/db/word_tokenizer.h"

#include <sqlite3.h>

#include <new>
#include <vector>

#include "core/base/unicode.h"

namespace vorlen::db {

namespace {

// Mark a word kept backwards, and its first and last three characters,
// each kept beside the word itself. A control character is a separator to
// unicode61, so no word it finds, in a text or in a query, begins with one.
constexpr char kBackwards = '\x01';
constexpr char kFirstThree = '\x02';
constexpr char kLastThree = '\x03';
constexpr std::size_t kEdge = 3;

// A piece at a phrase's open end shorter than this stands for too many
// words to be worth reading; the phrase goes without it.
constexpr std::size_t kShortestOpenEnd = kEdge;

// An open end this long is asked for as every word it begins or ends, each
// word's list read whole and merged before the first answer: few words
// share so long a start or end. A shorter one can stand for hundreds of
// words in most rows, and is asked for as the edge it begins or ends with,
// a single list read from the newest row only as far as the matches go
// (the rows are checked in full anyway).
constexpr std::size_t kWholeOpenEnd = 5;

// At most this many words go into one phrase.
constexpr std::size_t kMostWords = 16;

fts5_api* fts5_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK) return nullptr;
  sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  sqlite3_finalize(st);
  return api;
}

// One unicode61 tokenizer as this connection's FTS5 made it.
struct Unicode61 {
  fts5_tokenizer calls{};
  Fts5Tokenizer* made = nullptr;

  static int make(fts5_api* api, Unicode61& out) {
    void* user = nullptr;
    int rc = api->xFindTokenizer(api, "unicode61", &user, &out.calls);
    if (rc != SQLITE_OK) return rc;
    // Diacritics are kept: LIKE tells "e" from "é", and the index may hold
    // more than LIKE finds but never less.
    const char* args[] = {"remove_diacritics", "0"};
    return out.calls.xCreate(user, args, 2, &out.made);
  }
  ~Unicode61() {
    if (made) calls.xDelete(made);
  }
};

// `word`'s first or last three characters behind their mark; false when
// the word is shorter.
bool edge(std::string_view word, char mark, std::string& out) {
  const bool first = mark == kFirstThree;
  std::size_t at = first ? 0 : word.size();
  for (std::size_t taken = 0; taken < kEdge; ++taken) {
    if (first ? at == word.size() : at == 0) return false;
    do {
      if (first) {
        ++at;
      } else {
        --at;
      }
    } while (at > 0 && at < word.size() && (static_cast<unsigned char>(word[at]) & 0xC0) == 0x80);
  }
  out.assign(1, mark);
  out.append(first ? word.substr(0, at) : word.substr(at));
  return true;
}

// `word` backwards, a character (not a byte) at a time, behind the mark.
void backwards(std::string_view word, std::string& out) {
  out.clear();
  out += kBackwards;
  std::size_t end = word.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(word[start]) & 0xC0) == 0x80) --start;
    out.append(word.substr(start, end - start));
    end = start;
  }
}

using TokenFn = int (*)(void*, int, const char*, int, int, int);

// Hands each unicode61 word on: as it is and, at the same place, backwards
// and as its first and last three characters; or, for a query's piece
// behind a mark, only as that mark asks.
struct Relay {
  void* ctx;
  TokenFn token;
  char mark;  // 0 for a text's words
  int shift;  // bytes taken off the front of the text
  std::string made;

  int emit(int flags, int start, int end) {
    return token(ctx, flags, made.data(), static_cast<int>(made.size()), start, end);
  }

  static int on_word(void* self, int flags, const char* text, int n, int start, int end) {
    auto* r = static_cast<Relay*>(self);
    start += r->shift;
    end += r->shift;
    const std::string_view word(text, static_cast<std::size_t>(n));
    try {
      if (r->mark == kBackwards) {
        backwards(word, r->made);
      } else if (r->mark) {
        // A piece too short for an edge is asked for as it stands, behind
        // the mark: no kept token is like it, so it finds nothing.
        if (!edge(word, r->mark, r->made)) r->made.assign(1, r->mark).append(word);
      }
      if (r->mark) return r->emit(flags, start, end);
      int rc = r->token(r->ctx, flags, text, n, start, end);
      if (rc != SQLITE_OK) return rc;
      backwards(word, r->made);
      rc = r->emit(FTS5_TOKEN_COLOCATED, start, end);
      for (char mark : {kFirstThree, kLastThree}) {
        if (rc != SQLITE_OK || !edge(word, mark, r->made)) continue;
        rc = r->emit(FTS5_TOKEN_COLOCATED, start, end);
      }
      return rc;
    } catch (const std::bad_alloc&) {
      return SQLITE_NOMEM;
    }
  }
};

int words_create(void* api, const char** /*args*/, int n_args, Fts5Tokenizer** out) {
  if (n_args != 0) return SQLITE_ERROR;  // it takes no options
  auto* words = new (std::nothrow) Unicode61;
  if (!words) return SQLITE_NOMEM;
  int rc = Unicode61::make(static_cast<fts5_api*>(api), *words);
  if (rc != SQLITE_OK) {
    delete words;
    return rc;
  }
  *out = reinterpret_cast<Fts5Tokenizer*>(words);
  return SQLITE_OK;
}

void words_delete(Fts5Tokenizer* t) { delete reinterpret_cast<Unicode61*>(t); }

int words_tokenize(Fts5Tokenizer* t, void* ctx, int flags, const char* text, int n, TokenFn token) {
  auto* words = reinterpret_cast<Unicode61*>(t);
  // A query's string behind a mark stands for a word's end or edge.
  if ((flags & FTS5_TOKENIZE_QUERY) && n > 0 &&
      (text[0] == kBackwards || text[0] == kFirstThree || text[0] == kLastThree)) {
    Relay relay{ctx, token, text[0], 1, {}};
    return words->calls.xTokenize(words->made, &relay, flags, text + 1, n - 1, &Relay::on_word);
  }
  if (flags & FTS5_TOKENIZE_DOCUMENT) {
    Relay relay{ctx, token, 0, 0, {}};
    return words->calls.xTokenize(words->made, &relay, flags, text, n, &Relay::on_word);
  }
  return words->calls.xTokenize(words->made, ctx, flags, text, n, token);
}

fts5_tokenizer kWords = {words_create, words_delete, words_tokenize};

// Where one word of a query lies in its text.
struct Span {
  std::size_t start;
  std::size_t end;
};

int collect_span(void* self, int, const char*, int, int start, int end) {
  try {
    static_cast<std::vector<Span>*>(self)->push_back(
        {static_cast<std::size_t>(start), static_cast<std::size_t>(end)});
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  }
  return SQLITE_OK;
}

std::size_t characters(std::string_view s) {
  std::size_t n = 0;
  for (char ch : s) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  return n;
}

}  // namespace

Status install_word_tokenizer(void* handle) {
  auto* db = static_cast<sqlite3*>(handle);
  fts5_api* api = fts5_of(db);
  if (!api) return Error("this SQLite has no FTS5");
  int rc = api->xCreateTokenizer(api, std::string(kWordTokenizer).c_str(), api, &kWords, nullptr);
  if (rc != SQLITE_OK)
    return Error("cannot install the word tokenizer: " + std::string(sqlite3_errstr(rc)));
  return ok_status();
}

Result<std::optional<WordQuery>> word_phrase_query(Connection& c, std::string_view text) {
  if (!is_valid_utf8(text) || text.find('\0') != std::string_view::npos) return std::nullopt;
  fts5_api* api = fts5_of(static_cast<sqlite3*>(c.raw_handle()));
  if (!api) return Error("this SQLite has no FTS5");
  Unicode61 words;
  int rc = Unicode61::make(api, words);
  if (rc != SQLITE_OK)
    return Error("cannot split the search into words: " + std::string(sqlite3_errstr(rc)));
  std::vector<Span> spans;
  rc = words.calls.xTokenize(words.made, &spans, FTS5_TOKENIZE_QUERY, text.data(),
                             static_cast<int>(text.size()), collect_span);
  if (rc != SQLITE_OK)
    return Error("cannot split the search into words: " + std::string(sqlite3_errstr(rc)));
  if (spans.empty()) return std::nullopt;

  // A word the text cuts at its start may be the end of a longer one; one
  // it cuts at its end, the start of a longer one. Words between separators
  // are whole.
  const bool open_start = spans.front().start == 0;
  const bool open_end = spans.back().end == text.size();
  // One open piece alone is the trigrams' to find: a piece of a word may lie
  // anywhere inside one.
  if (spans.size() == 1 && (open_start || open_end)) return std::nullopt;
  auto piece = [&](std::size_t i) {
    return text.substr(spans[i].start, spans[i].end - spans[i].start);
  };
  // How each open end is asked for, if at all. Edges are for a text of
  // open ends only: beside a whole word, whose list is short or else left
  // to the trigrams, an edge's list (most rows, for a common one) costs
  // more to step through than the rows it would spare reading.
  const std::size_t whole_words = spans.size() - open_start - open_end;
  enum class End { whole, left_out, edge, every_word };
  auto end_kind = [&](std::size_t i) {
    const std::size_t n = characters(piece(i));
    if (n >= kWholeOpenEnd) return End::every_word;
    if (n >= kShortestOpenEnd && whole_words == 0) return End::edge;
    return End::left_out;
  };
  std::vector<End> kinds(spans.size(), End::whole);
  if (open_start) kinds.front() = end_kind(0);
  if (open_end) kinds.back() = end_kind(spans.size() - 1);
  std::size_t first = kinds.front() == End::left_out ? 1 : 0;
  std::size_t last = spans.size() - (kinds.back() == End::left_out ? 1 : 0);  // one past
  if (last <= first) return std::nullopt;
  // A longer text is narrowed by its first words in a row: any run of them
  // keeps every match, and more only add lists to read.
  if (last - first > kMostWords) last = first + kMostWords;
  if (last == first + 1 && kinds[first] != End::whole) return std::nullopt;

  WordQuery q;
  q.lone_word = last == first + 1;
  for (std::size_t i = first; i < last; ++i) {
    if (!q.match.empty()) q.match += " + ";
    const bool ends_a_word = open_start && i == 0;
    std::string term;
    switch (kinds[i]) {
      case End::edge: term = ends_a_word ? kLastThree : kFirstThree; break;
      case End::every_word:
        if (ends_a_word) term = kBackwards;
        break;
      default: break;
    }
    term += piece(i);
    append_fts_string(q.match, term);
    if (kinds[i] == End::every_word) q.match += '*';
  }
  return std::optional<WordQuery>(std::move(q));
}

}  // namespace vorlen::db
