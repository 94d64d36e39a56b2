// Request records of chat, notes and petitions; of agents (with the spot of a
// new cottage and what to keep of a removed agent); of keys, accounts, cloud,
// settings (with the settings patch) and the budget.
#include <gtest/gtest.h>

#include "core/rpc/rpc.h"
#include "tests/rpc/read_test_util.h"

namespace vorlen {
namespace {

using testing::check_read;
using testing::ReadCase;

TEST(ReadAgents, ChatNotesAndPetitions) {
  const ReadCase cases[] = {
      // Extra members are ignored whatever they hold.
      {R"({"op":"chat","agent_id":1,"session_id":2,"x":{"y":[1]},"z":null,"w":[]})",
       R"({"op":"chat","agent_id":1,"session_id":2})"},
      {R"({"op":"chat","agent_id":1})", R"({"session_id":null})"},
      {R"({"op":"chat","agent_id":1,"session_id":null})", R"({"session_id":null})"},
      {R"({"op":"chat","agent_id":1,"session_id":"12"})",
       R"(invalid type: string "12", expected i64)"},
      {R"({"op":"chat","AGENT_ID":1,"agentId":1})", "missing field `agent_id`"},
      {R"({"op":"chat","agent_id":null})", "invalid type: null, expected i64"},
      {R"({"op":"chat","agent_id":5.0})", "invalid type: floating point `5.0`, expected i64"},
      {R"({"op":"chat","agent_id":1e3})", "invalid type: floating point `1000.0`, expected i64"},
      {R"({"op":"chat","agent_id":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"op":"chat","agent_id":-9223372036854775808})", R"({"agent_id":-9223372036854775808})"},
      {R"({"op":"chat","agent_id":9223372036854775807})", R"({"agent_id":9223372036854775807})"},
      {R"({"op":"chat","agent_id":true})", "invalid type: boolean `true`, expected i64"},
      // Two wrong values: the key that sorts first is reported.
      {R"({"op":"chat","session_id":"b","agent_id":"a"})",
       R"(invalid type: string "a", expected i64)"},
      {R"({"op":"chat","agent_id":1,"before":7})", R"({"before":7,"session_id":null})"},
      {R"({"op":"chat","agent_id":1,"before":"7"})", R"(invalid type: string "7", expected i64)"},
      // `before` came after callers learned the array form of agent and
      // session: it may be left out, and the too-few text counts the two.
      {R"(["chat",1,null])", R"({"agent_id":1,"session_id":null,"before":null})"},
      {R"(["chat",1,2])", R"({"agent_id":1,"session_id":2,"before":null})"},
      {R"(["chat",1])", "invalid length 1, expected struct variant Rpc::Chat with 2 elements"},
      {R"(["chat"])", "invalid length 0, expected struct variant Rpc::Chat with 2 elements"},
      {R"(["chat","1",null])", R"(invalid type: string "1", expected i64)"},
      {R"(["chat",1,null,3])", R"({"agent_id":1,"before":3})"},
      {R"(["chat",1,null,null])", R"({"agent_id":1,"before":null})"},
      {R"(["chat",1,null,"3"])", R"(invalid type: string "3", expected i64)"},
      {R"(["chat",1,null,3,4])", "invalid length 4, expected 3 elements in sequence"},
      {R"(["notes"])", "invalid length 0, expected struct variant Rpc::Notes with 1 element"},
      {R"(["notes",1,2])", "invalid length 2, expected 1 element in sequence"},
      {R"({"op":"set_notes","agent_id":1,"body":""})", R"({"body":""})"},
      {R"({"op":"set_notes","agent_id":1,"body":null})", "invalid type: null, expected a string"},
      {R"({"op":"set_notes","agent_id":1})", "missing field `body`"},
      {R"({"op":"archive","agent_id":1,"query":""})", R"({"query":""})"},
      {R"({"op":"new_session"})", "missing field `agent_id`"},
      // The action is any text; the petition handler judges it.
      {R"({"op":"answer","petition_id":3,"action":"maybe","text":"x"})", R"({"action":"maybe"})"},
      {R"({"op":"answer","petition_id":3,"action":"deny"})", "missing field `text`"},
      {R"({"op":"answer","text":"x"})", "missing field `petition_id`"},
      {R"(["answer",3,"reply","yes"])", R"({"petition_id":3,"action":"reply","text":"yes"})"},
      {R"({"op":"library","query":5})", "invalid type: integer `5`, expected a string"},
      {R"({"op":"library","query":true})", "invalid type: boolean `true`, expected a string"},
  };
  for (const auto& c : cases) check_read(c);
}

TEST(ReadAgents, Agents) {
  const ReadCase cases[] = {
      {R"({"op":"create_agent","name":"Bo","role":"baker"})",
       R"({"name":"Bo","role":"baker","prompt":null,"model":null,"tools":null,"place":null})"},
      {R"({"op":"create_agent"})", "missing field `name`"},
      {R"({"op":"create_agent","name":"Bo","role":null})", "invalid type: null, expected a string"},
      {R"({"op":"create_agent","name":"Bo","role":"r","tools":[]})", R"({"tools":[]})"},
      {R"({"op":"create_agent","name":"Bo","role":"r","tools":["web","files","web"]})",
       R"({"tools":["web","files","web"]})"},
      {R"({"op":"create_agent","name":"Bo","role":"r","tools":["files",5]})",
       "invalid type: integer `5`, expected a string"},
      {R"({"op":"create_agent","name":"Bo","role":"r","tools":"files"})",
       R"(invalid type: string "files", expected a sequence)"},
      {R"({"op":"create_agent","name":"Bo","role":"r","tools":[null]})",
       "invalid type: null, expected a string"},
      {R"({"op":"create_agent","name":"Bo","role":"r","prompt":"   ","model":""})",
       R"({"prompt":"   ","model":""})"},
      {R"({"op":"create_agent","name":"Bo","role":"r","effort":5})", R"({"name":"Bo"})"},
      // The spot of the new cottage.
      {R"({"op":"create_agent","name":"Bo","role":"r","place":{"x":3,"z":-2.5}})",
       R"({"place":{"x":3.0,"z":-2.5,"rot":null}})"},
      {R"({"op":"create_agent","name":"Bo","role":"r","place":{"x":3}})", "missing field `z`"},
      {R"({"op":"create_agent","name":"Bo","role":"r","place":{}})", "missing field `x`"},
      {R"({"op":"create_agent","name":"Bo","role":"r","place":{"x":"3","z":1}})",
       R"(invalid type: string "3", expected f64)"},
      {R"({"op":"create_agent","name":"Bo","role":"r","place":{"x":1,"z":2,"y":"skip"}})",
       R"({"place":{"x":1.0,"z":2.0,"rot":null}})"},
      {R"({"op":"create_agent","name":"Bo","role":"r","place":[1.5,-2,null]})",
       R"({"place":{"x":1.5,"z":-2.0,"rot":null}})"},
      {R"({"op":"create_agent","name":"Bo","role":"r","place":[1,2,0.5]})",
       R"({"place":{"x":1.0,"z":2.0,"rot":0.5}})"},
      {R"({"op":"create_agent","name":"Bo","role":"r","place":[1.5,-2]})",
       "invalid length 2, expected struct Spot with 3 elements"},
      {R"({"op":"create_agent","name":"Bo","role":"r","place":[1,2,3,4]})",
       "invalid length 4, expected 3 elements in sequence"},
      {R"({"op":"create_agent","name":"Bo","role":"r","place":true})",
       "invalid type: boolean `true`, expected struct Spot"},
      {R"({"op":"create_agent","name":"Bo","role":"r","place":null})", R"({"place":null})"},
      {R"(["create_agent","Bo","r"])",
       "invalid length 2, expected struct variant Rpc::CreateAgent with 6 elements"},
      {R"(["create_agent","Bo","r",null,null,null,null])", R"({"name":"Bo","tools":null})"},
      // What to keep of a removed agent.
      {R"({"op":"remove_agent","agent_id":4})", R"({"keep":null})"},
      {R"({"op":"remove_agent","agent_id":4,"keep":null})", R"({"keep":null})"},
      {R"({"op":"remove_agent","agent_id":4,"keep":{}})",
       R"({"keep":{"notes":false,"files":false,"chats":false}})"},
      {R"({"op":"remove_agent","agent_id":4,"keep":{"files":true}})",
       R"({"keep":{"notes":false,"files":true,"chats":false}})"},
      {R"({"op":"remove_agent","agent_id":4,"keep":{"notes":null}})",
       "invalid type: null, expected a boolean"},
      {R"({"op":"remove_agent","agent_id":4,"keep":[true]})",
       R"({"keep":{"notes":true,"files":false,"chats":false}})"},
      {R"({"op":"remove_agent","agent_id":4,"keep":[]})",
       R"({"keep":{"notes":false,"files":false,"chats":false}})"},
      {R"({"op":"remove_agent","agent_id":4,"keep":[false,true,true]})",
       R"({"keep":{"notes":false,"files":true,"chats":true}})"},
      {R"({"op":"remove_agent","agent_id":4,"keep":[true,false,true,false]})",
       "invalid length 4, expected 3 elements in sequence"},
      {R"({"op":"remove_agent","agent_id":4,"keep":[1]})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"op":"remove_agent","agent_id":4,"keep":true})",
       "invalid type: boolean `true`, expected struct KeepOnRemove"},
      {R"({"op":"remove_agent","agent_id":4,"keep":"all"})",
       R"(invalid type: string "all", expected struct KeepOnRemove)"},
      {R"(["remove_agent",4])",
       "invalid length 1, expected struct variant Rpc::RemoveAgent with 2 elements"},
      // Merges, updates and the terminal.
      {R"({"op":"merge_preview","keep_id":2,"absorb_id":2})",
       R"({"keep_id":2,"absorb_id":2,"name":null})"},
      {R"({"op":"merge_agents","keep_id":2})", "missing field `absorb_id`"},
      {R"({"op":"merge_agents"})", "missing field `keep_id`"},
      {R"({"op":"merge_preview","keep_id":"4","absorb_id":1})",
       R"(invalid type: string "4", expected i64)"},
      {R"({"op":"merge_agents","keep_id":4.0,"absorb_id":1})",
       "invalid type: floating point `4.0`, expected i64"},
      {R"({"op":"update_agent","agent_id":1})",
       R"({"model":null,"role":null,"prompt":null,"tools":null,"effort":null})"},
      {R"({"op":"update_agent","agent_id":1,"effort":"","tools":null,"model":""})",
       R"({"effort":"","tools":null,"model":""})"},
      {R"(["update_agent",1,null,null,null,[],"high"])", R"({"tools":[],"effort":"high"})"},
      {R"({"op":"terminal_run","agent_id":1,"command":"   "})", R"({"command":"   "})"},
      {R"({"op":"terminal_run","agent_id":1})", "missing field `command`"},
      {R"({"op":"terminal_run"})", "missing field `agent_id`"},
  };
  for (const auto& c : cases) check_read(c);
}

TEST(ReadAgents, KeysAccountsSettingsAndBudget) {
  const ReadCase cases[] = {
      {R"({"op":"set_key","provider":"openai"})",
       R"({"provider":"openai","key":null,"check":null})"},
      {R"({"op":"set_key","provider":"openai","key":null,"check":null})",
       R"({"key":null,"check":null})"},
      {R"({"op":"set_key","provider":"OpenAI","key":"   "})",
       R"({"provider":"OpenAI","key":"   "})"},
      {R"({"op":"set_key","provider":"openai","key":"k","check":"false"})",
       R"(invalid type: string "false", expected a boolean)"},
      {R"({"op":"set_key","key":"k"})", "missing field `provider`"},
      {R"({"op":"set_key","provider":"openai","agent_id":"x"})", R"({"provider":"openai"})"},
      {R"({"op":"agent_key"})", "missing field `agent_id`"},
      {R"({"op":"agent_key","agent_id":5})", "missing field `provider`"},
      {R"({"op":"agent_key","agent_id":5.0,"provider":"openai"})",
       "invalid type: floating point `5.0`, expected i64"},
      {R"({"op":"agent_key","agent_id":"5","provider":"openai"})",
       R"(invalid type: string "5", expected i64)"},
      {R"({"op":"agent_key","agent_id":5,"provider":"openai","check":false})",
       R"({"agent_id":5,"check":false})"},
      {R"({"op":"raise_today","amount":12})", R"({"amount":12.0})"},
      {R"({"op":"raise_today","amount":12.5})", R"({"amount":12.5})"},
      {R"({"op":"raise_today","amount":0})", R"({"amount":0.0})"},
      {R"({"op":"raise_today","amount":-3})", R"({"amount":-3.0})"},
      {R"({"op":"raise_today","amount":"12"})", R"(invalid type: string "12", expected f64)"},
      {R"({"op":"raise_today","amount":null})", "invalid type: null, expected f64"},
      {R"({"op":"raise_today"})", "missing field `amount`"},
      {R"({"op":"account_connect_code","code":"x"})", "missing field `provider`"},
      {R"({"op":"account_sign_in","provider":"codex"})", R"({"provider":"codex"})"},
      {R"({"op":"cloud_register","invite":" inv "})", R"({"invite":" inv "})"},
      {R"({"op":"cloud_backup_restore"})", "missing field `code`"},
      // The settings patch.
      {R"({"op":"save_settings","patch":{}})",
       R"({"patch":{"default_model":null,"reference_model":null,"budget_reset_hour":null,"daily_budget":null,
           "sandbox_mode":null,"theme":null,"time_of_day":null,"openai_base_url":null,"ollama_url":null,
           "public_url":null,"quiet_hours":null,"usage_count":null}})"},
      {R"({"op":"save_settings","patch":[null,null,null,null,null,null,null,null,null,null,null,null]})",
       R"({"patch":{"theme":null,"usage_count":null}})"},
      {R"({"op":"save_settings","patch":{"theme":null}})", R"({"patch":{"theme":null}})"},
      {R"({"op":"save_settings","patch":null})",
       "invalid type: null, expected struct SettingsPatch"},
      {R"({"op":"save_settings","patch":"dark"})",
       R"(invalid type: string "dark", expected struct SettingsPatch)"},
      {R"({"op":"save_settings"})", "missing field `patch`"},
      {R"({"op":"save_settings","theme":"dark"})", "missing field `patch`"},
      {R"({"op":"save_settings","patch":{"budget_reset_hour":24}})",
       R"({"patch":{"budget_reset_hour":24}})"},
      {R"({"op":"save_settings","patch":{"budget_reset_hour":255}})",
       R"({"patch":{"budget_reset_hour":255}})"},
      {R"({"op":"save_settings","patch":{"budget_reset_hour":0}})",
       R"({"patch":{"budget_reset_hour":0}})"},
      {R"({"op":"save_settings","patch":{"budget_reset_hour":256}})",
       "invalid value: integer `256`, expected u8"},
      {R"({"op":"save_settings","patch":{"budget_reset_hour":-1}})",
       "invalid value: integer `-1`, expected u8"},
      {R"({"op":"save_settings","patch":{"budget_reset_hour":18446744073709551615}})",
       "invalid value: integer `18446744073709551615`, expected u8"},
      {R"({"op":"save_settings","patch":{"budget_reset_hour":7.5}})",
       "invalid type: floating point `7.5`, expected u8"},
      {R"({"op":"save_settings","patch":{"budget_reset_hour":"7"}})",
       R"(invalid type: string "7", expected u8)"},
      {R"({"op":"save_settings","patch":{"daily_budget":5}})", R"({"patch":{"daily_budget":5.0}})"},
      {R"({"op":"save_settings","patch":{"daily_budget":true}})",
       "invalid type: boolean `true`, expected f64"},
      {R"({"op":"save_settings","patch":{"usage_count":"false"}})",
       R"(invalid type: string "false", expected a boolean)"},
      {R"({"op":"save_settings","patch":{"theme":"dark","api_key":"sk-1"}})",
       R"({"patch":{"theme":"dark"}})"},
      {R"({"op":"save_settings","patch":{"theme":5,"daily_budget":"x"}})",
       R"(invalid type: string "x", expected f64)"},
      {R"({"op":"save_settings","patch":[null,null,null,null,null,null,null,null,null,null,null]})",
       "invalid length 11, expected struct SettingsPatch with 12 elements"},
      {R"({"op":"save_settings","patch":[null,null,null,null,null,null,null,null,null,null,null,null,null]})",
       "invalid length 13, expected 12 elements in sequence"},
      {R"({"op":"save_settings","patch":["m",null,300]})",
       "invalid value: integer `300`, expected u8"},
      {R"({"op":"save_settings","patch":["m","r",6,2.5,"restricted","dark","auto","u","o","p","22-07",true]})",
       R"({"patch":{"default_model":"m","reference_model":"r","budget_reset_hour":6,"daily_budget":2.5,
           "sandbox_mode":"restricted","theme":"dark","time_of_day":"auto","openai_base_url":"u","ollama_url":"o",
           "public_url":"p","quiet_hours":"22-07","usage_count":true}})"},
  };
  for (const auto& c : cases) check_read(c);
}

