// A pool of spare threads for the engine's short side tasks: the stream
// forwarder of each model call, the raced model and tool calls, and phone
// notices. Starting a thread per task costs more than the task's own work
// when models answer quickly; here a finished task's thread waits a while for
// the next one instead of ending.
//
// The pool grows when every thread is busy (an abandoned call keeps its
// thread until it returns) and shrinks as threads stay idle. It lives for the
// whole process and is never torn down, so a task may outlive everything
// else; tasks must own what they touch.
#pragma once

#include <functional>

namespace vorlen::agents {

// Runs `task` on a spare thread and empties it. False, with `task` left as
// it was for the caller to deal with, when no thread was idle and none could
// be started.
bool run_on_spare_thread(std::function<void()>& task);

}  // namespace vorlen::agents
