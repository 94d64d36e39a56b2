// Room on the disk for a village read as rows beside the one it came from;
// see backup_internal.h.
//
// A reading of rows writes a second copy of the village before the first
// goes, so it needs about the village's size free. It is asked before
// anything is written, and a disk that fills anyway (another program wrote
// meanwhile) is told in the same words, with the free room as it then is.
// The sizes are in whole megabytes of a million bytes, as a file manager
// shows them: the room needed rounded up, the room free rounded down.
#include <errno.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/backup/backup_internal.h"
#include "core/db/open.h"
#include "core/db/sqlite.h"
#include "core/db/village_file.h"
#include "core/platform/os_error.h"

namespace vorlen::backup::detail {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMegabyte = 1'000'000;

// Set by tests only, before the work they look at.
std::mutex probe_lock;
std::function<Result<std::uint64_t>(const fs::path&)>& probe() {
  static std::function<Result<std::uint64_t>(const fs::path&)> installed;
  return installed;
}

std::string megabytes_up(std::uint64_t bytes) {
  return std::to_string(bytes / kMegabyte + (bytes % kMegabyte != 0 ? 1 : 0)) + " MB";
}

}  // namespace

Result<std::uint64_t> free_bytes(const fs::path& folder) {
  {
    std::lock_guard hold(probe_lock);
    if (probe()) return probe()(folder);
  }
  std::error_code ec;
  const fs::space_info space = fs::space(folder, ec);
  if (ec)
    return os_error("cannot ask how much room is free in " + db::lossy_path_string(folder), ec);
  return static_cast<std::uint64_t>(space.available);
}

void set_free_bytes_probe(std::function<Result<std::uint64_t>(const fs::path&)> installed) {
  std::lock_guard hold(probe_lock);
  probe() = std::move(installed);
}

std::uint64_t room_for_rows(const fs::path& file) {
  const std::uint64_t bytes = db::bytes_with_log(file);
  const std::uint64_t spare = std::max<std::uint64_t>(bytes / 10, kRowsSpareBytes);
  return bytes > UINT64_MAX - spare ? UINT64_MAX : bytes + spare;
}

bool is_out_of_room(const Error& e) {
  for (Error cur = e;; cur = cur.cause()) {
    if (auto code = db::sqlite_code(cur); code && code->primary == db::kSqliteFull) return true;
    const int err = os_error_code(cur);
    if (err == ENOSPC || err == EDQUOT) return true;
    if (!cur.has_cause()) return false;
  }
}

Error no_room(std::string_view doing, const fs::path& folder, std::uint64_t needed,
              std::string_view after) {
  std::string text = std::string(doing) + ": it needs " + megabytes_up(needed) + " free in " +
                     db::lossy_path_string(folder);
  if (auto bytes = free_bytes(folder)) {
    text += " and only " + std::to_string(*bytes / kMegabyte) + " MB are free there";
  }
  return Error(text + "; " + std::string(after));
}

Status check_room_for(std::string_view doing, const fs::path& folder, std::uint64_t needed,
                      std::string_view after) {
  auto free = free_bytes(folder);
  if (!free || *free >= needed) return ok_status();
  return no_room(doing, folder, needed, after);
}

}  // namespace vorlen::backup::detail
