// The setup hook and the program's exit: open the settlement while the
// window waits, then start the phone bridge and the event pump; or, when
// another instance holds the settlement, send the window to that instance's
// bridge (or to an error page) and start nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/base/error.h"
#include "core/bridge/bridge.h"
#include "core/cloud/tunnel.h"
#include "core/platform/instance_lock.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::desktop {

// The running tunnel child and the end of its process group at exit,
// restart and update (the tunnel supervisor's, in core/cloud).
using cloud::kill_tunnel_tree;
using cloud::tunnel_child_pid;

// The last step of a clean stop or a restart: lets a load or a restore's
// staging under way finish and its answer go out (core/state/stop_gate.h),
// ends every child the program
// started for its own work (core/platform/child_register.h), folds the
// database's write-ahead log into the file (so the file alone, copied on its
// own, holds everything), then runs `last`, which must end the process
// (_Exit, or exec for a restart), with the database lock still held, so that
// no worker writes after the fold. A failed fold is told on standard error.
// Without a back end (`core` empty) it ends the children and runs `last`.
[[noreturn]] void end_with_database_folded(const std::shared_ptr<CoreState>& core,
                                           const std::function<void()>& last);

// Where the window of a second start goes: the other instance's bridge in
// bridge-client mode when its port is known, else a page saying why.
std::string already_running_address(const AlreadyRunning& other);

struct Started {
  std::shared_ptr<CoreState> core;
  std::unique_ptr<bridge::Bridge> bridge;  // none when it could not start
};

// What the hook does after a successful open: starts the bridge on the
// `[phone]` port with the embedded interface. The event pump is started by
// the caller, who knows where events go.
Started start_back_end(std::shared_ptr<CoreState> core);

// The interface files of the program, for the bridge.
bridge::UiSource embedded_ui_source();

}  // namespace vorlen::desktop
