// Staging a restore for the next start; see backup.h.
//
// The archive is checked, then what a restore takes from it is unpacked
// into "restore-pending.part", the staged database is read as rows into one
// of the program's own and checked, a backup of the current settlements is
// written to backups/, and only then is the staging folder renamed to
// "restore-pending", which the next start applies, in place of any restore
// staged before it; a restore that fails leaves the one staged before it
// pending. Every entry name is checked before anything of it is written, so
// no name can place a file outside the staging folder.
//
// An archive is outside input, and a few megabytes of it can inflate to
// gigabytes. Before anything is written, the sizes its directory declares
// for the staged entries are added up, and the restore is refused when the
// disk cannot hold them with room to spare; while unpacking, an entry that
// inflates past its declared size is stopped. A restore that fails once
// staging has begun removes its staging folder: a half-filled one is never
// applied, and may be gigabytes.
//
// The staging folders have fixed names, so restores run one at a time (a
// process-wide lock); the cloud restore goes through here too.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/backup/backup.h"
#include "core/backup/backup_internal.h"
#include "core/base/time.h"
#include "core/db/open.h"
#include "core/db/persons_villages.h"
#include "core/platform/files.h"
#include "core/platform/os_error.h"
#include "core/platform/tree.h"
#include "core/state/state.h"

namespace vorlen::backup {

namespace fs = std::filesystem;

namespace {

std::mutex restore_lock;

bool is_staged(const fs::path& rel, const ZipEntry& entry) {
  const std::string& raw_name = entry.name;
  if (!raw_name.empty() && (raw_name.back() == '/' || raw_name.back() == '\\')) return false;
  if (rel.empty()) return false;
  // Settings past their bound are left out, never a reason to refuse the
  // village: the next start then keeps this computer's settings as they are.
  if (rel == "settings.toml") return entry.size <= kMaxBackupSettings;
  if (rel == "manifest.json" || rel == "vorlen.sqlite") return true;
  return *rel.begin() == "files";
}

// One entry into `target`, never more bytes than its directory declares.
Status unpack_entry(ZipReader& zip, const ZipEntry& entry, const fs::path& target) {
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
  std::uint64_t written = 0;
  for (;;) {
    std::size_t n = VORLEN_TRY(zip.read(buffer.data(), buffer.size()));
    if (n == 0) break;
    if (n > entry.size - written) {
      return Error::wrap(std::string(kNotABackup),
                         Error(entry.name + " holds more than its archive says"));
    }
    written += n;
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

// The bytes the staged entries declare, every entry name checked on the
// way (a strange name fails the restore even when its entry is skipped).
Result<std::uint64_t> staged_bytes(const fs::path& archive) {
  ZipReader zip = VORLEN_TRY(open_backup_archive(archive));
  std::uint64_t total = 0;
  for (bool more = VORLEN_TRY(zip.first()); more; more = VORLEN_TRY(zip.next())) {
    ZipEntry entry = VORLEN_TRY(zip.entry());
    fs::path rel = VORLEN_TRY(check_entry_name(entry.name));
    if (!is_staged(rel, entry)) continue;
    // The village is read as rows into a second file before the first goes.
    std::uint64_t bytes =
        rel == "vorlen.sqlite" && entry.size <= UINT64_MAX / 2 ? entry.size * 2 : entry.size;
    // Saturates: a directory that declares more than 2^64 bytes in all
    // needs more than any disk has.
    total = bytes > UINT64_MAX - total ? UINT64_MAX : total + bytes;
  }
  return total;
}

// A size as people read it: "812 KB", "3.0 GB".
std::string size_text(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes) / 1000.0;
  std::size_t unit = 0;
  while (value >= 1000.0 && unit + 1 < std::size(kUnits)) {
    value /= 1000.0;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%.0f %s", value < 1.0 && bytes > 0 ? 1.0 : value, kUnits[0]);
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  }
  return text;
}

// Refuses a restore whose staged entries, with room to spare, would not fit
// on the disk of the data folder.
Status check_room(const fs::path& root, std::uint64_t declared) {
  const std::uint64_t free = VORLEN_TRY(detail::free_bytes(root));
  std::uint64_t spare = std::max<std::uint64_t>(declared / 10, kRestoreSpareBytes);
  std::uint64_t needed = declared > UINT64_MAX - spare ? UINT64_MAX : declared + spare;
  if (needed <= free) return ok_status();
  return Error(std::string(kNoRoom) + ": it needs " + size_text(needed) + " and only " +
               size_text(free) + " is free");
}

Status unpack(const fs::path& archive, const fs::path& into) {
  ZipReader zip = VORLEN_TRY(open_backup_archive(archive));
  for (bool more = VORLEN_TRY(zip.first()); more; more = VORLEN_TRY(zip.next())) {
    ZipEntry entry = VORLEN_TRY(zip.entry());
    fs::path rel = VORLEN_TRY(check_entry_name(entry.name));
    if (!is_staged(rel, entry)) continue;
    VORLEN_TRY(unpack_entry(zip, entry, into / rel));
  }
  return ok_status();
}

// The whole staging folder `part` becomes the pending restore. An older
// pending restore is replaced in one step where the file system can swap
// two names, so that a kill leaves one or the other pending; the older one
// then sits in `part`, which is removed.
Status make_pending(const fs::path& root, const fs::path& part) {
  const fs::path pending = root / kPending;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(pending, ec))) {
    if (exchange_paths(part, pending)) {
      detail::at_step("restore: swapped");
      fs::remove_all(part, ec);
      return ok_status();
    }
    fs::remove_all(pending, ec);
  }
  fs::rename(part, pending, ec);
  if (ec) return os_error(ec.value());
  return ok_status();
}

// Stages the archive in `part` and makes it the pending restore.
Status stage(CoreState& state, const fs::path& path, const fs::path& part) {
  const fs::path& root = state.paths.root;
  VORLEN_TRY(create_private_dir(part));
  VORLEN_TRY(unpack(path, part));
  VORLEN_TRY(read_staged_village(part));
  VORLEN_TRY(check_settlement(part / "vorlen.sqlite", root / "backups"));
  detail::at_step("restore: unpacked");

  // Two restores within one second keep a safety copy each.
  std::error_code ec;
  std::string stem = "before-restore-" + file_stamp();
  fs::path before = root / "backups" / (stem + ".dunmir");
  for (unsigned n = 2; fs::exists(fs::symlink_status(before, ec)); ++n) {
    before = root / "backups" / (stem + "-" + std::to_string(n) + ".dunmir");
  }
  VORLEN_TRY(write_backup(state, before, true));
  detail::at_step("restore: staged");
  return make_pending(root, part);
}

}  // namespace

