// A full disk or a failing one, for the tests of what a failed write leaves
// behind: a SQLite file system put in front of the default one, whose
// writes to the database and its log fail while a fault is set. Reads, the
// shared-memory index (but under `no_room`) and everything else go through
// untouched.
#pragma once

#include <cstdint>
#include <optional>

namespace vorlen::test_support {

enum class DiskFault {
  none,
  full,      // every write fails as on a full disk (SQLITE_FULL)
  io_error,  // every write fails as on a failing disk (SQLITE_IOERR_WRITE)
  no_room,   // as `full`, and no shared-memory index can be mapped either
             // (SQLITE_IOERR_SHMSIZE): a file closed now cannot be opened again
};

// Puts the faulty file system in front (once per process; connections
// opened from then on use it) and sets the fault their writes meet now.
void set_disk_fault(DiskFault fault);

// How many writes a fault has refused so far, in this process.
long refused_writes();

// A disk of `bytes` free from now on (none: no such bound): a write that
// would grow the files of the databases past it fails as on a full disk
// (SQLITE_FULL), and what a truncation or a removal of such a file gives
// back is free again. Puts the faulty file system in front, as above.
void set_disk_room(std::optional<std::uint64_t> bytes);
// The bytes still free on that disk.
std::uint64_t disk_room_left();
// The most the files grew at once beyond the room they had when it was set.
std::uint64_t disk_room_most_used();

// Sets a fault for the life of the guard, and clears it after.
class DiskFaultScope {
 public:
  explicit DiskFaultScope(DiskFault fault) { set_disk_fault(fault); }
  ~DiskFaultScope() { set_disk_fault(DiskFault::none); }
  DiskFaultScope(const DiskFaultScope&) = delete;
  DiskFaultScope& operator=(const DiskFaultScope&) = delete;
};

}  // namespace vorlen::test_support
