// Child processes read line by line on Linux; see child_stream.h.
//
// The child is forked into a process group of its own, led by a guard
// (child_start.h) that kills the group when this program dies, even by
// SIGKILL, which leaves no stop of ours the chance to: a coding-agent
// program left running would go on changing its folder after the next start
// told its agent the run was cut. The guard passes the program's exit status
// on as its own, so the id, the group and the exit code read here are the
// guard's, with the program's meaning. Between fork and exec it calls only
// async-signal-safe functions (the parent has threads), and a start failure
// travels back as an errno on a close-on-exec pipe that stays empty when
// exec works. Every descriptor the parent keeps is close-on-exec, so
// children that other threads start meanwhile do not inherit our pipes.
//
// One `poll` waits on both output pipes, an event descriptor that the
// cancellation token wakes, and (where the kernel has it) a pidfd that says
// when the child has exited; without a pidfd the wait wakes every 50 ms to
// look.
#include "core/platform/child_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <utility>

#include "core/platform/child_guard.h"
#include "core/platform/child_register.h"
#include "core/platform/child_start.h"
#include "core/platform/os_error.h"

namespace vorlen {

namespace {

using platform_detail::guard_then_exec;
using platform_detail::read_start_report;
using platform_detail::StartFailure;
using platform_detail::StartStage;

using Clock = std::chrono::steady_clock;

// After the child has exited, how long its descendants may hold the pipes.
constexpr std::chrono::milliseconds kDrainAfterExit{2000};
// How often a wait looks at the child when the kernel gives no pidfd.
constexpr int kLookMs = 50;

int close_fd(int fd) {
  if (fd >= 0) ::close(fd);
  return -1;
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;
}

// Milliseconds from now until `t` for poll, at least 0; -1 for no limit.
int poll_ms(std::optional<SteadyTime> t) {
  if (!t) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*t - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left + 1, 0, 60'000));
}

std::optional<SteadyTime> earlier(std::optional<SteadyTime> a, std::optional<SteadyTime> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

// Not in the anonymous namespace: StreamChild::Impl, declared in the
// header, holds two of these, and a class of outside linkage whose members
// have inside linkage draws a warning once files are compiled together.
namespace child_stream_detail {

// One output stream: its pipe and the bytes of the line being read.
struct Stream {
  ChildStream which = ChildStream::out;
  int fd = -1;
  std::string pending;
  bool dropping = false;  // inside a line that was cut: skip to its end

  // Splits `chunk` into lines, appended to `ready`.
  void feed(std::string_view chunk, std::deque<ChildLine>& ready) {
    while (!chunk.empty()) {
      std::size_t nl = chunk.find('\n');
      std::size_t take = nl == std::string_view::npos ? chunk.size() : nl + 1;
      if (dropping) {
        if (nl != std::string_view::npos) dropping = false;
        chunk.remove_prefix(take);
        continue;
      }
      std::size_t room = kMaxChildLine - pending.size();
      if (take > room) {
        // The line does not fit: hand on what does, and drop the rest of it
        // (here up to its line feed, or until one comes).
        pending.append(chunk.substr(0, room));
        ready.push_back(ChildLine{which, std::move(pending), true});
        pending.clear();
        dropping = nl == std::string_view::npos;
        chunk.remove_prefix(take);
        continue;
      }
      pending.append(chunk.substr(0, take));
      chunk.remove_prefix(take);
      if (nl != std::string_view::npos) {
        ready.push_back(ChildLine{which, std::move(pending), false});
        pending.clear();
      }
    }
  }

  // The end of the stream: a last line without a line feed is handed on.
  void end(std::deque<ChildLine>& ready) {
    if (!pending.empty() && !dropping) ready.push_back(ChildLine{which, std::move(pending), false});
    pending.clear();
    dropping = false;
    fd = close_fd(fd);
  }

  // Reads one chunk of what is there (one at a time, so that a child that
  // never stops writing cannot pile up lines); false at the end of the
  // stream (or a read error, which counts as its end).
  bool read_some(std::deque<ChildLine>& ready) {
    std::array<char, 65536> buf;
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n > 0) {
        feed(std::string_view(buf.data(), static_cast<std::size_t>(n)), ready);
        return true;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
  }
};

}  // namespace child_stream_detail

namespace {

// Wakes a poll when the token fires.
struct Waker {
  int fd = -1;
  CancelRegistration reg;
  explicit Waker(int event_fd, const CancelToken* cancel) : fd(event_fd) {
    if (cancel != nullptr) {
      int f = fd;
      reg = cancel->on_cancel([f] {
        std::uint64_t one = 1;
        ssize_t ignored = ::write(f, &one, sizeof one);
        (void)ignored;
      });
    }
  }
};

Error cancelled_error() { return Error::with("cancelled", ChildCancelled{}); }

}  // namespace

// ---- ChildInput ----

ChildInput::ChildInput(int fd) : fd_(fd) {}
ChildInput::~ChildInput() { close(); }

void ChildInput::close() {
  std::lock_guard<std::mutex> l(mutex_);
  fd_ = close_fd(fd_);
}

bool ChildInput::is_open() {
  std::lock_guard<std::mutex> l(mutex_);
  return fd_ >= 0;
}

Status ChildInput::write_all(std::string_view bytes, const CancelToken* cancel,
                             std::optional<SteadyTime> until) {
  std::lock_guard<std::mutex> l(mutex_);
  if (fd_ < 0) return Error("the input is closed");
  // A child that closed its end would send SIGPIPE, whose default ends this
  // whole process: hold it back for this thread and take it off afterwards.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending_before;
  sigpending(&pending_before);
  bool was_pending = sigismember(&pending_before, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  int failure = 0;
  while (!bytes.empty()) {
    if (cancel != nullptr && cancel->cancelled()) {
      failure = -1;
      break;
    }
    if (until && Clock::now() >= *until) {
      failure = -2;
      break;
    }
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, kLookMs);
      continue;
    }
    failure = errno;
    break;
  }
  if (failure == EPIPE && !was_pending) {
    timespec zero{0, 0};
    ::sigtimedwait(&pipe_set, nullptr, &zero);
  }
  ::pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  if (failure == -1) return cancelled_error();
  if (failure == -2) return Error::with("timed out", ChildWriteTimedOut{});
  if (failure != 0) return os_error(failure);
  return ok_status();
}

// ---- StreamChild ----

struct StreamChild::Impl {
  pid_t pid = -1;
  bool reaped = false;
  int status = 0;
  int pidfd = -1;
  int wake = -1;
  child_stream_detail::Stream out{ChildStream::out};
  child_stream_detail::Stream err{ChildStream::err};
  std::deque<ChildLine> ready;
  std::optional<SteadyTime> drain_until;
  std::shared_ptr<ChildInput> input;

