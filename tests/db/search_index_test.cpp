// The search box's indexes: the indexes and the scan give the same hits in
// the same order over a table of awkward queries and over every piece of the
// stored texts; an older database is filled a slice at a time while rows
// keep changing on both sides of the mark, and ends with indexes that match
// their rows exactly.
#include "core/db/search_index.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/base/unicode.h"
#include "core/db/search.h"
#include "core/db/word_tokenizer.h"
#include "tests/db/db_fixture.h"

using namespace vorlen;
using namespace vorlen::db;
using namespace vorlen::db::testing;

namespace {

// Texts with case, punctuation, wildcards, backslashes, non-Latin scripts and
// emoji; each goes into several messages and notes.
const char* kTexts[] = {
    "The Harvest festival starts at dawn",
    "harvest moon over the HARVEST fields",
    "100% of the grain is in",
    "1000 percent sure",
    "snake_case_names and snakeXcase",
    "path C:\\Users\\mayor\\notes.txt",
    "it's \"quoted\" (x) [y] *star* {z} AND OR NOT",
    "\xC3\x84RGER gro\xC3\x9F und \xC3\xA4rger",  // ÄRGER groß und ärger
    "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0 \xD0\xBC\xD0\xBE\xD1\x81\xD1\x82",  // Москва
                                                                                          // мост
    "\xE6\x9D\xB1\xE4\xBA\xAC\xE3\x81\xAE\xE5\xB8\x82\xE5\xA0\xB4",     // 東京の市場
    "rocket \xF0\x9F\x9A\x80\xF0\x9F\x9A\x80 launch \xF0\x9F\x8C\xBE",  // 🚀🚀 🌾
    "\xCE\xA3\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1 \xCF\x83\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1",  // Σοφία
                                                                                          // σοφία
    "lighthouse keeper's log",
    "   spaced   out   ",
    "a seaharvest moonrise, then harvest moon again",
};

struct Query {
  const char* text;
  const char* why;
};

const Query kQueries[] = {
    {"harvest", "a word in several rows"},
    {"HARVEST", "ASCII case folds"},
    {"hArVeSt mOoN", "mixed case across a space"},
    {"100%", "a percent sign matches only itself"},
    {"0 p", "digits and a space"},
    {"e_c", "an underscore matches only itself"},
    {"s\\n", "a backslash matches only itself"},
    {"C:\\Users", "a path"},
    {"\"quoted\" (x)", "quotes and brackets"},
    {"*star* {z} AND", "FTS5 syntax is plain text"},
    {"NOT", "an FTS5 keyword alone"},
    {"it's", "an apostrophe"},
    {"\xC3\xA4rger", "non-ASCII letters do not fold: only the lower-case row"},
    {"\xC3\x84RGER", "non-ASCII letters do not fold: only the upper-case row"},
    {"gro\xC3\x9F", "sharp s"},
    {"\xD0\xBC\xD0\xBE\xD1\x81", "Cyrillic, lower case"},
    {"\xD0\x9C\xD0\x9E\xD0\xA1", "Cyrillic, upper case does not fold"},
    {"\xE6\x9D\xB1\xE4\xBA\xAC\xE3\x81\xAE", "three CJK characters"},
    {"\xF0\x9F\x9A\x80\xF0\x9F\x9A\x80 l", "emoji"},
    {"\xF0\x9F\x8C\xBE", "one emoji: scans"},
    {"\xCF\x83\xCE\xBF\xCF\x86", "Greek, lower case"},
    {"\xCE\xA3\xCE\xBF\xCF\x86", "Greek, capital sigma"},
    {"   out", "runs of spaces"},
    {"ab", "two characters: scans"},
    {"zzyzx", "absent"},
    {"lighthouse keeper's log and more", "longer than any row"},
    {"arvest moo", "the end of one word and the start of the next"},
    {"harvest moonr", "a whole word, then the start of a longer one"},
    {"seaharvest moon", "a word that is also the end of a longer one"},
    {" harvest moon ", "whole words only"},
    {"e Harvest f", "short ends left out of the phrase"},
    {"moon over the HARVEST", "words in a row, case folded"},
    {"harvest over", "both words present, not next to each other"},
    {"keeper's log", "an apostrophe between words"},
    {"of the grain", "digits and words"},
    {"snake_case_names and", "underscores between words"},
    {"\\Users\\mayor", "backslashes between words"},
    {"\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0 \xD0\xBC\xD0\xBE\xD1\x81", "Cyrillic words"},
    {"\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1 \xCF\x83\xCE\xBF\xCF\x86",
     "Greek: the index folds the sigma, LIKE does not"},
    {"\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1 \xCE\xA3\xCE\xBF\xCF\x86", "Greek, capital sigma"},
    {"ROCKET \xF0\x9F\x9A\x80\xF0\x9F\x9A\x80 launch", "emoji between words"},
    {"\xC3\xA4rger gro\xC3\x9F und", "non-ASCII words in a row"},
};

class SearchIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    must(
        c_.exec("INSERT INTO vorlens(id,name,created_at) VALUES(1,'Ash','t');"
                "INSERT INTO agents(id,vorlen_id,slug,role,prompt,model,tools,plot,created_at)"
                " VALUES(1,1,'mayor','r','p','m','[]',0,'t');"
                "INSERT INTO sessions(id,agent_id,started_at) VALUES(1,1,'t'),(2,1,'t');"
                "INSERT INTO conversations(project_id,agent_id,session_id,created_at)"
                " VALUES(7,1,1,'t');"));
  }

  void drop_indexes(std::initializer_list<const char*> names) {
    for (std::string name : names) {
      must(c_.exec("DROP TRIGGER " + name + "_ai; DROP TRIGGER " + name + "_ad; DROP TRIGGER " +
                   name + "_au; DROP TABLE " + name + ";"));
    }
  }

  // The tables as an older version left them: no index, no marks.
  void drop_index() {
    drop_indexes({"messages_trigram", "library_trigram", "messages_words", "library_words"});
    must(c_.exec("DROP TABLE search_index;"));
  }

  // As the version before the word indexes left them: complete trigram
  // indexes only.
  void drop_word_indexes() {
    drop_indexes({"messages_words", "library_words"});
    must(c_.exec("DELETE FROM search_index WHERE name IN ('messages_words', 'library_words')"));
  }

  void fill_rows(int rounds) {
    for (int r = 0; r < rounds; ++r) {
      for (const char* t : kTexts) {
        must(
            c_.execute("INSERT INTO messages(session_id,agent_id,role,kind,text,blocks,created_at)"
                       " VALUES(?,1,'user',?,?,'[]','2025-03-04T09:15:02+01:00')",
                       {std::int64_t{1 + r % 2}, r % 5 == 4 ? "system" : "text", t}));
        must(
            c_.execute("INSERT INTO library(vorlen_id,title,body,tags,author,created_at)"
                       " VALUES(1,?,?,'','a','2025-03-04T09:15:02+01:00')",
                       {r % 2 ? t : "note", r % 2 ? "body" : t}));
      }
    }
  }

  std::vector<SearchHit> search(std::string_view q, SearchPath path, std::int64_t limit = 30) {
    return must(search_messages_and_library(c_, q, limit, path));
  }

  // Every index holds exactly what its rows say.
  void expect_intact() {
    for (std::string index :
         {"messages_trigram", "library_trigram", "messages_words", "library_words"}) {
      must(c_.exec("INSERT INTO " + index + "(" + index + ") VALUES('integrity-check');"));
    }
  }

  void expect_agree(std::string_view text, std::int64_t limit, std::string_view why) {
    auto scan = Json(search(text, SearchPath::scan, limit));
    EXPECT_EQ(Json(search(text, SearchPath::best, limit)), scan)
        << why << ": " << text << " (limit " << limit << ")";
    EXPECT_EQ(Json(search(text, SearchPath::trigrams, limit)), scan)
        << why << ": " << text << " (limit " << limit << ", trigrams)";
  }

  void expect_scan_and_index_agree(std::int64_t limit) {
    for (const Query& q : kQueries) expect_agree(q.text, limit, q.why);
  }

  Connection c_ = fresh_db();
};

