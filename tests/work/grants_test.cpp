// Paused work and project grants over a fresh database.
#include "core/work/grants.h"

#include <gtest/gtest.h>

#include "core/db/open.h"
#include "tests/base/must.h"

namespace vorlen::work {
namespace {

using test_support::must;

TEST(PausedWork, RowsReadBackAsStored) {
  auto c = must(db::open_memory_database());
  must(insert_paused_work(c, 3, std::nullopt, "human", "hello", {}, false, "boot-a"));
  must(insert_paused_work(c, 4, 9, "agent:3:ada", "go", {3, 7}, true, "boot-a"));
  auto rows = must(list_paused_work(c));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].task_id, std::nullopt);
  EXPECT_TRUE(rows[0].chain.empty());
  EXPECT_FALSE(rows[0].resumes);
  EXPECT_EQ(must(c.query_value<std::string>("SELECT chain FROM paused_work WHERE id=2")), "[3,7]");
  EXPECT_EQ(rows[1].chain, (std::vector<std::int64_t>{3, 7}));
  EXPECT_TRUE(rows[1].resumes);
  OrderedJson j = rows[0].to_json();
  EXPECT_EQ(json_text(j).substr(0, 47), "{\"id\":1,\"agent_id\":3,\"task_id\":null,\"origin\":\"h");
}

TEST(PausedWork, UnreadableChainsReadAsEmpty) {
  // A million hops: a held message of a file from elsewhere.
  std::string long_chain = "[1";
  for (int i = 0; i < 1'000'000; ++i) long_chain += ",1";
  long_chain += "]";
  for (std::string bad :
       {std::string("word"), std::string("[1,\"2\"]"), std::string("{}"), std::string("[1.5]"),
        std::string("[18446744073709551615]"), long_chain}) {
    EXPECT_TRUE(parse_chain(bad).empty()) << bad.substr(0, 40);
  }
  EXPECT_EQ(parse_chain(" [1, -2] "), (std::vector<std::int64_t>{1, -2}));
  EXPECT_EQ(chain_text({}), "[]");
}

TEST(PausedWork, WhichRowsComeBack) {
  auto c = must(db::open_memory_database());
  must(insert_paused_work(c, 1, std::nullopt, "human", "this run", {}, false, "now"));
  must(insert_paused_work(c, 1, std::nullopt, "human", "old run, old day", {}, false, "then"));
  must(insert_paused_work(c, 1, std::nullopt, "human", "old run, today", {}, false, "then"));
  must(c.execute("UPDATE paused_work SET created_at='2020-01-01T10:00:00+02:00' WHERE id=2"));
  auto texts = [&](bool all, std::optional<std::int64_t> due) {
    std::vector<std::string> out;
    for (auto& p : must(select_paused_work(c, "now", all, due))) out.push_back(p.text);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(texts(false, std::nullopt), V({"this run"}));
  // 2020-01-01T08:00:00Z is the old row's instant.
  EXPECT_EQ(texts(false, 1577865600 + 1), V({"this run", "old run, old day"}));
  EXPECT_EQ(texts(false, 1577865600), V({"this run"}));
  EXPECT_EQ(texts(true, std::nullopt), V({"this run", "old run, old day", "old run, today"}));
  // Selecting takes nothing away; deleting does.
  must(delete_paused_work(c, 1));
  EXPECT_EQ(texts(true, std::nullopt), V({"old run, old day", "old run, today"}));
}

TEST(Grants, HeldForOneRun) {
  auto c = must(db::open_memory_database());
  EXPECT_TRUE(must(add_grant(c, 1, "service", "mail", "run1")));
  EXPECT_FALSE(must(add_grant(c, 1, "service", "mail", "run1")));
  EXPECT_EQ(must(project_grants(c, 1, "run1")), (std::vector<ProjectGrant>{{"service", "mail"}}));
  // After a restart: the old grant has no effect, may be granted anew, and goes.
  EXPECT_TRUE(must(project_grants(c, 1, "run2")).empty());
  EXPECT_TRUE(must(add_grant(c, 1, "service", "mail", "run2")));
  EXPECT_EQ(must(drop_stale_grants(c, "run2")), 1);
  EXPECT_EQ(must(project_grants(c, 1, "run2")).size(), 1u);
  must(delete_grant(c, 1, "folder", "/nowhere"));
  must(delete_grant(c, 1, "service", "mail"));
  EXPECT_TRUE(must(project_grants(c, 1, "run2")).empty());
}

}  // namespace
}  // namespace vorlen::work
