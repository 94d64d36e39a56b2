// Settlements, agents and notes: slugs and plots at insertion, finding an
// agent by a typed handle, reading rows leniently where it is allowed, and
// the updates that leave some fields alone, and ids never given twice in
// one data folder.
#include "core/db/vorlens.h"

#include <gtest/gtest.h>

#include <optional>

#include "core/db/copies.h"
#include "tests/db/db_fixture.h"

using namespace vorlen;
using namespace vorlen::db;
using namespace vorlen::db::testing;

namespace {

struct Village {
  Connection c = fresh_db();
  std::int64_t v1 = must(insert_vorlen(c, "Ostrivanne", 0, 0));
  std::int64_t v2 = must(insert_vorlen(c, "Ärzte Dorf", 10.5, -3));

  std::int64_t agent(std::int64_t vorlen, const std::string& slug, bool mayor = false) {
    return must(
        insert_agent(c, vorlen, slug, "role", "prompt", "rehearsal", {"files", "web"}, mayor));
  }
};

TEST(Vorlens, InsertListRenameSeed) {
  Village v;
  must(rename_vorlen(v.c, v.v1, "Nordheim"));
  must(set_vorlen_seed(v.c, v.v2, -42));
  auto all = must(list_vorlens(v.c));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].name, "Nordheim");
  EXPECT_EQ(all[0].seed, 0);
  EXPECT_EQ(all[1].x, 10.5);
  EXPECT_EQ(all[1].seed, -42);
  EXPECT_EQ(all[1].created_at.size(), 25u);
  EXPECT_EQ(json_text(all[1].to_json()),
            "{\"id\":2,\"name\":\"Ärzte Dorf\",\"x\":10.5,\"z\":-3.0,\"created_at\":\"" +
                all[1].created_at + "\",\"seed\":-42}");
}

TEST(Agents, SlugsAreUniqueAmongLiveAgentsOfOneSettlement) {
  Village v;
  v.agent(v.v1, "mayor", true);
  std::int64_t smith = v.agent(v.v1, "smith");
  auto again = insert_agent(v.c, v.v1, "smith", "r", "p", "m", {}, false);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().render(), "there is already a cottage called smith");
  EXPECT_TRUE(insert_agent(v.c, v.v2, "smith", "r", "p", "m", {}, false).ok());
  EXPECT_TRUE(insert_agent(v.c, v.v1, "Smith", "r", "p", "m", {}, false).ok());

  must(mark_agent_removed(v.c, smith));
  EXPECT_TRUE(insert_agent(v.c, v.v1, "smith", "r", "p", "m", {}, false).ok());
  EXPECT_FALSE(insert_agent(v.c, 99, "ghost", "r", "p", "m", {}, false).ok());
  EXPECT_EQ(count(v.c, "SELECT count(*) FROM agents WHERE slug='ghost'"), 0);
}

TEST(Agents, PlotsAreTheSmallestFreeFromOne) {
  Village v;
  struct Step {
    const char* slug;  // inserted, or removed when `remove` is set
    bool mayor;
    bool remove;
    std::int64_t plot;  // plot of the inserted agent
  } steps[] = {
      {"mayor", true, false, 0}, {"a", false, false, 1}, {"b", false, false, 2},
      {"c", false, false, 3},    {"b", false, true, 0},  {"d", false, false, 2},
      {"e", false, false, 4},
  };
  for (const Step& s : steps) {
    if (s.remove) {
      auto a = must(agent_by_handle(v.c, v.v1, s.slug));
      ASSERT_TRUE(a.has_value());
      must(mark_agent_removed(v.c, a->id));
      continue;
    }
    std::int64_t id = v.agent(v.v1, s.slug, s.mayor);
    EXPECT_EQ(must(agent_by_id(v.c, id)).plot, s.plot) << s.slug;
  }
  // Another settlement starts from plot 1 again.
  EXPECT_EQ(must(agent_by_id(v.c, v.agent(v.v2, "z"))).plot, 1);
}

