#include "core/db/open.h"

#include <system_error>

#include "core/base/time.h"
#include "core/base/unicode.h"
#include "core/db/migrate.h"
#include "core/db/schema.h"
#include "core/db/search_index.h"

namespace vorlen::db {

namespace fs = std::filesystem;

namespace {

Error fs_error(const std::string& what, const std::error_code& ec) {
  return Error(what + ": " + ec.message());
}

Status prepare_connection(Connection& c) {
  VORLEN_TRY(c.busy_timeout(kBusyTimeoutMs));
  return ok_status();
}

Status build_schema(Connection& c) {
  VORLEN_TRY(create_schema(c));
  VORLEN_TRY(migrate_database(c));
  VORLEN_TRY(migrate_work(c));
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

Result<Connection> open_database(const fs::path& db_path, const fs::path& backups_dir) {
  const std::string& text = db_path.native();
  if (!is_valid_utf8(text)) {
    return Error("the database path is not valid Unicode: " + lossy_path_string(db_path));
  }
  auto c = VORLEN_TRY(Connection::open(text));
  VORLEN_TRY(prepare_connection(c));

  // A file from before the work records is copied as it stands, before any
  // statement of this open has changed it.
  if (VORLEN_TRY(needs_work_snapshot(c))) {
    std::error_code ec;
    fs::create_directories(backups_dir, ec);
    if (ec) return fs_error("cannot create " + lossy_path_string(backups_dir), ec);
    fs::path copy = backups_dir / ("before-work-v1-" + file_stamp(local_now()) + ".sqlite");
    VORLEN_TRY(c.execute("VACUUM INTO ?", {lossy_path_string(copy)}));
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
