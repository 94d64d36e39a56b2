// The dispatcher's arms: one call operator per operation, so that
// `std::visit` over the request selects exactly one, and an operation
// without an arm does not compile. The arms are defined by group, one file
// per group of operations (named beside each group below).
#pragma once

#include <memory>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/rpc/dispatch.h"
#include "core/rpc/rpc.h"
#include "core/state/state.h"

namespace vorlen::rpc {

struct Arms {
  const std::shared_ptr<CoreState>& state;

  // ---- Petition answers, run control and the terminal (dispatch_control.cpp) ----
  Result<Json> operator()(Rpc::Snapshot& r) const;
  Result<Json> operator()(Rpc::Answer& r) const;
  Result<Json> operator()(Rpc::StopAll& r) const;
  Result<Json> operator()(Rpc::RaiseToday& r) const;
  Result<Json> operator()(Rpc::TerminalLog& r) const;
  Result<Json> operator()(Rpc::TerminalRun& r) const;

  // ---- Chat and messages (dispatch_chat.cpp) ----
  Result<Json> operator()(Rpc::Say& r) const;
  Result<Json> operator()(Rpc::Attach& r) const;
  Result<Json> operator()(Rpc::Attachments& r) const;
  Result<Json> operator()(Rpc::AttachmentFile& r) const;
  Result<Json> operator()(Rpc::OpenFile& r) const;
  Result<Json> operator()(Rpc::WorkspaceFile& r) const;
  Result<Json> operator()(Rpc::WorkspaceFiles& r) const;
  Result<Json> operator()(Rpc::TryAgain& r) const;
  Result<Json> operator()(Rpc::Alternatives& r) const;
  Result<Json> operator()(Rpc::UseAlternative& r) const;
  Result<Json> operator()(Rpc::EditMessage& r) const;
  Result<Json> operator()(Rpc::SetChatModel& r) const;
  Result<Json> operator()(Rpc::StopTask& r) const;
  Result<Json> operator()(Rpc::NewChat& r) const;
  Result<Json> operator()(Rpc::Search& r) const;
  Result<Json> operator()(Rpc::Chat& r) const;
  Result<Json> operator()(Rpc::Notes& r) const;
  Result<Json> operator()(Rpc::SetNotes& r) const;
  Result<Json> operator()(Rpc::Archive& r) const;
  Result<Json> operator()(Rpc::NewSession& r) const;
  Result<Json> operator()(Rpc::Library& r) const;

  // ---- The queue, paused work and projects (dispatch_work.cpp) ----
  Result<Json> operator()(Rpc::ResumePaused& r) const;
  Result<Json> operator()(Rpc::QueueAdd& r) const;
  Result<Json> operator()(Rpc::Queue& r) const;
  Result<Json> operator()(Rpc::QueueEdit& r) const;
  Result<Json> operator()(Rpc::QueueCancel& r) const;
  Result<Json> operator()(Rpc::Projects& r) const;
  Result<Json> operator()(Rpc::CreateProject& r) const;
  Result<Json> operator()(Rpc::ProjectConversations& r) const;
  Result<Json> operator()(Rpc::ShareContext& r) const;
  Result<Json> operator()(Rpc::ContextShares& r) const;
  Result<Json> operator()(Rpc::RevokeContextShare& r) const;

  // ---- Village building (dispatch_building.cpp) ----
  Result<Json> operator()(Rpc::Build& r) const;
  Result<Json> operator()(Rpc::Make& r) const;
  Result<Json> operator()(Rpc::Contribute& r) const;
  Result<Json> operator()(Rpc::Withdraw& r) const;
  Result<Json> operator()(Rpc::ChooseConstruction& r) const;
  Result<Json> operator()(Rpc::ContributeConstruction& r) const;
  Result<Json> operator()(Rpc::AbandonConstruction& r) const;
  Result<Json> operator()(Rpc::PlaceConstruction& r) const;
  Result<Json> operator()(Rpc::Relocate& r) const;
  Result<Json> operator()(Rpc::PlaceCottage& r) const;
  Result<Json> operator()(Rpc::Dismantle& r) const;
  Result<Json> operator()(Rpc::SetReserve& r) const;
  Result<Json> operator()(Rpc::PlaceExisting& r) const;
  Result<Json> operator()(Rpc::SetTerrainZones& r) const;
  Result<Json> operator()(Rpc::Plans& r) const;
  Result<Json> operator()(Rpc::PlanAdd& r) const;
  Result<Json> operator()(Rpc::PlanApprove& r) const;
  Result<Json> operator()(Rpc::PlanDrop& r) const;

  // ---- Village economy (dispatch_economy.cpp) ----
  Result<Json> operator()(Rpc::Craft& r) const;
  Result<Json> operator()(Rpc::FeedFlock& r) const;
  Result<Json> operator()(Rpc::FlockAuto& r) const;
  Result<Json> operator()(Rpc::PatchPlan& r) const;
  Result<Json> operator()(Rpc::Festival& r) const;
  Result<Json> operator()(Rpc::EndFestival& r) const;
  Result<Json> operator()(Rpc::Outing& r) const;
  Result<Json> operator()(Rpc::Charter& r) const;
  Result<Json> operator()(Rpc::NewLandscape& r) const;
  Result<Json> operator()(Rpc::SendCart& r) const;
  Result<Json> operator()(Rpc::Growth& r) const;

