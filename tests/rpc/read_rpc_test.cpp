// The request value reader as a whole: the request's shape, the operation's
// name, unit operations, every operation of the table in both forms, and the
// request writer that masks secrets.
#include <gtest/gtest.h>

#include <sstream>

#include "core/rpc/reader.h"
#include "tests/rpc/read_test_util.h"

namespace vorlen {
namespace {

using rpc_read::Record;
using rpc_read::RecordSpec;
using testing::check_read;
using testing::ReadCase;

TEST(ReadRpc, Envelope) {
  const ReadCase cases[] = {
      // A unit operation ignores every other key, whatever its value.
      {R"({"op":"snapshot","agent_id":"x","list":[1,{"a":null}]})", R"({"op":"snapshot"})"},
      {R"({"zzz":1,"op":"stop_all","aaa":{}})", R"({"op":"stop_all"})"},
      {R"(["stop_all"])", R"({"op":"stop_all"})"},
      {R"(["stop_all",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["snapshot",null,null])", "invalid length 2, expected 0 elements in sequence"},
      // Missing name.
      {R"({})", "missing field `op`"},
      {R"([])", "missing field `op`"},
      {R"({"OP":"snapshot"})", "missing field `op`"},
      {R"({"Op":"snapshot","agent_id":1})", "missing field `op`"},
      // Name of the wrong kind.
      {R"({"op":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"op":null})", "invalid type: null, expected variant identifier"},
      {R"({"op":["chat"]})", "invalid type: sequence, expected variant identifier"},
      {R"([true,1])", "invalid type: boolean `true`, expected variant identifier"},
      {R"([{"op":"chat"}])", "invalid type: map, expected variant identifier"},
      // The whole request of the wrong kind.
      {R"("snapshot")", R"(invalid type: string "snapshot", expected internally tagged enum Rpc)"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum Rpc"},
      {R"(-5)", "invalid type: integer `-5`, expected internally tagged enum Rpc"},
      {R"(2.5)", "invalid type: floating point `2.5`, expected internally tagged enum Rpc"},
      {R"(true)", "invalid type: boolean `true`, expected internally tagged enum Rpc"},
      {R"(false)", "invalid type: boolean `false`, expected internally tagged enum Rpc"},
      {R"(null)", "invalid type: null, expected internally tagged enum Rpc"},
      // The name is checked before any field, wherever "op" stands.
      {R"({"agent_id":"bad","op":"attach"})", "invalid type: string \"bad\", expected i64"},
      {R"({"agent_id":"bad","op":5})", "invalid type: integer `5`, expected variant identifier"},
      // Array form of a record operation.
      {R"(["attach",4,"a.txt","aGk="])",
       R"({"op":"attach","agent_id":4,"name":"a.txt","data":"aGk="})"},
      {R"(["attach",4])", "invalid length 1, expected struct variant Rpc::Attach with 3 elements"},
      {R"(["attach",4,"a","b","c"])",
       R"({"op":"attach","agent_id":4,"name":"a","data":"b","key":"c"})"},
      {R"(["attach",4,"a","b","c",0,9])",
       R"({"op":"attach","agent_id":4,"name":"a","data":"b","key":"c","offset":0,"total":9})"},
      {R"(["attach",4,"a","b","c",0,9,"d"])", "invalid length 7, expected 6 elements in sequence"},
      {R"(["attach","4"])", "invalid type: string \"4\", expected i64"},
      // Object form: values in key order first, then missing fields in
      // declaration order.
      {R"({"op":"attach","agent_id":4,"name":"a"})", "missing field `data`"},
      {R"({"op":"attach","agent_id":4})", "missing field `name`"},
      {R"({"op":"attach","agent_id":4.0,"name":"a","data":""})",
       "invalid type: floating point `4.0`, expected i64"},
      {R"({"op":"attach","agent_id":"4","name":"a","data":""})",
       R"(invalid type: string "4", expected i64)"},
      {R"({"op":"attach","agent_id":18446744073709551615,"name":"a","data":""})",
       "invalid value: integer `18446744073709551615`, expected i64"},
      {R"({"op":"attach","name":5,"agent_id":"x"})", R"(invalid type: string "x", expected i64)"},
      {R"({"op":"attach","data":5})", "invalid type: integer `5`, expected a string"},
      // A key repeated in the text keeps its last value.
      {R"({"op":"craft","recipe":"bread","times":null,"times":2})", R"({"op":"craft","times":2})"},
      {R"({"op":"craft","recipe":"bread","times":"x","times":2})", R"({"op":"craft","times":2})"},
      // Keys match exactly.
      {R"({"op":"chat","Agent_id":1,"agentId":2})", "missing field `agent_id`"},
      {R"({"op":"say","text":"hi","agent_id":null})",
       R"({"op":"say","agent_id":null,"text":"hi"})"},
      {R"({"op":"say","agent_id":4})", "missing field `text`"},
      {R"({"op":"answer","petition_id":1,"action":"approve","text":"","step_up":{"sig":"x"}})",
       R"({"op":"answer","petition_id":1,"action":"approve","text":""})"},
      {R"({"op":"open_file"})",
       R"({"op":"open_file","attachment_id":null,"agent_id":null,"path":null})"},
      {R"({"op":"place_cottage","agent_id":2,"x":3,"z":-4})",
       R"({"op":"place_cottage","agent_id":2,"x":3.0,"z":-4.0,"rot":null})"},
  };
  for (const auto& c : cases) check_read(c);
}

// Every operation name of the interface, in table order: the list an unknown
// name is answered with. After the variant, the keys: "?" marks one that may
// be absent, "+" one added after callers learned the operation's form.
constexpr const char* kSignatures =
    "snapshot Snapshot\n"
    "say Say agent_id? text attachments? key?+ check?+ session_id?+\n"
    "attach Attach agent_id name data key?+ offset?+ total?+\n"
    "attachments Attachments agent_id\n"
    "attachment_file AttachmentFile id offset?+ length?+ version?+\n"
    "open_file OpenFile attachment_id? agent_id? path?\n"
    "workspace_file WorkspaceFile agent_id path offset?+ length?+ version?+\n"
    "workspace_files WorkspaceFiles agent_id\n"
    "choose_backup_file ChooseBackupFile\n"
    "build Build kind\n"
    "connector_set ConnectorSet name base_url?\n"
    "connector_token ConnectorToken name token write?\n"
    "connector_remove ConnectorRemove name\n"
    "connector_sign_in ConnectorSignIn name write?\n"
    "connector_sign_out ConnectorSignOut provider\n"
    "connector_log ConnectorLog name\n"
    "connector_presets ConnectorPresets\n"
    "make Make kind coins?\n"
    "contribute Contribute landmark goods? coins?\n"
    "withdraw Withdraw landmark\n"
    "choose_construction ChooseConstruction thing\n"
    "contribute_construction ContributeConstruction\n"
    "abandon_construction AbandonConstruction\n"
    "resume_paused ResumePaused\n"
    "queue_add QueueAdd items\n"
    "queue Queue\n"
    "queue_edit QueueEdit id text? before? last?\n"
    "queue_cancel QueueCancel id\n"
    "try_again TryAgain agent_id\n"
    "alternatives Alternatives agent_id\n"
    "use_alternative UseAlternative agent_id alternative_id\n"
    "edit_message EditMessage agent_id message_id text confirm?\n"
    "set_chat_model SetChatModel agent_id model?\n"
    "stop_task StopTask task_id? agent_id?\n"
    "new_chat NewChat agent_id project_id? temporary?\n"
    "search Search query\n"
    "grant_service GrantService connector project_id?\n"
    "revoke_service RevokeService connector project_id?\n"
    "purge_copies PurgeCopies connector\n"
    "place_construction PlaceConstruction x z rot?\n"
    "relocate Relocate placement_id x z rot?\n"
    "place_cottage PlaceCottage agent_id x z rot?\n"
    "dismantle Dismantle placement_id\n"
    "set_reserve SetReserve resource fixed? percent?\n"
    "place_existing PlaceExisting spots auto?\n"
    "cloud_backup_enable CloudBackupEnable\n"
    "cloud_backup_status CloudBackupStatus\n"
    "cloud_backup_now CloudBackupNow\n"
    "cloud_backup_disable CloudBackupDisable\n"
    "cloud_backup_restore CloudBackupRestore code\n"
    "dismiss_recovery DismissRecovery\n"
    "dismiss_connect DismissConnect\n"
    "projects Projects\n"
    "create_project CreateProject name\n"
    "project_conversations ProjectConversations project_id\n"
    "share_context ShareContext from_project to_project items mode\n"
    "context_shares ContextShares project_id?\n"
    "revoke_context_share RevokeContextShare id\n"
    "export_backup ExportBackup path?\n"
    "read_backup ReadBackup path\n"
    "restore_backup RestoreBackup path\n"
    "set_terrain_zones SetTerrainZones zones\n"
    "craft Craft recipe times?\n"
    "feed_flock FeedFlock flock times?\n"
    "flock_auto FlockAuto flock on\n"
    "patch_plan PatchPlan crops\n"
    "festival Festival id\n"
    "end_festival EndFestival\n"
    "outing Outing boat\n"
    "charter Charter vorlen_id\n"
    "new_landscape NewLandscape vorlen_id\n"
    "send_cart SendCart from to goods\n"
    "trading Trading\n"
    "friend_code FriendCode\n"
    "friend_code_new FriendCodeNew\n"
    "visit Visit id\n"
    "ask_to_visit AskToVisit id\n"
    "visit_requests VisitRequests\n"
    "answer_social AnswerSocial what id approve\n"
    "sign_guestbook SignGuestbook id text\n"
    "guestbook Guestbook\n"
    "friend_add FriendAdd code\n"
    "village_share VillageShare on\n"
    "trade_link TradeLink give want\n"
    "trade_from_link TradeFromLink code give want\n"
    "friend_remove FriendRemove id\n"
    "trade_offer TradeOffer to give want project?\n"
    "live_host LiveHost\n"
    "live_visit LiveVisit id\n"
    "share_construction ShareConstruction on\n"
    "trade_accept TradeAccept id\n"
    "trade_answer TradeAnswer id action\n"
    "growth Growth\n"
    "chat Chat agent_id session_id? before?+\n"
    "notes Notes agent_id\n"
    "set_notes SetNotes agent_id body\n"
    "archive Archive agent_id query\n"
    "new_session NewSession agent_id\n"
    "answer Answer petition_id action text\n"
    "stop_all StopAll\n"
    "raise_today RaiseToday amount\n"
    "save_settings SaveSettings patch\n"
    "create_agent CreateAgent name role prompt? model? tools? place?\n"
    "remove_agent RemoveAgent agent_id keep?\n"
    "merge_preview MergePreview keep_id absorb_id name?\n"
    "update_agent UpdateAgent agent_id model? role? prompt? tools? effort?\n"
    "library Library query\n"
    "found_vorlen FoundVorlen name\n"
    "rename_vorlen RenameVorlen vorlen_id name\n"
    "select_vorlen SelectVorlen vorlen_id\n"
    "save Save name\n"
    "saves Saves\n"
    "save_share SaveShare name ext data\n"
    "terminal_log TerminalLog\n"
    "plans Plans\n"
    "plan_add PlanAdd kind what note? role? prompt?\n"
    "plan_approve PlanApprove id\n"
    "plan_drop PlanDrop id\n"
    "merge_agents MergeAgents keep_id absorb_id name?\n"
    "terminal_run TerminalRun agent_id command\n"
    "load Load file\n"
    "ledger Ledger\n"
    "set_key SetKey provider key? check?\n"
    "agent_key AgentKey agent_id provider key? check?\n"
    "account_sign_in AccountSignIn provider\n"
    "account_connect AccountConnect provider\n"
    "account_connect_code AccountConnectCode provider code\n"
    "account_connect_state AccountConnectState\n"
    "cloud_register CloudRegister invite\n"
    "cloud_leave CloudLeave\n"
    "service_status ServiceStatus\n"
    "service_install ServiceInstall\n"
    "service_uninstall ServiceUninstall\n"
    "diagnostics Diagnostics\n"
    "devices Devices\n"
    "allow_rules AllowRules\n"
    "allow_rule_remove AllowRuleRemove rule project?\n"
    "pair_start PairStart\n"
    "revoke_device RevokeDevice device_id\n"
    "passkey_reset PasskeyReset device_id\n"
    "push_key PushKey\n"
    "push_subscribe PushSubscribe device_id? subscription\n"
    "push_unsubscribe PushUnsubscribe device_id?\n"
    "push_test PushTest device_id?\n";

std::vector<std::vector<std::string>> signatures() {
  std::vector<std::vector<std::string>> out;
  std::istringstream lines(kSignatures);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    auto& row = out.emplace_back();
    for (std::string w; words >> w;) row.push_back(w);
  }
  return out;
}

TEST(ReadRpc, UnknownOperationListsEveryName) {
  std::string list;
  for (const auto& row : signatures()) list += (list.empty() ? "`" : ", `") + row[0] + "`";
  const ReadCase cases[] = {
      {R"({"op":"Snapshot"})", "Snapshot"},
      {R"({"op":"snapshot "})", "snapshot "},
      {R"({"op":""})", ""},
      {R"(["launch_rockets",1,2])", "launch_rockets"},
      {R"({"op":"say\"x"})", "say\"x"},
  };
  for (const auto& c : cases) {
    auto got = read_rpc_text(c.request);
    ASSERT_FALSE(got.ok()) << c.request;
    EXPECT_EQ(got.error().message(),
              "unknown variant `" + std::string(c.expect) + "`, expected one of " + list);
  }
}

