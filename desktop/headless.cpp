// The program without a window: the bridge alone, for a browser.
#include <cstdio>
#include <cstdlib>

#include "core/platform/child_register.h"
#include "core/platform/data_dir.h"
#include "core/platform/stop_signal.h"
#include "core/state/state.h"
#include "desktop/open.h"
#include "desktop/setup.h"
#include "desktop/window.h"

namespace vorlen::desktop {

bool have_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

int run_headless() {
  block_stop_signals();  // before any thread exists
  become_child_reaper();
  auto paths = data_dir();
  if (!paths) {
    std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                 paths.error().render().c_str());
    return 1;
  }
  auto core = open_settlement(*paths);
  if (!core) {
    if (const AlreadyRunning* other = core.error().find<AlreadyRunning>()) {
      std::fprintf(stderr, "%s\n", already_running_text(*other).c_str());
      return 1;
    }
    std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                 core.error().render().c_str());
    return 1;
  }
  Started s = start_back_end(core.take());
  if (!s.bridge) return 1;  // the bridge said why; without it there is nothing to show
  std::printf("%s\n", s.bridge->address().c_str());
  std::fflush(stdout);
  wait_stop_signal();
  kill_tunnel_tree();
  // Workers and the bridge's threads end with the process.
  end_with_database_folded(s.core, [] {
    std::fflush(nullptr);
    std::_Exit(0);
  });
}

}  // namespace vorlen::desktop
