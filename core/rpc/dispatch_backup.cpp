// The arms of the backup, save and cloud-backup operations.
//
// Each arm whose subsystem is not built yet answers "not available yet";
// the issue that builds the subsystem replaces its arms here.
#include "core/rpc/dispatch_internal.h"

namespace vorlen::rpc {

Result<Json> Arms::operator()(Rpc::ChooseBackupFile&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::CloudBackupEnable&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::CloudBackupStatus&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::CloudBackupNow&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::CloudBackupDisable&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::CloudBackupRestore&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::DismissRecovery&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::ExportBackup&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::ReadBackup&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::RestoreBackup&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::Save&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::Saves&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::SaveShare&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::Load&) const { return not_available(); }

}  // namespace vorlen::rpc
