// The program with its window (GTK and WebKitGTK) and without one.
#pragma once

namespace vorlen::desktop {

// The window "main" with the interface, the setup hook and the message loop;
// returns the process's exit status when the window closes.
int run_window_app();

// No display: opens the settlement, starts the bridge and prints its address
// ("http://127.0.0.1:7777/"), then serves until SIGINT or SIGTERM.
int run_headless();

// Whether a display is there to open a window on (DISPLAY or WAYLAND_DISPLAY).
bool have_display();

}  // namespace vorlen::desktop
