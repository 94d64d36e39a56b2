// Request records of files and attachments, projects and shared context,
// settlements and saves, connectors, devices and push, allow rules, the chat
// and the human's queue, service grants and backups.
#include <gtest/gtest.h>

#include "core/rpc/rpc.h"
#include "tests/rpc/read_test_util.h"

namespace vorlen {
namespace {

using testing::check_read;
using testing::ReadCase;

TEST(ReadWork, FilesAndAttachments) {
  const ReadCase cases[] = {
      {R"({"op":"attach","agent_id":1,"name":"a","data":""})", R"({"data":""})"},
      {R"({"op":"attach","agent_id":1,"name":"a","data":"not base64!"})", R"({"data":"not base64!"})"},
      {R"({"op":"attach","agent_id":1})", "missing field `name`"},
      {R"({"op":"open_file"})", R"({"attachment_id":null,"agent_id":null,"path":null})"},
      {R"(["open_file"])", "invalid length 0, expected struct variant Rpc::OpenFile with 3 elements"},
      {R"(["open_file",null,null,null])", R"({"attachment_id":null})"},
      {R"({"op":"open_file","attachment_id":null,"agent_id":3,"path":"notes/a.md"})",
       R"({"attachment_id":null,"agent_id":3,"path":"notes/a.md"})"},
      {R"({"op":"open_file","attachment_id":"7"})", R"(invalid type: string "7", expected i64)"},
      {R"({"op":"open_file","attachment_id":7,"agent_id":1,"path":"x"})", R"({"attachment_id":7,"path":"x"})"},
      {R"({"op":"workspace_file","agent_id":1,"path":null})", "invalid type: null, expected a string"},
      {R"({"op":"workspace_file","agent_id":1,"path":"../../etc/passwd"})", R"({"path":"../../etc/passwd"})"},
      {R"({"op":"attachment_file","id":4.0})", "invalid type: floating point `4.0`, expected i64"},
      {R"({"op":"attachment_file","id":-1})", R"({"id":-1})"},
      {R"({"op":"attachments","agent_id":2,"kind":"img"})", R"({"agent_id":2})"},
  };
  for (const auto& c : cases) check_read(c);
}

TEST(ReadWork, ProjectsAndSharedContext) {
  const ReadCase cases[] = {
      {R"({"op":"share_context","from_project":1,"to_project":2,"items":[],"mode":"snapshot"})", R"({"items":[]})"},
      {R"({"op":"share_context","from_project":1,"to_project":2,"items":null,"mode":"x"})",
       "invalid type: null, expected a sequence"},
      {R"({"op":"share_context","from_project":1,"to_project":2,"items":{"kind":"note","id":1},"mode":"x"})",
       "invalid type: map, expected a sequence"},
      {R"({"op":"share_context","from_project":1,"to_project":2,"items":[{"kind":"note","id":1},{"kind":"note"}],"mode":"x"})",
       "missing field `id`"},
      {R"({"op":"share_context","from_project":1,"to_project":1,"items":[{"kind":"note","id":1,"extra":[]}],"mode":"Snapshot"})",
       R"({"from_project":1,"to_project":1,"items":[{"kind":"note","id":1}],"mode":"Snapshot"})"},
      {R"({"op":"share_context","from_project":1,"to_project":2,"items":[{"kind":"note","id":"1"}],"mode":"x"})",
       R"(invalid type: string "1", expected i64)"},
      {R"({"op":"share_context","from_project":1,"to_project":2})", "missing field `items`"},
      {R"({"op":"share_context"})", "missing field `from_project`"},
      {R"({"op":"share_context","from_project":1,"to_project":2,"items":[["note",12]],"mode":"ongoing"})",
       R"({"items":[{"kind":"note","id":12}]})"},
      {R"({"op":"share_context","from_project":1,"to_project":2,"items":[{"id":3}],"mode":"x"})",
       "missing field `kind`"},
      {R"({"op":"share_context","from_project":1,"to_project":2,"items":[{}],"mode":"x"})", "missing field `kind`"},
      {R"({"op":"share_context","from_project":1,"to_project":2,"items":["note"],"mode":"x"})",
       R"(invalid type: string "note", expected struct ShareItem)"},
      {R"({"op":"share_context","from_project":1,"to_project":2,"items":[["note",1,2]],"mode":"x"})",
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"op":"share_context","from_project":1,"to_project":2,"items":[["note"]],"mode":"x"})",
       "invalid length 1, expected struct ShareItem with 2 elements"},
      {R"({"op":"context_shares"})", R"({"project_id":null})"},
      {R"({"op":"context_shares","project_id":null})", R"({"project_id":null})"},
      {R"({"op":"context_shares","project_id":12})", R"({"project_id":12})"},
      {R"({"op":"create_project","name":""})", R"({"name":""})"},
      {R"({"op":"create_project","name":5})", "invalid type: integer `5`, expected a string"},
      {R"({"op":"project_conversations"})", "missing field `project_id`"},
      // Revoking a share.
      {R"({"op":"revoke_context_share","id":7,"x":{"a":1},"y":[1],"z":null})", R"({"id":7})"},
      {R"({"op":"revoke_context_share","id":"7"})", R"(invalid type: string "7", expected i64)"},
      {R"({"op":"revoke_context_share","id":7.0})", "invalid type: floating point `7.0`, expected i64"},
      {R"({"op":"revoke_context_share","id":null})", "invalid type: null, expected i64"},
      {R"({"op":"revoke_context_share","id":9223372036854775807})", R"({"id":9223372036854775807})"},
      {R"({"op":"revoke_context_share","id":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"op":"revoke_context_share","ID":1,"Id":2})", "missing field `id`"},
      {R"(["revoke_context_share",7])", R"({"id":7})"},
      {R"(["revoke_context_share",7,8])", "invalid length 2, expected 1 element in sequence"},
      {R"(["revoke_context_share"])", "invalid length 0, expected struct variant Rpc::RevokeContextShare with 1 element"},
  };
  for (const auto& c : cases) check_read(c);
}