  // ---- Friends, visits and sharing (dispatch_social.cpp) ----
  Result<Json> operator()(Rpc::FriendCode& r) const;
  Result<Json> operator()(Rpc::FriendCodeNew& r) const;
  Result<Json> operator()(Rpc::Visit& r) const;
  Result<Json> operator()(Rpc::AskToVisit& r) const;
  Result<Json> operator()(Rpc::VisitRequests& r) const;
  Result<Json> operator()(Rpc::AnswerSocial& r) const;
  Result<Json> operator()(Rpc::SignGuestbook& r) const;
  Result<Json> operator()(Rpc::Guestbook& r) const;
  Result<Json> operator()(Rpc::FriendAdd& r) const;
  Result<Json> operator()(Rpc::VillageShare& r) const;
  Result<Json> operator()(Rpc::FriendRemove& r) const;
  Result<Json> operator()(Rpc::LiveHost& r) const;
  Result<Json> operator()(Rpc::LiveVisit& r) const;
  Result<Json> operator()(Rpc::ShareConstruction& r) const;

  // ---- Connectors, service access and allow rules (dispatch_connectors.cpp) ----
  Result<Json> operator()(Rpc::ConnectorSet& r) const;
  Result<Json> operator()(Rpc::ConnectorToken& r) const;
  Result<Json> operator()(Rpc::ConnectorRemove& r) const;
  Result<Json> operator()(Rpc::ConnectorSignIn& r) const;
  Result<Json> operator()(Rpc::ConnectorSignOut& r) const;
  Result<Json> operator()(Rpc::ConnectorLog& r) const;
  Result<Json> operator()(Rpc::ConnectorPresets& r) const;
  Result<Json> operator()(Rpc::GrantService& r) const;
  Result<Json> operator()(Rpc::RevokeService& r) const;
  Result<Json> operator()(Rpc::PurgeCopies& r) const;
  Result<Json> operator()(Rpc::AllowRules& r) const;
  Result<Json> operator()(Rpc::AllowRuleRemove& r) const;

  // ---- Agents, settlements and settings (dispatch_agents.cpp) ----
  Result<Json> operator()(Rpc::SaveSettings& r) const;
  Result<Json> operator()(Rpc::CreateAgent& r) const;
  Result<Json> operator()(Rpc::RemoveAgent& r) const;
  Result<Json> operator()(Rpc::MergePreview& r) const;
  Result<Json> operator()(Rpc::UpdateAgent& r) const;
  Result<Json> operator()(Rpc::FoundVorlen& r) const;
  Result<Json> operator()(Rpc::RenameVorlen& r) const;
  Result<Json> operator()(Rpc::SelectVorlen& r) const;
  Result<Json> operator()(Rpc::MergeAgents& r) const;
  Result<Json> operator()(Rpc::Ledger& r) const;

  // ---- Keys and coding-agent accounts (dispatch_accounts.cpp) ----
  Result<Json> operator()(Rpc::SetKey& r) const;
  Result<Json> operator()(Rpc::AgentKey& r) const;
  Result<Json> operator()(Rpc::AccountSignIn& r) const;
  Result<Json> operator()(Rpc::AccountConnect& r) const;
  Result<Json> operator()(Rpc::AccountConnectCode& r) const;
  Result<Json> operator()(Rpc::AccountConnectState& r) const;

  // ---- Backups, saves and the cloud backup (dispatch_backup.cpp) ----
  Result<Json> operator()(Rpc::ChooseBackupFile& r) const;
  Result<Json> operator()(Rpc::CloudBackupEnable& r) const;
  Result<Json> operator()(Rpc::CloudBackupStatus& r) const;
  Result<Json> operator()(Rpc::CloudBackupNow& r) const;
  Result<Json> operator()(Rpc::CloudBackupDisable& r) const;
  Result<Json> operator()(Rpc::CloudBackupRestore& r) const;
  Result<Json> operator()(Rpc::DismissRecovery& r) const;
  Result<Json> operator()(Rpc::DismissConnect& r) const;
  Result<Json> operator()(Rpc::ExportBackup& r) const;
  Result<Json> operator()(Rpc::ReadBackup& r) const;
  Result<Json> operator()(Rpc::RestoreBackup& r) const;
  Result<Json> operator()(Rpc::Save& r) const;
  Result<Json> operator()(Rpc::Saves& r) const;
  Result<Json> operator()(Rpc::SaveShare& r) const;
  Result<Json> operator()(Rpc::Load& r) const;

  // ---- Cloud registration, background service, diagnostics, phones (dispatch_device.cpp) ----
  Result<Json> operator()(Rpc::CloudRegister& r) const;
  Result<Json> operator()(Rpc::CloudLeave& r) const;
  Result<Json> operator()(Rpc::ServiceStatus& r) const;
  Result<Json> operator()(Rpc::ServiceInstall& r) const;
  Result<Json> operator()(Rpc::ServiceUninstall& r) const;
  Result<Json> operator()(Rpc::Diagnostics& r) const;
  Result<Json> operator()(Rpc::Devices& r) const;
  Result<Json> operator()(Rpc::PairStart& r) const;
  Result<Json> operator()(Rpc::RevokeDevice& r) const;
  Result<Json> operator()(Rpc::PasskeyReset& r) const;
  Result<Json> operator()(Rpc::PushKey& r) const;
  Result<Json> operator()(Rpc::PushSubscribe& r) const;
  Result<Json> operator()(Rpc::PushUnsubscribe& r) const;
  Result<Json> operator()(Rpc::PushTest& r) const;

  // ---- Trade (dispatch_trade.cpp) ----
  Result<Json> operator()(Rpc::Trading& r) const;
  Result<Json> operator()(Rpc::TradeLink& r) const;
  Result<Json> operator()(Rpc::TradeFromLink& r) const;
  Result<Json> operator()(Rpc::TradeOffer& r) const;
  Result<Json> operator()(Rpc::TradeAccept& r) const;
  Result<Json> operator()(Rpc::TradeAnswer& r) const;
};

// The services registered with `set_control_services`, as they stand now.
ControlServices control_services();

}  // namespace vorlen::rpc