template <class F, std::size_t... I>
void for_each_op(F&& f, std::index_sequence<I...>) {
  (f(std::variant_alternative_t<I, Rpc::Value>{}), ...);
}
template <class F>
void for_each_op(F&& f) {
  for_each_op(f, std::make_index_sequence<kOpCount>{});
}

// The table's names, variants, keys and which keys are optional, against the
// list above.
TEST(ReadRpc, TableMatchesTheOperationList) {
  auto rows = signatures();
  ASSERT_EQ(rows.size(), kOpCount);
  std::size_t i = 0;
  for_each_op([&](auto v) {
    using V = decltype(v);
    std::vector<std::string> sig{std::string(op_name(V::kOp))};
    if constexpr (Record<V>) {
      std::string what(RecordSpec<V>::what);
      sig.push_back(what.substr(what.rfind(':') + 1));
      std::apply(
          [&](const auto&... f) {
            (sig.push_back(std::string(f.key) + (is_required(f) ? "" : "?") +
                           (f.kind == rpc_read::FieldKind::added ? "+" : "")),
             ...);
          },
          RecordSpec<V>::fields);
    } else {
      // A variant is named as its operation in CamelCase.
      std::string camel;
      bool up = true;
      for (char c : sig[0]) {
        if (c == '_') {
          up = true;
        } else {
          camel += up ? static_cast<char>(c - 'a' + 'A') : c;
          up = false;
        }
      }
      sig.push_back(camel);
      EXPECT_TRUE(kOpIsUnit[i]);
    }
    EXPECT_EQ(sig, rows[i]) << "operation " << i + 1;
    EXPECT_EQ(static_cast<std::size_t>(V::kOp), i);
    EXPECT_EQ(match_op_name(rows[i][0]), V::kOp);
    ++i;
  });
}

