// The snapshot: its 40 keys and their values, the agents' entries and the
// vacated plots, the housekeeping it does on the way (carts, coin awards,
// sessions, pantry entries, growth records), the village it reads, and the
// failure of a step.
#include "core/rpc/snapshot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "core/base/time.h"
#include "core/db/roads.h"
#include "core/rpc/snapshot_village.h"
#include "tests/rpc/core_fixture.h"

namespace vorlen::rpc {
namespace {

using testing_support::CoreFixture;

Json snapshot_of(CoreFixture& f) {
  auto s = build_snapshot(*f.state());
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().render());
  return s.ok() ? snapshot_json(*s) : Json();
}

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(Snapshot, FreshSettlementHasEveryKeyInOrder) {
  CoreFixture f;
  std::int64_t id = f.found("Brookfield");
  Json s = snapshot_of(f);

  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expected = {"agents",
                                             "app_version",
                                             "budget",
                                             "built",
                                             "busy",
                                             "carts",
                                             "catalog",
                                             "coins_pending",
                                             "connect_dismissed",
                                             "connectors",
                                             "construction",
                                             "construction_shared",
                                             "current_vorlen",
                                             "empty_plots",
                                             "eras",
                                             "festivals",
                                             "flocks",
                                             "halted",
                                             "last_call",
                                             "library_count",
                                             "materials",
                                             "models",
                                             "pantry",
                                             "paused_work",
                                             "petitions",
                                             "placements",
                                             "plans",
                                             "plantings",
                                             "prices",
                                             "recipes",
                                             "recovered_from",
                                             "reserves",
                                             "restore_gave_way",
                                             "restore_waiting",
                                             "restored_backup",
                                             "roads",
                                             "routes",
                                             "settings",
                                             "stock",
                                             "stopped",
                                             "today",
                                             "unplaced",
                                             "village_identity",
                                             "village_set_aside",
                                             "villages",
                                             "vorlens"};
  EXPECT_EQ(keys, expected);

  EXPECT_EQ(s["app_version"], "0.2.8");
  EXPECT_EQ(s["eras"], Json::parse(R"(["Vorlen","Village","Town","Port","Realm"])"));
  EXPECT_EQ(s["materials"].size(), 17u);
  EXPECT_EQ(s["materials"][0], Json::parse(R"(["hay","hay"])"));
  EXPECT_EQ(s["materials"][1], Json::parse(R"(["lumber","logs"])"));
  EXPECT_EQ(s["materials"][16], Json::parse(R"(["smoked_fish","smoked fish"])"));
  EXPECT_EQ(s["catalog"].size(), 48u);
  EXPECT_EQ(s["recipes"].size(), 8u);
  EXPECT_EQ(s["flocks"].size(), 2u);
  EXPECT_EQ(s["festivals"].size(), 2u);
  ASSERT_EQ(s["prices"].size(), 15u);
  EXPECT_EQ(s["prices"][0][0], "hay");
  EXPECT_EQ(s["prices"][0].size(), 3u);
  EXPECT_GT(s["prices"][0][1].get<double>(), 0);

  EXPECT_EQ(s["current_vorlen"], id);
  ASSERT_EQ(s["vorlens"].size(), 1u);
  EXPECT_EQ(s["vorlens"][0]["name"], "Brookfield");
  EXPECT_EQ(s["budget"], 5.0);  // the template's daily budget
  EXPECT_EQ(s["today"], 0.0);
  EXPECT_EQ(s["halted"], false);
  EXPECT_EQ(s["stopped"], false);
  EXPECT_EQ(s["busy"], 0);
  EXPECT_TRUE(s["last_call"].is_null());
  EXPECT_TRUE(s["construction"].is_null());
  EXPECT_TRUE(s["construction_shared"].is_null());
  EXPECT_TRUE(s["recovered_from"].is_null());
  EXPECT_EQ(s["restored_backup"], false);
  EXPECT_EQ(s["restore_waiting"], false);
  EXPECT_TRUE(s["restore_gave_way"].is_null());
  EXPECT_TRUE(s["village_set_aside"].is_null());
  EXPECT_EQ(s["connect_dismissed"], false);
  // The village's own identity, as its database keeps it.
  EXPECT_EQ(s["village_identity"], f.text("SELECT value FROM kv WHERE key='identity'"));
  EXPECT_EQ(s["village_identity"].get<std::string>().size(), 32u);
  EXPECT_EQ(s["library_count"], 0);
  EXPECT_EQ(s["empty_plots"], Json::array());
  EXPECT_EQ(s["settings"]["settings_path"], (f.dir() / "settings.toml").string());
  EXPECT_FALSE(s["models"].empty());

  ASSERT_EQ(s["agents"].size(), 1u);
  const Json& mayor = s["agents"][0];
  EXPECT_EQ(mayor["slug"], "mayor");
  EXPECT_EQ(mayor["state"], "at_rest");
  EXPECT_EQ(mayor["state_label"], "At rest");
  EXPECT_EQ(mayor["activity"], "");
  EXPECT_EQ(mayor["own_keys"], Json::array());
  EXPECT_EQ(mayor["connected"], true);  // the rehearsal provider needs nothing
  EXPECT_TRUE(mayor["removed_at"].is_null());
  EXPECT_EQ(mayor["spend"], Json::parse(R"({"calls":0,"cost":0.0,"tokens":0})"));
  EXPECT_EQ(mayor["placed"], true);
  EXPECT_TRUE(mayor["chat_model"].is_null());  // its chat uses the agent's own model
  EXPECT_EQ(mayor.size(), 23u);

  // The village of a new settlement.
  ASSERT_EQ(s["villages"].size(), 1u);
  const Json& v = s["villages"][0];
  EXPECT_EQ(v["era"], 1);
  EXPECT_EQ(v["era_name"], "Vorlen");
  EXPECT_EQ(v["next_landmark"], "meeting_hall");
  EXPECT_EQ(v["plots_used"], 0);
  EXPECT_EQ(v["plots_total"], 20);
  EXPECT_EQ(v["flocks"], Json::array());
  EXPECT_EQ(v["landmarks"], Json::object());
  EXPECT_EQ(v["boats"], Json::object());
  EXPECT_TRUE(v["festival"].is_null());
  EXPECT_EQ(v["patch_plan"], Json::parse(R"(["grain","grain","grain"])"));
  EXPECT_GE(v["dock_next"].get<int>(), 3);
  EXPECT_LE(v["dock_next"].get<int>(), 5);
  ASSERT_EQ(s["pantry"].size(), 1u);
  EXPECT_EQ(s["pantry"][0]["animals"], Json::parse(R"(["chicken","chicken","sheep"])"));
  ASSERT_EQ(s["stock"].size(), 1u);
  EXPECT_EQ(s["stock"][0]["vorlen_id"], id);
}

TEST(Snapshot, NoSettlementAtAllStillWritesEveryKey) {
  CoreFixture f;
  Json s = snapshot_of(f);
  EXPECT_EQ(s.size(), 46u);
  for (const char* key : {"vorlens", "pantry", "stock", "villages", "agents"}) {
    EXPECT_EQ(s[key], Json::array()) << key;
  }
  EXPECT_EQ(s["current_vorlen"], 1);
  EXPECT_EQ(f.number("SELECT count(*) FROM growth_days"), 0);
}

// A staged restore is told by every snapshot until a start puts it in
// place, so a page opened or reloaded after it was asked for still says so.
TEST(Snapshot, AStagedRestoreIsToldToEveryPage) {
  CoreFixture f;
  f.found("Brookfield");
  const std::filesystem::path pending = f.state()->paths.root / "restore-pending";
  struct Case {
    const char* name;
    std::function<void()> make;
    bool waiting;
  };
  const Case cases[] = {
      {"nothing staged", [] {}, false},
      {"a staging folder without its village", [&] { std::filesystem::create_directories(pending); },
       false},
      {"a staged village", [&] { write_file(pending / "vorlen.sqlite", "staged"); }, true},
      {"put in place by a start", [&] { std::filesystem::remove_all(pending); }, false},
  };
  for (const Case& c : cases) {
    c.make();
    EXPECT_EQ(snapshot_of(f)["restore_waiting"], c.waiting) << c.name;
  }
}

TEST(Snapshot, AgentEntriesAndVacatedPlots) {
  CoreFixture f;
  std::int64_t one = f.found("One");
  std::int64_t two = f.found("Two");
  std::int64_t ada = f.agent(one, "ada");  // plot 1
  std::int64_t ben = f.agent(one, "ben");  // plot 2
  std::int64_t cy = f.agent(two, "cy");    // plot 1 of Two
  f.exec("UPDATE agents SET removed_at='2025-01-01T00:00:00+00:00' WHERE id IN (?,?)", {ben, cy});
  // Two removed agents on the same plot of Two give one pair; a removed agent
  // whose plot a living agent took again gives none.
  f.exec(
      "INSERT INTO "
      "agents(vorlen_id,slug,role,prompt,model,tools,plot,is_mayor,created_at,removed_at) "
      "VALUES(?,'old','r','p','rehearsal','[]',1,0,'t','t')",
      {two});
  f.exec(
      "INSERT INTO "
      "agents(vorlen_id,slug,role,prompt,model,tools,plot,is_mayor,created_at,removed_at) "
      "VALUES(?,'older','r','p','rehearsal','[]',1,0,'t','t')",
      {one});

  f.state()->start_agent_worker(ada);
  {
    auto slots = f.state()->agent_slots.lock();
    AgentSlot& slot = slots->at(ada);
    slot.state = AgentState::working;
    slot.activity = "reading the ledger";
  }
  write_file(f.dir() / "connectors" / ("agent." + std::to_string(ada) + ".openai.token"),
             " sk-own \n");

  Json s = snapshot_of(f);
  EXPECT_EQ(s["empty_plots"],
            Json::parse("[[" + std::to_string(one) + ",2],[" + std::to_string(two) + ",1]]"));
  std::vector<std::string> slugs;
  for (const Json& a : s["agents"]) slugs.push_back(a["slug"]);
  EXPECT_EQ(slugs, (std::vector<std::string>{"mayor", "ada", "mayor"}));

  const Json& a = s["agents"][1];
  EXPECT_EQ(a["state"], "working");
  EXPECT_EQ(a["state_label"], "Working");
  EXPECT_EQ(a["activity"], "reading the ledger");
  EXPECT_EQ(a["own_keys"], Json::parse(R"(["openai"])"));
  EXPECT_EQ(s["busy"], 1);

  // The agent had no open session: the build opened one, and shows it.
  std::int64_t session = a["session_id"];
  EXPECT_EQ(f.number("SELECT id FROM sessions WHERE agent_id=? AND ended_at IS NULL", {ada}),
            session);
  EXPECT_EQ(snapshot_of(f)["agents"][1]["session_id"], session);
}

TEST(Snapshot, OwnKeysForBothProvidersInOrderAndConnectedByThem) {
  ::unsetenv("OPENAI_API_KEY");  // the shared key would connect the agent too
  CoreFixture f;
  std::int64_t one = f.found("One");
  std::int64_t ada = f.agent(one, "ada", "gpt-5");
  Json before = snapshot_of(f);
  for (const char* provider : {"openai", "anthropic"}) {
    write_file(
        f.dir() / "connectors" / ("agent." + std::to_string(ada) + "." + provider + ".token"), "k");
  }
  write_file(f.dir() / "connectors" / ("agent." + std::to_string(ada) + ".ollama.token"), "k");
  Json after = snapshot_of(f);
  EXPECT_EQ(after["agents"][1]["own_keys"], Json::parse(R"(["anthropic","openai"])"));
  EXPECT_EQ(before["agents"][1]["connected"], false);
  EXPECT_EQ(after["agents"][1]["connected"], true);
}

TEST(Snapshot, ArrivedCartsAreDeliveredOnceAndLeaveTheList) {
  CoreFixture f;
  std::int64_t one = f.found("One");
  std::int64_t two = f.found("Two");
  std::int64_t now = now_millis();
  f.exec("INSERT INTO carts(from_vorlen,to_vorlen,goods,left_at,arrives_at) VALUES(?,?,?,?,?)",
         {one, two, R"({"hay":3,"plank":2})", now - 5000, now - 1000});
  std::int64_t later =
      f.exec("INSERT INTO carts(from_vorlen,to_vorlen,goods,left_at,arrives_at) VALUES(?,?,?,?,?)",
             {one, two, R"({"stone":1})", now, now + 3600000});
  f.event_types();

  Json s = snapshot_of(f);
  ASSERT_EQ(s["carts"].size(), 1u);
  EXPECT_EQ(s["carts"][0]["id"], later);
  EXPECT_EQ(s["stock"][1]["hay"], 3);
  EXPECT_EQ(s["stock"][1]["plank"], 2);
  auto events = f.event_types();
  EXPECT_EQ(std::count(events.begin(), events.end(), "roads"), 1);

  // Nothing more arrives: no roads event, the goods stay as they are.
  Json again = snapshot_of(f);
  EXPECT_EQ(again["stock"][1]["hay"], 3);
  events = f.event_types();
  EXPECT_EQ(std::count(events.begin(), events.end(), "roads"), 0);
}

// A cart whose goods the stores could not count on top of what they hold
// (only a file from elsewhere brings one) stays under way, shown, and holds
// up neither the snapshot nor any other cart.
TEST(Snapshot, ACartTheStoresCannotTakeStaysUnderWay) {
  CoreFixture f;
  std::int64_t one = f.found("One");
  std::int64_t two = f.found("Two");
  f.exec("INSERT INTO stock(vorlen_id,resource,amount) VALUES(?,'hay',5)", {two});
  std::int64_t huge =
      f.exec("INSERT INTO carts(from_vorlen,to_vorlen,goods,left_at,arrives_at) VALUES(?,?,?,?,?)",
             {one, two, R"({"hay":9223372036854775807})", 0, 1});
  f.exec("INSERT INTO carts(from_vorlen,to_vorlen,goods,left_at,arrives_at) VALUES(?,?,?,?,?)",
         {one, two, R"({"stone":1})", 0, 1});
  for (int build = 0; build < 2; ++build) {
    Json s = snapshot_of(f);
    ASSERT_EQ(s["carts"].size(), 1u);
    EXPECT_EQ(s["carts"][0]["id"], huge);
    EXPECT_EQ(s["stock"][1]["hay"], 5);
    EXPECT_EQ(s["stock"][1]["stone"], 1);
  }
}

TEST(Snapshot, ACartListedByTwoBuildsIsDeliveredOnce) {
  CoreFixture f;
  std::int64_t one = f.found("One");
  std::int64_t two = f.found("Two");
  f.exec("INSERT INTO carts(from_vorlen,to_vorlen,goods,left_at,arrives_at) VALUES(?,?,?,?,?)",
         {one, two, R"({"hay":4})", 0, 1});
  std::vector<db::Cart> listed;
  {
    auto db = f.state()->lock_db();
    listed = db::carts_under_way(*db).value();
  }
  ASSERT_EQ(listed.size(), 1u);
  // Both builds saw the cart under way before either delivered it.
  for (bool first : {true, false}) {
    auto db = f.state()->lock_db();
    auto r = deliver_cart(*db, listed[0]);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, first);
  }
  EXPECT_EQ(f.number("SELECT amount FROM stock WHERE vorlen_id=? AND resource='hay'", {two}), 4);

