// The phone request policy: one row for every operation, the conditions of
// the conditional rows in both forms of a request, and answers to petitions
// by their kind.
#include "core/phone/policy.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/db/petitions.h"
#include "core/rpc/reader.h"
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

// Every alternative of the request variant, default-constructed.
template <std::size_t... I>
std::vector<Rpc> every_request(std::index_sequence<I...>) {
  return {Rpc(std::variant_alternative_t<I, Rpc::Value>{})...};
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
  // The verdict on a request as the reader reads it; the request must read.
  PhoneVerdict decide(const Json& req) {
    auto read = read_rpc(req);
    EXPECT_TRUE(read.ok()) << req << ": " << (read.ok() ? "" : read.error().render());
    if (!read) return PhoneVerdict{PhoneVerdict::refuse, "<does not read>", {}};
    return phone_request_policy(*f.state(), *read);
  }
  // The request as given, and as the same request in the object and the
  // array form.
  std::vector<Json> both_forms(const Json& req) {
    auto read = read_rpc(req);
    EXPECT_TRUE(read.ok()) << req;
    if (!read) return {req};
    return {req, rpc_json(*read), rpc_array_json(*read)};
  }
};

TEST_F(PhonePolicyTest, EveryOperationWithEmptyFieldsGetsItsRowsVerdict) {
  // The refused ones say why; the conditional ones are allowed when their
  // condition is absent. Both forms of every request get the same verdict.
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
  for (Rpc& request : every_request(std::make_index_sequence<kOpCount>())) {
    std::string op(request.name());
    for (const Json& form : {rpc_json(request), rpc_array_json(request)}) {
      PhoneVerdict v = decide(form);
      if (op == "open_file") {
        EXPECT_EQ(v.kind, PhoneVerdict::refuse) << form;
        EXPECT_EQ(v.text,
                  "files open in their app " + kSuffix + "; on the phone, download them instead");
        continue;
      }
      auto it = refused.find(op);
      if (it == refused.end()) {
        EXPECT_EQ(v.kind, PhoneVerdict::allow) << form;
      } else {
        EXPECT_EQ(v.kind, PhoneVerdict::refuse) << form;
        EXPECT_EQ(v.text, it->second + kSuffix) << form;
      }
    }
  }
}

