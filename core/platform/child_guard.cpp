// The guard program's place and arguments; see child_guard.h.
#include "core/platform/child_guard.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace vorlen::platform_detail {

namespace {

bool executable_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Which program last said that a guard stays a copy of it: in memory shared
// with every child, so that a child whose exec of the guard program failed
// says it only when nothing in this program has said it before. A forked
// copy of the program that starts children of its own is another program.
pid_t* guard_stays_said() {
  static pid_t* said = [] {
    void* page =
        ::mmap(nullptr, sizeof(pid_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    static pid_t own = 0;  // without the shared page, each child may say it again
    return page == MAP_FAILED ? &own : static_cast<pid_t*>(page);
  }();
  return said;
}

}  // namespace

std::optional<std::string> find_guard_program(
    const std::optional<std::filesystem::path>& program_folder, const char* named) {
  if (program_folder) {
    std::string beside = (*program_folder / kGuardProgramName).string();
    if (executable_file(beside)) return beside;
  }
  // Absolute: the guard enters the command's folder before its exec.
  std::error_code ec;
  if (named != nullptr && *named != '\0' && executable_file(named)) {
    std::filesystem::path whole = std::filesystem::absolute(named, ec);
    if (!ec) return whole.string();
  }
  return std::nullopt;
}

std::optional<std::string> find_guard_program() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::optional<std::filesystem::path> folder;
  if (!ec && exe.has_parent_path()) folder = exe.parent_path();
  return find_guard_program(folder, std::getenv(kGuardProgramVariable));
}

ChildGuard::ChildGuard(const char* program, char* const* argv, char* const* envp, int in_fd,
                       int out_w, int err_w, int report_w, pid_t program_pid) {
  exec_.said = guard_stays_said();
  std::optional<std::string> found = find_guard_program();
  if (!found) {
    say_guard_stays(exec_.said, program_pid,
                    "the guard program (dunmir-guard) isn't beside this program");
    return;
  }
  path_ = std::move(*found);
  fields_.resize(kGuardArgs);
  fields_[0] = path_;
  fields_[kGuardFormArg] = kGuardForm;
  fields_[kGuardProgramPid] = std::to_string(program_pid);
  fields_[kGuardIn] = std::to_string(in_fd);
  fields_[kGuardOut] = std::to_string(out_w);
  fields_[kGuardErr] = std::to_string(err_w);
  fields_[kGuardReport] = std::to_string(report_w);
  fields_[kGuardProgram] = program;
  for (std::string& f : fields_) argv_.push_back(f.data());
  for (char* const* a = argv; *a != nullptr; ++a) argv_.push_back(*a);
  argv_.push_back(nullptr);
  exec_.program = path_.c_str();
  exec_.argv = argv_.data();
  exec_.envp = envp;
}

}  // namespace vorlen::platform_detail