// Fills every field of a record with a value of its type; with `none`, every
// optional field is none and the any-value field is null.
struct Sampler {
  bool none = false;
  int n = 0;
  void fill(std::int64_t& v) {
    ++n;
    v = (n % 2 ? -1 : 1) * (1000 + n);
  }
  void fill(std::uint8_t& v) { v = static_cast<std::uint8_t>(200 + n++); }
  void fill(double& v) { v = 0.25 + n++; }
  void fill(bool& v) { v = true; }
  void fill(std::string& v) { v = "t\"ext " + std::to_string(n++); }
  void fill(Json& v) {
    v = none ? Json()
             : Json{{"endpoint", "https://push.invalid/1"},
                    {"keys", {{"auth", "a"}, {"p256dh", "b"}}}};
  }
  void fill(Rpc::Goods& v) { v = {{"hay", 3}, {"wool", -2}, {"", 0}}; }
  void fill(Rpc::Rule& v) { v = {Rpc::Rule::Kind::folder, "docs/" + std::to_string(n++)}; }
  template <class T>
  void fill(std::vector<T>& v) {
    v.resize(2);
    for (auto& x : v) fill(x);
  }
  template <class T>
  void fill(std::optional<T>& v) {
    if (none) {
      v.reset();
    } else {
      fill(v.emplace());
    }
  }
  template <Record R>
  void fill(R& r) {
    std::apply([&](const auto&... f) { (fill(r.*(f.member)), ...); }, RecordSpec<R>::fields);
  }
};

