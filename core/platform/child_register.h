// The register of the process groups this program starts for its own work
// (the tunnel, coding-agent programs, sign-in helpers, shell commands,
// readers of files), so that a stop ends them all: a child whose parent
// ends is not ended with it, and would run on by itself.
//
// Both process runners (process.cpp, child_stream.cpp) hold a `ChildStart`
// across their fork and note the new group in it; the group leaves the
// register when its runner has reaped the child and killed its group. What
// the program starts for the person (`xdg-open` and what it opens) and the
// script that outlives the program on purpose never enter it.
//
// `end_child_groups` runs at the stop, from any thread: every noted group
// gets SIGTERM, then SIGKILL once `grace` has passed with a member still
// running; from then on a child is killed as soon as it is started, so a
// runner still at work (the tunnel supervisor's restart) cannot leave a new
// one behind.
//
// A helper that leaves its group (`setsid`) escapes a group's kill, and
// once its parent ends it would be adopted by init and run on. So the
// program makes itself the reaper of its children's trees
// (`become_child_reaper`): such a helper is adopted here instead; the stop
// ends it after the groups, and one that ends by itself is reaped within a
// second. A guard that leads a child's group (child_start.h) is the first
// reaper of that child's tree and hands what is left on to this program as
// it ends. Only children outside this process's own group are touched, and
// never a registered group's leader (its runner waits for it by id) nor a
// child let outlive the program: a library's helper stays in our group and
// keeps its exit status for whoever waits for it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <mutex>

namespace vorlen {

// Held from just before a fork until the child's group is noted, so that a
// stop never slips between the two. Only the parent uses it after the fork.
class ChildStart {
 public:
  ChildStart();
  ~ChildStart();
  ChildStart(const ChildStart&) = delete;
  ChildStart& operator=(const ChildStart&) = delete;

  // Notes the new child's process group (the child's own id). When the
  // program is stopping, the group is killed at once instead.
  void note(pid_t group);

 private:
  std::unique_lock<std::mutex> lock_;
};

// Takes the group out of the register; its runner has ended it.
void forget_child_group(pid_t group);

// Ends every noted group (see above) and waits, at most `grace` and then
// briefly after SIGKILL, until no member is left running; then ends the
// adopted helpers likewise. Returns how many groups it found.
std::size_t end_child_groups(std::chrono::milliseconds grace = std::chrono::milliseconds(1500));

// Makes this process the reaper of its children's trees (see above) and
// starts reaping the adopted ones that end. Once per process; a failure is
// said on standard error and leaves things as they were.
void become_child_reaper();

// For a child started for the person or to outlive the program: the stop
// leaves it alone, and it is reaped when it ends.
void let_child_outlive(pid_t pid);

// How many groups are noted now.
std::size_t noted_child_groups();

}  // namespace vorlen
