// How a child program is started, on both sides of the fork, for the two
// process runners (process.cpp's whole-output runs and child_stream.cpp's
// streamed children): the child takes its own process group and default
// signals, enters its folder, takes its three streams and execs; a failure
// before the exec is written to the report pipe as where it failed and the
// errno, and the parent reads that report (the pipe closes at the exec when
// all went well). A child that is to end with the program has a guard lead
// its group (`guard_then_exec`): the small guard program (`dunmir-guard`,
// child_guard_main.cpp) where it can be started, else the forked copy
// itself; both run `guard_command`. Internal to the platform layer.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>

#include "core/platform/descriptors.h"

namespace vorlen::platform_detail {

// Where in the child the start failed, sent before the errno.
enum class StartStage : int { chdir = 1, stdio = 2, exec = 3, bounds = 4 };

struct StartFailure {
  int stage = 0;
  int err = 0;
};

// In the child: reports where it failed, with errno, and exits.
[[noreturn]] inline void child_fail(int report_fd, StartStage stage) {
  StartFailure f{static_cast<int>(stage), errno};
  ssize_t ignored = ::write(report_fd, &f, sizeof f);
  (void)ignored;
  ::_exit(127);
}

// In the child: every descriptor past the three streams closes at the exec.
// Whatever this process holds open without close-on-exec (one a library or
// the program's own starter left inheritable) would otherwise pass to the
// work's commands, and a helper of theirs that outlives them would keep it
// open. The report pipe still works until the exec.
inline void close_others_at_exec() {
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Before Linux 5.11: one descriptor at a time, up to the process's limit.
  struct rlimit r;
  long last = ::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY
                  ? static_cast<long>(r.rlim_cur)
                  : 65536;
  for (long fd = 3; fd < std::min(last, 1L << 20); ++fd) {
    int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC))
      ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
}

