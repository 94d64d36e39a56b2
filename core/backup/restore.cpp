// Staging a restore for the next start; see backup.h.
//
// The archive is checked, then what a restore takes from it is unpacked
// into "restore-pending.part", the staged database is checked, a backup of
// the current settlements is written to backups/, and only then is the
// staging folder renamed to "restore-pending", which the next start
// applies. Every entry name is checked before anything of it is written, so
// no name can place a file outside the staging folder.
//
// The staging folders have fixed names, so restores run one at a time (a
// process-wide lock); the cloud restore goes through here too.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <system_error>
#include <vector>

#include "core/backup/backup.h"
#include "core/backup/backup_internal.h"
#include "core/base/time.h"
#include "core/db/open.h"
#include "core/platform/files.h"
#include "core/platform/os_error.h"
#include "core/state/state.h"

namespace vorlen::backup {

namespace fs = std::filesystem;

namespace {

std::mutex restore_lock;

bool is_staged(const fs::path& rel, std::string_view raw_name) {
  if (!raw_name.empty() && (raw_name.back() == '/' || raw_name.back() == '\\')) return false;
  if (rel.empty()) return false;
  if (rel == "manifest.json" || rel == "settings.toml" || rel == "vorlen.sqlite") return true;
  return *rel.begin() == "files";
}

Status unpack_entry(ZipReader& zip, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return os_error(ec.value());
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return os_error(errno);
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  VORLEN_TRY(zip.open_entry());
  std::vector<char> buffer(kZipChunk);
  for (;;) {
    std::size_t n = VORLEN_TRY(zip.read(buffer.data(), buffer.size()));
    if (n == 0) break;
    std::size_t done = 0;
    while (done < n) {
      ssize_t w = ::write(fd, buffer.data() + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return os_error(errno);
      done += static_cast<std::size_t>(w);
    }
  }
  VORLEN_TRY(zip.close_entry());
  closer.fd = -1;
  if (::close(fd) != 0) return os_error(errno);
  return ok_status();
}

Status unpack(const fs::path& archive, const fs::path& into) {
  ZipReader zip = VORLEN_TRY(open_backup_archive(archive));
  for (bool more = VORLEN_TRY(zip.first()); more; more = VORLEN_TRY(zip.next())) {
    ZipEntry entry = VORLEN_TRY(zip.entry());
    fs::path rel = VORLEN_TRY(check_entry_name(entry.name));
    if (!is_staged(rel, entry.name)) continue;
    VORLEN_TRY(unpack_entry(zip, into / rel));
  }
  return ok_status();
}

}  // namespace

bool restore_pending(const Paths& paths) {
  std::error_code ec;
  fs::path pending = paths.root / kPending;
  return fs::exists(pending / "vorlen.sqlite", ec) || fs::exists(pending / kApplyingMarker, ec);
}

Result<BackupInfo> restore_backup(CoreState& state, const fs::path& path) {
  std::lock_guard hold(restore_lock);
  const fs::path& root = state.paths.root;
  BackupInfo info = VORLEN_TRY(read_backup(path));

  std::error_code ec;
  fs::remove_all(root / kPending, ec);
  fs::remove_all(root / kPendingPart, ec);
  fs::path part = root / kPendingPart;
  VORLEN_TRY(create_private_dir(part));

  VORLEN_TRY(unpack(path, part));
  VORLEN_TRY(check_settlement(part / "vorlen.sqlite"));

  // Two restores within one second keep a safety copy each.
  std::string stem = "before-restore-" + file_stamp();
  fs::path before = root / "backups" / (stem + ".dunmir");
  for (unsigned n = 2; fs::exists(fs::symlink_status(before, ec)); ++n) {
    before = root / "backups" / (stem + "-" + std::to_string(n) + ".dunmir");
  }
  VORLEN_TRY(write_backup(state, before, true));

  fs::rename(part, root / kPending, ec);
  if (ec) return os_error(ec.value());
  return info;
}

}  // namespace vorlen::backup