TEST_F(SearchIndexTest, IndexAndScanGiveTheSameHitsInTheSameOrder) {
  fill_rows(12);
  ASSERT_TRUE(must(search_index_complete(c_, "messages")));
  ASSERT_TRUE(must(search_index_complete(c_, "library")));
  for (std::int64_t limit : {1, 5, 30, 1000}) expect_scan_and_index_agree(limit);
  // Some queries do find rows, in both groups.
  auto hits = search("HARVEST", SearchPath::best, 1000);
  ASSERT_EQ(hits.size(), 30u + 36u);  // two rounds of twelve are system messages
  EXPECT_EQ(hits.front()["kind"], "message");
  EXPECT_EQ(hits.back()["kind"], "note");
  expect_intact();
}

TEST_F(SearchIndexTest, TheIndexIsWhatAnswers) {
  fill_rows(1);
  auto row = must(c_.query_one("SELECT id, text FROM messages WHERE text LIKE '%lighthouse%'"));
  // Taken out of the index only: the scan still finds it, the index no more.
  must(
      c_.execute("INSERT INTO messages_trigram(messages_trigram, rowid, text) "
                 "VALUES('delete', ?, ?)",
                 {must(row.get<std::int64_t>(0)), must(row.get<std::string>(1))}));
  EXPECT_EQ(search("lighthouse", SearchPath::scan).size(), 2u);  // the message and the note
  EXPECT_EQ(search("lighthouse", SearchPath::best).size(), 1u);
  // Two characters never use it.
  EXPECT_EQ(search("gh", SearchPath::best).size(), search("gh", SearchPath::scan).size());

  // A phrase of words is the word index's to answer.
  row = must(c_.query_one("SELECT id, text FROM messages WHERE text LIKE '%moon over%'"));
  must(c_.execute("INSERT INTO messages_words(messages_words, rowid, text) VALUES('delete', ?, ?)",
                  {must(row.get<std::int64_t>(0)), must(row.get<std::string>(1))}));
  EXPECT_EQ(search("moon over", SearchPath::scan).size(), 2u);
  EXPECT_EQ(search("moon over", SearchPath::trigrams).size(), 2u);
  EXPECT_EQ(search("moon over", SearchPath::best).size(), 1u);
  // So is a rare whole word between short ends.
  row = must(c_.query_one("SELECT id, text FROM messages WHERE text LIKE '%snake_case%'"));
  must(c_.execute("INSERT INTO messages_words(messages_words, rowid, text) VALUES('delete', ?, ?)",
                  {must(row.get<std::int64_t>(0)), must(row.get<std::string>(1))}));
  EXPECT_EQ(search("e_case_n", SearchPath::trigrams).size(), 2u);
  EXPECT_EQ(search("e_case_n", SearchPath::best).size(), 1u);
}

