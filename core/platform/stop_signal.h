// Waiting for the signals that ask the program to stop (SIGINT, SIGTERM, and
// SIGHUP when its terminal closes, unless it was started with SIGHUP
// ignored), so that every stop that can be caught is a clean one.
//
// `block_stop_signals` must run on the main thread before this program
// starts any thread, so that every thread it starts inherits the block and
// no handler runs at an awkward moment inside our own code.
//
// Some libraries start threads of their own before `main` (JavaScriptCore's
// allocator does, in a program linked with WebKitGTK); those do not block
// the signals, and a stop signal given to one of them would end the process
// at once, before the clean stop. So a handler is installed as well: run in
// such a thread, it only writes the signal's number to a pipe, which
// `wait_stop_signal` reads.
#pragma once

namespace vorlen {

void block_stop_signals();
// Blocks until SIGINT or SIGTERM arrives; returns its number. Call it from
// the thread that called `block_stop_signals`, once.
int wait_stop_signal();

}  // namespace vorlen
