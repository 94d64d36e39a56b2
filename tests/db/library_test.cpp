// The library: filing and reading notes, the duplicate check, and the ranked
// full-text search, including text typed by the human that FTS5 would read
// as syntax if it reached the match expression unquoted.
#include "core/db/library.h"

#include <gtest/gtest.h>

#include "core/db/open.h"

using namespace vorlen;
using namespace vorlen::db;

namespace {

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = open_memory_database();
    ASSERT_TRUE(c.ok()) << c.error().render();
    c_ = std::move(c).value();
  }

  std::int64_t file(std::int64_t vorlen, std::string_view title, std::string_view body,
                    std::string_view tags = "") {
    auto id = insert_library_note(c_, vorlen, title, body, tags, "mayor");
    EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().render());
    return id.value_or(0);
  }

  std::vector<std::int64_t> search(std::int64_t vorlen, std::string_view q,
                                   std::int64_t limit = 100) {
    auto r = search_library(c_, vorlen, q, limit);
    EXPECT_TRUE(r.ok()) << "query [" << q << "]: " << (r.ok() ? "" : r.error().render());
    std::vector<std::int64_t> ids;
    if (r.ok()) {
      for (const auto& n : r.value()) ids.push_back(n.id);
    }
    return ids;
  }

  Connection c_ = std::move(Connection::open_memory()).value();
};

TEST(LibraryMatch, TypedWordsBecomeQuotedPrefixTermsJoinedByOr) {
  struct Case {
    const char* query;
    const char* want;
  } cases[] = {
      {"Budget, Q3 report!", "\"budget\"* OR \"q3\"* OR \"report\"*"},
      {"a bc", "\"bc\"*"},
      {"x2 x2", "\"x2\"* OR \"x2\"*"},
      {"", ""},
      {"a b 7 !! ... ?", ""},
      {"\xC3\x89"
       "COLE Stra\xC3\x9F"
       "e",
       "\"\xC3\xA9"
       "cole\"* OR \"stra\xC3\x9F"
       "e\"*"},
      {"\xC3\xA9", "\"\xC3\xA9\"*"},  // one letter outside ASCII is two bytes: kept
      {"he said \"hi\"* (NEAR) title:x AND",
       "\"he\"* OR \"said\"* OR \"hi\"* OR \"near\"* OR \"title\"* OR \"and\"*"},
      {"'; DROP TABLE library; --", "\"drop\"* OR \"table\"* OR \"library\"*"},
      {"{title body}: ^start NOT-this",
       "\"title\"* OR \"body\"* OR \"start\"* OR \"not\"* OR "
       "\"this\"*"},
  };
  for (const auto& k : cases) EXPECT_EQ(library_match_expression(k.query), k.want) << k.query;
}

TEST_F(LibraryTest, FindsNotesByWordPrefixInTitleBodyOrTags) {
  auto budgeting = file(1, "Budgeting for spring", "numbers");
  auto q3 = file(1, "Harvest", "the Q3 figures");
  auto tagged = file(1, "Misc", "nothing here", "reporting");
  file(1, "Fishing", "a quiet pond");
  auto ids = search(1, "Budget, Q3 report!");
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{budgeting, q3, tagged}));
}

TEST_F(LibraryTest, BestRankedFirstAndOnlyTheSettlementsNotes) {
  std::string long_body = "gardening";
  for (int i = 0; i < 60; ++i) long_body += " filler" + std::to_string(i);
  auto weak = file(1, "Notes", long_body);
  auto strong = file(1, "Gardening", "gardening gardening");
  file(2, "Gardening gardening", "gardening gardening gardening");  // better, elsewhere
  EXPECT_EQ(search(1, "gardening"), (std::vector<std::int64_t>{strong, weak}));
  EXPECT_EQ(search(1, "gardening", 1), (std::vector<std::int64_t>{strong}));
}

TEST_F(LibraryTest, WithoutAUsableWordGivesTheNewestNotes) {
  auto first = file(1, "One", "x");
  auto second = file(1, "Two", "y");
  auto third = file(1, "Three", "z");
  file(2, "Elsewhere", "w");
  for (const char* q : {"", "   ", "a", "a b ! ?", "\"*\""}) {
    EXPECT_EQ(search(1, q, 2), (std::vector<std::int64_t>{third, second})) << q;
  }
  EXPECT_EQ(search(1, "", 10), (std::vector<std::int64_t>{third, second, first}));
  EXPECT_TRUE(search(3, "").empty());
}