TEST(Agents, TheMayorIsNeverRemoved) {
  Village v;
  std::int64_t mayor = v.agent(v.v1, "mayor", true);
  must(mark_agent_removed(v.c, mayor));
  Agent m = must(mayor_of(v.c, v.v1));
  EXPECT_EQ(m.id, mayor);
  EXPECT_FALSE(m.removed_at.has_value());
  EXPECT_TRUE(m.is_mayor);
  auto none = mayor_of(v.c, v.v2);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().render(), "Query returned no rows");
}

TEST(Agents, FoundByTypedHandle) {
  Village v;
  std::int64_t bob1 = v.agent(v.v1, "bob");
  std::int64_t bob2 = v.agent(v.v2, "bob");
  std::int64_t eve = v.agent(v.v1, "élodie");
  v.agent(v.v1, "Cap");  // a slug with a capital is never found
  std::int64_t gone = v.agent(v.v1, "gone");
  must(mark_agent_removed(v.c, gone));

  struct Case {
    const char* handle;
    std::int64_t want;  // 0: none
  } cases[] = {
      {"bob", bob1},
      {"  @@Bob ", bob1},
      {"@ÉLODIE", eve},
      {"ostrivanne/bob", bob1},
      {"OSTRIVANNE/BOB", bob1},
      // Non-ASCII settlement names match whatever their letter case.
      {"ärzte dorf/bob", bob2},
      {"ÄRZTE DORF/bob", bob2},
      {"@Ärzte Dorf/Bob", bob2},
      {"nowhere/bob", 0},
      {"/bob", 0},
      {"ostrivanne/", 0},
      {"cap", 0},
      {"Cap", 0},
      {"gone", 0},
      {"@ bob", 0},  // nothing is trimmed after the at signs
      {"", 0},
  };
  for (const Case& k : cases) {
    auto found = must(agent_by_handle(v.c, v.v1, k.handle));
    EXPECT_EQ(found ? found->id : 0, k.want) << "'" << k.handle << "'";
  }
}

TEST(Agents, RowsAreReadLenientlyOnlyWhereAllowed) {
  Village v;
  std::int64_t id = v.agent(v.v1, "smith");
  struct Case {
    const char* name;
    const char* update;
    bool ok;
    std::vector<std::string> tools;
    std::vector<std::string> merged;
  } cases[] = {
      {"stored lists",
       "UPDATE agents SET tools='[\"a\",\"b\"]', merged='[\"old\"]'",
       true,
       {"a", "b"},
       {"old"}},
      {"tools not JSON", "UPDATE agents SET tools='not json', merged='[]'", true, {}, {}},
      {"tools not all texts", "UPDATE agents SET tools='[\"a\",1]'", true, {}, {}},
      {"merged not a list", "UPDATE agents SET tools='[]', merged='{}'", true, {}, {}},
      {"merged an integer", "UPDATE agents SET tools='[]', merged=5", true, {}, {}},
      {"tools NULL", "UPDATE agents SET tools=NULL", false, {}, {}},
  };
  // `tools` is NOT NULL in the schema; a copy of the table without the
  // constraint holds the rows that break it.
  must(v.c.exec("CREATE TEMP TABLE loose AS SELECT * FROM agents"));
  for (const Case& k : cases) {
    must(v.c.exec("DELETE FROM loose; INSERT INTO loose SELECT * FROM agents WHERE id=" +
                  std::to_string(id)));
    must(v.c.exec(std::string(k.update).replace(0, 13, "UPDATE loose")));
    auto row = must(v.c.query_one("SELECT * FROM loose"));
    auto a = agent_from_row(row);
    ASSERT_EQ(a.ok(), k.ok) << k.name;
    if (!a.ok()) continue;
    EXPECT_EQ(a->tools, k.tools) << k.name;
    EXPECT_EQ(a->merged, k.merged) << k.name;
  }

  // Without a `merged` column at all, nothing was merged.
  auto row =
      must(v.c.query_one("SELECT id,vorlen_id,slug,role,prompt,model,temperature,effort,"
                         "tools,plot,is_mayor,created_at,removed_at FROM agents"));
  EXPECT_TRUE(must(agent_from_row(row)).merged.empty());

  // An integer temperature widens.
  must(v.c.execute("UPDATE agents SET temperature=1 WHERE id=?", {id}));
  EXPECT_EQ(must(agent_by_id(v.c, id)).temperature, std::optional<double>(1.0));
}

