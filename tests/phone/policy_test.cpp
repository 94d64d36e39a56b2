// The phone request policy: one row for every operation, the conditions of
// the conditional rows, and answers to petitions by their kind.
#include "core/phone/policy.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/db/petitions.h"
#include "core/rpc/rpc.h"
#include "tests/rpc/core_fixture.h"

namespace vorlen::phone {
namespace {

const std::string kSuffix = "only from the computer Dunmir runs on";

TEST(PhonePolicyTable, HasExactlyOneRowForEveryOperation) {
  std::map<std::string, int> rows;
  for (const PolicyRow& row : phone_policy_table()) ++rows[std::string(row.op)];
  for (std::string_view op : kOpNames) {
    EXPECT_EQ(rows[std::string(op)], 1) << op << " needs exactly one row in the phone policy";
  }
  for (const auto& [op, n] : rows) {
    EXPECT_TRUE(match_op_name(op).has_value()) << op << " is not an operation";
  }
  EXPECT_EQ(rows.size(), kOpCount);
}

class PhonePolicyTest : public ::testing::Test {
 protected:
  rpc::testing_support::CoreFixture f;
  std::int64_t vorlen = f.found("Brook");

  std::int64_t petition(const std::string& kind, const std::string& status = "open") {
    auto db = f.state()->lock_db();
    auto p = db::insert_petition(*db, vorlen, std::nullopt, kind, "may I?", OrderedJson::object());
    EXPECT_TRUE(p.ok());
    if (status != "open") {
      EXPECT_TRUE(db->execute("UPDATE petitions SET status=? WHERE id=?", {status, p->id}).ok());
    }
    return p->id;
  }
  PhoneVerdict decide(const Json& req) { return phone_request_policy(*f.state(), req); }
};

TEST_F(PhonePolicyTest, EveryOperationAloneGetsItsRowsVerdict) {
  // Each operation with only its name: the refused ones say why, the
  // conditional ones are allowed when their condition is absent.
  const std::map<std::string, std::string> refused = {
      {"service_install", "the background service is managed "},
      {"service_uninstall", "the background service is managed "},
      {"cloud_register", "this computer's Dunmir address is managed "},
      {"cloud_leave", "this computer's Dunmir address is managed "},
      {"connector_set", "connectors and their logins are set up "},
      {"connector_token", "connectors and their logins are set up "},
      {"connector_remove", "connectors and their logins are set up "},
      {"connector_sign_in", "connectors and their logins are set up "},
      {"connector_sign_out", "connectors and their logins are set up "},
      {"set_key", "keys and account sign-ins are set up "},
      {"agent_key", "keys and account sign-ins are set up "},
      {"account_sign_in", "keys and account sign-ins are set up "},
      {"account_connect", "keys and account sign-ins are set up "},
      {"account_connect_code", "keys and account sign-ins are set up "},
      {"choose_backup_file", "backups are made and restored "},
      {"export_backup", "backups are made and restored "},
      {"read_backup", "backups are made and restored "},
      {"restore_backup", "backups are made and restored "},
      {"cloud_backup_enable", "backups are made and restored "},
      {"cloud_backup_disable", "backups are made and restored "},
      {"cloud_backup_restore", "backups are made and restored "},
      {"grant_service", "service access is granted and copies removed "},
      {"purge_copies", "service access is granted and copies removed "},
      {"pair_start", "pairing and removing phones is done "},
      {"revoke_device", "pairing and removing phones is done "},
      {"passkey_reset", "pairing and removing phones is done "},
      {"merge_agents", "agents are merged "},
      {"terminal_run", "commands are typed into the terminal "},
      {"save_share", "saving a picture to the computer's Downloads is done "},
      {"load", "loading a snapshot is allowed "},
      {"raise_today", "raising the budget outside a petition is allowed "},
  };
  for (std::string_view op : kOpNames) {
    PhoneVerdict v = decide(Json{{"op", op}});
    if (op == "open_file") {
      EXPECT_EQ(v.kind, PhoneVerdict::refuse);
      EXPECT_EQ(v.text, "files open in their app " + kSuffix + "; on the phone, download them instead");
      continue;
    }
    auto it = refused.find(std::string(op));
    if (it == refused.end()) {
      EXPECT_EQ(v.kind, PhoneVerdict::allow) << op;
    } else {
      EXPECT_EQ(v.kind, PhoneVerdict::refuse) << op;
      EXPECT_EQ(v.text, it->second + kSuffix) << op;
    }
  }
}

TEST_F(PhonePolicyTest, ConditionsAndNamesOutsideTheTable) {
  const std::string kSettings = "settings other than theme and time of day can be changed " + kSuffix;
  const std::string kTools = "an agent's tools are changed " + kSuffix;
  struct Case {
    std::string req;
    std::string refusal;  // empty: allowed
  };
  std::vector<Case> cases = {
      {R"([1])", ""},
      {R"({})", ""},
      {R"({"op":5})", ""},
      {R"({"op":"Save_settings","patch":{"daily_budget":5}})", ""},
      {R"({"op":"save_settings ","patch":{"daily_budget":5}})", ""},
      {R"({"op":"whoami"})", ""},
      {R"({"op":"passkey_register"})", ""},
      {R"({"op":"save_settings","patch":{"theme":"ledger"}})", ""},
      {R"({"op":"save_settings","patch":{"time_of_day":null}})", ""},
      {R"({"op":"save_settings","patch":{"theme":null,"time_of_day":"night"}})", ""},
      {R"({"op":"save_settings","patch":{}})", ""},
      {R"({"op":"save_settings","patch":[1]})", ""},
      {R"({"op":"save_settings","patch":{"theme":"ledger","daily_budget":5}})", kSettings},
      {R"({"op":"create_agent","name":"x","role":"y","tools":null})", ""},
      {R"({"op":"create_agent","name":"x","role":"y","tools":[]})", kTools},
      {R"({"op":"create_agent","tools":false})", kTools},
      {R"({"op":"update_agent","agent_id":1,"model":"m"})", ""},
      {R"({"op":"update_agent","agent_id":1,"tools":{"a":1}})", kTools},
      {R"({"op":"answer","action":"always"})", "\"always allow\" is set " + kSuffix},
      {R"({"op":"answer","petition_id":999,"action":"always"})", "\"always allow\" is set " + kSuffix},
      {R"({"op":"answer","petition_id":1,"action":"Always"})", ""},
  };
  for (const Case& c : cases) {
    PhoneVerdict v = decide(Json::parse(c.req));
    if (c.refusal.empty()) {
      EXPECT_EQ(v.kind, PhoneVerdict::allow) << c.req;
    } else {
      EXPECT_EQ(v.kind, PhoneVerdict::refuse) << c.req;
      EXPECT_EQ(v.text, c.refusal) << c.req;
    }
  }
}

TEST_F(PhonePolicyTest, AnswersByThePetitionsKind) {
  std::int64_t merge = petition("merge");
  std::int64_t settled_merge = petition("merge", "approved");
  std::int64_t other = petition("question");
  std::map<std::string, std::int64_t> guarded;
  for (std::string kind : {"budget", "sandbox", "web_after_read", "connector_write"}) {
    guarded[kind] = petition(kind);
  }
  std::int64_t settled_budget = petition("budget", "approved");
  auto ask = [&](Json id, std::string action, Json text = nullptr) {
    Json r = {{"op", "answer"}, {"petition_id", id}, {"action", action}};
    if (!text.is_null()) r["text"] = text;
    return decide(r);
  };
  const std::string kMerge = "a merge is approved " + kSuffix;
  EXPECT_EQ(ask(merge, "approve").text, kMerge);
  EXPECT_EQ(ask(settled_merge, "approve").text, kMerge);
  EXPECT_EQ(ask(merge, "deny").kind, PhoneVerdict::allow);
  EXPECT_EQ(ask(merge, "reply").kind, PhoneVerdict::allow);
  EXPECT_EQ(ask(other, "approve").kind, PhoneVerdict::allow);
  for (const auto& [kind, id] : guarded) {
    PhoneVerdict v = ask(id, "approve", "go ahead");
    EXPECT_EQ(v.kind, PhoneVerdict::step_up) << kind;
    EXPECT_EQ(v.answer, (AnswerRequest{id, "approve", "go ahead"})) << kind;
    EXPECT_EQ(ask(id, "approve", 5).answer.text, "") << kind;
    EXPECT_EQ(ask(id, "deny").kind, PhoneVerdict::allow) << kind;
    EXPECT_EQ(ask(id, "Approve").kind, PhoneVerdict::allow) << kind;
  }
  EXPECT_EQ(ask(settled_budget, "approve").kind, PhoneVerdict::step_up);
  std::int64_t budget = guarded["budget"];
  EXPECT_EQ(ask(Json::parse(std::to_string(budget) + ".0"), "approve").kind, PhoneVerdict::allow);
  EXPECT_EQ(ask(std::to_string(budget), "approve").kind, PhoneVerdict::allow);
  EXPECT_EQ(ask(Json::parse("1e0"), "approve").kind, PhoneVerdict::allow);
  EXPECT_EQ(ask(Json::parse("18446744073709551615"), "approve").kind, PhoneVerdict::allow);
  EXPECT_EQ(ask(-1, "approve").kind, PhoneVerdict::allow);
  EXPECT_EQ(ask(nullptr, "approve").kind, PhoneVerdict::allow);
  EXPECT_EQ(ask(99999, "approve").kind, PhoneVerdict::allow);
}

TEST(AnswerRequest, ReadsIdActionAndText) {
  struct Case {
    std::string req;
    std::optional<AnswerRequest> want;
  };
  std::vector<Case> cases = {
      {R"({"petition_id":7,"action":"approve","text":"hi"})", AnswerRequest{7, "approve", "hi"}},
      {R"({"petition_id":-3,"action":"x"})", AnswerRequest{-3, "x", ""}},
      {R"({"petition_id":9223372036854775807,"action":"","text":1})",
       AnswerRequest{INT64_MAX, "", ""}},
      {R"({"petition_id":9223372036854775808,"action":"approve"})", std::nullopt},
      {R"({"petition_id":7.0,"action":"approve"})", std::nullopt},
      {R"({"petition_id":"7","action":"approve"})", std::nullopt},
      {R"({"petition_id":7,"action":null})", std::nullopt},
      {R"({"petition_id":7})", std::nullopt},
      {R"([7,"approve"])", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(read_answer_request(Json::parse(c.req)), c.want) << c.req;
  for (std::string k : {"budget", "sandbox", "web_after_read", "connector_write"}) {
    EXPECT_TRUE(is_guarded_kind(k));
  }
  for (std::string k : {"Budget", "budget ", "merge", "", "question"}) EXPECT_FALSE(is_guarded_kind(k));
}

}  // namespace
}  // namespace vorlen::phone