  // The same with whole builds running side by side on many carts.
  for (int i = 0; i < 40; ++i) {
    f.exec("INSERT INTO carts(from_vorlen,to_vorlen,goods,left_at,arrives_at) VALUES(?,?,?,?,?)",
           {one, two, R"({"stone":1})", 0, 1});
  }
  std::thread a([&] { EXPECT_TRUE(build_snapshot(*f.state()).ok()); });
  std::thread b([&] { EXPECT_TRUE(build_snapshot(*f.state()).ok()); });
  a.join();
  b.join();
  EXPECT_EQ(f.number("SELECT amount FROM stock WHERE vorlen_id=? AND resource='stone'", {two}), 40);
}

TEST(Snapshot, GrowthRecordOfTheDay) {
  CoreFixture f;
  std::int64_t one = f.found("One");
  std::int64_t two = f.found("Two");
  f.agent(one, "ada");
  f.exec("INSERT INTO roads(a,b,uses) VALUES(?,?,20)", {one, two});
  f.exec("INSERT INTO road_levels(a,b,level) VALUES(?,?,2)", {one, two});
  f.exec("INSERT INTO buildings(vorlen_id,kind,count) VALUES(?,'quarry',1),(?,'bench',2)",
         {one, one});
  f.exec("INSERT INTO stock(vorlen_id,resource,amount) VALUES(?,'lumber',7),(?,'prompt',4)",
         {one, one});
  f.exec("INSERT INTO day_counts(vorlen_id,day,turns,prompts,calls,tokens) VALUES(?,?,1,2,3,4)",
         {one, today()});

  snapshot_of(f);
  snapshot_of(f);
  EXPECT_EQ(f.number("SELECT count(*) FROM growth_days"), 2);
  EXPECT_EQ(
      f.text("SELECT data FROM growth_days WHERE vorlen_id=? AND day=?", {one, today()}),
      R"({"buildings":3,"cottages":2,"day":{"calls":3,"prompts":2,"tokens":4,"turns":1},"grain":0,"hay":0,"logs":7,"prompts":4,"road_levels":2,"roads":1,"stone":0,"trees":0,"wheat":0})");
  EXPECT_EQ(
      f.text("SELECT data FROM growth_days WHERE vorlen_id=? AND day=?", {two, today()}),
      R"({"buildings":0,"cottages":1,"day":{"calls":0,"prompts":0,"tokens":0,"turns":0},"grain":0,"hay":0,"logs":0,"prompts":0,"road_levels":2,"roads":1,"stone":0,"trees":0,"wheat":0})");
}

