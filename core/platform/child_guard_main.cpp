// The guard program, `dunmir-guard`: the leader of the process group of a
// child that is to end with the program. The program's forked child asks the
// kernel to hear of the program's death, blocks the guard's signals and
// execs this, so that the guard holds none of the program's memory while
// the child runs (a forked copy would keep every page the program writes
// meanwhile). From here it runs as the forked copy would (`guard_command`).
// Its arguments are the program's own (`GuardArg`, child_start.h); its
// environment and working folder are the command's. Nothing but libc and
// the header it shares with the program.
#include <errno.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/platform/child_start.h"

extern char** environ;

namespace {

using namespace vorlen::platform_detail;

// A decimal number from `low` to INT_MAX, the whole text.
bool read_number(const char* text, long low, int& out) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < low || v > INT_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int program_pid = 0, in_fd = 0, out_w = 0, err_w = 0, report_w = 0;
  bool ok = argc > kGuardArgs && std::strcmp(argv[kGuardFormArg], kGuardForm) == 0 &&
            read_number(argv[kGuardProgramPid], 1, program_pid) &&
            read_number(argv[kGuardIn], 0, in_fd) && read_number(argv[kGuardOut], 0, out_w) &&
            read_number(argv[kGuardErr], 0, err_w) && read_number(argv[kGuardReport], 0, report_w);
  if (!ok) {
    const char text[] = "dunmir-guard: Dunmir starts this to lead a child's process group\n";
    ssize_t ignored = ::write(2, text, sizeof text - 1);
    (void)ignored;
    return 2;
  }
  guard_command(argv[kGuardProgram], argv + kGuardArgs, environ, nullptr, in_fd, out_w, err_w,
                report_w, program_pid);
}
