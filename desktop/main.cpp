// The program's entry: the window when there is a display, else the bridge
// alone with its address printed. The program takes no options of its own;
// its arguments change nothing.
#include "core/platform/descriptors.h"
#include "desktop/window.h"

int main() {
  // Every page, phone and stranger's socket is a descriptor: the desktop's
  // usual soft limit is far below what the system lets the program have.
  vorlen::raise_descriptor_limit();
#ifdef VORLEN_HAVE_WINDOW
  if (vorlen::desktop::have_display()) return vorlen::desktop::run_window_app();
#endif
  return vorlen::desktop::run_headless();
}