TEST(Snapshot, RoutesAreTheTwoHundredBusiestPairs) {
  CoreFixture f;
  f.found("One");
  for (int i = 1; i <= 205; ++i)
    f.exec("INSERT INTO traffic(a,b,uses) VALUES(?,?,?)", {i, i + 1000, i});
  Json s = snapshot_of(f);
  ASSERT_EQ(s["routes"].size(), 200u);
  EXPECT_EQ(s["routes"][0]["uses"], 205);
  EXPECT_EQ(s["routes"][199]["uses"], 6);
}

TEST(Snapshot, PausedWorkListsTheFirstTwoHundred) {
  CoreFixture f;
  f.found("One");
  for (int i = 1; i <= kSnapshotPausedWork + 5; ++i) {
    f.exec(
        "INSERT INTO paused_work(agent_id, origin, text, chain, resumes, boot, created_at) "
        "VALUES(1, 'human', ?, '[]', 0, 'b', 't')",
        {"held " + std::to_string(i)});
  }
  Json s = snapshot_of(f);
  ASSERT_EQ(s["paused_work"].size(), static_cast<std::size_t>(kSnapshotPausedWork));
  EXPECT_EQ(s["paused_work"][0]["text"], "held 1");
  EXPECT_EQ(s["paused_work"].back()["text"], "held " + std::to_string(kSnapshotPausedWork));
}

