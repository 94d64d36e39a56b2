// The one table of operations: every request the interfaces send, in the
// order the request enum declares them, with each operation's fields in
// declaration order (which is also the element order of the array form).
//
// Everything that lists operations is made from this table: the `Rpc`
// variant and its structs, the `OpName` enum, the names of the operations in
// the unknown-operation error, the per-operation record readers, and the
// writer that shows a request with its secrets masked. Add an operation here
// and nowhere else.
//
// Table entries:
//   U(op, Variant)            an operation without fields
//   R(op, Variant, FIELDS)    an operation with a record of fields
// Field entries (inside FIELDS):
//   F(Type, name)             a field; required unless Type is optional
//   S(Type, name)             the same, but secret: never shown in a log line
//   B(Type, name)             the same, but bulk (file bytes): shown by size
//   D(Type, name)             a field with a default (value-initialised):
//                             may be absent, and left out at the end of the
//                             array form
//   A(Type, name)             the same, for a field added to an operation
//                             after callers learned its form: the array
//                             form's too-few error counts only the fields
//                             before it, so such a caller meets the texts it
//                             knew ("struct variant Rpc::Chat with 2
//                             elements")
// Fields that may be left out of the array form come last: D fields after
// every F, S and B field, A fields after those (checked when compiled).
// A member name that ends in "_" has the key without it ("auto_" is "auto").
//
// Field types (aliases inside `Rpc`): I64, F64, Bool, Str, Goods, I64List,
// StrList, Json and the nested records, each with an Opt form for optional.
#pragma once