TEST(ReadWork, SettlementsSavesAndConnectors) {
  const ReadCase cases[] = {
      {R"({"op":"rename_vorlen"})", "missing field `vorlen_id`"},
      {R"({"op":"rename_vorlen","vorlen_id":1})", "missing field `name`"},
      {R"({"op":"select_vorlen","vorlen_id":"2"})", R"(invalid type: string "2", expected i64)"},
      {R"({"op":"select_vorlen","vorlen_id":2.0})", "invalid type: floating point `2.0`, expected i64"},
      {R"({"op":"select_vorlen","vorlen_id":2})", R"({"vorlen_id":2})"},
      {R"({"op":"found_vorlen","name":"  "})", R"({"name":"  "})"},
      {R"({"op":"save_share","name":"","ext":"PNG","data":"x"})", R"({"ext":"PNG","data":"x"})"},
      {R"({"op":"save_share","name":"a","ext":"png"})", "missing field `data`"},
      {R"({"op":"load","file":null})", "invalid type: null, expected a string"},
      {R"({"op":"save","name":"s","vorlen_id":1})", R"({"name":"s"})"},
      {R"({"op":"connector_set","name":"github"})", R"({"base_url":null})"},
      {R"({"op":"connector_set","name":"github","base_url":null})", R"({"base_url":null})"},
      {R"({"op":"connector_set","name":"github","base_url":5})", "invalid type: integer `5`, expected a string"},
      {R"({"op":"connector_set","name":"Git Hub!"})", R"({"name":"Git Hub!"})"},
      {R"({"op":"connector_token","name":"github","token":""})", R"({"token":"","write":null})"},
      {R"({"op":"connector_token","name":"github","token":"t","write":true})", R"({"write":true})"},
      {R"({"op":"connector_token","name":"github","token":"t","write":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"op":"connector_token","name":"github","token":"t","write":"true"})",
       R"(invalid type: string "true", expected a boolean)"},
      {R"({"op":"connector_token","token":"t"})", "missing field `name`"},
      {R"({"op":"connector_token","name":"github"})", "missing field `token`"},
      {R"({"op":"connector_token"})", "missing field `name`"},
      {R"(["connector_set","github"])", "invalid length 1, expected struct variant Rpc::ConnectorSet with 2 elements"},
      {R"(["connector_set","github",null])", R"({"name":"github","base_url":null})"},
      {R"({"op":"connector_remove","name":"x","provider":{"a":1}})", R"({"name":"x"})"},
      {R"({"op":"connector_sign_in","name":"mail"})", R"({"write":null})"},
      {R"(["connector_sign_in","mail"])", "invalid length 1, expected struct variant Rpc::ConnectorSignIn with 2 elements"},
      {R"({"op":"grant_service","connector":"c","project_id":3.0})", "invalid type: floating point `3.0`, expected i64"},
      {R"({"op":"grant_service","connector":"c","project_id":-1})", R"({"project_id":-1})"},
      {R"({"op":"grant_service","connector":"c","project_id":"3"})", R"(invalid type: string "3", expected i64)"},
      {R"({"op":"connector_log","Name":"x"})", "missing field `name`"},
      {R"({"op":"read_backup"})", "missing field `path`"},
      {R"({"op":"read_backup","PATH":"x"})", "missing field `path`"},
      {R"({"op":"read_backup","path":""})", R"({"path":""})"},
      {R"({"op":"restore_backup","path":null})", "invalid type: null, expected a string"},
      {R"({"op":"export_backup"})", R"({"path":null})"},
      {R"({"op":"export_backup","path":null})", R"({"path":null})"},
      {R"(["export_backup"])", "invalid length 0, expected struct variant Rpc::ExportBackup with 1 element"},
      {R"(["export_backup",null])", R"({"path":null})"},
  };
  for (const auto& c : cases) check_read(c);
}