TEST(ReadRpc, EveryOperationReadsInBothForms) {
  for (bool none : {false, true}) {
    for_each_op([&](auto v) {
      using V = decltype(v);
      if constexpr (Record<V>) Sampler{none}.fill(v);
      Rpc rpc(v);
      SCOPED_TRACE(std::string(rpc.name()) + (none ? " (none)" : ""));
      for (const Json& form : {rpc_json(rpc), rpc_array_json(rpc)}) {
        auto got = read_rpc_text(form.dump());
        ASSERT_TRUE(got.ok()) << form.dump() << ": " << got.error().message();
        EXPECT_EQ(got->op(), V::kOp);
        EXPECT_TRUE(*got == rpc) << form.dump() << " read as " << rpc_json(*got).dump();
      }
      // An absent optional key reads like a null one.
      Json object = rpc_json(rpc);
      for (auto it = object.begin(); it != object.end();) {
        it = it->is_null() ? object.erase(it) : std::next(it);
      }
      if (none && Record<V> && !std::is_same_v<V, Rpc::PushSubscribe>) {
        auto got = read_rpc(object);
        ASSERT_TRUE(got.ok()) << object.dump() << ": " << got.error().message();
        EXPECT_TRUE(*got == rpc) << object.dump();
      }
    });
  }
}

