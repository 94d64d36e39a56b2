// The faulty file system; see fault_vfs.h.
#include "tests/db/fault_vfs.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace vorlen::test_support {
namespace {

std::atomic<DiskFault> current{DiskFault::none};
std::atomic<long> refused{0};
sqlite3_vfs* real_vfs = nullptr;

struct FaultFile {
  sqlite3_file base;
  sqlite3_file* real;  // the default file system's file, right after this
};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<FaultFile*>(f)->real; }

int fault_code() {
  switch (current.load()) {
    case DiskFault::full:
    case DiskFault::no_room: return SQLITE_FULL;
    case DiskFault::io_error: return SQLITE_IOERR_WRITE;
    case DiskFault::none: break;
  }
  return SQLITE_OK;
}

int x_close(sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); }
int x_read(sqlite3_file* f, void* p, int n, sqlite3_int64 off) {
  return real_of(f)->pMethods->xRead(real_of(f), p, n, off);
}
// The disk of a set room: what the files grew by since, and the most.
std::mutex room_lock;
std::optional<std::uint64_t> room;
std::int64_t used = 0;
std::int64_t most_used = 0;

sqlite3_int64 size_of(sqlite3_file* f) {
  sqlite3_int64 size = 0;
  if (real_of(f)->pMethods->xFileSize(real_of(f), &size) != SQLITE_OK) return 0;
  return size;
}

int x_write(sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
  if (int rc = fault_code(); rc != SQLITE_OK) {
    refused.fetch_add(1);
    return rc;
  }
  std::lock_guard hold(room_lock);
  if (room) {
    const std::int64_t grows = std::max<std::int64_t>(0, off + n - size_of(f));
    if (used + grows > static_cast<std::int64_t>(*room)) {
      refused.fetch_add(1);
      return SQLITE_FULL;
    }
    used += grows;
    most_used = std::max(most_used, used);
  }
  return real_of(f)->pMethods->xWrite(real_of(f), p, n, off);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  std::lock_guard hold(room_lock);
  const sqlite3_int64 before = room ? size_of(f) : 0;
  int rc = real_of(f)->pMethods->xTruncate(real_of(f), size);
  if (room && rc == SQLITE_OK && before > size) used -= before - size;
  return rc;
}
int x_sync(sqlite3_file* f, int flags) { return real_of(f)->pMethods->xSync(real_of(f), flags); }
int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
  return real_of(f)->pMethods->xFileSize(real_of(f), size);
}
int x_lock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xLock(real_of(f), l); }
int x_unlock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xUnlock(real_of(f), l); }
int x_check_reserved(sqlite3_file* f, int* out) {
  return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int x_file_control(sqlite3_file* f, int op, void* arg) {
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int x_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int x_device_characteristics(sqlite3_file* f) {
  return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
}
int x_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  // As on a full disk, where SQLite cannot make its index file any bigger.
  if (current.load() == DiskFault::no_room) {
    refused.fetch_add(1);
    return SQLITE_IOERR_SHMSIZE;
  }
  return real_of(f)->pMethods->xShmMap(real_of(f), page, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int x_shm_unmap(sqlite3_file* f, int del) {
  return real_of(f)->pMethods->xShmUnmap(real_of(f), del);
}
int x_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  return real_of(f)->pMethods->xFetch(real_of(f), off, n, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  return real_of(f)->pMethods->xUnfetch(real_of(f), off, p);
}

const sqlite3_io_methods methods = {
    3,
    x_close,
    x_read,
    x_write,
    x_truncate,
    x_sync,
    x_file_size,
    x_lock,
    x_unlock,
    x_check_reserved,
    x_file_control,
    x_sector_size,
    x_device_characteristics,
    x_shm_map,
    x_shm_lock,
    x_shm_barrier,
    x_shm_unmap,
    x_fetch,
    x_unfetch,
};

int x_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  auto* ff = reinterpret_cast<FaultFile*>(f);
  ff->real = reinterpret_cast<sqlite3_file*>(ff + 1);
  ff->base.pMethods = nullptr;
  int rc = real_vfs->xOpen(real_vfs, name, ff->real, flags, out_flags);
  // A file whose open failed is not closed by SQLite, so it keeps no methods.
  if (ff->real->pMethods) ff->base.pMethods = &methods;
  (void)vfs;
  return rc;
}

sqlite3_vfs faulty;

int x_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  std::lock_guard hold(room_lock);
  struct stat st {};
  const bool counted = room && ::stat(name, &st) == 0;
  int rc = real_vfs->xDelete(real_vfs, name, sync_dir);
  if (counted && rc == SQLITE_OK) used -= st.st_size;
  (void)vfs;
  return rc;
}

}  // namespace

void set_disk_fault(DiskFault fault) {
  static std::once_flag once;
  std::call_once(once, [] {
    real_vfs = sqlite3_vfs_find(nullptr);
    if (!real_vfs) std::abort();
    faulty = *real_vfs;  // every call but the open goes straight to it
    faulty.zName = "faulty";
    faulty.pNext = nullptr;
    faulty.szOsFile = static_cast<int>(sizeof(FaultFile)) + real_vfs->szOsFile;
    faulty.xOpen = x_open;
    faulty.xDelete = x_delete;
    if (sqlite3_vfs_register(&faulty, 1) != SQLITE_OK) std::abort();
  });
  current.store(fault);
}

long refused_writes() { return refused.load(); }

void set_disk_room(std::optional<std::uint64_t> bytes) {
  set_disk_fault(current.load());
  std::lock_guard hold(room_lock);
  room = bytes;
  used = 0;
  most_used = 0;
}

std::uint64_t disk_room_left() {
  std::lock_guard hold(room_lock);
  if (!room) return UINT64_MAX;
  return used >= static_cast<std::int64_t>(*room) ? 0 : *room - static_cast<std::uint64_t>(used);
}

std::uint64_t disk_room_most_used() {
  std::lock_guard hold(room_lock);
  return static_cast<std::uint64_t>(most_used);
}

}  // namespace vorlen::test_support