TEST(ReadWork, DevicesPushAndAllowRules) {
  const ReadCase cases[] = {
      {R"({"op":"allow_rule_remove","rule":{"kind":"program","value":"git"}})",
       R"({"rule":{"kind":"program","value":"git"},"project":null})"},
      {R"({"op":"allow_rule_remove","rule":{"value":"docs","kind":"folder"},"project":3})",
       R"({"rule":{"kind":"folder","value":"docs"},"project":3})"},
      {R"({"op":"allow_rule_remove","rule":{"kind":"tool","value":"git"}})",
       "unknown variant `tool`, expected `program` or `folder`"},
      {R"({"op":"allow_rule_remove","project":3})", "missing field `rule`"},
      {R"(["allow_rule_remove",["program","git"]])", R"({"rule":{"kind":"program","value":"git"},"project":null})"},
      {R"(["allow_rule_remove",[0,"git"]])", R"({"rule":{"kind":"program","value":"git"},"project":null})"},
      {R"(["allow_rule_remove",[1,"docs"],4])", R"({"rule":{"kind":"folder","value":"docs"},"project":4})"},
      {R"(["allow_rule_remove",[0,"git"],null])", R"({"project":null})"},
      {R"(["allow_rule_remove"])", "invalid length 0, expected struct variant Rpc::AllowRuleRemove with 2 elements"},
      {R"(["allow_rule_remove",[0,"git"],null,1])", "invalid length 3, expected 2 elements in sequence"},
      // The rule's own reader.
      {R"({"op":"allow_rule_remove","rule":{"value":"git"}})", "missing field `kind`"},
      {R"({"op":"allow_rule_remove","rule":{"kind":"program"}})", "missing field `value`"},
      {R"({"op":"allow_rule_remove","rule":{"kind":"program","value":5}})", "invalid type: integer `5`, expected a string"},
      {R"({"op":"allow_rule_remove","rule":{"kind":5,"value":"git"}})",
       "invalid type: integer `5`, expected string or map"},
      {R"({"op":"allow_rule_remove","rule":{"kind":{"folder":null},"value":"d"}})",
       R"({"rule":{"kind":"folder","value":"d"}})"},
      {R"({"op":"allow_rule_remove","rule":{"kind":{"folder":{}},"value":"d"}})",
       R"({"rule":{"kind":"folder","value":"d"}})"},
      {R"({"op":"allow_rule_remove","rule":{"kind":{"folder":1},"value":"d"}})",
       "invalid type: integer `1`, expected unit"},
      {R"({"op":"allow_rule_remove","rule":{"kind":{"folder":null,"program":null},"value":"d"}})",
       "invalid value: map, expected map with a single key"},
      {R"({"op":"allow_rule_remove","rule":{"kind":{},"value":"d"}})",
       "invalid value: map, expected map with a single key"},
      {R"({"op":"allow_rule_remove","rule":{"kind":{"tool":null},"value":"d"}})",
       "unknown variant `tool`, expected `program` or `folder`"},
      {R"({"op":"allow_rule_remove","rule":[2,"git"]})", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"op":"allow_rule_remove","rule":[-1,"git"]})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"op":"allow_rule_remove","rule":[0.0,"git"]})",
       "invalid type: floating point `0.0`, expected variant identifier"},
      {R"({"op":"allow_rule_remove","rule":[0,5]})", "invalid type: integer `5`, expected a string"},
      {R"({"op":"allow_rule_remove","rule":[]})", "invalid length 0, expected adjacently tagged enum Rule"},
      {R"({"op":"allow_rule_remove","rule":["program"]})", "invalid length 1, expected adjacently tagged enum Rule"},
      {R"({"op":"allow_rule_remove","rule":["program","git","x"]})", "invalid length 3, expected 2 elements in sequence"},
      {R"({"op":"allow_rule_remove","rule":"git"})", R"(invalid type: string "git", expected adjacently tagged enum Rule)"},
      {R"({"op":"allow_rule_remove","rule":null})", "invalid type: null, expected adjacently tagged enum Rule"},
      // Devices and push.
      {R"({"op":"revoke_device","device_id":null})", "invalid type: null, expected i64"},
      {R"({"op":"revoke_device","device_id":true})", "invalid type: boolean `true`, expected i64"},
      {R"({"op":"passkey_reset","device_id":4.0})", "invalid type: floating point `4.0`, expected i64"},
      {R"({"op":"revoke_device","device_id":18446744073709551615})",
       "invalid value: integer `18446744073709551615`, expected i64"},
      {R"({"op":"revoke_device"})", "missing field `device_id`"},
      {R"({"op":"push_subscribe","subscription":null})", R"({"device_id":null,"subscription":null})"},
      {R"({"op":"push_subscribe","subscription":"x"})", R"({"subscription":"x"})"},
      {R"({"op":"push_subscribe","device_id":2,"subscription":[1,{"a":[]}]})", R"({"subscription":[1,{"a":[]}]})"},
      {R"({"op":"push_subscribe","device_id":2})", "missing field `subscription`"},
      {R"(["push_subscribe",null,{"endpoint":"https://e"}])", R"({"device_id":null,"subscription":{"endpoint":"https://e"}})"},
      {R"({"op":"push_test"})", R"({"device_id":null})"},
      {R"({"op":"push_unsubscribe","device_id":null})", R"({"device_id":null})"},
  };
  for (const auto& c : cases) check_read(c);
}

