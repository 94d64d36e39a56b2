// Waiting for the signals that ask the program to stop (SIGINT, SIGTERM).
//
// `block_stop_signals` must run on the main thread before any other thread
// starts, so that every thread inherits the block and the signals stay
// pending until `wait_stop_signal` takes one; no handler runs at an awkward
// moment inside some library.
#pragma once

namespace vorlen {

void block_stop_signals();
// Blocks until SIGINT or SIGTERM arrives; returns its number.
int wait_stop_signal();

}  // namespace vorlen
