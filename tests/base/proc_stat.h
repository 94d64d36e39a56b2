// A process as /proc/<pid>/stat shows it, read so that a process that ends at
// any moment (before the open, between the open and the read, during the
// read) reads as gone. The kernel answers a read of an ended process's stat
// with ESRCH, which a C++ file stream turns into an exception; here the file
// is read with open(2) and read(2) into a fixed buffer, so no exception can
// come from the read.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

namespace vorlen::test_support {

struct ProcStat {
  char state = 0;  // 'R', 'S', 'D', 'Z' (ended, not yet reaped), ...
  pid_t ppid = 0;
  pid_t group = 0;  // the process group
};

// Reads a stat file opened on `fd` to its end; none when the process ended
// since the open or the line is cut short.
inline std::optional<ProcStat> read_proc_stat_fd(int fd) {
  // A stat line is a few hundred bytes: a command name of at most 64 bytes
  // and some fifty numbers.
  char buf[4096];
  std::size_t got = 0;
  while (got < sizeof buf - 1) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  buf[got] = '\0';
  // The command name may hold spaces and parentheses: the fields start after
  // the last ')'.
  const char* close = nullptr;
  for (const char* p = buf; p < buf + got; ++p) {
    if (*p == ')') close = p;
  }
  if (close == nullptr) return std::nullopt;
  ProcStat out;
  long ppid = 0;
  long group = 0;
  if (std::sscanf(close + 1, " %c %ld %ld", &out.state, &ppid, &group) != 3) return std::nullopt;
  out.ppid = static_cast<pid_t>(ppid);
  out.group = static_cast<pid_t>(group);
  return out;
}

// The process's stat; none when it is gone (or ends while it is read).
inline std::optional<ProcStat> read_proc_stat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<ProcStat> out = read_proc_stat_fd(fd);
  ::close(fd);
  return out;
}

// Whether the process still runs: it exists and is not a zombie waiting for
// its parent. A stat that cannot be read leaves the answer to kill(2), so a
// process that ended while it was read counts as gone, and one that /proc
// does not show is not taken for gone.
inline bool process_alive(pid_t pid) {
  if (pid <= 0) return false;
  if (std::optional<ProcStat> s = read_proc_stat(pid)) return s->state != 'Z' && s->state != 'X';
  return ::kill(pid, 0) == 0;
}

}  // namespace vorlen::test_support
