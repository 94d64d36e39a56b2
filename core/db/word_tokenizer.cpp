// The search box's word tokenizer; see word_tokenizer.h.
#include "core/db/word_tokenizer.h"

#include <sqlite3.h>

#include <new>
#include <vector>

#include "core/base/unicode.h"

namespace vorlen::db {

namespace {

// Marks a word kept backwards. A control character is a separator to
// unicode61, so no word it finds, in a text or in a query, begins with it.
constexpr char kBackwards = '\x01';

// A piece at a phrase's open end shorter than this stands for too many
// words to be worth reading; the phrase goes without it.
constexpr std::size_t kShortestOpenEnd = 3;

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

// Hands each unicode61 word on: forwards and, at the same place, backwards;
// or backwards only (a query's piece that must end a word).
struct Relay {
  void* ctx;
  TokenFn token;
  bool forwards;
  int shift;  // bytes taken off the front of the text
  std::string turned;

  static int on_word(void* self, int flags, const char* word, int n, int start, int end) {
    auto* r = static_cast<Relay*>(self);
    start += r->shift;
    end += r->shift;
    if (r->forwards) {
      int rc = r->token(r->ctx, flags, word, n, start, end);
      if (rc != SQLITE_OK) return rc;
      flags = FTS5_TOKEN_COLOCATED;
    }
    try {
      backwards(std::string_view(word, static_cast<std::size_t>(n)), r->turned);
    } catch (const std::bad_alloc&) {
      return SQLITE_NOMEM;
    }
    return r->token(r->ctx, flags, r->turned.data(), static_cast<int>(r->turned.size()), start,
                    end);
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
  // A query's string behind the mark stands for words' ends.
  if ((flags & FTS5_TOKENIZE_QUERY) && n > 0 && text[0] == kBackwards) {
    Relay relay{ctx, token, false, 1, {}};
    return words->calls.xTokenize(words->made, &relay, flags, text + 1, n - 1, &Relay::on_word);
  }
  if (flags & FTS5_TOKENIZE_DOCUMENT) {
    Relay relay{ctx, token, true, 0, {}};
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
  if (rc != SQLITE_OK) return Error("cannot install the word tokenizer: " + std::string(sqlite3_errstr(rc)));
  return ok_status();
}

Result<std::optional<WordQuery>> word_phrase_query(Connection& c, std::string_view text) {
  if (!is_valid_utf8(text) || text.find('\0') != std::string_view::npos) return std::nullopt;
  fts5_api* api = fts5_of(static_cast<sqlite3*>(c.raw_handle()));
  if (!api) return Error("this SQLite has no FTS5");
  Unicode61 words;
  int rc = Unicode61::make(api, words);
  if (rc != SQLITE_OK) return Error("cannot split the search into words: " + std::string(sqlite3_errstr(rc)));
  std::vector<Span> spans;
  rc = words.calls.xTokenize(words.made, &spans, FTS5_TOKENIZE_QUERY, text.data(),
                             static_cast<int>(text.size()), collect_span);
  if (rc != SQLITE_OK) return Error("cannot split the search into words: " + std::string(sqlite3_errstr(rc)));
  if (spans.empty()) return std::nullopt;

  // A word the text cuts at its start may be the end of a longer one; one
  // it cuts at its end, the start of a longer one. Words between separators
  // are whole.
  const bool open_start = spans.front().start == 0;
  const bool open_end = spans.back().end == text.size();
  std::size_t first = 0;
  std::size_t last = spans.size();  // one past
  auto piece = [&](std::size_t i) {
    return text.substr(spans[i].start, spans[i].end - spans[i].start);
  };
  if (open_start && characters(piece(0)) < kShortestOpenEnd) first = 1;
  if (open_end && last > first && characters(piece(last - 1)) < kShortestOpenEnd) last -= 1;
  if (last == first) return std::nullopt;
  // A longer text is narrowed by its first words in a row: any run of them
  // keeps every match, and more only add lists to read.
  if (last - first > kMostWords) last = first + kMostWords;
  // One open piece alone is the trigrams' to find: a piece of a word may lie
  // anywhere inside one, and the start or end of a word is read as every
  // word that fits it.
  const bool open_first = open_start && first == 0;
  const bool open_last = open_end && last == spans.size();
  if (last == first + 1 && (open_first || open_last)) return std::nullopt;

  WordQuery q;
  q.lone_word = last == first + 1;
  for (std::size_t i = first; i < last; ++i) {
    if (!q.match.empty()) q.match += " + ";
    const bool ends_a_word = open_first && i == first;
    const bool starts_a_word = open_last && i == last - 1;
    if (ends_a_word) {
      append_fts_string(q.match, kBackwards + std::string(piece(i)));
    } else {
      append_fts_string(q.match, piece(i));
    }
    if (ends_a_word || starts_a_word) q.match += '*';
  }
  return std::optional<WordQuery>(std::move(q));
}

}  // namespace vorlen::db
