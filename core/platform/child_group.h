// A control group for one child's whole process tree: it bounds how many
// tasks (processes and threads) and how much memory the tree may take, and
// lets every member be killed at once, whichever process group or session a
// member moved to. Unlike RLIMIT_NPROC, which counts every process of the
// user and does not hold for root at all, a group's bounds hold for root too.
//
// A group is made under this program's own control group, in the cgroup v2
// hierarchy when it offers the pids controller, else in the v1 hierarchies of
// the pids and memory controllers. Making one needs write access there (root,
// or a group delegated to the user); in v2 a group with processes of its own
// cannot hand controllers to children, so this program first moves itself
// into a leaf group of its own ("vorlen-<pid>") beside the ones it makes.
// Where no group can be made, `make` says why and the caller decides.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace vorlen {

struct TreeBounds {
  std::uint64_t max_tasks = 0;   // processes and threads together; 0: unbounded
  std::uint64_t max_memory = 0;  // bytes; 0: unbounded
  bool any() const { return max_tasks != 0 || max_memory != 0; }
};

class ChildGroup {
 public:
  // A fresh, empty group with the bounds set. Fails, saying why, where none
  // can be made; a bound the hierarchy has no controller for also fails.
  static Result<std::unique_ptr<ChildGroup>> make(const TreeBounds& bounds);

  // Kills whatever is still in the group and removes it.
  ~ChildGroup();
  ChildGroup(const ChildGroup&) = delete;
  ChildGroup& operator=(const ChildGroup&) = delete;

  // Open, close-on-exec descriptors of the group's "cgroup.procs" files (one
  // per hierarchy). A child joins by writing "0" to each after fork and
  // before exec, which is async-signal-safe; what it starts stays inside.
  const std::vector<int>& join_fds() const { return join_fds_; }

  // SIGKILL to every member, repeated until the group is empty (members
  // that fork while being killed are caught by the next round).
  void kill_all();

  // "cgroup v2" or "cgroup v1", for messages.
  const std::string& kind() const { return kind_; }

 private:
  ChildGroup() = default;
  std::string kind_;
  std::vector<std::string> dirs_;  // the group's folder in each hierarchy
  std::vector<int> join_fds_;
};

// Whether a group can be made here: made once and removed again, the answer
// kept for the life of the process.
const Result<std::string>& child_group_support();

}  // namespace vorlen