TEST(Agents, UpdatesWriteOnlyTheirFields) {
  Village v;
  std::int64_t id = v.agent(v.v1, "smith");
  Agent a = must(agent_by_id(v.c, id));
  a.role = "blacksmith";
  a.model = "claude-sonnet";
  a.temperature = 0.5;
  a.effort = "high";
  a.tools = {"shell"};
  a.slug = "ignored";
  a.plot = 9;
  a.is_mayor = true;
  must(update_agent(v.c, a));
  must(set_agent_merged(v.c, id, {"old", "older"}));

  Agent b = must(agent_by_id(v.c, id));
  EXPECT_EQ(b.role, "blacksmith");
  EXPECT_EQ(b.model, "claude-sonnet");
  EXPECT_EQ(b.temperature, std::optional<double>(0.5));
  EXPECT_EQ(b.effort, std::optional<std::string>("high"));
  EXPECT_EQ(b.tools, std::vector<std::string>{"shell"});
  EXPECT_EQ(b.slug, "smith");
  EXPECT_EQ(b.plot, 1);
  EXPECT_FALSE(b.is_mayor);
  EXPECT_EQ(b.merged, (std::vector<std::string>{"old", "older"}));
  EXPECT_EQ(must(v.c.query_value<std::string>("SELECT tools FROM agents WHERE id=?", {id})),
            "[\"shell\"]");

  must(set_agent_slug(v.c, id, "forge"));
  EXPECT_EQ(must(agent_by_id(v.c, id)).slug, "forge");
  std::string head = "{\"id\":1,\"vorlen_id\":1,\"slug\":\"forge\",\"role\":\"blacksmith\"";
  EXPECT_EQ(json_text(must(agent_by_id(v.c, id)).to_json()).substr(0, head.size()), head);
}

TEST(Agents, ListedBySettlementThenPlot) {
  Village v;
  v.agent(v.v2, "mayor", true);
  v.agent(v.v1, "a");
  std::int64_t b = v.agent(v.v1, "b");
  v.agent(v.v1, "mayor", true);
  must(mark_agent_removed(v.c, b));
  auto slugs = [&](bool removed) {
    std::vector<std::string> out;
    for (const Agent& a : must(list_agents(v.c, removed))) {
      out.push_back(std::to_string(a.vorlen_id) + ":" + a.slug);
    }
    return out;
  };
  EXPECT_EQ(slugs(false), (std::vector<std::string>{"1:mayor", "1:a", "2:mayor"}));
  EXPECT_EQ(slugs(true), (std::vector<std::string>{"1:mayor", "1:a", "1:b", "2:mayor"}));
  EXPECT_TRUE(must(agent_by_id(v.c, b)).removed_at.has_value());
}

TEST(Agents, StockTextsAreReplacedOnlyWhenEqual) {
  Village v;
  std::int64_t a = v.agent(v.v1, "a");
  std::int64_t b = v.agent(v.v2, "b");
  must(mark_agent_removed(v.c, b));
  must(v.c.execute("UPDATE agents SET role='old words', prompt='old words' WHERE id=?", {a}));
  must(v.c.execute("UPDATE agents SET role='old words and more', prompt='old words' WHERE id=?",
                   {b}));
  must(replace_stock_text(v.c, "old words", "new words"));
  Agent x = must(agent_by_id(v.c, a));
  Agent y = must(agent_by_id(v.c, b));
  EXPECT_EQ(x.role, "new words");
  EXPECT_EQ(x.prompt, "new words");
  EXPECT_EQ(y.role, "old words and more");
  EXPECT_EQ(y.prompt, "new words");
}

