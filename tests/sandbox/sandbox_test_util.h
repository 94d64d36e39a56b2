// Small fixtures of the sandbox tests: a fresh folder per test, environment
// variables set for one scope, the check that bubblewrap can build its
// sandbox here, and waiting (briefly) for a process to be gone.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "core/sandbox/sandbox.h"
#include "tests/base/file_bytes.h"
#include "tests/base/proc_stat.h"
#include "tests/platform/platform_test_util.h"

namespace vorlen::sandbox::testing_support {

using test_support::read_bytes;
using test_support::write_bytes;
using vorlen::testing::ScopedEnv;
using vorlen::testing::TempFolder;

// Whether the process is gone (or only a zombie waiting for its parent),
// waiting up to two seconds for it.
inline bool process_gone(pid_t pid) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until) {
    if (!test_support::process_alive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A `sleep` duration no other process on the machine uses ("60.0<pid><n>"),
// so that a test can look for its own background sleep by its arguments even
// when it was killed before it could say its process id.
inline std::string unique_sleep_seconds() {
  static std::atomic<int> counter{0};
  return "60.0" + std::to_string(::getpid()) + std::to_string(counter++);
}

// Whether no live process (zombies aside) has `arg` among its arguments,
// waiting up to two seconds for the last one to go.
inline bool no_process_with_arg(const std::string& arg) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (true) {
    bool found = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmdline = read_bytes(entry.path() / "cmdline");
      if (!test_support::process_alive(static_cast<pid_t>(std::stol(name)))) continue;
      std::size_t at = 0;
      while (at < cmdline.size() && !found) {
        std::size_t end = cmdline.find('\0', at);
        if (end == std::string::npos) end = cmdline.size();
        found = cmdline.compare(at, end - at, arg) == 0;
        at = end + 1;
      }
      if (found) break;
    }
    if (!found) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Skips the test, saying why, where the kernel refuses bubblewrap the
// namespaces it needs (or it is not installed).
#define SKIP_WITHOUT_SANDBOX()                                                              \
  do {                                                                                      \
    static const ::vorlen::Result<void> available = ::vorlen::sandbox::sandbox_available(); \
    if (!available.ok()) {                                                                  \
      GTEST_SKIP() << "bubblewrap cannot build its sandbox on this machine: "               \
                   << available.error().render();                                           \
    }                                                                                       \
  } while (false)

}  // namespace vorlen::sandbox::testing_support
