// Petitions: raised open, read back with the asking agent's slug, listed
// while open, and resolved exactly once.
#include "core/db/petitions.h"

#include <gtest/gtest.h>

#include "core/db/vorlens.h"
#include "tests/db/db_fixture.h"

using namespace vorlen;
using namespace vorlen::db;
using namespace vorlen::db::testing;

namespace {

struct Desk {
  Connection c = fresh_db();
  std::int64_t v1 = must(insert_vorlen(c, "A", 0, 0));
  std::int64_t v2 = must(insert_vorlen(c, "B", 0, 0));
  std::int64_t smith = must(insert_agent(c, v1, "smith", "r", "p", "m", {}, false));
};

TEST(Petitions, RaisedOpenAndReadBack) {
  Desk d;
  OrderedJson detail = {{"url", "https://example.org"}, {"amount", 2}};
  Petition p = must(insert_petition(d.c, d.v1, d.smith, "web", "May I fetch it?", detail));
  EXPECT_EQ(p.status, "open");
  EXPECT_EQ(p.agent_id, std::optional<std::int64_t>(d.smith));
  EXPECT_EQ(p.agent, std::optional<std::string>("smith"));
  EXPECT_EQ(p.detail, detail);
  EXPECT_FALSE(p.reply.has_value());
  EXPECT_FALSE(p.resolved_at.has_value());
  EXPECT_EQ(must(d.c.query_value<std::string>("SELECT detail FROM petitions")),
            "{\"url\":\"https://example.org\",\"amount\":2}");
  std::string head =
      "{\"id\":1,\"vorlen_id\":1,\"agent_id\":1,\"agent\":\"smith\",\"kind\":\"web\"";
  EXPECT_EQ(json_text(p.to_json()).substr(0, head.size()), head);

  Petition system = must(insert_petition(d.c, d.v2, std::nullopt, "budget", "More?", nullptr));
  EXPECT_FALSE(system.agent_id.has_value());
  EXPECT_FALSE(system.agent.has_value());
  EXPECT_TRUE(system.detail.is_null());

  auto missing = petition_by_id(d.c, 99);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().render(), "Query returned no rows");
}

TEST(Petitions, StoredDetailIsReadLeniently) {
  Desk d;
  struct Case {
    const char* stored;
    OrderedJson want;
  } cases[] = {
      {"hello", nullptr},
      {"{\"a\":1}   ", OrderedJson{{"a", 1}}},
      {"{\"a\":1} x", nullptr},
      {"\"text\"", "text"},
      {"", nullptr},
  };
  for (const Case& k : cases) {
    Petition p = must(insert_petition(d.c, d.v1, d.smith, "ask", "?", nullptr));
    must(d.c.execute("UPDATE petitions SET detail=? WHERE id=?", {k.stored, p.id}));
    EXPECT_EQ(must(petition_by_id(d.c, p.id)).detail, k.want) << "'" << k.stored << "'";
  }
}

TEST(Petitions, ResolvedExactlyOnce) {
  Desk d;
  Petition p = must(insert_petition(d.c, d.v1, d.smith, "shell", "Run it?", "ls"));
  struct Step {
    std::int64_t id;
    const char* status;
    std::optional<std::string> reply;
    const char* error;  // "" when it must succeed
  } steps[] = {
      {p.id, "denied", std::nullopt, ""},
      {p.id, "approved", "go ahead", "petition 1 is not open"},
      {17, "approved", std::nullopt, "petition 17 is not open"},
  };
  for (const Step& s : steps) {
    auto r = resolve_petition(d.c, s.id, s.status, s.reply);
    if (std::string(s.error).empty()) {
      ASSERT_TRUE(r.ok()) << r.error().render();
      EXPECT_EQ(r->status, "denied");
      EXPECT_FALSE(r->reply.has_value());
      EXPECT_TRUE(r->resolved_at.has_value());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().render(), s.error);
    }
  }
  Petition after = must(petition_by_id(d.c, p.id));
  EXPECT_EQ(after.status, "denied");
  EXPECT_FALSE(after.reply.has_value());
  EXPECT_EQ(count(d.c, "SELECT count(*) FROM petitions WHERE reply IS NULL"), 1);
}

TEST(Petitions, OpenListAndCount) {
  Desk d;
  Petition a = must(insert_petition(d.c, d.v2, std::nullopt, "budget", "?", nullptr));
  Petition b = must(insert_petition(d.c, d.v1, d.smith, "web", "?", nullptr));
  Petition c = must(insert_petition(d.c, d.v1, d.smith, "web", "?", nullptr));
  Petition orphan = must(insert_petition(d.c, d.v1, 42, "web", "?", nullptr));
  must(resolve_petition(d.c, b.id, "approved", "yes"));

  std::vector<std::int64_t> ids;
  for (const Petition& p : must(open_petitions(d.c))) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{a.id, c.id, orphan.id}));
  EXPECT_FALSE(must(petition_by_id(d.c, orphan.id)).agent.has_value());
  EXPECT_EQ(must(open_petition_count(d.c, d.smith)), 1);
  EXPECT_EQ(must(open_petition_count(d.c, 42)), 1);
  EXPECT_EQ(must(open_petition_count(d.c, 7)), 0);
}

}  // namespace