// The typed values, not only their JSON form.
TEST(ReadAgents, TypedValues) {
  auto agent =
      read_rpc_text(R"({"op":"create_agent","name":"Bo","role":"r","place":{"x":3,"z":-2.5}})");
  ASSERT_TRUE(agent.ok());
  const auto* create = agent->get_if<Rpc::CreateAgent>();
  ASSERT_NE(create, nullptr);
  ASSERT_TRUE(create->place.has_value());
  EXPECT_EQ(create->place->x, 3.0);
  EXPECT_EQ(create->place->z, -2.5);
  EXPECT_FALSE(create->place->rot.has_value());

  auto settings =
      read_rpc_text(R"({"op":"save_settings","patch":{"budget_reset_hour":24,"theme":"dark"}})");
  ASSERT_TRUE(settings.ok());
  SettingsPatch want;
  want.budget_reset_hour = 24;
  want.theme = "dark";
  EXPECT_EQ(settings->get_if<Rpc::SaveSettings>()->patch, want);

  auto removal = read_rpc_text(R"({"op":"remove_agent","agent_id":7,"keep":{}})");
  ASSERT_TRUE(removal.ok());
  EXPECT_EQ(removal->get_if<Rpc::RemoveAgent>()->keep, Rpc::KeepOnRemove{});
}

}  // namespace
}  // namespace vorlen
