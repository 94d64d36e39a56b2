// Where the guard program of a child that is to end with this program is
// found, and what it is given, made before the fork (see child_start.h's
// `guard_then_exec`). The guard program lies beside this executable; the
// tests' binaries, built elsewhere, name it in VORLEN_CHILD_GUARD. Where
// neither names one, the guard stays a forked copy of this program, and the
// program's standard error says so once. Internal to the platform layer.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/child_start.h"

namespace vorlen::platform_detail {

inline constexpr const char* kGuardProgramName = "dunmir-guard";
inline constexpr const char* kGuardProgramVariable = "VORLEN_CHILD_GUARD";

// The guard program's path: in `program_folder` (this executable's), else
// the executable file `named` (VORLEN_CHILD_GUARD's value) names; none when
// neither is there.
std::optional<std::string> find_guard_program(
    const std::optional<std::filesystem::path>& program_folder, const char* named);
// The same for this process.
std::optional<std::string> find_guard_program();

// The guard's start for one child: the guard program's arguments in the
// order `GuardArg` names, pointing into the caller's `argv`, and the
// command's environment `envp`, both of which must outlive the fork as this
// does. Pinned in place: the exec record points into it.
class ChildGuard {
 public:
  ChildGuard(const char* program, char* const* argv, char* const* envp, int in_fd, int out_w,
             int err_w, int report_w, pid_t program_pid);
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;

  const GuardExec& exec() const { return exec_; }

 private:
  std::string path_;
  std::vector<std::string> fields_;
  std::vector<char*> argv_;
  GuardExec exec_;
};

}  // namespace vorlen::platform_detail