TEST(Snapshot, PlansBoardShowsOpenPlansAndTheSixNewestFinished) {
  CoreFixture f;
  std::int64_t one = f.found("One");
  auto plan = [&](const char* kind, const char* what, const char* status, const char* detail) {
    return f.exec(
        "INSERT INTO plans(vorlen_id,kind,what,detail,by,status,created_at) "
        "VALUES(?,?,?,?,'mayor',?,'t')",
        {one, kind, what, detail, status});
  };
  std::vector<std::int64_t> built;
  std::int64_t planned = plan("building", "quarry", "planned", R"({"why":"stone"})");
  for (int i = 0; i < 9; ++i) built.push_back(plan("building", "bench", "built", "{}"));
  std::int64_t cottage = plan("cottage", "ada", "approved", "not json");
  std::int64_t unknown = plan("building", "castle_in_the_air", "planned", "{}");

  Json plans = snapshot_of(f)["plans"];
  std::vector<std::int64_t> ids;
  for (const Json& p : plans) ids.push_back(p["id"]);
  std::vector<std::int64_t> expected = {unknown, cottage};
  for (int i = 8; i >= 3; --i) expected.push_back(built[i]);
  expected.push_back(planned);
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(plans[0]["cost"], Json::array());     // not in the catalogue
  EXPECT_EQ(plans[1]["cost"], Json::array());     // a cottage plan
  EXPECT_EQ(plans[1]["detail"], Json::object());  // damaged detail
  EXPECT_EQ(plans.back()["cost"], Json::parse(R"([["hay",12],["lumber",3]])"));
  EXPECT_EQ(plans.back()["detail"], Json::parse(R"({"why":"stone"})"));
}