TEST(Notes, EmptyUntilSetThenReplaced) {
  Village v;
  std::int64_t a = v.agent(v.v1, "a");
  EXPECT_EQ(must(agent_notes(v.c, a)), "");
  must(set_agent_notes(v.c, a, "first"));
  must(set_agent_notes(v.c, a, "second"));
  EXPECT_EQ(must(agent_notes(v.c, a)), "second");
  EXPECT_EQ(count(v.c, "SELECT count(*) FROM notes"), 1);
}

// A database file in a folder of its own, put back to an earlier copy of
// itself as a save's load or a restore does.
struct KeptVillage {
  std::filesystem::path dir;
  std::filesystem::path db;
  std::optional<Connection> c;
  std::int64_t v = 0;

  explicit KeptVillage(const std::string& name)
      : dir(temp_folder(name)), db(dir / "vorlen.sqlite") {
    c.emplace(must(open_database(db)));
    v = must(insert_vorlen(*c, "Ostrivanne", 0, 0));
  }
  Result<std::int64_t> agent(const std::string& slug) {
    return insert_agent(*c, v, slug, "role", "prompt", "rehearsal", {}, false);
  }
  void save_as(const std::string& name) { must(vacuum_into(*c, dir / name)); }
  void load(const std::string& name) {
    c.reset();
    std::filesystem::rename(dir / name, db);
    c.emplace(must(open_database(db)));
  }
};

// An agent's id names what lives outside the database (its key in the
// vault, its workspace, its programs' sign-ins): a new agent must never take
// an id an agent of this folder had, even once an earlier copy of the
// village is back in place.
TEST(Agents, AnIdIsNeverGivenTwiceInOneDataFolder) {
  struct Case {
    const char* name;
    // What stands beside the database once the later agents are made: the
    // file as kept, nothing (a folder of an earlier version, noted by the
    // next start), or damage.
    std::optional<std::string> kept;
    bool started = false;
    std::int64_t want;
  };
  const Case cases[] = {
      {"kept as given", std::nullopt, false, 5},
      {"from an earlier version, after a start", "", true, 5},
      {"damaged: not a number", "five", false, 3},
      {"damaged: past any id", "99999999999999999999", false, 3},
      {"damaged: negative", "-7", false, 3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    KeptVillage v(std::string("ids-") + std::to_string(&k - cases));
    EXPECT_EQ(must(v.agent("mayor")), 1);
    EXPECT_EQ(must(v.agent("smith")), 2);
    v.save_as("before.sqlite");
    EXPECT_EQ(must(v.agent("scout")), 3);
    EXPECT_EQ(must(v.agent("baker")), 4);
    if (k.kept) {
      if (k.kept->empty()) {
        std::filesystem::remove(v.dir / "agent-ids");
      } else {
        write_file(v.dir / "agent-ids", *k.kept);
      }
    }
    if (k.started) must(note_agent_ids(*v.c));
    v.load("before.sqlite");
    EXPECT_EQ(must(v.agent("miller")), k.want);
    EXPECT_EQ(must(v.agent("cooper")), k.want + 1);
  }
}

// A kept count that can't be written refuses the agent, and no row goes in
// for it: an id given without its count kept could come back.
TEST(Agents, AnIdWhoseCountCantBeKeptIsNotGiven) {
  KeptVillage v("ids-unwritable");
  EXPECT_EQ(must(v.agent("mayor")), 1);
  std::filesystem::remove(v.dir / "agent-ids");
  std::filesystem::create_directory(v.dir / "agent-ids");
  auto refused = v.agent("smith");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(count(*v.c, "SELECT count(*) FROM agents"), 1);
  std::filesystem::remove(v.dir / "agent-ids");
  EXPECT_EQ(must(v.agent("smith")), 2);
}

}  // namespace
