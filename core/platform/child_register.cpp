// The register of child process groups; see child_register.h.
#include "core/platform/child_register.h"

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vorlen {

namespace {

struct Register {
  std::mutex m;
  std::set<pid_t> groups;
  bool stopping = false;
};

// Never destroyed: a stop may reach it from any thread while the process
// ends.
Register& the_register() {
  static Register* r = new Register;
  return *r;
}

// Whether a process of one of `groups` is still running (zombies waiting
// for their runner to reap them do not count), read from /proc.
bool any_running(const std::vector<pid_t>& groups) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (!found) {
    dirent* e = ::readdir(proc);
    if (e == nullptr) break;
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string path = std::string("/proc/") + e->d_name + "/stat";
    std::FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr) continue;
    char buf[512];
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // "pid (comm) state ppid pgrp ...": the command may hold anything, so
    // read after its last ')'.
    const char* close = std::strrchr(buf, ')');
    if (close == nullptr) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (state == 'Z' || state == 'X') continue;
    found = std::find(groups.begin(), groups.end(), static_cast<pid_t>(pgrp)) != groups.end();
  }
  ::closedir(proc);
  return found;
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
  if (groups.empty()) return 0;
  // A polite word first: the tunnel client, for one, closes its connections.
  for (pid_t g : groups) ::kill(-g, SIGTERM);
  if (!wait_gone(groups, grace)) {
    for (pid_t g : groups) ::kill(-g, SIGKILL);
    (void)wait_gone(groups, std::chrono::milliseconds(500));
  }
  return groups.size();
}

std::size_t noted_child_groups() {
  Register& r = the_register();
  std::lock_guard<std::mutex> l(r.m);
  return r.groups.size();
}

}  // namespace vorlen