// In the array form the fields with a default may be left out from the end,
// one after another, and read as their defaults; the element before them
// may not.
TEST(ReadRpc, TrailingDefaultsMayBeLeftOut) {
  std::size_t with_defaults = 0;
  for_each_op([&](auto v) {
    using V = decltype(v);
    if constexpr (Record<V>) {
      Sampler{true}.fill(v);
      std::size_t trailing = 0;
      std::apply(
          [&](auto&... f) {
            ((rpc_read::has_default(f.kind) ? (v.*(f.member) = {}, ++trailing) : trailing = 0),
             ...);
          },
          RecordSpec<V>::fields);
      if (trailing == 0) return;
      ++with_defaults;
      Rpc rpc(v);
      Json full = rpc_array_json(rpc);
      SCOPED_TRACE(full.dump());
      for (std::size_t left_out = 1; left_out <= trailing; ++left_out) {
        Json shorter = full;
        shorter.erase(shorter.end() - static_cast<std::ptrdiff_t>(left_out), shorter.end());
        auto got = read_rpc(shorter);
        ASSERT_TRUE(got.ok()) << shorter.dump() << ": " << got.error().message();
        EXPECT_TRUE(*got == rpc) << shorter.dump() << " read as " << rpc_json(*got).dump();
      }
      const std::size_t needed = full.size() - 1 - trailing;
      if (needed > 0) {
        Json too_short = full;
        too_short.erase(too_short.end() - static_cast<std::ptrdiff_t>(trailing + 1),
                        too_short.end());
        auto got = read_rpc(too_short);
        ASSERT_FALSE(got.ok()) << too_short.dump();
        EXPECT_TRUE(got.error().message().starts_with("invalid length " +
                                                      std::to_string(needed - 1) + ", expected"))
            << got.error().message();
      }
    }
  });
  // chat and allow_rule_remove at least.
  EXPECT_GE(with_defaults, 2u);
}

