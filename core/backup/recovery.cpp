// Recovery of a damaged database; see recovery.h.
//
// The candidates are the daily copies only ("daily-*.sqlite" in the copy
// folder); copies made before a migration or a restore, earlier damaged
// files and replaced settlements never are. They are tried newest first by
// the byte order of their names, so "daily-2025-01-13.sqlite" beats
// "daily-2025-01-12.sqlite".
#include "core/backup/recovery.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/backup/backup_internal.h"
#include "core/base/time.h"
#include "core/db/copies.h"
#include "core/db/open.h"
#include "core/db/sqlite.h"
#include "core/platform/os_error.h"

namespace vorlen::backup {

namespace fs = std::filesystem;

namespace {

constexpr int kCandidateBusyMs = 5000;
constexpr std::chrono::milliseconds kCandidateCheckTime{60'000};

}  // namespace

bool is_damaged_database(const Error& e) {
  // `sqlite_code` answers the first code at or below a link of the chain, so
  // asking at every link visits every SQLite failure the chain holds.
  for (Error cur = e;; cur = cur.cause()) {
    if (auto code = db::sqlite_code(cur)) {
      if (code->primary == db::kSqliteCorrupt || code->primary == db::kSqliteNotADb) return true;
    }
    if (!cur.has_cause()) return false;
  }
}

bool is_sound_copy(const std::string& path) {
  auto c = db::Connection::open(path, db::OpenOptions{.read_only = true, .create = false});
  if (!c) return false;
  if (!c->busy_timeout(kCandidateBusyMs)) return false;
  // A copy of a village an earlier version took in whole carries its
  // schema: its checks run only as plain expressions, and not for long.
  if (!c->exec("PRAGMA trusted_schema=OFF")) return false;
  c->limit_time(kCandidateCheckTime);
  auto row = c->query_opt("PRAGMA quick_check");
  if (!row || !*row) return false;
  auto text = (*row)->get<std::string>(0);
  return text && *text == "ok";
  // The connection closes here, whether the copy passed or not.
}

Result<std::optional<std::string>> recover_damaged_database(const Paths& paths) {
  return recover_damaged_database(paths, local_now());
}

Result<std::optional<std::string>> recover_damaged_database(const Paths& paths,
                                                            const LocalTime& now) {
  const fs::path folder = db::copy_folder(paths.db_path);

  // An unreadable or missing folder simply has no candidates.
  std::vector<fs::path> candidates = db::daily_backup_files(folder).value_or({});
  std::sort(candidates.begin(), candidates.end());

  std::optional<fs::path> chosen;
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    if (is_sound_copy(it->native())) {
      chosen = *it;
      break;
    }
  }
  if (!chosen) return std::optional<std::string>();

  const fs::path damaged = folder / ("damaged-" + file_stamp(now) + ".sqlite");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return os_error("cannot create " + db::lossy_path_string(folder), ec);

  VORLEN_TRY(detail::move_file(paths.db_path, damaged));
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::path from = paths.db_path.native() + suffix;
    std::error_code status_ec;
    if (!fs::exists(fs::symlink_status(from, status_ec))) continue;
    VORLEN_TRY(detail::move_file(from, damaged.native() + suffix));
  }

  fs::copy_file(*chosen, paths.db_path, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    return os_error("cannot copy " + db::lossy_path_string(*chosen) + " to " +
                        db::lossy_path_string(paths.db_path),
                    ec);
  }
  return std::optional<std::string>(db::lossy_path_string(chosen->filename()));
}

}  // namespace vorlen::backup
