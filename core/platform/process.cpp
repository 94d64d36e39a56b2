// Child processes on Linux: fork and exec into a new process group, poll the
// output pipes, kill the group at the limit. See process.h.
//
// Between fork and exec the child calls only async-signal-safe functions
// (the parent has threads): everything it needs (argv, envp, the folder) is
// prepared before the fork. A start failure travels back to the parent as an
// errno written to a close-on-exec pipe, which stays empty when exec works.
#include "core/platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "core/platform/child_guard.h"
#include "core/platform/child_register.h"
#include "core/platform/child_start.h"
#include "core/platform/fd.h"
#include "core/platform/os_error.h"

extern char** environ;

namespace vorlen {

namespace {

using platform_detail::child_fail;
using platform_detail::exec_in_child;
using platform_detail::guard_then_exec;
using platform_detail::read_start_report;
using platform_detail::StartFailure;
using platform_detail::StartStage;

using Clock = std::chrono::steady_clock;

Status make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return os_error("making a pipe", errno);
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return ok_status();
}

bool executable_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// What the child applies to itself before exec.
struct ChildBounds {
  const std::vector<int>* join_fds = nullptr;  // a control group's cgroup.procs files
  rlim_t max_data = 0;                         // without a group: RLIMIT_DATA; 0: none
  rlim_t max_address_space = 0;                // RLIMIT_AS; 0: none
  pid_t guard_for = 0;  // this program's id: a guard ends the group when it dies; 0: none
  const platform_detail::GuardExec* guard = nullptr;  // how, when `guard_for` is set
};

// In the child after fork: only async-signal-safe calls from here on.
[[noreturn]] void exec_child(const char* program, char* const* argv, char* const* envp,
                             const char* cwd, int null_in, int out_w, int err_w, int report_w,
                             ChildBounds bounds) {
  // Into the control group first, so that everything it starts is inside.
  if (bounds.join_fds != nullptr) {
    for (int fd : *bounds.join_fds) {
      if (::write(fd, "0", 1) != 1) child_fail(report_w, StartStage::bounds);
    }
  }
  if (bounds.max_data != 0) {
    struct rlimit r = {bounds.max_data, bounds.max_data};
    if (::setrlimit(RLIMIT_DATA, &r) != 0) child_fail(report_w, StartStage::bounds);
  }
  if (bounds.max_address_space != 0) {
    struct rlimit r = {bounds.max_address_space, bounds.max_address_space};
    if (::setrlimit(RLIMIT_AS, &r) != 0) child_fail(report_w, StartStage::bounds);
  }
  if (bounds.guard_for != 0) {
    guard_then_exec(program, argv, envp, cwd, null_in, out_w, err_w, report_w, bounds.guard_for,
                    *bounds.guard);
  }
  exec_in_child(program, argv, envp, cwd, null_in, out_w, err_w, report_w);
}

// Kills the child's process group (and the child, should it have left it)
// and reaps the child.
void kill_and_reap(pid_t pid, bool reaped) {
  ::kill(-pid, SIGKILL);
  if (reaped) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Reads what is there without blocking; false at the end of the stream.
bool read_some(int fd, std::string& into, std::size_t& dropped, std::size_t cap) {
  std::array<char, 65536> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      std::size_t room = into.size() < cap ? cap - into.size() : 0;
      std::size_t keep = std::min(room, static_cast<std::size_t>(n));
      into.append(buf.data(), keep);
      dropped += static_cast<std::size_t>(n) - keep;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    return false;  // a broken pipe counts as its end
  }
}

}  // namespace