// The conditions look at the fields as read: an array names its fields by
// position, a settings patch may itself be an array, and a member that names
// no field, or a field given as null, changes nothing.
TEST_F(PhonePolicyTest, ConditionsHoldInEveryFormOfTheRequest) {
  const std::string kSettings =
      "settings other than theme and time of day can be changed " + kSuffix;
  const std::string kTools = "an agent's tools are changed " + kSuffix;
  const std::string kAlways = "\"always allow\" is set " + kSuffix;
  struct Case {
    std::string req;
    std::string refusal;  // empty: allowed
  };
  std::vector<Case> cases = {
      {R"({"op":"save_settings","patch":{"theme":"ledger"}})", ""},
      {R"({"op":"save_settings","patch":{"time_of_day":null}})", ""},
      {R"({"op":"save_settings","patch":{"theme":null,"time_of_day":"night"}})", ""},
      {R"({"op":"save_settings","patch":{}})", ""},
      {R"({"op":"save_settings","patch":{"theme":"ledger","daily_budget":null,"Sandbox_mode":"off"}})",
       ""},
      {R"({"op":"save_settings","patch":{"theme":"ledger","daily_budget":5}})", kSettings},
      {R"({"op":"save_settings","patch":{"usage_count":false}})", kSettings},
      {R"(["save_settings",{"openai_base_url":"http://elsewhere.example/v1"}])", kSettings},
      {R"({"op":"save_settings","patch":[null,null,null,null,null,"ledger","night",null,null,null,null,null]})",
       ""},
      {R"({"op":"save_settings","patch":[null,null,null,777,"off",null,null,"http://elsewhere.example:8080/v1",null,null,null,null]})",
       kSettings},
      {R"(["save_settings",[null,null,null,null,"off",null,null,null,null,null,null,null]])",
       kSettings},
      {R"({"op":"create_agent","name":"x","role":"y","tools":null})", ""},
      {R"({"op":"create_agent","name":"x","role":"y","tools":[]})", kTools},
      {R"(["create_agent","x","y",null,null,["shell"],null])", kTools},
      {R"(["create_agent","x","y",null,null,null,null])", ""},
      {R"({"op":"update_agent","agent_id":1,"model":"m"})", ""},
      {R"(["update_agent",1,null,null,null,["web_fetch"],null])", kTools},
      {R"({"op":"answer","petition_id":999,"action":"always","text":""})", kAlways},
      {R"(["answer",999,"always",""])", kAlways},
      {R"({"op":"answer","petition_id":1,"action":"Always","text":""})", ""},
      // A phone's held texts and messages carry their keys, so that a resend delivers once.
      {R"({"op":"say","agent_id":1,"text":"hi","key":"k-1"})", ""},
      {R"(["say",1,"hi",null,"k-1"])", ""},
      {R"({"op":"queue_add","items":[{"text":"hi","key":"k-1"},{"text":"ho"}]})", ""},
      {R"(["queue_add",[[null,"hi","k-1"],{"text":"ho","key":"k-2"}]])", ""},
      // A file sent in pieces is an upload as a whole file is, in every form.
      {R"({"op":"attach","agent_id":1,"name":"a.jpg","data":"QUFB","key":"f-1","offset":0,"total":9})",
       ""},
      {R"(["attach",1,"a.jpg","QUFB","f-1",3,9])", ""},
  };
  for (const Case& c : cases) {
    for (const Json& form : both_forms(Json::parse(c.req))) {
      PhoneVerdict v = decide(form);
      if (c.refusal.empty()) {
        EXPECT_EQ(v.kind, PhoneVerdict::allow) << form;
      } else {
        EXPECT_EQ(v.kind, PhoneVerdict::refuse) << form;
        EXPECT_EQ(v.text, c.refusal) << form;
      }
    }
  }
}

TEST(PatchIsLookOnly, OnlyTheLookOnlySettingsMayHoldAValue) {
  EXPECT_TRUE(patch_is_look_only(SettingsPatch{}));
  std::size_t fields = 0;
  std::apply(
      [&](const auto&... field) {
        ((++fields,
          [&] {
            SettingsPatch p;
            p.*field.member = typename std::remove_cvref_t<decltype(field)>::Type::value_type{};
            bool look = field.key == "theme" || field.key == "time_of_day";
            EXPECT_EQ(patch_is_look_only(p), look) << field.key;
            p.theme = "ledger";
            EXPECT_EQ(patch_is_look_only(p), look) << field.key << " with theme";
          }()),
         ...);
      },
      rpc_read::RecordSpec<SettingsPatch>::fields);
  EXPECT_EQ(fields, 12u);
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
  auto ask = [&](std::int64_t id, std::string action, std::string text = "") {
    return both_forms(
        Json{{"op", "answer"}, {"petition_id", id}, {"action", action}, {"text", text}});
  };
  const std::string kMerge = "a merge is approved " + kSuffix;
  auto verdicts = [&](std::int64_t id, std::string action, std::string text = "") {
    std::vector<PhoneVerdict> out;
    for (const Json& form : ask(id, action, text)) out.push_back(decide(form));
    EXPECT_EQ(out.size(), 3u);
    return out;
  };
  for (const PhoneVerdict& v : verdicts(merge, "approve")) EXPECT_EQ(v.text, kMerge);
  for (const PhoneVerdict& v : verdicts(settled_merge, "approve")) EXPECT_EQ(v.text, kMerge);
  for (std::string action : {"deny", "reply"}) {
    for (const PhoneVerdict& v : verdicts(merge, action)) EXPECT_EQ(v.kind, PhoneVerdict::allow);
  }
  for (const PhoneVerdict& v : verdicts(other, "approve")) EXPECT_EQ(v.kind, PhoneVerdict::allow);
  for (const auto& [kind, id] : guarded) {
    for (const PhoneVerdict& v : verdicts(id, "approve", "go ahead")) {
      EXPECT_EQ(v.kind, PhoneVerdict::step_up) << kind;
      EXPECT_EQ(v.answer, (AnswerRequest{id, "approve", "go ahead"})) << kind;
    }
    for (std::string action : {"deny", "Approve"}) {
      for (const PhoneVerdict& v : verdicts(id, action))
        EXPECT_EQ(v.kind, PhoneVerdict::allow) << kind;
    }
  }
  for (const PhoneVerdict& v : verdicts(settled_budget, "approve")) {
    EXPECT_EQ(v.kind, PhoneVerdict::step_up);
  }
  for (std::int64_t nothing : {std::int64_t{-1}, std::int64_t{99999}}) {
    for (const PhoneVerdict& v : verdicts(nothing, "approve"))
      EXPECT_EQ(v.kind, PhoneVerdict::allow);
  }
}

// A store that can't say what a petition is refuses a phone's approval:
// a guarded one must never pass without the step-up because of a failed read.
TEST_F(PhonePolicyTest, AnApprovalOfAPetitionThatCantBeReadIsRefused) {
  std::int64_t budget = petition("budget");
  {
    auto db = f.state()->lock_db();
    ASSERT_TRUE(db->execute("ALTER TABLE petitions RENAME TO petitions_away").ok());
  }
  for (const Json& form : both_forms(
           Json{{"op", "answer"}, {"petition_id", budget}, {"action", "approve"}, {"text", ""}})) {
    PhoneVerdict v = decide(form);
    EXPECT_EQ(v.kind, PhoneVerdict::refuse) << form;
    EXPECT_EQ(v.text, "the petition could not be read; try again") << form;
  }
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
  for (std::string k : {"Budget", "budget ", "merge", "", "question"})
    EXPECT_FALSE(is_guarded_kind(k));
}

}  // namespace
}  // namespace vorlen::phone