bool restore_pending(const Paths& paths) {
  std::error_code ec;
  fs::path pending = paths.root / kPending;
  return fs::exists(pending / "vorlen.sqlite", ec) || fs::exists(pending / kApplyingMarker, ec);
}

bool restore_applying(const Paths& paths) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(paths.root / kPending / kApplyingMarker, ec));
}

Result<BackupInfo> restore_backup(CoreState& state, const fs::path& path) {
  // A clean stop lets a staging under way end and be answered, so that the
  // page learns whether the next start applies it; none begins after it.
  auto under_way = state.stop_gate.enter(StopGate::Kind::work);
  if (!under_way) return Error(std::string(kStoppingNoRestore));
  std::lock_guard hold(restore_lock);
  const fs::path& root = state.paths.root;
  BackupInfo info = VORLEN_TRY(read_backup(path));
  // Refused before anything on disk changes, an older pending restore
  // included: no start would apply it (see apply_pending_restore).
  VORLEN_TRY(check_room(root, VORLEN_TRY(staged_bytes(path))));
  if (Status readable = db::check_persons_villages(root); !readable) {
    return Error::wrap("the backup can't be restored here", readable.error());
  }

  // An older pending restore stays until this one is whole and checked.
  std::error_code ec;
  fs::remove_all(root / kPendingPart, ec);
  fs::path part = root / kPendingPart;
  if (Status staged = stage(state, path, part); !staged.ok()) {
    fs::remove_all(part, ec);
    return staged.error();
  }
  return info;
}

}  // namespace vorlen::backup