Result<ChildOutput> run_child(const ChildSpec& child, const ChildLimits& limits) {
  const std::string name = !child.display_name.empty()
                               ? child.display_name
                               : std::filesystem::path(child.program).filename().string();
  std::optional<std::string> program = find_program(child.program);
  if (!program) return os_error("couldn't start " + name, ENOENT);

  // Everything the child needs, prepared before the fork.
  std::vector<std::string> arg_store;
  arg_store.reserve(child.args.size() + 1);
  arg_store.push_back(child.display_name.empty() ? child.program : child.display_name);
  for (const std::string& a : child.args) arg_store.push_back(a);
  std::vector<char*> argv;
  for (std::string& a : arg_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = child.env;
  std::vector<char*> envp;
  for (std::string& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string cwd = child.cwd.string();

  Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_in.get() < 0) return os_error("opening /dev/null", errno);
  Fd out_r, out_w, err_r, err_w, rep_r, rep_w;
  VORLEN_TRY(make_pipe(out_r, out_w));
  VORLEN_TRY(make_pipe(err_r, err_w));
  VORLEN_TRY(make_pipe(rep_r, rep_w));
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return os_error("making an event descriptor", errno);

  // Declared before the fork, so it is removed only after the child is reaped.
  std::unique_ptr<ChildGroup> group;
  ChildBounds bounds;
  bounds.max_address_space = static_cast<rlim_t>(limits.max_address_space);
  std::optional<platform_detail::ChildGuard> guard;
  if (limits.end_with_program) {
    bounds.guard_for = ::getpid();
    guard.emplace(program->c_str(), argv.data(), envp.data(), null_in.get(), out_w.get(),
                  err_w.get(), rep_w.get(), bounds.guard_for);
    bounds.guard = &guard->exec();
  }
  if (limits.bounds.any()) {
    if (auto g = ChildGroup::make(limits.bounds); g.ok()) {
      group = std::move(*g);
      bounds.join_fds = &group->join_fds();
    } else {
      bounds.max_data = static_cast<rlim_t>(limits.bounds.max_memory);
    }
  }

  pid_t pid = -1;
  {
    ChildStart start;
    pid = ::fork();
    if (pid < 0) return os_error("couldn't start " + name, errno);
    if (pid == 0) {
      exec_child(program->c_str(), argv.data(), envp.data(), cwd.empty() ? nullptr : cwd.c_str(),
                 null_in.get(), out_w.get(), err_w.get(), rep_w.get(), bounds);
    }
    ::setpgid(pid, pid);  // also here, so the group exists whoever runs first
    start.note(pid);
  }
  // Leaves the register once the run is over, whichever way it ends.
  struct Forget {
    pid_t group;
    ~Forget() { forget_child_group(group); }
  } forget{pid};
  out_w.reset();
  err_w.reset();
  rep_w.reset();
  null_in.reset();

  // The report pipe closes at exec (or carries the failure).
  if (std::optional<StartFailure> failure = read_start_report(rep_r.get())) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::string what = "couldn't start " + name;
    if (failure->stage == static_cast<int>(StartStage::chdir)) what += " in " + cwd;
    if (failure->stage == static_cast<int>(StartStage::bounds)) what += " within its bounds";
    return os_error(what, failure->err);
  }

  ::fcntl(out_r.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err_r.get(), F_SETFL, O_NONBLOCK);

  CancelRegistration reg;
  if (limits.cancel != nullptr) {
    int fd = wake.get();
    reg = limits.cancel->on_cancel([fd] {
      std::uint64_t one = 1;
      ssize_t ignored = ::write(fd, &one, sizeof one);
      (void)ignored;
    });
  }

  ChildOutput result;
  const Clock::time_point deadline = Clock::now() + limits.time_limit;
  std::optional<Clock::time_point> drain_until;
  bool out_open = true, err_open = true, reaped = false;
  int status = 0;

  auto stopped = [&](ChildStopped::Why why) -> Error {
    kill_and_reap(pid, reaped);
    if (group) group->kill_all();
    std::string text = why == ChildStopped::Why::timed_out ? "timed out" : "cancelled";
    return Error::with(text, ChildStopped{why});
  };

  for (;;) {
    if (limits.cancel != nullptr && limits.cancel->cancelled()) {
      return stopped(ChildStopped::Why::cancelled);
    }
    if (!reaped) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        reaped = true;
        drain_until = Clock::now() + kDrainAfterExit;
      }
    }
    if (reaped && !out_open && !err_open) break;
    Clock::time_point now = Clock::now();
    if (reaped && now >= *drain_until) break;  // stray descendants hold the pipes
    if (!reaped && now >= deadline) return stopped(ChildStopped::Why::timed_out);

    // Wake at least every 50 ms to notice the child's end while a
    // descendant keeps the pipes open.
    Clock::time_point until = reaped ? *drain_until : deadline;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
    int timeout_ms = static_cast<int>(std::clamp<std::int64_t>(wait.count() + 1, 0, 50));
    std::array<pollfd, 3> fds{};
    nfds_t n = 0;
    fds[n++] = {wake.get(), POLLIN, 0};
    int out_at = -1, err_at = -1;
    if (out_open) {
      out_at = static_cast<int>(n);
      fds[n++] = {out_r.get(), POLLIN, 0};
    }
    if (err_open) {
      err_at = static_cast<int>(n);
      fds[n++] = {err_r.get(), POLLIN, 0};
    }
    int ready = ::poll(fds.data(), n, timeout_ms);
    if (ready < 0 && errno != EINTR) {
      int e = errno;
      kill_and_reap(pid, reaped);
      return os_error("waiting for " + name, e);
    }
    if (ready <= 0) continue;
    if (out_at >= 0 && fds[out_at].revents != 0) {
      out_open = read_some(out_r.get(), result.out, result.out_dropped, limits.max_output);
    }
    if (err_at >= 0 && fds[err_at].revents != 0) {
      err_open = read_some(err_r.get(), result.err, result.err_dropped, limits.max_output);
    }
  }
  result.code = exit_code(status);
  return result;
}