TEST(Snapshot, CurrentSettlementsVillage) {
  CoreFixture f;
  std::int64_t one = f.found("One");
  std::int64_t ada = f.agent(one, "ada");
  f.exec(
      "INSERT INTO buildings(vorlen_id,kind,count) VALUES(?,'quarry',2),(?,'meeting_hall',1),"
      "(?,'lighthouse',1),(?,'henhouse',1),(?,'barrel',3)",
      {one, one, one, one, one});
  f.exec(
      "INSERT INTO placements(vorlen_id,thing,x,z,rot,status,created_at) "
      "VALUES(?,'quarry',1,2,0,'built','t')",
      {one});
  std::int64_t site = f.exec(
      "INSERT INTO placements(vorlen_id,thing,x,z,rot,status,created_at) "
      "VALUES(?,'flour_mill',5,6,1.5,'site','t')",
      {one});
  f.exec(
      "INSERT INTO construction(vorlen_id,thing,placement_id,started_at) "
      "VALUES(?,'flour_mill',?,'t')",
      {one, site});
  f.exec(
      "INSERT INTO landmark_progress(vorlen_id,landmark,resource,amount) "
      "VALUES(?,'flour_mill','hay',11),"
      "(?,'market_square','plank',5),(?,'market_square','bread',0)",
      {one, one, one});
  f.exec("INSERT INTO reserves(vorlen_id,resource,fixed,percent) VALUES(?,'hay',5,25)", {one});
  f.exec(
      "INSERT INTO kv(key,value) VALUES(?, 'flour_mill'), ('festival:' || ?, "
      "'gathering|1700000000'),"
      "('flock_queued:hens:' || ?, '2'), ('flock_auto:hens:' || ?, '1'), ('patch_plan:' || ?, "
      "'flax,bogus,meadow'),"
      "('recovered_from', 'backup-1.zip')",
      {"construction_shared:" + std::to_string(one), one, one, one, one});
  // A second agent whose cottage stands is not listed.
  std::int64_t bo = f.agent(one, "bo");
  f.exec(
      "INSERT INTO placements(vorlen_id,thing,agent_id,x,z,rot,status,created_at) "
      "VALUES(?,'cottage',?,8,8,0,'built','t')",
      {one, bo});
  // A new agent made without a spot waits for one: not an older village's
  // cottage, but marked so that the page offers it a spot.
  std::int64_t cy = f.agent(one, "cy");
  f.exec("UPDATE agents SET placed=0 WHERE id=?", {cy});

  Json s = snapshot_of(f);
  std::map<std::int64_t, bool> placed;
  for (const Json& a : s["agents"]) placed[a["id"]] = a["placed"];
  EXPECT_EQ(placed[ada], true);
  EXPECT_EQ(placed[bo], true);
  EXPECT_EQ(placed[cy], false);
  const Json& c = s["construction"];
  EXPECT_EQ(c["thing"], "flour_mill");
  EXPECT_EQ(c["placement"]["id"], site);
  EXPECT_EQ(c["progress"], Json::parse(R"({"hay":11})"));
  EXPECT_EQ(c["waiting"], "waiting for 7 hay, 6 lumber");
  EXPECT_EQ(s["construction_shared"], "flour_mill");
  EXPECT_EQ(s["recovered_from"], "backup-1.zip");
  EXPECT_EQ(s["placements"].size(), 3u);
  EXPECT_EQ(s["reserves"], Json::parse(R"([{"fixed":5,"percent":25.0,"resource":"hay"}])"));
  // One quarry beyond its built placement, the lighthouse and the hall (no
  // placements), the henhouse; barrels are items, kept in the stores. Ada's
  // cottage counts as placed but has no placement; the placements without
  // an agent leave her listed.
  std::vector<std::string> unplaced;
  for (const Json& u : s["unplaced"]) unplaced.push_back(u["thing"]);
  EXPECT_EQ(unplaced, (std::vector<std::string>{"henhouse", "lighthouse", "meeting_hall", "quarry",
                                                "cottage"}));
  EXPECT_EQ(s["unplaced"].back()["agent_id"], ada);

  const Json& v = s["villages"][0];
  EXPECT_EQ(v["era"], 2);  // the hall stands, the market square does not
  EXPECT_EQ(v["next_landmark"], "market_square");
  EXPECT_EQ(v["plots_used"], 5);
  EXPECT_EQ(v["landmarks"], Json::parse(R"({"market_square":{"plank":5}})"));
  EXPECT_EQ(v["festival"],
            Json::parse(R"({"id":"gathering","name":"Village gathering","since":1700000000})"));
  EXPECT_EQ(v["flocks"],
            Json::parse(R"([{"auto":true,"id":"hens","progress":0,"queued":2,"turns":6}])"));
  EXPECT_EQ(v["patch_plan"], Json::parse(R"(["flax","meadow","grain"])"));
  EXPECT_EQ(s["built"].size(), 5u);

  // A shared key left from another project shares nothing; a project that
  // left the catalogue fails the whole snapshot.
  f.exec("UPDATE construction SET thing='quarry', placement_id=NULL WHERE vorlen_id=?", {one});
  Json moved = snapshot_of(f);
  EXPECT_TRUE(moved["construction_shared"].is_null());
  EXPECT_TRUE(moved["construction"]["placement"].is_null());
  EXPECT_EQ(moved["construction"]["waiting"], "place it in the village first");
  f.exec("UPDATE construction SET thing='sky_castle' WHERE vorlen_id=?", {one});
  auto failed = build_snapshot(*f.state());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().render(), "unknown project sky_castle");
}