// In the child after fork, once whatever the runner applies first is done:
// only async-signal-safe calls. The parent may block or ignore signals (the
// stop signals are blocked in every thread; SIGPIPE is often ignored); a
// program starts with defaults.
// `own_group` false: the child stays in the group it was born in (a guard's,
// which made that group its own).
[[noreturn]] inline void exec_in_child(const char* program, char* const* argv, char* const* envp,
                                       const char* cwd, int in_fd, int out_w, int err_w,
                                       int report_w, bool own_group = true) {
  if (own_group) ::setpgid(0, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  if (cwd != nullptr && ::chdir(cwd) != 0) child_fail(report_w, StartStage::chdir);
  if (::dup2(in_fd, 0) < 0 || ::dup2(out_w, 1) < 0 || ::dup2(err_w, 2) < 0) {
    child_fail(report_w, StartStage::stdio);
  }
  close_others_at_exec();
  restore_children_descriptor_limit();
  ::execve(program, argv, envp);
  child_fail(report_w, StartStage::exec);
}

// The guard's own signal for the death of the thread that forked it; nothing
// else sends it to the group.
inline constexpr int kProgramGone = SIGUSR1;

// The signals a guard waits for, blocked from before it asks to hear of the
// program's death until it ends, across the exec of the guard program: one
// that came early stays pending and is read in the loop.
inline sigset_t guard_signals() {
  sigset_t waited;
  sigemptyset(&waited);
  for (int sig : {SIGCHLD, kProgramGone, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&waited, sig);
  return waited;
}

// The arguments of the guard program (`dunmir-guard`), made by the program
// before its fork and read by the guard: the form of these arguments
// (`kGuardForm`: a guard of another version refuses a form it doesn't
// know), this program's id, the command's four descriptors, its
// executable, then its arguments to the end. Nothing
// more goes among them, since any user of this computer can read a
// process's arguments: the command's environment (keys and tokens among
// it) is the guard's own, which only the person can read, as the command's
// own; its folder is the guard's working folder, entered before the exec.
enum GuardArg : int {
  kGuardFormArg = 1,
  kGuardProgramPid,
  kGuardIn,
  kGuardOut,
  kGuardErr,
  kGuardReport,
  kGuardProgram,
  kGuardArgs,  // the first of the command's arguments
};
inline constexpr const char* kGuardForm = "guard-1";

// What the guard reads of a process in /proc/<pid>/stat.
struct GuardSeen {
  char state = 0;  // 'Z' or 'X': ended, not yet reaped
  pid_t ppid = 0;
  pid_t group = 0;
};

// A decimal number (up to INT_MAX) at `at`, which moves past it; false when
// there is none.
inline bool guard_read_decimal(const char*& at, const char* end, pid_t& out) {
  long v = 0;
  const char* p = at;
  while (p < end && *p >= '0' && *p <= '9') {
    v = v * 10 + (*p - '0');
    if (v > INT_MAX) return false;
    ++p;
  }
  if (p == at) return false;
  at = p;
  out = static_cast<pid_t>(v);
  return true;
}

// The stat of the process `pid` through the open /proc folder `proc`; false
// when it has gone (or the line isn't the kernel's). Async-signal-safe.
inline bool guard_read_stat(int proc, pid_t pid, GuardSeen& out) {
  char path[32];
  char digits[16];
  int n = 0;
  for (long v = pid; v > 0 && n < 15; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
  int len = 0;
  while (n > 0) path[len++] = digits[--n];
  std::memcpy(path + len, "/stat", 6);
  int fd = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // "pid (name) state ppid pgrp ...": the fields read here lie within the
  // first hundred bytes (a name has at most 64).
  char line[512];
  ssize_t got;
  do {
    got = ::read(fd, line, sizeof line);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got <= 0) return false;
  // The name may hold anything: the fields start after its last ')'.
  const char* end = line + got;
  const char* at = nullptr;
  for (const char* p = line; p < end; ++p) {
    if (*p == ')') at = p + 1;
  }
  if (at == nullptr || end - at < 4 || at[0] != ' ' || at[2] != ' ') return false;
  out.state = at[1];
  at += 3;
  if (!guard_read_decimal(at, end, out.ppid) || at >= end || *at != ' ') return false;
  ++at;
  return guard_read_decimal(at, end, out.group);
}

// One look through /proc once the program is gone: SIGKILL to every process
// but the guard that is in the guard's group or is the guard's child (a
// descendant that left the group, handed to the guard when its parent
// ended). Answers how many of them still ran, or -1 when /proc can't be
// read. Async-signal-safe: no memory is taken.
inline int guard_kill_pass(pid_t self) {
  int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return -1;
  alignas(struct dirent64) char entries[4096];
  int running = 0;
  for (;;) {
    long got = ::syscall(SYS_getdents64, proc, entries, sizeof entries);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) running = -1;
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(entries + at);
      if (e->d_reclen == 0) break;
      at += e->d_reclen;
      const char* name = e->d_name;
      const char* name_end = name + ::strnlen(name, 16);
      pid_t pid = 0;
      if (!guard_read_decimal(name, name_end, pid) || name != name_end || pid == self) continue;
      GuardSeen seen;
      if (!guard_read_stat(proc, pid, seen) || seen.state == 'Z' || seen.state == 'X') continue;
      if (seen.group != self && seen.ppid != self) continue;
      ::kill(pid, SIGKILL);
      ++running;
    }
  }
  ::close(proc);
  return running;
}

// How many looks through /proc the guard takes, 5 ms apart, to end the
// command's tree before it gives up on what the kernel doesn't end (a
// process stuck in the kernel): half a minute at least.
inline constexpr int kGuardEndLooks = 6000;

// Once the program is gone: ends the command's whole tree, then the guard.
// The group is killed one process at a time, since a kill of the group
// would end the guard before the rest; what left the group is handed to
// the guard as its parent ends (the guard is their reaper), so each look
// kills what the last one left and reaps what has ended, until nothing of
// the tree runs and no child is left. Without /proc only the group can be
// killed, the guard with it.
[[noreturn]] inline void guard_end_tree() {
  const pid_t self = ::getpid();
  for (int look = 0; look < kGuardEndLooks; ++look) {
    const int running = guard_kill_pass(self);
    if (running < 0) {
      ::kill(0, SIGKILL);
      ::_exit(128 + SIGKILL);
    }
    bool children = false;
    for (;;) {
      pid_t got = ::waitpid(-1, nullptr, WNOHANG);
      if (got > 0 || (got < 0 && errno == EINTR)) continue;
      children = got == 0;
      break;
    }
    if (running == 0 && !children) break;
    struct timespec pause = {0, 5'000'000};
    ::nanosleep(&pause, nullptr);
  }
  ::_exit(128 + SIGKILL);
}

// The guard's part once it leads the command's group and has asked to hear
// of the program's death, shared by the guard program and the guard that
// stays a forked copy of the program when that can't be started: it starts
// the command in its group and waits. The guard is the reaper of the
// command's tree: a descendant whose parent ends is handed to it, not to
// the program or init, so one that left the group (setsid) is still found.
// When the kernel tells it the thread that forked it died and that was the
// whole program (its parent is no longer `program_pid`), it kills the whole
// group, the command and whatever it started there, and every descendant
// that left it (`guard_end_tree`). A thread of the program that ends while
// the program lives (a handle moved to another thread) leaves the guard to
// another thread of the program, and the kernel tells it again when that
// one dies. Otherwise the guard passes the command's exit status on as its
// own (a signal's end as 128 + its number, as the runners read it) as soon
// as the command exits: what the command left behind is handed on to the
// program's own reaper as the guard ends, as it was before it came to the
// guard, and a helper of it that ends meanwhile is reaped here. A signal the
// stop sends the group reaches the command; the guard waits on for it. Only
// async-signal-safe calls.
[[noreturn]] inline void guard_command(const char* program, char* const* argv, char* const* envp,
                                       const char* cwd, int in_fd, int out_w, int err_w,
                                       int report_w, pid_t program_pid) {
  const sigset_t waited = guard_signals();
  ::sigprocmask(SIG_SETMASK, &waited, nullptr);
  // Not inherited by the command. Where the kernel refuses, the orphans go
  // to the program's reaper as they did before.
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  pid_t command = ::_Fork();
  if (command < 0) child_fail(report_w, StartStage::exec);
  if (command == 0) {
    exec_in_child(program, argv, envp, cwd, in_fd, out_w, err_w, report_w, false);
  }
  // The pipes are the command's alone: their ends (and the report's) close
  // with it, not with the guard.
  if (::syscall(SYS_close_range, 0u, ~0u, 0u) != 0) {
    for (int fd : {in_fd, out_w, err_w, report_w, 0, 1, 2}) ::close(fd);
  }
  for (;;) {
    siginfo_t info;
    int sig = ::sigwaitinfo(&waited, &info);
    if (sig == kProgramGone && ::getppid() != program_pid) guard_end_tree();
    if (sig != SIGCHLD) continue;
    // One signal may stand for several ends: the command's, or a handed-on
    // helper's.
    for (;;) {
      int status = 0;
      pid_t got = ::waitpid(-1, &status, WNOHANG);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      if (got != command) continue;
      if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
      if (WIFSIGNALED(status)) ::_exit(128 + WTERMSIG(status));
    }
  }
}

// Where the guard program is and what it is given, made before the fork
// (`ChildGuard`, child_guard.h); no program: the guard stays a
// forked copy of this program.
struct GuardExec {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  pid_t* said = nullptr;  // see `say_guard_stays`
};

// Async-signal-safe: tells the program's standard error, once for the whole
// program (`program_pid`), that a guard stays a copy of it. `said` holds the
// id of the last program that said it, in memory its children share.
inline void say_guard_stays(pid_t* said, pid_t program_pid, const char* why) {
  if (said != nullptr && __atomic_exchange_n(said, program_pid, __ATOMIC_SEQ_CST) == program_pid) {
    return;
  }
  const char* parts[] = {"[children] ", why,
                         ": each child's guard stays a copy of the program, holding its memory "
                         "while the child runs\n"};
  for (const char* p : parts) {
    ssize_t ignored = ::write(2, p, std::strlen(p));
    (void)ignored;
  }
}

// In the child after fork, in place of the exec, when the command is to end
// with this program (`program_pid`): the child leads the command's process
// group as its guard. It asks the kernel to tell it when the thread that
// forked it dies (a request an exec keeps), then becomes the small guard
// program, which holds none of this program's memory, and runs the command
// from there (`guard_command`). Where that program can't be started, the
// forked copy guards the command itself, as the guard program would. Only
// async-signal-safe calls.
[[noreturn]] inline void guard_then_exec(const char* program, char* const* argv, char* const* envp,
                                         const char* cwd, int in_fd, int out_w, int err_w,
                                         int report_w, pid_t program_pid, const GuardExec& guard) {
  ::setpgid(0, 0);
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  const sigset_t waited = guard_signals();
  ::sigprocmask(SIG_SETMASK, &waited, nullptr);
  if (::prctl(PR_SET_PDEATHSIG, kProgramGone, 0, 0, 0) != 0) {
    child_fail(report_w, StartStage::bounds);
  }
  // The program died before the request took: nothing is left to run for.
  if (::getppid() != program_pid) ::_exit(127);
  // The command's folder is the guard's, so that its path stays out of the
  // guard program's arguments.
  if (cwd != nullptr && ::chdir(cwd) != 0) child_fail(report_w, StartStage::chdir);
  if (guard.program != nullptr) {
    // The guard program keeps the command's four descriptors and nothing
    // else of ours; the report pipe stays open until the command's exec.
    close_others_at_exec();
    for (int fd : {in_fd, out_w, err_w, report_w}) ::fcntl(fd, F_SETFD, 0);
    restore_children_descriptor_limit();
    ::execve(guard.program, guard.argv, guard.envp);
    say_guard_stays(guard.said, program_pid, "the guard program couldn't be started");
  }
  guard_command(program, argv, envp, nullptr, in_fd, out_w, err_w, report_w, program_pid);
}

// In the parent, with its copy of the pipe's writing end closed: the
// failure the child reported, or none once the exec closed the pipe.
inline std::optional<StartFailure> read_start_report(int report_r) {
  StartFailure failure;
  ssize_t got;
  do {
    got = ::read(report_r, &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof failure)) return failure;
  return std::nullopt;
}

}  // namespace vorlen::platform_detail