std::optional<std::string> find_program(std::string_view name,
                                        std::optional<std::string_view> path_list) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    return executable_file(p) ? std::optional<std::string>(p) : std::nullopt;
  }
  std::string_view list;
  if (path_list) {
    list = *path_list;
  } else {
    const char* v = std::getenv("PATH");
    list = v != nullptr ? std::string_view(v) : std::string_view("/usr/local/bin:/usr/bin:/bin");
  }
  while (true) {
    std::size_t colon = list.find(':');
    std::string_view dir = list.substr(0, colon);
    if (dir.empty()) dir = ".";
    std::string candidate = std::string(dir) + "/" + std::string(name);
    if (executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// ---- Environments ----

namespace {

constexpr std::string_view kSecretVariables[] = {
    "ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GEMINI_API_KEY",
    "DUNMIR_MCP_TOKEN",  "TUNNEL_TOKEN",   "VORLEN_REVIEW_CODE",
};

}  // namespace

std::vector<std::pair<std::string, std::string>> current_environment() {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

std::span<const std::string_view> secret_variables() { return kSecretVariables; }

bool is_secret_variable(std::string_view name) {
  return std::find(std::begin(kSecretVariables), std::end(kSecretVariables), name) !=
         std::end(kSecretVariables);
}

std::vector<std::string> full_child_environment() {
  std::vector<std::string> out;
  for (auto& [name, value] : current_environment()) {
    if (!is_secret_variable(name)) out.push_back(name + "=" + value);
  }
  return out;
}

std::vector<std::string> reduced_child_environment(
    std::span<const std::string_view> keep,
    std::span<const std::pair<std::string, std::string>> set) {
  std::vector<std::pair<std::string, std::string>> vars;
  for (auto& [name, value] : current_environment()) {
    if (is_secret_variable(name)) continue;
    if (std::find(keep.begin(), keep.end(), name) == keep.end()) continue;
    vars.emplace_back(name, value);
  }
  for (const auto& [name, value] : set) {
    auto it = std::find_if(vars.begin(), vars.end(), [&](auto& v) { return v.first == name; });
    if (it != vars.end()) {
      it->second = value;
    } else {
      vars.emplace_back(name, value);
    }
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

}  // namespace vorlen
