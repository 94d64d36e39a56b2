// The arms of the backup, save and cloud-backup operations: each hands its
// request to the backup or the cloud backup and shapes the answer.
#include <filesystem>

#include "core/backup/backup.h"
#include "core/backup/saves.h"
#include "core/base/base64.h"
#include "core/base/time.h"
#include "core/cloud_backup/cloud_backup.h"
#include "core/db/kv.h"
#include "core/db/open.h"
#include "core/platform/known_folders.h"
#include "core/rpc/dispatch_internal.h"

namespace vorlen::rpc {

namespace fs = std::filesystem;

Result<Json> Arms::operator()(Rpc::ChooseBackupFile&) const {
  // There is no file chooser on this platform: the interface asks for a path.
  return Json{{"path", nullptr}};
}
Result<Json> Arms::operator()(Rpc::CloudBackupEnable&) const {
  return cloud_backup::cloud_backup_enable(*state);
}
Result<Json> Arms::operator()(Rpc::CloudBackupStatus&) const {
  return cloud_backup::cloud_backup_status(*state);
}
Result<Json> Arms::operator()(Rpc::CloudBackupNow&) const {
  return cloud_backup::cloud_backup_sync(*state);
}
Result<Json> Arms::operator()(Rpc::CloudBackupDisable&) const {
  return cloud_backup::cloud_backup_disable(*state);
}
Result<Json> Arms::operator()(Rpc::CloudBackupRestore& r) const {
  return cloud_backup::cloud_backup_restore(*state, r.code);
}

// The start-up notices, the damaged database's and the staged restore's
// (put in place, or given way), are read and put away together.
Result<Json> Arms::operator()(Rpc::DismissRecovery&) const {
  auto db = state->lock_db();
  auto tx = VORLEN_TRY(db::Transaction::begin(*db));
  VORLEN_TRY(db::kv_delete(*db, "recovered_from"));
  VORLEN_TRY(db::kv_delete(*db, db::kRestoredBackupKey));
  VORLEN_TRY(db::kv_delete(*db, db::kRestoreGaveWayKey));
  VORLEN_TRY(db::kv_delete(*db, db::kVillageSetAsideKey));
  VORLEN_TRY(tx.commit());
  return Json{{"ok", true}};
}

Result<Json> Arms::operator()(Rpc::DismissConnect&) const {
  auto db = state->lock_db();
  VORLEN_TRY(db::kv_set(*db, db::kConnectDismissedKey, "1"));
  return Json{{"ok", true}};
}

Result<Json> Arms::operator()(Rpc::ExportBackup& r) const {
  fs::path target =
      r.path ? fs::path(*r.path) : backup::default_export_path(state->paths, local_now());
  backup::BackupInfo info = VORLEN_TRY(backup::export_backup(*state, target));
  return Json{{"backup", backup::backup_info_json(info)}, {"path", db::lossy_path_string(target)}};
}

Result<Json> Arms::operator()(Rpc::ReadBackup& r) const {
  return backup::backup_info_json(VORLEN_TRY(backup::read_backup(fs::path(r.path))));
}

Result<Json> Arms::operator()(Rpc::RestoreBackup& r) const {
  backup::BackupInfo info = VORLEN_TRY(backup::restore_backup(*state, fs::path(r.path)));
  return Json{{"backup", backup::backup_info_json(info)}, {"restart_needed", true}};
}

Result<Json> Arms::operator()(Rpc::Save& r) const {
  return Json{{"file", VORLEN_TRY(backup::save_village(*state, r.name))}};
}

Result<Json> Arms::operator()(Rpc::Saves&) const {
  return Json(VORLEN_TRY(backup::list_saves(state->paths.saves)));
}

Result<Json> Arms::operator()(Rpc::SaveShare& r) const {
  auto bytes = base64_decode(r.data);
  if (!bytes) return Error("that file didn't arrive whole");
  std::optional<fs::path> folder = downloads_dir();
  if (!folder) folder = home_dir();
  if (!folder) return Error("no Downloads folder");
  backup::Capture c = VORLEN_TRY(backup::save_capture(*folder, r.name, r.ext, *bytes, local_now()));
  return Json{{"file", c.file}, {"path", db::lossy_path_string(c.path)}};
}

Result<Json> Arms::operator()(Rpc::Load& r) const {
  VORLEN_TRY(backup::load_village(*state, r.file));
  return Json::object();
}

}  // namespace vorlen::rpc
