#include "core/db/open.h"

#include <system_error>

#include "core/base/hex.h"
#include "core/base/random.h"
#include "core/base/time.h"
#include "core/base/unicode.h"
#include "core/db/copies.h"
#include "core/db/kv.h"
#include "core/db/migrate.h"
#include "core/db/schema.h"
#include "core/db/search_index.h"
#include "core/platform/files.h"
#include "core/platform/os_error.h"

namespace vorlen::db {

namespace fs = std::filesystem;

namespace {

Status prepare_connection(Connection& c) {
  VORLEN_TRY(c.busy_timeout(kBusyTimeoutMs));
  VORLEN_TRY(c.exec("PRAGMA cache_size = -" + std::to_string(kPageCacheKib)));
  // What is deleted is overwritten, not only let go: a closed temporary
  // chat leaves no text in the database's free pages.
  VORLEN_TRY(c.exec("PRAGMA secure_delete = ON"));
  return ok_status();
}

Status build_schema(Connection& c) {
  // A database made now is a village made now: it gets its secret with it.
  const bool made_now =
      VORLEN_TRY(c.query_value<std::int64_t>("SELECT count(*) FROM sqlite_schema")) == 0;
  VORLEN_TRY(create_schema(c));
  VORLEN_TRY(migrate_database(c));
  VORLEN_TRY(migrate_work(c));
  VORLEN_TRY(forget_deleted_chats(c));
  VORLEN_TRY(mark_kept_try_agains(c));
  VORLEN_TRY(ensure_village_identity(c));
  if (made_now) VORLEN_TRY(kv_set(c, kVillageSecretKey, hex_lower(VORLEN_TRY(random_bytes(32)))));
  return ensure_search_index(c);
}

}  // namespace

fs::path copy_folder(const fs::path& db_path) {
  fs::path parent = db_path.parent_path();
  return parent.empty() ? fs::path("backups") : parent / "backups";
}

std::string lossy_path_string(const fs::path& path) {
  const std::string& bytes = path.native();
  if (is_valid_utf8(bytes)) return bytes;
  return to_utf8(to_u32(bytes));
}

Status make_database_private(const fs::path& db_path, const fs::path& backups_dir) {
  VORLEN_TRY(create_private_file(db_path));
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    fs::path p = db_path.native() + suffix;
    if (fs::is_regular_file(fs::symlink_status(p, ec)))
      VORLEN_TRY(set_file_mode(p, kPrivateFileMode));
  }
  if (!fs::is_directory(fs::symlink_status(backups_dir, ec))) return ok_status();
  VORLEN_TRY(set_file_mode(backups_dir, kPrivateDirMode));
  fs::directory_iterator it(backups_dir, ec);
  if (ec) return os_error("cannot list " + lossy_path_string(backups_dir), ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code status_ec;
    if (fs::is_regular_file(it->symlink_status(status_ec)))
      VORLEN_TRY(set_file_mode(it->path(), kPrivateFileMode));
  }
  if (ec) return os_error("cannot list " + lossy_path_string(backups_dir), ec);
  return ok_status();
}

Status checkpoint_database(Connection& c) {
  // One row: busy (1 when the log could not be folded in whole), the log's
  // frames, and the frames folded in.
  auto row = VORLEN_TRY(c.query_one("PRAGMA wal_checkpoint(TRUNCATE)"));
  if (VORLEN_TRY(row.get<std::int64_t>(0)) != 0) {
    return Error("the write-ahead log is in use and could not be folded into the database");
  }
  return ok_status();
}

Result<Connection> open_database(const fs::path& db_path, const fs::path& backups_dir) {
  const std::string& text = db_path.native();
  if (!is_valid_utf8(text)) {
    return Error("the database path is not valid Unicode: " + lossy_path_string(db_path));
  }
  // A pipe or a device in the database's place: SQLite would say no more
  // than "disk I/O error" of it.
  std::error_code ec;
  if (fs::file_status st = fs::status(db_path, ec); fs::exists(st) && !fs::is_regular_file(st)) {
    return Error("opening the database " + lossy_path_string(db_path) + ": " +
                 std::string(kNotOrdinaryFile));
  }
  VORLEN_TRY(make_database_private(db_path, backups_dir));
  auto c = VORLEN_TRY(Connection::open(text));
  VORLEN_TRY(prepare_connection(c));

  // A file from before the work records is copied as it stands, before any
  // statement of this open has changed it.
  if (VORLEN_TRY(needs_work_snapshot(c))) {
    VORLEN_TRY(create_private_dir(backups_dir));
    fs::path copy = backups_dir / ("before-work-v1-" + file_stamp(local_now()) + ".sqlite");
    VORLEN_TRY(vacuum_into(c, copy));
  }

  VORLEN_TRY(build_schema(c));
  return c;
}

Result<Connection> open_database(const fs::path& db_path) {
  return open_database(db_path, copy_folder(db_path));
}

Result<Connection> open_memory_database() {
  auto c = VORLEN_TRY(Connection::open_memory());
  VORLEN_TRY(prepare_connection(c));
  VORLEN_TRY(build_schema(c));
  return c;
}

}  // namespace vorlen::db
