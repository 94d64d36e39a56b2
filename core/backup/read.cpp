// Reading and checking a backup archive; see backup.h.
//
// `read_backup` looks at the central directory and the manifest only, and
// the manifest is bounded before it is read into memory: an archive is
// outside input (any file the human picks, or what the cloud sent), and a
// manifest of a gigabyte is no manifest of ours. The checks run in a fixed
// order and each gives its own message, with the failing component's error
// as the cause where there is one.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "core/backup/backup.h"
#include "core/backup/backup_internal.h"
#include "core/base/text.h"
#include "core/db/open.h"
#include "core/db/sqlite.h"
#include "core/db/village_file.h"
#include "core/platform/files.h"
#include "core/platform/os_error.h"

namespace vorlen::backup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kManifestName = "manifest.json";

Result<std::string> read_manifest(ZipReader& zip) {
  bool found = false;
  for (bool more = VORLEN_TRY(zip.first()); more; more = VORLEN_TRY(zip.next())) {
    if (VORLEN_TRY(zip.entry()).name == kManifestName) {
      found = true;
      break;
    }
  }
  if (!found) {
    return Error::wrap(std::string(kNotABackup), Error("the archive has no manifest.json"));
  }
  ZipEntry entry = VORLEN_TRY(zip.entry());
  Error too_big =
      Error::wrap(std::string(kNotABackup), Error("its manifest.json is larger than 1 MiB"));
  if (entry.size > kMaxManifest) return too_big;
  VORLEN_TRY(zip.open_entry());
  std::string text;
  char buffer[16 * 1024];
  for (;;) {
    std::size_t n = VORLEN_TRY(zip.read(buffer, sizeof buffer));
    if (n == 0) break;
    // The directory's size may lie; the bound holds for the bytes read.
    if (text.size() + n > kMaxManifest) return too_big;
    text.append(buffer, n);
  }
  VORLEN_TRY(zip.close_entry());
  return text;
}

}  // namespace

// Opens an archive for reading: "can't open <path>" when the file cannot be
// opened, "that isn't a Dunmir backup" when it is no ZIP archive.
Result<ZipReader> open_backup_archive(const fs::path& path) {
  // Without waiting: the person may pick a pipe or a device, whose open
  // would hold this request (and a restore's lock, and every restore after
  // it) until something wrote to it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return os_error("can't open " + echo_text(db::lossy_path_string(path)), errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return os_error("can't open " + echo_text(db::lossy_path_string(path)), err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error::wrap(std::string(kNotABackup),
                       Error(S_ISDIR(st.st_mode) ? "it is a folder, not a file"
                                                 : "it is a pipe or a device, not a file"));
  }
  // Reads of an ordinary file never wait anyway; the archive reader sees
  // the usual behaviour.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    int err = errno;
    ::close(fd);
    return os_error("can't open " + echo_text(db::lossy_path_string(path)), err);
  }
  auto zip = ZipReader::open(fd);
  if (!zip) return Error::wrap(std::string(kNotABackup), zip.error());
  return zip;
}

Result<BackupInfo> read_backup(const fs::path& path) {
  ZipReader zip = VORLEN_TRY(open_backup_archive(path));
  std::string text = VORLEN_TRY(read_manifest(zip));
  auto info = parse_manifest(text);
  if (!info) return Error::wrap(std::string(kNotABackup), info.error());
  if (info->format != kFormat) return Error(std::string(kNotABackup));
  if (info->version > kVersion) return Error(std::string(kNewerBackup));
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return os_error(ec.value());
  info->bytes = size;
  return info;
}

Result<fs::path> check_entry_name(std::string_view name) {
  const Error strange{std::string(kStrangePlace)};
  if (name.find('\0') != std::string_view::npos) return strange;
  if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return strange;
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    return strange;
  }
  std::vector<std::string_view> steps;
  std::size_t at = 0;
  while (at <= name.size()) {
    std::size_t end = name.find_first_of("/\\", at);
    if (end == std::string_view::npos) end = name.size();
    std::string_view step = name.substr(at, end - at);
    if (step == "..") {
      if (steps.empty()) return strange;
      steps.pop_back();
    } else if (!step.empty() && step != ".") {
      steps.push_back(step);
    }
    at = end + 1;
  }
  fs::path out;
  for (std::string_view s : steps) out /= fs::path(std::string(s));
  return out;
}

Status read_staged_village(const fs::path& folder) {
  const fs::path staged = folder / "vorlen.sqlite";
  const fs::path rows = folder / "vorlen.rows.sqlite";
  auto remove_rows = [&] {
    for (std::string_view side : {"", "-wal", "-shm", "-journal"}) {
      detail::remove_quietly(fs::path(rows.native() + std::string(side)));
    }
  };
  std::error_code ec;
  // A backup without a village: its settlements can't be counted, and
  // SQLite says why, as of an empty database.
  if (!fs::exists(fs::symlink_status(staged, ec))) {
    auto empty = VORLEN_TRY(db::Connection::open_memory());
    auto count = empty.query_value<std::int64_t>("SELECT COUNT(*) FROM vorlens");
    return Error::wrap(std::string(kVillageUnreadable),
                       count ? Error("it holds no table of settlements") : count.error());
  }
  remove_rows();
  // The rows go into a second file beside the staged one: a disk without
  // room for it says so, and the village in place stays as it is.
  const fs::path root = folder.parent_path();
  const std::uint64_t needed = detail::room_for_rows(staged);
  VORLEN_TRY(detail::check_room_for(kNoRoom, root, needed, kRestoreNotApplied));
  Status read = create_private_file(rows);
  if (read) read = db::read_village_rows(staged, rows);
  if (!read) {
    remove_rows();
    if (detail::is_out_of_room(read.error())) {
      return Error::wrap(detail::no_room(kNoRoom, root, needed, kRestoreNotApplied).message(),
                         read.error());
    }
    return Error::wrap(std::string(kVillageUnreadable), read.error());
  }
  fs::rename(rows, staged, ec);
  if (ec) {
    remove_rows();
    return os_error(ec.value());
  }
  return write_file_atomic(folder / kRowsRead, "");
}

Status check_settlement(const fs::path& staged_db, const fs::path& backups) {
  // Opened as a load opens its save and the start the village: the
  // migrations run, so a village that a start can't open is refused now,
  // before the restore answers.
  auto c = db::open_database(staged_db, backups);
  if (!c) return Error::wrap(std::string(kNoVillage), c.error());
  auto count = c->query_value<std::int64_t>("SELECT COUNT(*) FROM vorlens");
  if (!count) return Error::wrap(std::string(kVillageUnreadable), count.error());
  if (*count == 0) return Error(std::string(kVillageEmpty));
  return ok_status();
}

}  // namespace vorlen::backup