TEST_F(LibraryTest, AnyTypedTextSearchesWithoutFailing) {
  auto android = file(1, "Android phones", "pairing");
  auto drop = file(1, "Water", "a drop of rain");
  auto near = file(1, "Nearby", "the well");
  std::string many;
  for (int i = 0; i < 3000; ++i) many += "word" + std::to_string(i) + " ";
  many += "rain";
  struct Case {
    std::string query;
    std::vector<std::int64_t> want;  // sorted
  } cases[] = {
      {"\"", {}},
      {"\"\"", {}},
      {"\"*", {}},
      {"*", {}},
      {"(", {}},
      {")", {}},
      {"AND", {android}},
      {"OR NOT", {}},
      {"NEAR(", {near}},
      {"title:rain", {drop}},
      {"'; DROP TABLE library; --", {drop}},
      {"{title}: ^rain", {drop}},
      {"a\"b\"c pairing\"", {android}},
      {std::string("nul\0byte rain", 13), {drop}},
      {"\xFF\xFE rain \xC0", {drop}},
      {"\xF0\x9F\x8C\xA7 rain", {drop}},
      {many, {drop}},
  };
  for (const auto& k : cases) {
    auto r = search_library(c_, 1, k.query, 100);
    ASSERT_TRUE(r.ok()) << k.query.substr(0, 40) << ": " << r.error().render();
    std::vector<std::int64_t> ids;
    for (const auto& n : r.value()) ids.push_back(n.id);
    std::sort(ids.begin(), ids.end());
    if (library_match_expression(k.query).empty()) continue;  // newest notes, covered above
    EXPECT_EQ(ids, k.want) << k.query.substr(0, 40);
  }
  auto count = library_count(c_, 1);
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(count.value(), 3);
}

TEST_F(LibraryTest, QueryWordsAreLowerCasedByUnicodeRules) {
  auto uber = file(1,
                   "\xC3\xBC"
                   "ber alles",
                   "b");  // über
  EXPECT_EQ(search(1,
                   "\xC3\x9C"
                   "BER"),
            (std::vector<std::int64_t>{uber}));  // ÜBER
}

TEST_F(LibraryTest, AFailingSearchIsReportedNotReplacedByTheNewestNotes) {
  file(1, "Budget", "b");
  ASSERT_TRUE(c_.exec("DROP TABLE library_fts").ok());
  auto r = search_library(c_, 1, "budget", 5);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().render().find("library_fts"), std::string::npos);
}

TEST_F(LibraryTest, FiledNotesReadBackAndCount) {
  auto id = file(4, "Weekly plan", "Mill, then bakery", "plans");
  auto n = library_note_by_id(c_, id);
  ASSERT_TRUE(n.ok() && n.value().has_value());
  EXPECT_EQ(n.value()->vorlen_id, 4);
  EXPECT_EQ(n.value()->author, "mayor");
  OrderedJson j = n.value()->to_json();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "vorlen_id", "title", "body", "tags", "author",
                                            "created_at"}));
  EXPECT_EQ(search(4, "bakery"), (std::vector<std::int64_t>{id}));

  EXPECT_EQ(library_count(c_, 4).value(), 1);
  EXPECT_EQ(library_count(c_, 5).value(), 0);
  ASSERT_TRUE(c_.execute("DELETE FROM library WHERE id=?", {id}).ok());
  auto gone = library_note_by_id(c_, id);
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone.value().has_value());
  EXPECT_TRUE(search(4, "bakery").empty());  // the index followed the delete
}

TEST_F(LibraryTest, SameNoteIgnoresCaseAndWhiteSpaceWithinTheSettlement) {
  file(1, "weekly plan", "Mill first.\nThen the bakery.");
  struct Case {
    std::int64_t vorlen;
    const char* title;
    const char* body;
    bool want;
  } cases[] = {
      {1, "Weekly  Plan ", "mill first. then   the bakery.", true},
      {1, "Weekly  Plan ", "Mill first. Then the smithy.", false},
      {1, "Monthly plan", "Mill first.\nThen the bakery.", false},
      {2, "weekly plan", "Mill first.\nThen the bakery.", false},
      {3, "", "", false},
  };
  for (const auto& k : cases) {
    auto r = library_has_same_note(c_, k.vorlen, k.title, k.body);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), k.want) << k.title << " / " << k.body;
  }
}

}  // namespace
