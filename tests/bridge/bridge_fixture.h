// A core state on an in-memory database with the full schema, in a private
// data folder, and a bridge started on a free port with short time limits.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>

#include "core/agents/worker.h"
#include "core/bridge/bridge.h"
#include "core/db/open.h"
#include "core/settings/settings.h"
#include "core/state/state.h"
#include "tests/base/temp_folder.h"

namespace vorlen::testing {

inline std::filesystem::path bridge_temp(const std::string& name) {
  return vorlen::test_support::temp_folder("bridge", name);
}

// The snapshot's readers of the budget and the agents come from the turn
// engine, as in the program.
inline std::shared_ptr<CoreState> make_core(const std::filesystem::path& root) {
  agents::install_snapshot_readers();
  Paths paths = Paths::under(root);
  auto settings = load_settings(paths.settings_path);
  EXPECT_TRUE(settings.ok()) << settings.error().render();
  auto db = db::open_memory_database();
  EXPECT_TRUE(db.ok()) << db.error().render();
  return CoreState::create(
      std::move(db).value(),
      CoreStateInit{.paths = paths,
                    .settings = std::make_shared<const Settings>(settings.take()),
                    .settings_stamp = file_stamp(paths.settings_path)});
}

// A clock the test moves by hand.
struct ManualClock {
  std::mutex m;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  void advance(std::chrono::steady_clock::duration d) {
    std::lock_guard<std::mutex> l(m);
    now += d;
  }
  phone::SteadyClock fn() {
    return [this] {
      std::lock_guard<std::mutex> l(m);
      return now;
    };
  }
};

}  // namespace vorlen::testing