// clang-format off
#define VORLEN_RPC_OPS(U, R) \
  U(snapshot, Snapshot) \
  R(say, Say, F(OptI64, agent_id) F(Str, text) F(OptI64List, attachments) A(OptStr, key) \
    A(OptBool, check) A(OptI64, session_id)) \
  R(attach, Attach, F(I64, agent_id) F(Str, name) B(Str, data) A(OptStr, key) A(OptI64, offset) \
    A(OptI64, total)) \
  R(attachments, Attachments, F(I64, agent_id)) \
  R(attachment_file, AttachmentFile, F(I64, id) A(OptI64, offset) A(OptI64, length) A(OptStr, version)) \
  R(open_file, OpenFile, F(OptI64, attachment_id) F(OptI64, agent_id) F(OptStr, path)) \
  R(workspace_file, WorkspaceFile, F(I64, agent_id) F(Str, path) A(OptI64, offset) A(OptI64, length) A(OptStr, version)) \
  R(workspace_files, WorkspaceFiles, F(I64, agent_id)) \
  U(choose_backup_file, ChooseBackupFile) \
  R(build, Build, F(Str, kind)) \
  R(connector_set, ConnectorSet, F(Str, name) F(OptStr, base_url)) \
  R(connector_token, ConnectorToken, F(Str, name) S(Str, token) F(OptBool, write)) \
  R(connector_remove, ConnectorRemove, F(Str, name)) \
  R(connector_sign_in, ConnectorSignIn, F(Str, name) F(OptBool, write)) \
  R(connector_sign_out, ConnectorSignOut, F(Str, provider)) \
  R(connector_log, ConnectorLog, F(Str, name)) \
  U(connector_presets, ConnectorPresets) \
  R(make, Make, F(Str, kind) F(OptBool, coins)) \
  R(contribute, Contribute, F(Str, landmark) F(OptGoods, goods) F(OptBool, coins)) \
  R(withdraw, Withdraw, F(Str, landmark)) \
  R(choose_construction, ChooseConstruction, F(Str, thing)) \
  U(contribute_construction, ContributeConstruction) \
  U(abandon_construction, AbandonConstruction) \
  U(resume_paused, ResumePaused) \
  R(queue_add, QueueAdd, F(NewItemList, items)) \
  U(queue, Queue) \
  R(queue_edit, QueueEdit, F(I64, id) F(OptStr, text) F(OptI64, before) F(OptBool, last)) \
  R(queue_cancel, QueueCancel, F(I64, id)) \
  R(try_again, TryAgain, F(I64, agent_id)) \
  R(alternatives, Alternatives, F(I64, agent_id)) \
  R(use_alternative, UseAlternative, F(I64, agent_id) F(I64, alternative_id)) \
  R(edit_message, EditMessage, F(I64, agent_id) F(I64, message_id) F(Str, text) F(OptBool, confirm)) \
  R(set_chat_model, SetChatModel, F(I64, agent_id) F(OptStr, model)) \
  R(stop_task, StopTask, F(OptI64, task_id) F(OptI64, agent_id)) \
  R(new_chat, NewChat, F(I64, agent_id) F(OptI64, project_id) F(OptBool, temporary)) \
  R(search, Search, F(Str, query)) \
  R(grant_service, GrantService, F(Str, connector) F(OptI64, project_id)) \
  R(revoke_service, RevokeService, F(Str, connector) F(OptI64, project_id)) \
  R(purge_copies, PurgeCopies, F(Str, connector)) \
  R(place_construction, PlaceConstruction, F(F64, x) F(F64, z) F(OptF64, rot)) \
  R(relocate, Relocate, F(I64, placement_id) F(F64, x) F(F64, z) F(OptF64, rot)) \
  R(place_cottage, PlaceCottage, F(I64, agent_id) F(F64, x) F(F64, z) F(OptF64, rot)) \
  R(dismantle, Dismantle, F(I64, placement_id)) \
  R(set_reserve, SetReserve, F(Str, resource) F(OptI64, fixed) F(OptF64, percent)) \
  R(place_existing, PlaceExisting, F(ExistingSpotList, spots) F(OptBool, auto_)) \
  U(cloud_backup_enable, CloudBackupEnable) \
  U(cloud_backup_status, CloudBackupStatus) \
  U(cloud_backup_now, CloudBackupNow) \
  U(cloud_backup_disable, CloudBackupDisable) \
  R(cloud_backup_restore, CloudBackupRestore, S(Str, code)) \
  U(dismiss_recovery, DismissRecovery) \
  U(dismiss_connect, DismissConnect) \
  U(projects, Projects) \
  R(create_project, CreateProject, F(Str, name)) \
  R(project_conversations, ProjectConversations, F(I64, project_id)) \
  R(share_context, ShareContext, F(I64, from_project) F(I64, to_project) F(ShareItemList, items) F(Str, mode)) \
  R(context_shares, ContextShares, F(OptI64, project_id)) \
  R(revoke_context_share, RevokeContextShare, F(I64, id)) \
  R(export_backup, ExportBackup, F(OptStr, path)) \
  R(read_backup, ReadBackup, F(Str, path)) \
  R(restore_backup, RestoreBackup, F(Str, path)) \
  R(set_terrain_zones, SetTerrainZones, F(ZoneList, zones)) \
  R(craft, Craft, F(Str, recipe) F(OptI64, times)) \
  R(feed_flock, FeedFlock, F(Str, flock) F(OptI64, times)) \
  R(flock_auto, FlockAuto, F(Str, flock) F(Bool, on)) \
  R(patch_plan, PatchPlan, F(StrList, crops)) \
  R(festival, Festival, F(Str, id)) \
  U(end_festival, EndFestival) \
  R(outing, Outing, F(Str, boat)) \
  R(charter, Charter, F(I64, vorlen_id)) \
  R(new_landscape, NewLandscape, F(I64, vorlen_id)) \
  R(send_cart, SendCart, F(I64, from) F(I64, to) F(Goods, goods)) \
  U(trading, Trading) \
  U(friend_code, FriendCode) \
  U(friend_code_new, FriendCodeNew) \
  R(visit, Visit, F(Str, id)) \
  R(ask_to_visit, AskToVisit, F(Str, id)) \
  U(visit_requests, VisitRequests) \
  R(answer_social, AnswerSocial, F(Str, what) F(I64, id) F(Bool, approve)) \
  R(sign_guestbook, SignGuestbook, F(Str, id) F(Str, text)) \
  U(guestbook, Guestbook) \
  R(friend_add, FriendAdd, F(Str, code)) \
  R(village_share, VillageShare, F(Bool, on)) \
  R(trade_link, TradeLink, F(Goods, give) F(Goods, want)) \
  R(trade_from_link, TradeFromLink, F(Str, code) F(Goods, give) F(Goods, want)) \
  R(friend_remove, FriendRemove, F(Str, id)) \
  R(trade_offer, TradeOffer, F(Str, to) F(Goods, give) F(Goods, want) F(OptStr, project)) \
  U(live_host, LiveHost) \
  R(live_visit, LiveVisit, F(Str, id)) \
  R(share_construction, ShareConstruction, F(Bool, on)) \
  R(trade_accept, TradeAccept, F(I64, id)) \
  R(trade_answer, TradeAnswer, F(I64, id) F(Str, action)) \
  U(growth, Growth) \
  R(chat, Chat, F(I64, agent_id) F(OptI64, session_id) A(OptI64, before)) \
  R(notes, Notes, F(I64, agent_id)) \
  R(set_notes, SetNotes, F(I64, agent_id) F(Str, body)) \
  R(archive, Archive, F(I64, agent_id) F(Str, query)) \
  R(new_session, NewSession, F(I64, agent_id)) \
  R(answer, Answer, F(I64, petition_id) F(Str, action) F(Str, text)) \
  U(stop_all, StopAll) \
  R(raise_today, RaiseToday, F(F64, amount)) \
  R(save_settings, SaveSettings, F(SettingsPatch, patch)) \
  R(create_agent, CreateAgent, F(Str, name) F(Str, role) F(OptStr, prompt) F(OptStr, model) F(OptStrList, tools) F(OptSpot, place)) \
  R(remove_agent, RemoveAgent, F(I64, agent_id) F(OptKeepOnRemove, keep)) \
  R(merge_preview, MergePreview, F(I64, keep_id) F(I64, absorb_id) F(OptStr, name)) \
  R(update_agent, UpdateAgent, F(I64, agent_id) F(OptStr, model) F(OptStr, role) F(OptStr, prompt) F(OptStrList, tools) F(OptStr, effort)) \
  R(library, Library, F(Str, query)) \
  R(found_vorlen, FoundVorlen, F(Str, name)) \
  R(rename_vorlen, RenameVorlen, F(I64, vorlen_id) F(Str, name)) \
  R(select_vorlen, SelectVorlen, F(I64, vorlen_id)) \
  R(save, Save, F(Str, name)) \
  U(saves, Saves) \
  R(save_share, SaveShare, F(Str, name) F(Str, ext) B(Str, data)) \
  U(terminal_log, TerminalLog) \
  U(plans, Plans) \
  R(plan_add, PlanAdd, F(Str, kind) F(Str, what) F(OptStr, note) F(OptStr, role) F(OptStr, prompt)) \
  R(plan_approve, PlanApprove, F(I64, id)) \
  R(plan_drop, PlanDrop, F(I64, id)) \
  R(merge_agents, MergeAgents, F(I64, keep_id) F(I64, absorb_id) F(OptStr, name)) \
  R(terminal_run, TerminalRun, F(I64, agent_id) F(Str, command)) \
  R(load, Load, F(Str, file)) \
  U(ledger, Ledger) \
  R(set_key, SetKey, F(Str, provider) S(OptStr, key) F(OptBool, check)) \
  R(agent_key, AgentKey, F(I64, agent_id) F(Str, provider) S(OptStr, key) F(OptBool, check)) \
  R(account_sign_in, AccountSignIn, F(Str, provider)) \
  R(account_connect, AccountConnect, F(Str, provider)) \
  R(account_connect_code, AccountConnectCode, F(Str, provider) S(Str, code)) \
  U(account_connect_state, AccountConnectState) \
  R(cloud_register, CloudRegister, S(Str, invite)) \
  U(cloud_leave, CloudLeave) \
  U(service_status, ServiceStatus) \
  U(service_install, ServiceInstall) \
  U(service_uninstall, ServiceUninstall) \
  U(diagnostics, Diagnostics) \
  U(devices, Devices) \
  U(allow_rules, AllowRules) \
  R(allow_rule_remove, AllowRuleRemove, F(Rule, rule) D(OptI64, project)) \
  U(pair_start, PairStart) \
  R(revoke_device, RevokeDevice, F(I64, device_id)) \
  R(passkey_reset, PasskeyReset, F(I64, device_id)) \
  U(push_key, PushKey) \
  R(push_subscribe, PushSubscribe, F(OptI64, device_id) S(Json, subscription)) \
  R(push_unsubscribe, PushUnsubscribe, F(OptI64, device_id)) \
  R(push_test, PushTest, F(OptI64, device_id))

// The records nested in requests, read by the same rules:
//   N(Record, FIELDS)
// `SettingsPatch` is the settings' own record and `Rule` is a tagged value
// with a reader of its own; neither is listed here.
#define VORLEN_RPC_RECORDS(N) \
  N(NewItem, F(OptI64, agent_id) F(Str, text) A(OptStr, key)) \
  N(ExistingSpot, F(Str, thing) F(OptI64, agent_id) F(F64, x) F(F64, z) F(OptF64, rot)) \
  N(Spot, F(F64, x) F(F64, z) F(OptF64, rot)) \
  N(Zone, F(Str, kind) F(F64, x) F(F64, z) F(F64, r)) \
  N(ShareItem, F(Str, kind) F(I64, id)) \
  N(KeepOnRemove, D(Bool, notes) D(Bool, files) D(Bool, chats))
// clang-format on