TEST(ReadWork, ChatAndQueue) {
  const ReadCase cases[] = {
      {R"({"op":"say","text":"hi"})", R"({"agent_id":null,"attachments":null})"},
      {R"({"op":"say","agent_id":null,"text":"hi","attachments":[]})", R"({"agent_id":null,"attachments":[]})"},
      {R"({"op":"say","text":"hi","attachments":[1,null]})", "invalid type: null, expected i64"},
      {R"({"op":"say"})", "missing field `text`"},
      {R"({"op":"say","text":"hi","colour":{"any":[1,2]}})", R"({"text":"hi"})"},
      {R"({"op":"queue_cancel","id":"7"})", R"(invalid type: string "7", expected i64)"},
      {R"({"op":"queue_cancel","id":7.0})", "invalid type: floating point `7.0`, expected i64"},
      {R"({"op":"queue_cancel","id":null})", "invalid type: null, expected i64"},
      {R"({"op":"queue_cancel","id":-7})", R"({"id":-7})"},
      {R"({"op":"stop_task"})", R"({"task_id":null,"agent_id":null})"},
      {R"({"op":"set_chat_model","agent_id":3,"model":null})", R"({"model":null})"},
      {R"({"op":"new_chat","agent_id":3})", R"({"project_id":null,"temporary":null})"},
      {R"({"op":"queue_edit","id":5})", R"({"text":null,"before":null,"last":null})"},
      {R"({"op":"queue_add","items":[]})", R"({"items":[]})"},
      {R"({"op":"queue_add","items":null})", "invalid type: null, expected a sequence"},
      {R"({"op":"queue_add"})", "missing field `items`"},
      {R"({"op":"queue_add","items":["hi"]})", R"(invalid type: string "hi", expected struct NewItem)"},
      {R"({"op":"queue_add","items":[null]})", "invalid type: null, expected struct NewItem"},
      {R"({"op":"queue_add","items":[{"agent_id":2}]})", "missing field `text`"},
      {R"({"op":"queue_add","items":[[null,"hi"]]})", R"({"items":[{"agent_id":null,"text":"hi"}]})"},
      {R"({"op":"queue_add","items":[[null]]})", "invalid length 1, expected struct NewItem with 2 elements"},
      {R"(["say",null,"hi"])", "invalid length 2, expected struct variant Rpc::Say with 3 elements"},
      {R"(["say",null,"hi",null])", R"({"agent_id":null,"text":"hi","attachments":null})"},
      {R"(["say",null,"hi",null,1])", "invalid length 4, expected 3 elements in sequence"},
      {R"(["search"])", "invalid length 0, expected struct variant Rpc::Search with 1 element"},
      {R"({"op":"edit_message","message_id":9})", "missing field `agent_id`"},
      {R"({"op":"edit_message","agent_id":1,"message_id":9})", "missing field `text`"},
      {R"({"op":"use_alternative","agent_id":1})", "missing field `alternative_id`"},
  };
  for (const auto& c : cases) check_read(c);
}

}  // namespace
}  // namespace vorlen
