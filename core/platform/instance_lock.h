// The single-instance lock: one running copy of the program per data folder.
//
// The first copy holds an exclusive `flock` on `vorlen.lock` in the data
// folder and writes its process id into the file. A second copy that finds
// the lock held fails with `AlreadyRunning`, carrying the first copy's pid
// (read from the lock file) and its phone bridge's port (from `running.json`,
// which the bridge writes once it listens) when they can be read.
//
// The lock belongs to the open file description: it lasts while the
// `InstanceLock` lives (or the process does) and is released by the kernel
// however the process ends, so a lock file left by a killed run never blocks
// the next start. The descriptor is close-on-exec, so child processes do not
// inherit it and cannot keep the folder locked after we exit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/base/error.h"
#include "core/platform/data_dir.h"

namespace vorlen {

// The error value of a held lock, recovered with `err.find<AlreadyRunning>()`.
// The error's text is `already_running_text` of it.
struct AlreadyRunning {
  std::optional<std::uint32_t> pid;
  std::optional<std::uint16_t> port;
  bool operator==(const AlreadyRunning&) const = default;
};

// "Dunmir is already running this village", then " (pid N)" and
// "; open http://127.0.0.1:PORT/" for the parts that are known.
std::string already_running_text(const AlreadyRunning& a);

// The open, locked `vorlen.lock`. Move-only; closing it releases the lock.
// A default-made one holds nothing (for a core state built in tests).
class InstanceLock {
 public:
  InstanceLock() = default;
  explicit InstanceLock(int fd) : fd_(fd) {}
  InstanceLock(InstanceLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&& o) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  bool held() const { return fd_ >= 0; }
  // Closes the file, releasing the lock.
  void release();

 private:
  int fd_ = -1;
};

// Takes the lock on `paths.root / "vorlen.lock"` without waiting. On success
// the file holds exactly this process's id and a leftover `running.json` is
// deleted. Fails with `AlreadyRunning` when another open file holds the lock
// (another process, or another `InstanceLock` of this one), otherwise with
// the operating system's error.
Result<InstanceLock> acquire_instance_lock(const Paths& paths);

// Reads a pid as the lock file holds it: white space around it is ignored,
// one leading "+" is allowed, and the rest must be decimal digits that fit an
// unsigned 32-bit number. Exposed for tests.
std::optional<std::uint32_t> parse_lock_pid(std::string_view text);
// Reads `port` from the text of `running.json`: a member that is an integer
// from 0 to 65535; anything else gives none. Exposed for tests.
std::optional<std::uint16_t> parse_running_port(std::string_view text);

}  // namespace vorlen