  ~Impl() {
    kill_group();
    if (!reaped && pid > 0) {
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }
    if (pid > 0) forget_child_group(pid);
    out.fd = close_fd(out.fd);
    err.fd = close_fd(err.fd);
    pidfd = close_fd(pidfd);
    wake = close_fd(wake);
  }

  void kill_group() {
    if (pid <= 0) return;
    ::kill(-pid, SIGKILL);
    if (!reaped) ::kill(pid, SIGKILL);
  }

  // Reaps the child when it has exited.
  void look() {
    if (reaped) return;
    int st = 0;
    pid_t w = ::waitpid(pid, &st, WNOHANG);
    if (w == pid) {
      reaped = true;
      status = st;
      drain_until = Clock::now() + kDrainAfterExit;
      pidfd = close_fd(pidfd);
    }
  }

  void drain_wake() {
    std::uint64_t v;
    ssize_t ignored = ::read(wake, &v, sizeof v);
    (void)ignored;
  }
};

StreamChild::StreamChild(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StreamChild::StreamChild(StreamChild&&) noexcept = default;
StreamChild& StreamChild::operator=(StreamChild&&) noexcept = default;
StreamChild::~StreamChild() = default;

pid_t StreamChild::pid() const { return impl_->pid; }
std::shared_ptr<ChildInput> StreamChild::input() const { return impl_->input; }

Result<StreamChild> StreamChild::start(const StreamChildSpec& cmd) {
  std::vector<std::string> arg_store;
  arg_store.reserve(cmd.args.size() + 1);
  arg_store.push_back(cmd.program);
  for (const std::string& a : cmd.args) arg_store.push_back(a);
  std::vector<char*> argv;
  for (std::string& a : arg_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = cmd.env;
  std::vector<char*> envp;
  for (std::string& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string cwd = cmd.cwd.string();

  auto impl = std::make_unique<Impl>();
  int in_r = -1, in_w = -1, out_w = -1, err_w = -1, rep_r = -1, rep_w = -1;
  auto close_all = [&] {
    in_r = close_fd(in_r);
    in_w = close_fd(in_w);
    out_w = close_fd(out_w);
    err_w = close_fd(err_w);
    rep_r = close_fd(rep_r);
    rep_w = close_fd(rep_w);
  };
  auto make_pipe = [](int& r, int& w) -> bool {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  };
  bool made = true;
  if (cmd.pipe_stdin) {
    made = make_pipe(in_r, in_w);
  } else {
    in_r = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    made = in_r >= 0;
  }
  if (cmd.output_fd >= 0) {
    out_w = ::fcntl(cmd.output_fd, F_DUPFD_CLOEXEC, 0);
    err_w = out_w >= 0 ? ::fcntl(cmd.output_fd, F_DUPFD_CLOEXEC, 0) : -1;
    made = made && out_w >= 0 && err_w >= 0 && make_pipe(rep_r, rep_w);
  } else {
    made = made && make_pipe(impl->out.fd, out_w) && make_pipe(impl->err.fd, err_w) &&
           make_pipe(rep_r, rep_w);
  }
  if (made) {
    impl->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    made = impl->wake >= 0;
  }
  if (!made) {
    int e = errno;
    close_all();
    return os_error(e);
  }

  pid_t pid = -1;
  const pid_t program_pid = ::getpid();
  const platform_detail::ChildGuard guard(cmd.program.c_str(), argv.data(), envp.data(), in_r,
                                          out_w, err_w, rep_w, program_pid);
  {
    ChildStart start;
    pid = ::fork();
    if (pid < 0) {
      int e = errno;
      close_all();
      return os_error(e);
    }
    if (pid == 0) {
      guard_then_exec(cmd.program.c_str(), argv.data(), envp.data(),
                      cwd.empty() ? nullptr : cwd.c_str(), in_r, out_w, err_w, rep_w, program_pid,
                      guard.exec());
    }
    ::setpgid(pid, pid);
    start.note(pid);
  }
  impl->pid = pid;
  in_r = close_fd(in_r);
  out_w = close_fd(out_w);
  err_w = close_fd(err_w);
  rep_w = close_fd(rep_w);

  std::optional<StartFailure> failed = read_start_report(rep_r);
  rep_r = close_fd(rep_r);
  if (failed) {
    in_w = close_fd(in_w);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    impl->reaped = true;
    if (failed->stage == static_cast<int>(StartStage::chdir)) {
      return os_error("entering " + cwd, failed->err);
    }
    return os_error(failed->err);
  }

  if (impl->out.fd >= 0) ::fcntl(impl->out.fd, F_SETFL, O_NONBLOCK);
  if (impl->err.fd >= 0) ::fcntl(impl->err.fd, F_SETFL, O_NONBLOCK);
  if (in_w >= 0) {
    ::fcntl(in_w, F_SETFL, O_NONBLOCK);
    impl->input = std::make_shared<ChildInput>(in_w);
  }
  impl->pidfd = open_pidfd(pid);
  return StreamChild(std::move(impl));
}

Result<ChildRead> StreamChild::next(std::optional<SteadyTime> until, const CancelToken* cancel) {
  Impl& s = *impl_;
  Waker waker(s.wake, cancel);
  for (;;) {
    if (!s.ready.empty()) {
      ChildRead r;
      r.kind = ChildRead::Kind::line;
      r.line = std::move(s.ready.front());
      s.ready.pop_front();
      return r;
    }
    if (s.out.fd < 0 && s.err.fd < 0) return ChildRead{ChildRead::Kind::ended, {}};
    if (cancel != nullptr && cancel->cancelled()) {
      s.kill_group();
      return cancelled_error();
    }
    s.look();
    SteadyTime now = Clock::now();
    if (s.drain_until && now >= *s.drain_until) {
      // Descendants of the exited child still hold the pipes: stop here.
      if (s.out.fd >= 0) s.out.end(s.ready);
      if (s.err.fd >= 0) s.err.end(s.ready);
      continue;
    }
    if (until && now >= *until) return ChildRead{ChildRead::Kind::idle, {}};

    int timeout = poll_ms(earlier(until, s.drain_until));
    if (!s.reaped && s.pidfd < 0 && (timeout < 0 || timeout > kLookMs)) timeout = kLookMs;
    std::array<pollfd, 4> fds{};
    nfds_t n = 0;
    fds[n++] = {s.wake, POLLIN, 0};
    int out_at = -1, err_at = -1;
    if (s.out.fd >= 0) {
      out_at = static_cast<int>(n);
      fds[n++] = {s.out.fd, POLLIN, 0};
    }
    if (s.err.fd >= 0) {
      err_at = static_cast<int>(n);
      fds[n++] = {s.err.fd, POLLIN, 0};
    }
    if (s.pidfd >= 0) fds[n++] = {s.pidfd, POLLIN, 0};
    int ready = ::poll(fds.data(), n, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      s.kill_group();
      return os_error("waiting for the program's output", e);
    }
    if (fds[0].revents != 0) s.drain_wake();
    if (out_at >= 0 && fds[out_at].revents != 0 && !s.out.read_some(s.ready)) s.out.end(s.ready);
    if (err_at >= 0 && fds[err_at].revents != 0 && !s.err.read_some(s.ready)) s.err.end(s.ready);
  }
}

Result<std::optional<int>> StreamChild::wait_exit(std::optional<SteadyTime> until,
                                                  const CancelToken* cancel) {
  Impl& s = *impl_;
  Waker waker(s.wake, cancel);
  for (;;) {
    s.look();
    if (s.reaped) return std::optional<int>(exit_code_of(s.status));
    if (cancel != nullptr && cancel->cancelled()) {
      s.kill_group();
      return cancelled_error();
    }
    if (until && Clock::now() >= *until) return std::optional<int>();
    int timeout = poll_ms(until);
    if (s.pidfd < 0 && (timeout < 0 || timeout > kLookMs)) timeout = kLookMs;
    std::array<pollfd, 2> fds{};
    nfds_t n = 0;
    fds[n++] = {s.wake, POLLIN, 0};
    if (s.pidfd >= 0) fds[n++] = {s.pidfd, POLLIN, 0};
    int ready = ::poll(fds.data(), n, timeout);
    if (ready > 0 && fds[0].revents != 0) s.drain_wake();
  }
}

void StreamChild::kill() { impl_->kill_group(); }

}  // namespace vorlen
