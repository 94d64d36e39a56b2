// Model calls and the sums over them, and the day counters with their
// guarded column names.
#include "core/db/calls.h"

#include <gtest/gtest.h>

#include "core/base/time.h"
#include "core/db/vorlens.h"
#include "tests/db/db_fixture.h"

using namespace vorlen;
using namespace vorlen::db;
using namespace vorlen::db::testing;

namespace {

struct Ledger {
  Connection c = fresh_db();
  std::int64_t v1 = must(insert_vorlen(c, "A", 0, 0));
  std::int64_t v2 = must(insert_vorlen(c, "B", 0, 0));
  std::int64_t a1 = must(insert_agent(c, v1, "scribe", "r", "p", "m", {}, false));
  std::int64_t a2 = must(insert_agent(c, v2, "scribe", "r", "p", "m", {}, false));
  std::int64_t b1 = must(insert_agent(c, v1, "smith", "r", "p", "m", {}, false));

  // A call written with a chosen day and stamp, as an earlier day left it.
  void old_call(std::int64_t agent, double cost, const std::string& day, const std::string& at) {
    must(c.execute(
        "INSERT INTO calls(agent_id,vorlen_id,model,tokens_in,tokens_out,cost,ms,day,created_at) "
        "VALUES(?,1,'m',1,1,?,1,?,?)",
        {agent, cost, day, at}));
  }
};

TEST(Calls, SpendSinceComparesStamps) {
  Ledger l;
  l.old_call(l.a1, 0.25, "2025-03-03", "2025-03-03T23:30:00+01:00");
  l.old_call(l.a1, 0.50, "2025-03-04", "2025-03-04T06:00:00+01:00");
  l.old_call(l.a2, 1.00, "2025-03-04", "2025-03-04T09:15:02+01:00");
  struct Case {
    const char* since;
    double want;
  } cases[] = {
      {"2025-03-03T00:00:00+01:00", 1.75},
      {"2025-03-03T23:30:00+01:00", 1.75},  // the start itself counts
      {"2025-03-04T06:00:00+01:00", 1.50},
      {"2025-03-04T06:00:01+01:00", 1.00},
      {"2025-03-05T00:00:00+01:00", 0.0},
  };
  for (const Case& k : cases) EXPECT_DOUBLE_EQ(must(spend_since(l.c, k.since)), k.want) << k.since;
}

TEST(Calls, TodayPerAgentAndPerSlugAndModel) {
  Ledger l;
  EXPECT_EQ(must(agent_spend_today(l.c, l.a1)).calls, 0);
  EXPECT_EQ(must(agent_spend_today(l.c, l.a1)).cost, 0.0);
  EXPECT_TRUE(must(usage_today(l.c)).empty());

  must(insert_call(l.c, l.a1, l.v1, "sonnet", 100, 20, 0.5, 900));
  must(insert_call(l.c, l.a1, l.v1, "haiku", 10, 5, 0.01, 300));
  must(insert_call(l.c, l.a2, l.v2, "sonnet", 50, 50, 0.25, 400));
  must(insert_call(l.c, l.b1, l.v1, "sonnet", 1, 1, 2.0, 1));
  must(insert_call(l.c, 777, l.v1, "sonnet", 1, 1, 9.0, 1));  // no agent row: not in usage
  l.old_call(l.a1, 5.0, "2000-01-01", "2000-01-01T00:00:00+00:00");

  AgentSpend s = must(agent_spend_today(l.c, l.a1));
  EXPECT_EQ(s.calls, 2);
  EXPECT_EQ(s.tokens, 135);
  EXPECT_DOUBLE_EQ(s.cost, 0.51);

  std::vector<std::string> lines;
  for (const UsageLine& u : must(usage_today(l.c))) {
    lines.push_back(u.agent + "/" + u.model + " " + std::to_string(u.calls) + " " +
                    std::to_string(u.tokens));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"smith/sonnet 1 2", "scribe/sonnet 2 220",
                                             "scribe/haiku 1 15"}));
  EXPECT_EQ(must(l.c.query_value<std::string>("SELECT day FROM calls WHERE ms=900")), today());
  EXPECT_EQ(json_text(s.to_json()), "{\"calls\":2,\"tokens\":135,\"cost\":0.51}");
}

TEST(DayCounts, AddedOnlyToTheFourCounters) {
  Ledger l;
  using Amounts = std::vector<std::pair<std::string, std::int64_t>>;
  struct Step {
    std::int64_t vorlen;
    Amounts add;
    DayCounts want;
  } steps[] = {
      {1, {{"tokens", 1200}, {"calls", 1}}, {0, 0, 1, 1200}},
      {1, {{"tokens", 1200}, {"calls", 1}}, {0, 0, 2, 2400}},
      {1, {{"turns", 1}, {"prompts", 3}, {"prompts", -1}}, {1, 2, 2, 2400}},
      {1, {{"cost", 5}, {"turns = 99, calls", 1}, {"TURNS", 1}}, {1, 2, 2, 2400}},
      {2, {{"calls; DROP TABLE day_counts; --", 1}}, {0, 0, 0, 0}},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(must(add_day_counts(l.c, s.vorlen, "2025-03-04", s.add)), s.want);
  }
  // The last step made the row for settlement 2 without counting anything.
  EXPECT_EQ(count(l.c, "SELECT count(*) FROM day_counts"), 2);
  EXPECT_EQ(must(day_counts(l.c, 1, "2025-03-05")), DayCounts{});
  EXPECT_EQ(count(l.c, "SELECT count(*) FROM day_counts"), 2);  // reading writes nothing
}

TEST(DayCounts, JsonKeysAreSorted) {
  EXPECT_EQ(json_text(day_counts_json(DayCounts{1, 2, 3, 4})),
            "{\"calls\":3,\"prompts\":2,\"tokens\":4,\"turns\":1}");
}

}  // namespace
