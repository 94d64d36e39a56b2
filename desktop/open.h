// The start-up open as the setup hook calls it: `open_vorlen` with the hooks
// of the subsystems this program has.
#pragma once

#include <memory>

#include "core/base/error.h"
#include "core/platform/data_dir.h"

namespace vorlen {
struct CoreState;
struct OpenHooks;
}  // namespace vorlen

namespace vorlen::desktop {

// The settlement in `paths`, opened; another instance's lock comes back as
// its `AlreadyRunning` error.
Result<std::shared_ptr<CoreState>> open_settlement(const Paths& paths);

// The hooks `open_settlement` passes: the turn engine with its tools and
// petition answers, the allowance check and the starter-model switch.
OpenHooks program_hooks();

}  // namespace vorlen::desktop
