// Giving freed memory back; see memory.h.
#include "core/platform/memory.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <mutex>

namespace vorlen {

namespace {

constexpr std::size_t kWorthATrim = 1u << 20;
constexpr auto kBetweenTrims = std::chrono::seconds(1);

}  // namespace

void give_back_freed_memory(std::size_t bytes) {
  static std::atomic<std::size_t> freed{0};
  static std::mutex m;
  static std::chrono::steady_clock::time_point last;
  if (freed.fetch_add(bytes) + bytes < kWorthATrim) return;
  std::unique_lock lock(m, std::try_to_lock);
  if (!lock.owns_lock()) return;  // another thread is trimming now
  auto now = std::chrono::steady_clock::now();
  if (now - last < kBetweenTrims) return;
  last = now;
  freed.store(0);
  ::malloc_trim(0);
}

}  // namespace vorlen