TEST(Snapshot, PantryKeepsItsRationsAndStampsTheTime) {
  CoreFixture f;
  std::int64_t one = f.found("One");
  std::int64_t two = f.found("Two");
  f.exec("INSERT INTO kv(key,value) VALUES('pantry:' || ?, '2.5|123'), ('pantry:' || ?, 'lots|9')",
         {one, two});
  std::int64_t before = now_seconds();
  Json s = snapshot_of(f);
  EXPECT_EQ(s["pantry"][0]["rations"], 2.5);
  EXPECT_EQ(s["pantry"][1]["rations"], 0.0);
  std::string stored = f.text("SELECT value FROM kv WHERE key='pantry:' || ?", {one});
  ASSERT_EQ(stored.substr(0, 4), "2.5|");
  EXPECT_GE(std::stoll(stored.substr(4)), before);
  EXPECT_EQ(f.text("SELECT value FROM kv WHERE key='pantry:' || ?", {two}).substr(0, 2), "0|");
}

TEST(Snapshot, BudgetOfTheDayAndDueCoinAwards) {
  CoreFixture f;
  std::int64_t one = f.found("One");
  LocalTime start = budget_day_start(local_now(), 0);
  f.exec("INSERT INTO kv(key,value) VALUES(?, '12.5000')", {"budget:" + day_key(start)});
  f.exec(
      "INSERT INTO calls(agent_id,vorlen_id,model,tokens_in,tokens_out,cost,ms,day,created_at) "
      "VALUES(1,?,'m',1,1,0.75,1,?,?)",
      {one, today(), now_rfc3339()});
  // One award still pending, one whose time has come.
  f.exec(
      "INSERT INTO "
      "coin_awards(vorlen_id,task_id,turn_id,coins,basis,status,saved,created_at,final_by) "
      "VALUES(?,1,1,2.5,'estimate','pending',0.025,'t','9999-01-01T00:00:00+00:00')",
      {one});
  f.exec(
      "INSERT INTO "
      "coin_awards(vorlen_id,task_id,turn_id,coins,basis,status,saved,created_at,final_by) "
      "VALUES(?,1,2,3.5,'estimate','pending',0.035,'t','2000-01-01T00:00:00+00:00')",
      {one});

  Json s = snapshot_of(f);
  EXPECT_EQ(s["budget"], 12.5);
  EXPECT_EQ(s["today"], 0.75);
  ASSERT_EQ(s["coins_pending"].size(), 1u);
  EXPECT_EQ(s["coins_pending"][0]["turn_id"], 1);
  EXPECT_EQ(s["coins_pending"][0]["status"], "pending");
  EXPECT_EQ(f.text("SELECT status FROM coin_awards WHERE turn_id=2"), "final");
  EXPECT_EQ(s["stock"][0]["coin"], 3);               // the half coin waits in the carry
  EXPECT_EQ(snapshot_of(f)["stock"][0]["coin"], 3);  // paid once
}

TEST(Snapshot, AFailingStepFailsTheBuildAndKeepsWhatWasDone) {
  CoreFixture f;
  std::int64_t one = f.found("One");
  std::int64_t two = f.found("Two");
  f.exec("INSERT INTO carts(from_vorlen,to_vorlen,goods,left_at,arrives_at) VALUES(?,?,?,0,1)",
         {one, two, R"({"hay":2})"});
  f.exec("DROP TABLE plans");
  auto s = build_snapshot(*f.state());
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().render().find("plans"), std::string::npos) << s.error().render();
  EXPECT_EQ(f.number("SELECT delivered FROM carts"), 1);
  EXPECT_EQ(f.number("SELECT amount FROM stock WHERE vorlen_id=? AND resource='hay'", {two}), 2);
}

}  // namespace
}  // namespace vorlen::rpc