// A lone whole word's rows are each read and checked, so messages and notes
// share one allowance of them: here the messages' 5,000 take the word index
// and leave too few for the notes' 5,000, which go to the trigrams.
TEST_F(SearchIndexTest, ALoneWordsRowsAreReadWithinOneAllowanceForMessagesAndNotes) {
  must(c_.exec("BEGIN"));
  for (int i = 0; i < 5'000; ++i) {
    must(
        c_.execute("INSERT INTO messages(session_id,agent_id,role,kind,text,blocks,created_at)"
                   " VALUES(1,1,'user','text','seen kalomi today','[]','t')"));
    must(
        c_.execute("INSERT INTO library(vorlen_id,title,body,tags,author,created_at)"
                   " VALUES(1,'note','seen kalomi today','','a','t')"));
  }
  must(c_.exec("COMMIT"));
  // One of each taken out of the word indexes only.
  must(
      c_.exec("INSERT INTO messages_words(messages_words, rowid, text)"
              " VALUES('delete', 1, 'seen kalomi today');"
              "INSERT INTO library_words(library_words, rowid, title, body)"
              " VALUES('delete', 1, 'note', 'seen kalomi today');"));
  auto count = [&](SearchPath path, const char* kind) {
    std::size_t n = 0;
    for (const auto& h : search("n kalomi t", path, 10'000)) n += h["kind"] == kind;
    return n;
  };
  EXPECT_EQ(count(SearchPath::scan, "message"), 5'000u);
  EXPECT_EQ(count(SearchPath::best, "message"), 4'999u);
  EXPECT_EQ(count(SearchPath::scan, "note"), 5'000u);
  EXPECT_EQ(count(SearchPath::best, "note"), 5'000u);
}

TEST_F(SearchIndexTest, AnOlderDatabaseIsFilledInSlicesWhileRowsChange) {
  drop_index();
  fill_rows(6);
  must(ensure_search_index(c_));
  EXPECT_FALSE(must(search_index_complete(c_, "messages")));
  EXPECT_FALSE(must(search_index_complete(c_, "library")));
  EXPECT_FALSE(must(search_index_complete(c_, "messages_words")));
  expect_scan_and_index_agree(30);  // the scan answers meanwhile

  std::int64_t lowest = must(c_.query_value<std::int64_t>("SELECT min(id) FROM messages"));
  std::int64_t highest = must(c_.query_value<std::int64_t>("SELECT max(id) FROM messages"));
  int slices = 0;
  for (bool done = false; !done; ++slices) {
    done = must(fill_search_index(c_, 20));
    // Changes below the mark, above it, and new rows, between slices.
    std::int64_t below = lowest + slices * 3;
    std::int64_t above = highest - slices * 3;
    must(c_.execute("UPDATE messages SET text = text || ' harvest' WHERE id IN (?, ?)",
                    {below, above}));
    must(c_.execute("DELETE FROM messages WHERE id IN (?, ?)", {below + 1, above - 1}));
    must(c_.execute("UPDATE library SET title = 'Harvest ' || title WHERE id IN (?, ?)",
                    {below, above}));
    must(c_.execute("DELETE FROM library WHERE id = ?", {above - 2}));
    fill_rows(1);
    expect_intact();
    ASSERT_LT(slices, 100);
  }
  EXPECT_GT(slices, 5);
  EXPECT_TRUE(must(every_search_index_complete(c_)));
  // Complete: the next slice has nothing to do, and new rows are indexed.
  EXPECT_TRUE(must(fill_search_index(c_, 7)));
  fill_rows(2);
  expect_intact();
  expect_scan_and_index_agree(30);
  expect_scan_and_index_agree(1000);
}

// Every piece of every stored text, from three to fourteen characters, with
// its ASCII letters in the stored case and in upper case: the pieces cut
// words anywhere, which is where a phrase's open ends must be taken as the
// end or the start of a longer word.
TEST_F(SearchIndexTest, EveryPieceOfTheTextsIsFoundAsTheScanFindsIt) {
  fill_rows(3);
  for (const char* stored : kTexts) {
    std::string text = stored;
    for (std::size_t at = 0; at < text.size(); ++at) {
      for (std::size_t n = 3; n <= 14 && at + n <= text.size(); n += 1) {
        std::string piece = text.substr(at, n);
        if (!is_valid_utf8(piece)) continue;
        expect_agree(piece, 30, "a piece");
        std::string upper = piece;
        for (char& ch : upper) {
          if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
        }
        if (upper != piece) expect_agree(upper, 30, "a piece in upper case");
      }
    }
  }
}

// Random texts of the characters that mean something to FTS5 queries, to
// the tokenizer (its edge marks, separators, non-ASCII letters) or to
// LIKE: each search succeeds and finds what the scan finds.
TEST_F(SearchIndexTest, RandomTextsNeverFailAndFindWhatTheScanFinds) {
  fill_rows(2);
  const std::vector<std::string> alphabet = {
      "a",    "e",    "h",   "r",       "v",   "s",  "t",        " ",        " ",
      "\"",   "*",    "+",   "^",       ":",   "(",  ")",        "-",        "\x01",
      "\x02", "\x03", "'",   "%",       "_",   "\\", "\xC3\xA4", "\xCF\x83", "\xF0\x9F\x9A\x80",
      "\xC3", "NEAR", "AND", "harvest", "moon"};
  std::mt19937 rng(20261214);
  // Long texts of many words: one LIKE still takes, and one too long for
  // LIKE is refused alike on every path (an index that hands over no row
  // would otherwise answer "nothing found" where the scan fails).
  std::string long_text = "moon over the HARVEST";
  while (long_text.size() < 40'000) long_text += " harvest moon";
  expect_agree(long_text, 30, "a long text");
  while (long_text.size() < 60'000) long_text += " harvest moon";
  for (SearchPath path : {SearchPath::scan, SearchPath::trigrams, SearchPath::best}) {
    auto refused = search_messages_and_library(c_, long_text, 30, path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().render(), "the search text is too long");
  }
  for (int round = 0; round < 400; ++round) {
    std::string text;
    const int parts = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < parts; ++i) text += alphabet[rng() % alphabet.size()];
    auto scan = search_messages_and_library(c_, text, 30, SearchPath::scan);
    auto best = search_messages_and_library(c_, text, 30, SearchPath::best);
    ASSERT_TRUE(scan) << text;
    ASSERT_TRUE(best) << text << ": " << best.error().render();
    EXPECT_EQ(Json(*best), Json(*scan)) << text;
  }
}

TEST_F(SearchIndexTest, ADatabaseWithOnlyTrigramIndexesGetsWordIndexes) {
  fill_rows(4);
  drop_word_indexes();
  must(ensure_search_index(c_));
  EXPECT_TRUE(must(search_index_complete(c_, "messages")));
  EXPECT_FALSE(must(search_index_complete(c_, "messages_words")));
  EXPECT_FALSE(must(search_index_complete(c_, "library_words")));
  EXPECT_FALSE(must(every_search_index_complete(c_)));
  expect_scan_and_index_agree(30);  // the trigram indexes answer meanwhile
  for (int slice = 0; !must(fill_search_index(c_, 10)); ++slice) {
    if (slice < 3) fill_rows(1);
    ASSERT_LT(slice, 100);
  }
  EXPECT_TRUE(must(every_search_index_complete(c_)));
  expect_intact();
  expect_scan_and_index_agree(30);
}

// Word indexes split by an earlier version are dropped at open and filled
// again: their tokens are not the ones a query now asks for.
TEST_F(SearchIndexTest, WordIndexesOfAnEarlierSplitAreFilledAgain) {
  fill_rows(3);
  // Stands for the earlier split: a row missing from the word index, which
  // a phrase would no longer find.
  auto row = must(c_.query_one("SELECT id, text FROM messages WHERE text LIKE '%moon over%'"));
  must(c_.execute("INSERT INTO messages_words(messages_words, rowid, text) VALUES('delete', ?, ?)",
                  {must(row.get<std::int64_t>(0)), must(row.get<std::string>(1))}));
  const auto all = Json(search("moon over", SearchPath::scan));
  ASSERT_NE(Json(search("moon over", SearchPath::best)), all);
  must(c_.exec("DELETE FROM kv WHERE key='word_split'"));
  must(ensure_search_index(c_));
  EXPECT_TRUE(must(search_index_complete(c_, "messages")));
  EXPECT_FALSE(must(search_index_complete(c_, "messages_words")));
  EXPECT_FALSE(must(search_index_complete(c_, "library_words")));
  while (!must(fill_search_index(c_, 10))) {
  }
  expect_intact();
  EXPECT_EQ(Json(search("moon over", SearchPath::best)), all);
  // Once filled, opening again keeps them.
  must(ensure_search_index(c_));
  EXPECT_TRUE(must(every_search_index_complete(c_)));
}

TEST_F(SearchIndexTest, ANewDatabaseStartsCompleteAndOpeningAgainChangesNothing) {
  EXPECT_TRUE(must(every_search_index_complete(c_)));
  fill_rows(1);
  must(ensure_search_index(c_));
  EXPECT_TRUE(must(search_index_complete(c_, "messages")));
  expect_intact();
  EXPECT_FALSE(must(search_index_complete(c_, "calls")));
}

TEST(TrigramQuery, PiecesOfThreeCharactersQuotedAndJoined) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"", std::nullopt},
      {"ab", std::nullopt},
      {"\xC3\xA4\xC3\xB6", std::nullopt},  // two characters of two bytes each
      {"abc", "\"abc\""},
      {"abcd", "\"abc\" AND \"bcd\""},
      {"abcdefg", "\"abc\" AND \"bcd\" AND \"cde\" AND \"def\" AND \"efg\""},
      {"ab cd", "\"ab \" AND \"b c\" AND \" cd\""},  // the pieces across the space too
      {"a\"b", "\"a\"\"b\""},
      {"a b", "\"a b\""},
      {"\xC3\xA4\xC3\xB6\xC3\xBC", "\"\xC3\xA4\xC3\xB6\xC3\xBC\""},
      {"\xF0\x9F\x9A\x80\xF0\x9F\x9A\x80x", "\"\xF0\x9F\x9A\x80\xF0\x9F\x9A\x80x\""},
      {"aaaaaa", "\"aaa\""},  // the same piece once
      {std::string("ab\0c", 4), std::nullopt},
      {"ab\xC3", std::nullopt},  // cut inside a character
  };
  for (const auto& k : cases) EXPECT_EQ(trigram_query(k.text), k.want) << k.text;

  // A long text is narrowed by at most 16 pieces, the first and last among them.
  std::string longer;
  for (int i = 0; i < 200; ++i) longer += static_cast<char>('a' + i % 26);
  auto q = trigram_query(longer);
  ASSERT_TRUE(q);
  std::size_t pieces = 1;
  for (std::size_t at = q->find(" AND "); at != std::string::npos; at = q->find(" AND ", at + 1)) {
    ++pieces;
  }
  EXPECT_LE(pieces, 16u);
  EXPECT_EQ(q->substr(0, 5), "\"abc\"");
  EXPECT_EQ(q->substr(q->size() - 5), "\"" + longer.substr(197) + "\"");
}

// The phrase asked of the word index: whole words as themselves; an open
// first word as the end of a word (kept backwards behind its mark) and an
// open last word as the start of one; an open end under five characters as
// the three-character edge it ends or begins with when the text has no
// whole word, else left out, as is one under three. A lone whole word is
// marked as such, a lone open piece left to the trigrams.
TEST(WordPhraseQuery, WordsInARowWithTheirOpenEnds) {
  Connection c = fresh_db();
  const std::string back = "\x01";
  const std::string first_three = "\x02";
  const std::string last_three = "\x03";
  struct Case {
    std::string text;
    std::optional<std::string> want;
    bool lone = false;
  } cases[] = {
      {"", std::nullopt},
      {"harvest", std::nullopt},    // a piece of one word: the trigrams'
      {"harvest m", std::nullopt},  // the end of a word and a short end
      {" harvest ", "\"harvest\"", true},
      {" harvest m", "\"harvest\"", true},
      {"mi kalomi ka", "\"kalomi\"", true},
      {"ren kalomi ren", "\"kalomi\"", true},  // edges beside a whole word left out
      {"ren kalomi kalom", "\"kalomi\" + \"kalom\"*"},
      {"ab cd", std::nullopt},      // both ends too short
      {"xy kalomi", std::nullopt},  // one open end left
      {"kalomi kalomi", "\"" + back + "kalomi\"* + \"kalomi\"*"},
      {"lomi kalo", "\"" + last_three + "lomi\" + \"" + first_three + "kalo\""},
      {"kalomi kal", "\"" + back + "kalomi\"* + \"" + first_three + "kal\""},
      {" Harvest moon.", "\"Harvest\" + \"moon\""},
      {"of the harvest", "\"the\" + \"harvest\"*"},
      {"keeper's log", "\"" + back + "keeper\"* + \"s\""},
      {"say \"hi\" there", "\"hi\" + \"there\"*"},
      {"\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0 \xD0\xBC\xD0\xBE\xD1\x81",
       "\"" + back + "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0\"* + \"" + first_three +
           "\xD0\xBC\xD0\xBE\xD1\x81\""},
      {std::string("abc d\0e fgh", 12), std::nullopt},
      {"abc \xC3 def", std::nullopt},  // not UTF-8
  };
  for (const auto& k : cases) {
    auto got = must(word_phrase_query(c, k.text));
    ASSERT_EQ(got.has_value(), k.want.has_value()) << k.text;
    if (!got) continue;
    EXPECT_EQ(got->match, *k.want) << k.text;
    EXPECT_EQ(got->lone_word, k.lone) << k.text;
  }

  // A long text is narrowed by its first sixteen words, the last of them
  // whole.
  std::string many;
  for (int i = 0; i < 5000; ++i) many += "word" + std::to_string(i) + " ";
  std::string sixteen = "\"" + back + "word0\"*";
  for (int i = 1; i < 16; ++i) sixteen += " + \"word" + std::to_string(i) + "\"";
  auto got = must(word_phrase_query(c, many));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->match, sixteen);
}

}  // namespace
