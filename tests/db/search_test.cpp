// The search box over messages and library notes: plain substring matching
// whatever the human types, the grouping and order of hits, their shape, and
// what is never found.
#include "core/db/search.h"

#include <gtest/gtest.h>

#include <set>

#include "core/db/open.h"

using namespace vorlen;
using namespace vorlen::db;

namespace {

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = open_memory_database();
    ASSERT_TRUE(c.ok()) << c.error().render();
    c_ = std::move(c).value();
    ASSERT_TRUE(c_.exec("INSERT INTO vorlens(id,name,created_at) VALUES(1,'Ash','t'),(2,'Elm','t');"
                        "INSERT INTO agents(id,vorlen_id,slug,role,prompt,model,tools,plot,"
                        "created_at,removed_at) VALUES"
                        "(1,1,'mayor','r','p','m','[]',0,'t',NULL),"
                        "(2,2,'gone','r','p','m','[]',1,'t','2025-01-01T00:00:00+00:00');"
                        "INSERT INTO sessions(id,agent_id,started_at) VALUES(1,1,'t'),(2,2,'t'),"
                        "(3,1,'t');"
                        "INSERT INTO conversations(project_id,agent_id,session_id,created_at)"
                        " VALUES(7,1,1,'t'),(8,2,2,'t');")
                    .ok());
  }

  std::int64_t message(std::int64_t session, std::string_view text,
                       std::string_view kind = "text") {
    std::int64_t agent = session == 2 ? 2 : 1;
    auto r = c_.execute(
        "INSERT INTO messages(session_id,agent_id,role,kind,text,blocks,created_at) "
        "VALUES(?,?,'user',?,?,'[]','2025-03-04T09:15:02+01:00')",
        {session, agent, kind, text});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().render());
    return c_.last_insert_rowid();
  }

  std::int64_t note(std::int64_t vorlen, std::string_view title, std::string_view body) {
    auto r = c_.execute(
        "INSERT INTO library(vorlen_id,title,body,tags,author,created_at) "
        "VALUES(?,?,?,'','a','2025-03-04T09:15:02+01:00')",
        {vorlen, title, body});
    EXPECT_TRUE(r.ok());
    return c_.last_insert_rowid();
  }

  std::vector<SearchHit> search(std::string_view q, std::int64_t limit = 30) {
    auto r = search_messages_and_library(c_, q, limit);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().render());
    return r.ok() ? r.value() : std::vector<SearchHit>{};
  }

  Connection c_ = std::move(Connection::open_memory()).value();
};

TEST(EscapeLike, EscapesOnlyTheWildcardsAndTheEscape) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"plain text", "plain text"},   {"100%", "100\\%"},
      {"snake_case", "snake\\_case"}, {"C:\\Users", "C:\\\\Users"},
      {"\\%_", "\\\\\\%\\_"},         {"\"quoted\" [x] *", "\"quoted\" [x] *"},
  };
  for (const auto& k : cases) EXPECT_EQ(escape_like(k.in), k.want) << k.in;
}

