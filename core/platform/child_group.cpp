// Control groups for child process trees on Linux; see child_group.h.
//
// Where the hierarchies are comes from /proc/self/mountinfo, where this
// process sits in them from /proc/self/cgroup. The parents under which groups
// are made are worked out once (the "plan") under a mutex, since the first
// plan may move this process into its own leaf group; every later group is a
// new folder under those parents named "vorlen-<pid>-<n>".
#include "core/platform/child_group.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "core/platform/os_error.h"

namespace vorlen {
namespace {

struct Mount {
  std::string root;   // the hierarchy's folder that is mounted
  std::string point;  // where
  std::string type;   // "cgroup" or "cgroup2"
  std::string super;  // the super options: the v1 controllers
};

// Mount info paths escape blanks and a few other bytes as \ooo.
std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto octal = [&](std::size_t k) {
      return i + k < s.size() && s[i + k] >= '0' && s[i + k] <= '7';
    };
    if (s[i] == '\\' && octal(1) && octal(2) && octal(3)) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

std::vector<Mount> cgroup_mounts() {
  std::vector<Mount> out;
  std::ifstream f("/proc/self/mountinfo");
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    std::size_t dash = 0;
    while (dash < w.size() && w[dash] != "-") ++dash;
    // id, parent, device, root, mount point, options, [optional fields,]
    // "-", type, source, super options.
    if (dash < 6 || dash + 3 >= w.size()) continue;
    const std::string& type = w[dash + 1];
    if (type != "cgroup" && type != "cgroup2") continue;
    out.push_back({unescape(w[3]), unescape(w[4]), type, w[dash + 3]});
  }
  return out;
}

bool has_word(const std::string& list, const std::string& word, char sep) {
  std::size_t at = 0;
  while (at <= list.size()) {
    std::size_t end = list.find(sep, at);
    if (end == std::string::npos) end = list.size();
    if (list.compare(at, end - at, word) == 0) return true;
    at = end + 1;
  }
  return false;
}

// The folder of this process's group in a mounted hierarchy, given its path
// in /proc/self/cgroup; none when the mount does not show that group.
std::optional<std::string> folder_in(const Mount& m, const std::string& path) {
  if (m.root == "/") return m.point + (path == "/" ? "" : path);
  if (path == m.root) return m.point;
  if (path.starts_with(m.root + "/")) return m.point + path.substr(m.root.size());
  return std::nullopt;
}

std::string read_all(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Writes `text` with one write, as the cgroup files want; 0 or the errno.
int write_text(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  ssize_t n = ::write(fd, text.data(), text.size());
  int err = n < 0 ? errno : 0;
  ::close(fd);
  return err;
}

struct Plan {
  std::string kind;
  std::vector<std::string> parents;                // one per hierarchy
  std::vector<std::vector<std::string>> controls;  // the controllers each parent serves
};

Result<Plan> plan_v2(const std::vector<Mount>& mounts, const std::string& path, bool memory) {
  const Mount* m = nullptr;
  for (const Mount& x : mounts) {
    if (x.type == "cgroup2") m = &x;
  }
  if (!m) return Error("no cgroup v2 file system is mounted");
  auto base = folder_in(*m, path);
  if (!base) return Error("this program's control group is not visible under " + m->point);
  std::string offered = read_all(*base + "/cgroup.controllers");
  while (!offered.empty() && (offered.back() == '\n' || offered.back() == ' ')) offered.pop_back();
  std::vector<std::string> wanted = {"pids"};
  if (memory) wanted.push_back("memory");
  std::string enable;
  for (const std::string& c : wanted) {
    if (!has_word(offered, c, ' '))
      return Error("the cgroup v2 hierarchy offers no " + c + " controller here");
    enable += (enable.empty() ? "+" : " +") + c;
  }
  int err = write_text(*base + "/cgroup.subtree_control", enable);
  if (err == EBUSY) {
    // A group with processes of its own cannot pass controllers on: move
    // this program into a leaf of its own, then try again.
    std::string leaf = *base + "/vorlen-" + std::to_string(::getpid());
    if (::mkdir(leaf.c_str(), 0755) != 0 && errno != EEXIST) {
      return os_error("making the control group " + leaf, errno);
    }
    if (int e = write_text(leaf + "/cgroup.procs", std::to_string(::getpid())); e != 0) {
      ::rmdir(leaf.c_str());
      return os_error("moving this program into " + leaf, e);
    }
    err = write_text(*base + "/cgroup.subtree_control", enable);
  }
  if (err != 0) return os_error("enabling " + enable + " in " + *base, err);
  Plan p;
  p.kind = "cgroup v2";
  p.parents = {*base};
  p.controls = {wanted};
  return p;
}

Result<Plan> plan_v1(const std::vector<Mount>& mounts,
                     const std::vector<std::pair<std::string, std::string>>& own, bool memory) {
  Plan p;
  p.kind = "cgroup v1";
  std::vector<std::string> wanted = {"pids"};
  if (memory) wanted.push_back("memory");
  for (const std::string& c : wanted) {
    const Mount* m = nullptr;
    for (const Mount& x : mounts) {
      if (x.type == "cgroup" && has_word(x.super, c, ',')) m = &x;
    }
    if (!m) return Error("no cgroup v1 hierarchy has the " + c + " controller");
    std::optional<std::string> path;
    for (const auto& [controllers, where] : own) {
      if (has_word(controllers, c, ',')) path = where;
    }
    if (!path) return Error("this program is in no " + c + " control group");
    auto base = folder_in(*m, *path);
    if (!base)
      return Error("this program's " + c + " control group is not visible under " + m->point);
    if (::access(base->c_str(), W_OK) != 0) return os_error("the control group " + *base, errno);
    p.parents.push_back(*base);
    p.controls.push_back({c});
  }
  return p;
}

Result<Plan> make_plan(bool memory) {
  std::vector<Mount> mounts = cgroup_mounts();
  if (mounts.empty()) return Error("no control group file system is mounted");
  std::vector<std::pair<std::string, std::string>> own;  // (controllers, path)
  std::optional<std::string> v2_path;
  std::ifstream f("/proc/self/cgroup");
  for (std::string line; std::getline(f, line);) {
    std::size_t a = line.find(':');
    std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    std::string controllers = line.substr(a + 1, b - a - 1);
    std::string path = line.substr(b + 1);
    if (line.compare(0, a, "0") == 0 && controllers.empty()) {
      v2_path = path;
    } else {
      own.emplace_back(controllers, path);
    }
  }
  std::string why;
  if (v2_path) {
    auto v2 = plan_v2(mounts, *v2_path, memory);
    if (v2.ok()) return v2;
    why = v2.error().render();
  }
  auto v1 = plan_v1(mounts, own, memory);
  if (v1.ok()) return v1;
  return Error(why.empty() ? v1.error().render() : why + "; " + v1.error().render());
}

// One plan per kind of bounds (with or without memory), made on first use.
const Result<Plan>& plan(bool memory) {
  static std::mutex m;
  static std::optional<Result<Plan>> plans[2];
  std::lock_guard<std::mutex> l(m);
  auto& slot = plans[memory ? 1 : 0];
  if (!slot) slot.emplace(make_plan(memory));
  return *slot;
}

std::vector<pid_t> members(const std::string& dir) {
  std::vector<pid_t> out;
  std::ifstream f(dir + "/cgroup.procs");
  for (long pid; f >> pid;) out.push_back(static_cast<pid_t>(pid));
  return out;
}

}  // namespace

Result<std::unique_ptr<ChildGroup>> ChildGroup::make(const TreeBounds& bounds) {
  const Result<Plan>& p = plan(bounds.max_memory != 0);
  if (!p.ok()) return p.error();
  static std::atomic<unsigned> counter{0};
  std::string name = "vorlen-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);

  std::unique_ptr<ChildGroup> g(new ChildGroup());
  g->kind_ = p->kind;
  const bool v2 = p->kind == "cgroup v2";
  for (std::size_t i = 0; i < p->parents.size(); ++i) {
    std::string dir = p->parents[i] + "/" + name;
    if (::mkdir(dir.c_str(), 0755) != 0) return os_error("making the control group " + dir, errno);
    g->dirs_.push_back(dir);
    for (const std::string& c : p->controls[i]) {
      std::string file, value;
      if (c == "pids" && bounds.max_tasks != 0) {
        file = "pids.max";
        value = std::to_string(bounds.max_tasks);
      } else if (c == "memory" && bounds.max_memory != 0) {
        file = v2 ? "memory.max" : "memory.limit_in_bytes";
        value = std::to_string(bounds.max_memory);
      } else {
        continue;
      }
      if (int e = write_text(dir + "/" + file, value); e != 0) {
        return os_error("setting " + file + " of " + dir, e);
      }
    }
    // Swap would let a tree take more than its memory bound; not every
    // kernel offers the file, and the bound holds without it.
    if (v2 && bounds.max_memory != 0) (void)write_text(dir + "/memory.swap.max", "0");
    int fd = ::open((dir + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return os_error("opening " + dir + "/cgroup.procs", errno);
    g->join_fds_.push_back(fd);
  }
  return g;
}

void ChildGroup::kill_all() {
  if (dirs_.empty()) return;
  const std::string& dir = dirs_.front();
  if (kind_ == "cgroup v2" && write_text(dir + "/cgroup.kill", "1") == 0) {
    // The kernel kills every member, new ones included; wait until gone.
    for (int i = 0; i < 200 && !members(dir).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return;
  }
  for (int round = 0; round < 200; ++round) {
    auto pids = members(dir);
    if (pids.empty()) return;
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

ChildGroup::~ChildGroup() {
  for (int fd : join_fds_) ::close(fd);
  kill_all();
  // A killed member leaves the group once it is reaped, which can take a
  // moment; a folder that still will not go is left empty behind.
  for (const std::string& dir : dirs_) {
    for (int i = 0; i < 200 && ::rmdir(dir.c_str()) != 0 && errno == EBUSY; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

const Result<std::string>& child_group_support() {
  static const Result<std::string> answer = []() -> Result<std::string> {
    auto g = ChildGroup::make(TreeBounds{.max_tasks = 1u << 20, .max_memory = 1ull << 40});
    if (!g.ok()) return g.error();
    return (*g)->kind();
  }();
  return answer;
}

}  // namespace vorlen
