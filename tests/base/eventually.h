// Polls a condition that another thread or process makes true, for at most
// 20 seconds (a bound for a stuck run, not a wait any passing test comes
// near).
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vorlen::test_support {

// True as soon as `done` holds; false when it never did within the bound.
inline bool eventually(const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace vorlen::test_support
