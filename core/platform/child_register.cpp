// The register of child process groups; see child_register.h.
#include "core/platform/child_register.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vorlen {

namespace {

// How often the ended adopted children are reaped while the program runs.
constexpr std::chrono::seconds kReapInterval{1};

struct Register {
  std::mutex m;
  std::set<pid_t> groups;
  std::set<pid_t> spared;
  bool stopping = false;
};

// Never destroyed: a stop may reach it from any thread while the process
// ends.
Register& the_register() {
  static Register* r = new Register;
  return *r;
}

// What /proc/<pid>/stat says of one process.
struct ProcStat {
  pid_t pid = 0;
  char state = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  bool ended() const { return state == 'Z' || state == 'X'; }
};

// Calls `f` with every process's stat until it answers true; answers
// whether one did.
template <typename F>
bool any_process(F&& f) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (!found) {
    dirent* e = ::readdir(proc);
    if (e == nullptr) break;
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string path = std::string("/proc/") + e->d_name + "/stat";
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) continue;
    char buf[512];
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, file);
    std::fclose(file);
    buf[n] = '\0';
    // "pid (comm) state ppid pgrp ...": the command may hold anything, so
    // read after its last ')'.
    const char* close = std::strrchr(buf, ')');
    if (close == nullptr) continue;
    ProcStat st;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(close + 1, " %c %d %d", &st.state, &ppid, &pgrp) != 3) continue;
    st.pid = static_cast<pid_t>(std::atol(e->d_name));
    st.ppid = static_cast<pid_t>(ppid);
    st.pgrp = static_cast<pid_t>(pgrp);
    found = f(st);
  }
  ::closedir(proc);
  return found;
}

// Whether a process of one of `groups` is still running (zombies waiting
// for their runner to reap them do not count).
bool any_running(const std::vector<pid_t>& groups) {
  return any_process([&](const ProcStat& st) {
    return !st.ended() && std::find(groups.begin(), groups.end(), st.pgrp) != groups.end();
  });
}

// Our children that no runner of ours waits for: what the work's trees left
// behind and this process adopted as their reaper. A child in this process's
// own group is someone else's (a library's helper, waited for by its id),
// and so is a registered group's leader or a spared child. The caller holds
// the register's lock.
std::vector<ProcStat> adopted_children(const Register& r) {
  const pid_t self = ::getpid();
  const pid_t own_group = ::getpgrp();
  std::vector<ProcStat> out;
  any_process([&](const ProcStat& st) {
    if (st.ppid == self && st.pgrp != own_group && !r.groups.contains(st.pid) &&
        !r.spared.contains(st.pid)) {
      out.push_back(st);
    }
    return false;
  });
  return out;
}

// Reaps the adopted children that have ended; answers those still running.
std::vector<pid_t> reap_and_list_adopted() {
  Register& r = the_register();
  std::lock_guard<std::mutex> l(r.m);
  std::vector<pid_t> running;
  for (const ProcStat& st : adopted_children(r)) {
    if (st.ended()) {
      ::waitpid(st.pid, nullptr, WNOHANG);
    } else {
      running.push_back(st.pid);
    }
  }
  return running;
}

// Ends what is left of the work's trees once their groups are gone: a
// helper that left its group (setsid) and was adopted here. Each round finds
// those still running, since ending one hands its own children to us.
void end_adopted_children(std::chrono::milliseconds grace) {
  const auto kill_from = std::chrono::steady_clock::now() + grace;
  const auto give_up = kill_from + std::chrono::milliseconds(500);
  std::set<pid_t> asked;
  for (;;) {
    std::vector<pid_t> running = reap_and_list_adopted();
    auto now = std::chrono::steady_clock::now();
    if (running.empty() || now >= give_up) return;
    for (pid_t pid : running) {
      if (now >= kill_from) {
        ::kill(pid, SIGKILL);
      } else if (asked.insert(pid).second) {
        ::kill(pid, SIGTERM);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool wait_gone(const std::vector<pid_t>& groups, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (!any_running(groups)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

ChildStart::ChildStart() : lock_(the_register().m) {}

ChildStart::~ChildStart() = default;

void ChildStart::note(pid_t group) {
  Register& r = the_register();
  if (r.stopping) {
    ::kill(-group, SIGKILL);
  } else {
    r.groups.insert(group);
  }
  lock_.unlock();
}

void forget_child_group(pid_t group) {
  Register& r = the_register();
  std::lock_guard<std::mutex> l(r.m);
  r.groups.erase(group);
}

std::size_t end_child_groups(std::chrono::milliseconds grace) {
  std::vector<pid_t> groups;
  {
    Register& r = the_register();
    std::lock_guard<std::mutex> l(r.m);
    r.stopping = true;
    groups.assign(r.groups.begin(), r.groups.end());
  }
  // A polite word first: the tunnel client, for one, closes its connections.
  for (pid_t g : groups) ::kill(-g, SIGTERM);
  if (!groups.empty() && !wait_gone(groups, grace)) {
    for (pid_t g : groups) ::kill(-g, SIGKILL);
    (void)wait_gone(groups, std::chrono::milliseconds(500));
  }
  end_adopted_children(grace);
  return groups.size();
}

void become_child_reaper() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
      std::fprintf(stderr, "helpers that leave their group can't be ended at the stop: %s\n",
                   std::strerror(errno));
      return;
    }
    std::thread([] {
      for (;;) {
        std::this_thread::sleep_for(kReapInterval);
        (void)reap_and_list_adopted();
      }
    }).detach();
  });
}

void let_child_outlive(pid_t pid) {
  Register& r = the_register();
  {
    std::lock_guard<std::mutex> l(r.m);
    r.spared.insert(pid);
  }
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    Register& reg = the_register();
    std::lock_guard<std::mutex> l(reg.m);
    reg.spared.erase(pid);
  }).detach();
}

std::size_t noted_child_groups() {
  Register& r = the_register();
  std::lock_guard<std::mutex> l(r.m);
  return r.groups.size();
}

}  // namespace vorlen
