// The settings, settlement and agent-record operations through the
// dispatcher: saving settings (clamps, refusals that change nothing, saves
// side by side that both hold), founding beside the river, renaming and
// selecting settlements, changing an agent's record, and the ledger.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "core/db/calls.h"
#include "core/rpc/dispatch.h"
#include "core/rpc/rpc.h"
#include "core/rpc/value_builders.h"
#include "core/settings/settings.h"
#include "core/vorlen/founding.h"
#include "tests/rpc/core_fixture.h"

namespace vorlen::rpc {
namespace {

using testing_support::CoreFixture;

class AgentOps : public ::testing::Test {
 protected:
  void SetUp() override { vorlen_id = f.found("Ostrivanne"); }

  std::string run(const std::string& request) {
    auto rpc = read_rpc_text(request);
    if (!rpc.ok()) return "bad request: " + rpc.error().render();
    auto r = dispatch_rpc(f.state(), std::move(rpc).value());
    return r.ok() ? json_text(*r) : r.error().render();
  }
  Settings settings() { return current_settings(*f.state()); }

  CoreFixture f;
  std::int64_t vorlen_id = 0;
};

TEST_F(AgentOps, SaveSettingsClampsAndRefuses) {
  struct Case {
    const char* patch;
    const char* want;
    std::function<bool(const Settings&)> holds;
  } cases[] = {
      {R"({"budget_reset_hour":30,"daily_budget":-5})", "{}",
       [](const Settings& s) { return s.budget_reset_hour == 23 && s.daily_budget == 0; }},
      {R"({"daily_budget":7.5,"budget_reset_hour":4,"usage_count":false})", "{}",
       [](const Settings& s) {
         return s.daily_budget == 7.5 && s.budget_reset_hour == 4 && !s.usage_count;
       }},
      {R"({"quiet_hours":" 22-7 ","sandbox_mode":"sideways","default_model":" odd model "})", "{}",
       [](const Settings& s) {
         return s.phone.quiet_hours == "22-7" && s.sandbox_mode == "sideways" &&
                s.default_model == " odd model ";
       }},
      // A refusal changes nothing, not even the patch's other fields.
      {R"({"quiet_hours":"5-5","theme":"night"})", "quiet hours look like 22-7 (from 10pm to 7am)",
       [](const Settings& s) { return s.phone.quiet_hours == "22-7" && s.theme == "ledger"; }},
      {R"({"quiet_hours":"22-24"})", "quiet hours look like 22-7 (from 10pm to 7am)", nullptr},
      {R"({"quiet_hours":"late"})", "quiet hours look like 22-7 (from 10pm to 7am)", nullptr},
      {R"({"quiet_hours":"9-9","public_url":"http://x"})",
       "quiet hours look like 22-7 (from 10pm to 7am)", nullptr},
      {R"({"public_url":" https://phone.example.com/// "})", "{}",
       [](const Settings& s) { return s.phone.public_url == "https://phone.example.com"; }},
      {R"({"public_url":"http://phone.example.com"})",
       "the phone address must start with https:// (phones only install and notify over https)",
       [](const Settings& s) { return s.phone.public_url == "https://phone.example.com"; }},
      {R"({"public_url":"","quiet_hours":""})", "{}",
       [](const Settings& s) { return s.phone.public_url.empty() && s.phone.quiet_hours.empty(); }},
      {R"({"openai_base_url":"http://127.0.0.1:1/v1","ollama_url":"http://127.0.0.1:2"})", "{}",
       [](const Settings& s) {
         return s.openai.base_url == "http://127.0.0.1:1/v1" &&
                s.ollama.base_url == "http://127.0.0.1:2";
       }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(std::string(R"({"op":"save_settings","patch":)") + c.patch + "}"), c.want)
        << c.patch;
    if (c.holds) {
      EXPECT_TRUE(c.holds(settings())) << c.patch;
    }
  }
  // What was saved is in the file, not only in memory.
  auto loaded = load_settings(f.state()->paths.settings_path);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->sandbox_mode, "sideways");
  EXPECT_EQ(loaded->budget_reset_hour, 4);
}

// Saves that run side by side each change their own fields, and every one
// of those changes holds at the end.
TEST_F(AgentOps, ConcurrentSavesBothHold) {
  const char* fields[] = {"theme", "time_of_day", "reference_model", "sandbox_mode"};
  constexpr int kRounds = 15;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (const char* field : fields) {
    threads.emplace_back([&, field] {
      for (int i = 0; i < kRounds; ++i) {
        std::string r = run(std::string(R"({"op":"save_settings","patch":{")") + field + R"(":")" +
                            field + "-" + std::to_string(i) + R"("}})");
        if (r != "{}") ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto s = load_settings(f.state()->paths.settings_path);
  ASSERT_TRUE(s.ok());
  std::string last = "-" + std::to_string(kRounds - 1);
  EXPECT_EQ(s->theme, "theme" + last);
  EXPECT_EQ(s->time_of_day, "time_of_day" + last);
  EXPECT_EQ(s->reference_model, "reference_model" + last);
  EXPECT_EQ(s->sandbox_mode, "sandbox_mode" + last);
}

TEST_F(AgentOps, FoundingBesideTheRiver) {
  f.event_types();
  std::string got = run(R"({"op":"found_vorlen","name":"  Second Town "})");
  ASSERT_EQ(got, R"({"vorlen_id":2})");
  EXPECT_EQ(f.text("SELECT name FROM vorlens WHERE id=2"), "Second Town");
  EXPECT_EQ(f.number("SELECT CAST(round(x * 1000) AS INTEGER) FROM vorlens WHERE id=2"), 123000);
  EXPECT_EQ(f.number("SELECT CAST(round(z * 1000) AS INTEGER) FROM vorlens WHERE id=2"), 0);
  std::int64_t seed = f.number("SELECT seed FROM vorlens WHERE id=2");
  EXPECT_GE(seed, 1);
  EXPECT_LE(seed, 999'999);
  EXPECT_EQ(f.text("SELECT value FROM kv WHERE key='current_vorlen'"), "2");
  std::int64_t mayor = f.number("SELECT id FROM agents WHERE vorlen_id=2 AND is_mayor=1");
  EXPECT_EQ(f.text("SELECT model FROM agents WHERE id=?", {mayor}), settings().default_model);
  EXPECT_EQ(f.number("SELECT count(*) FROM agents WHERE vorlen_id=2"), 1);  // no starters
  EXPECT_EQ(f.state()->agent_slots.lock()->count(mayor), 1u);
  auto types = f.event_types();
  EXPECT_NE(std::find(types.begin(), types.end(), "agents"), types.end());

  // The third lands on the spiral without a step; a blank name stays blank.
  ASSERT_EQ(run(R"({"op":"found_vorlen","name":"   "})"), R"({"vorlen_id":3})");
  EXPECT_EQ(f.text("SELECT name FROM vorlens WHERE id=3"), "");
  EXPECT_EQ(f.number("SELECT CAST(round(x * 100) AS INTEGER) FROM vorlens WHERE id=3"), -8671);
  EXPECT_EQ(f.number("SELECT CAST(round(z * 100) AS INTEGER) FROM vorlens WHERE id=3"), 7944);
}

TEST(FoundingSpot, KeepsClearOfTheRiver) {
  for (std::size_t n : {0u, 1u, 2u, 3u, 7u, 40u}) {
    auto [x, z] = founding::next_vorlen_spot(n);
    double river = 64 + 11 * std::sin(z / 27) + 5 * std::sin(z / 11 + 1.3);
    double radius = std::hypot(x, z);
    EXPECT_TRUE(std::abs(x - river) >= 50 || radius >= 400) << n;
  }
}

TEST_F(AgentOps, RenameSelectAndUpdate) {
  EXPECT_EQ(run(R"({"op":"rename_vorlen","vorlen_id":1,"name":" \t "})"), "a dunmir needs a name");
  EXPECT_EQ(run(R"({"op":"rename_vorlen","vorlen_id":1,"name":" Millbrook "})"), "{}");
  EXPECT_EQ(f.text("SELECT name FROM vorlens WHERE id=1"), "Millbrook");
  EXPECT_EQ(run(R"({"op":"rename_vorlen","vorlen_id":77,"name":"Nowhere"})"), "{}");

  std::int64_t helper = f.agent(vorlen_id, "helper");
  f.exec("UPDATE agents SET effort='high', temperature=0.3 WHERE id=?", {helper});
  f.event_types();
  struct Case {
    std::string patch;
    std::string column, want;
  } cases[] = {
      {R"("effort":"")", "COALESCE(effort,'<null>')", "<null>"},
      {R"("model":"no-such-model")", "model", "no-such-model"},
      {R"("tools":[])", "tools", "[]"},
      {R"("role":"","prompt":"  ")", "role || '|' || prompt", "|  "},
      {R"("effort":"low")", "effort", "low"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        run(R"({"op":"update_agent","agent_id":)" + std::to_string(helper) + "," + c.patch + "}"),
        "{}");
    EXPECT_EQ(f.text("SELECT " + c.column + " FROM agents WHERE id=?", {helper}), c.want)
        << c.patch;
    EXPECT_EQ(f.event_types(), std::vector<std::string>{"agents"});
  }
  EXPECT_EQ(f.text("SELECT CAST(temperature AS TEXT) FROM agents WHERE id=?", {helper}), "0.3");
  EXPECT_EQ(run(R"({"op":"update_agent","agent_id":999,"model":"x"})"), "Query returned no rows");
  // A removed agent can still be changed.
  f.exec("UPDATE agents SET removed_at='2025-01-01T00:00:00+00:00' WHERE id=?", {helper});
  EXPECT_EQ(
      run(R"({"op":"update_agent","agent_id":)" + std::to_string(helper) + R"(,"model":"late"})"),
      "{}");
}

TEST_F(AgentOps, LedgerListsTodaysUse) {
  EXPECT_EQ(run(R"({"op":"ledger"})"), "[]");
  std::int64_t helper = f.agent(vorlen_id, "helper");
  {
    auto db = f.state()->lock_db();
    ASSERT_TRUE(db::insert_call(*db, helper, vorlen_id, "claude-haiku-5-5", 10, 5, 0.25, 100).ok());
    ASSERT_TRUE(db::insert_call(*db, helper, vorlen_id, "claude-haiku-5-5", 1, 1, 0.25, 100).ok());
    ASSERT_TRUE(
        db::insert_call(*db, helper, vorlen_id, "claude-sonnet-5-5", 100, 50, 1.0, 100).ok());
  }
  EXPECT_EQ(run(R"({"op":"ledger"})"),
            R"([{"agent":"helper","calls":1,"cost":1.0,"model":"claude-sonnet-5-5","tokens":150},)"
            R"({"agent":"helper","calls":2,"cost":0.5,"model":"claude-haiku-5-5","tokens":17}])");
}

TEST(ValueBuilders, CoinsLeaveTheGoodsAndTheNameIsFixed) {
  struct Case {
    db::Goods goods, want;
  } cases[] = {
      {{{"coin", 3}, {"coins_bonus", 1}, {"cut_stone", 2}}, {{"cut_stone", 2}}},
      {{{"Coin", 1}, {"acorn", 0}}, {{"Coin", 1}, {"acorn", 0}}},
      {{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(without_coins(c.goods), c.want);
  EXPECT_EQ(computer_name(), "vorlen");
}

}  // namespace
}  // namespace vorlen::rpc