TEST(ReadRpc, ArrayFormLengthTexts) {
  // The name alone: every operation with fields wants its elements, and says
  // how many in its own name; a field added later is not counted.
  for (const auto& row : signatures()) {
    auto got = read_rpc(Json::array({row[0]}));
    std::size_t fields = 0;
    for (std::size_t i = 2; i < row.size(); ++i) fields += row[i].ends_with('+') ? 0 : 1;
    if (row.size() == 2) {
      EXPECT_TRUE(got.ok()) << row[0];
      continue;
    }
    ASSERT_FALSE(got.ok()) << row[0];
    EXPECT_EQ(got.error().message(), "invalid length 0, expected struct variant Rpc::" + row[1] +
                                         " with " + std::to_string(fields) +
                                         (fields == 1 ? " element" : " elements"));
  }
}

TEST(ReadRpc, LogFormMasksSecrets) {
  struct Case {
    const char* request;
    const char* secret;  // must not appear in the log form
    const char* field;   // and this field shows "<redacted>"
  };
  const Case cases[] = {
      {R"({"op":"set_key","provider":"openai","key":"sk-live-123"})", "sk-live-123", "key"},
      {R"({"op":"agent_key","agent_id":2,"provider":"anthropic","key":"sk-ant-9"})", "sk-ant-9",
       "key"},
      {R"({"op":"connector_token","name":"github","token":"ghp_abc"})", "ghp_abc", "token"},
      {R"({"op":"cloud_backup_restore","code":"ABCD-EFGH-JKMN"})", "ABCD-EFGH-JKMN", "code"},
      {R"({"op":"account_connect_code","provider":"claude","code":"oauth-code-77"})",
       "oauth-code-77", "code"},
      {R"({"op":"cloud_register","invite":"inv-5150"})", "inv-5150", "invite"},
      {R"({"op":"push_subscribe","device_id":1,"subscription":{"endpoint":"https://e.invalid/x","keys":{"auth":"AUTHKEY"}}})",
       "AUTHKEY", "subscription"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto got = read_rpc_text(c.request);
    ASSERT_TRUE(got.ok()) << got.error().message();
    Json log = redacted_json(*got);
    EXPECT_EQ(log.dump().find(c.secret), std::string::npos) << log.dump();
    EXPECT_EQ(log[c.field], "<redacted>");
    // The form for reading back keeps it.
    EXPECT_NE(rpc_json(*got).dump().find(c.secret), std::string::npos);
  }

  // A key that is not given shows as none, not as a masked value.
  auto removal = read_rpc_text(R"({"op":"set_key","provider":"openai"})");
  ASSERT_TRUE(removal.ok());
  EXPECT_TRUE(redacted_json(*removal)["key"].is_null());

  // File bytes show as their size; other fields as they are.
  auto upload = read_rpc_text(R"({"op":"attach","agent_id":3,"name":"a.png","data":"aGVsbG8="})");
  ASSERT_TRUE(upload.ok());
  EXPECT_EQ(
      redacted_json(*upload),
      Json::parse(
          R"({"op":"attach","agent_id":3,"name":"a.png","data":"<8 bytes>","key":null,"offset":null,"total":null})"));
}

TEST(ReadRpc, TextThatIsNotJsonFails) {
  for (const char* text : {"", "{", R"({"op":"snapshot"} x)", "[1,]", "\xff"}) {
    auto got = read_rpc_text(text);
    EXPECT_FALSE(got.ok()) << text;
    if (!got.ok()) {
      EXPECT_FALSE(got.error().message().empty());
    }
  }
}

}  // namespace
}  // namespace vorlen