TEST_F(SearchTest, TypedTextMatchesOnlyItselfAsASubstring) {
  const char* texts[] = {"100% sure",
                         "100 percent",
                         "snake_case name",
                         "snakeXcase name",
                         "see C:\\Users\\me\\notes.txt",
                         "ends with back\\",
                         "HELLO World",
                         "\xC3\x84RGER gro\xC3\x9F",  // ÄRGER groß
                         "it's \"quoted\" (x) [y] *star* {z}",
                         "plain"};
  for (const char* t : texts) message(1, t);

  struct Case {
    const char* query;
    std::set<std::string> want;
  } cases[] = {
      {"%", {"100% sure"}},
      {"0%", {"100% sure"}},
      {"_", {"snake_case name"}},
      {"e_c", {"snake_case name"}},
      {"C:\\Users", {"see C:\\Users\\me\\notes.txt"}},
      {"back\\", {"ends with back\\"}},
      {"\\", {"see C:\\Users\\me\\notes.txt", "ends with back\\"}},
      {"hello", {"HELLO World"}},
      {"\xC3\xA4rger", {}},  // ärger: no case folding outside ASCII
      {"\xC3\x84RGER", {"\xC3\x84RGER gro\xC3\x9F"}},
      {"it's", {"it's \"quoted\" (x) [y] *star* {z}"}},
      {"\"quoted\" (x)", {"it's \"quoted\" (x) [y] *star* {z}"}},
      {"*star*", {"it's \"quoted\" (x) [y] *star* {z}"}},
      {"[y]", {"it's \"quoted\" (x) [y] *star* {z}"}},
      {"  \tplain \n", {"plain"}},
      {"   ", {}},
      {"", {}},
      {"nowhere", {}},
  };
  for (const auto& k : cases) {
    std::set<std::string> got;
    for (const auto& h : search(k.query)) got.insert(h["text"].get<std::string>());
    EXPECT_EQ(got, k.want) << "query: " << k.query;
  }
}

TEST_F(SearchTest, MessageHitsComeFirstNewestFirstEachGroupLimited) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 40; ++i) ids.push_back(message(1, "topic " + std::to_string(i)));
  std::vector<std::int64_t> notes;
  for (int i = 0; i < 5; ++i) notes.push_back(note(1 + i % 2, "Topic " + std::to_string(i), "b"));

  auto hits = search("topic", 30);
  ASSERT_EQ(hits.size(), 35u);
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(hits[i]["kind"], "message");
    EXPECT_EQ(hits[i]["id"], ids[39 - i]);
  }
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(hits[30 + i]["kind"], "note");
    EXPECT_EQ(hits[30 + i]["id"], notes[4 - i]);
  }
}

TEST_F(SearchTest, HitsHaveTheirShapeWithSortedKeys) {
  auto m = message(1, "the harvest was good");
  auto n = note(2, "Harvest plan", "rows of wheat");
  auto hits = search("harvest");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(json_text(hits[0]),
            "{\"agent_id\":1,\"at\":\"2025-03-04T09:15:02+01:00\",\"id\":" + std::to_string(m) +
                ",\"kind\":\"message\",\"project_id\":7,\"session_id\":1,"
                "\"text\":\"the harvest was good\"}");
  EXPECT_EQ(json_text(hits[1]),
            "{\"at\":\"2025-03-04T09:15:02+01:00\",\"id\":" + std::to_string(n) +
                ",\"kind\":\"note\",\"text\":\"rows of wheat\",\"title\":\"Harvest plan\","
                "\"vorlen_id\":2}");
}

TEST_F(SearchTest, WhatIsFoundAndWhatIsNot) {
  message(1, "lantern in the window", "system");
  auto lone = message(3, "lantern without a chat");         // no conversation
  auto removed = message(2, "lantern of a removed agent");  // removed agent, other settlement
  auto by_title = note(1, "Lanterns", "how to light them");
  auto by_body = note(2, "Lights", "a lantern by the door");
  note(2, "Candles", "wax");

  auto hits = search("lantern");
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[0]["id"], removed);
  EXPECT_EQ(hits[0]["project_id"], 8);
  EXPECT_EQ(hits[1]["id"], lone);
  EXPECT_TRUE(hits[1]["project_id"].is_null());
  EXPECT_EQ(hits[2]["id"], by_body);
  EXPECT_EQ(hits[3]["id"], by_title);
}

TEST_F(SearchTest, AnUnreadableRowFailsTheWholeSearch) {
  message(1, "quarry stones");
  ASSERT_TRUE(c_.execute("INSERT INTO library(vorlen_id,title,body,tags,author,created_at) "
                         "VALUES(1,'quarry','b','','a',X'00')")
                  .ok());  // a time stamp stored as a blob
  auto r = search_messages_and_library(c_, "quarry", 30);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().render().find("Invalid column type Blob"), std::string::npos);
}

}  // namespace
