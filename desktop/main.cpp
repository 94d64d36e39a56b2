// The program's entry. For now it finds the data folder, takes the
// single-instance lock and holds it until it is asked to stop; the opening
// of the settlement and the window come with their components.
#include <cstdio>

#include "core/platform/data_dir.h"
#include "core/platform/instance_lock.h"
#include "core/platform/stop_signal.h"

int main() {
  using namespace vorlen;
  block_stop_signals();  // before any thread exists

  auto paths = data_dir();
  if (!paths) {
    std::fprintf(stderr, "dunmir: %s\n", paths.error().render().c_str());
    return 1;
  }
  auto lock = acquire_instance_lock(*paths);
  if (!lock) {
    if (const AlreadyRunning* other = lock.error().find<AlreadyRunning>()) {
      std::fprintf(stderr, "%s\n", already_running_text(*other).c_str());
    } else {
      std::fprintf(stderr, "dunmir: %s\n", lock.error().render().c_str());
    }
    return 1;
  }
  std::printf("dunmir: data folder %s\n", paths->root.c_str());
  std::fflush(stdout);

  wait_stop_signal();
  return 0;
}
