// A start of the village over a data folder whose last run in this process
// has just let go of it: the last holder of that run's state may still be
// inside its destructor (a background task's thread let go of it last), and
// the village's lock goes last of all there. So a start that finds the lock
// held by such a run waits for it, up to a minute.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "core/platform/instance_lock.h"
#include "core/vorlen/vorlen.h"

namespace vorlen::testing {

inline Result<std::shared_ptr<CoreState>> open_again(const Paths& paths, const OpenHooks& hooks) {
  for (int i = 0;; ++i) {
    auto opened = open_vorlen(paths, hooks);
    if (opened.ok() || !opened.error().find<AlreadyRunning>() || i >= 1200) return opened;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace vorlen::testing
