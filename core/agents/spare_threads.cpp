// The pool of spare threads; see spare_threads.h.
#include "core/agents/spare_threads.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace vorlen::agents {

namespace {

// How long an idle thread waits for work before it ends.
constexpr std::chrono::seconds kIdleLife{30};

struct Pool {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  int idle = 0;  // threads waiting for a task that nobody has claimed yet
};

// Never destroyed: detached threads may still use it while the process ends.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

void serve(Pool& p) {
  std::unique_lock<std::mutex> l(p.m);
  for (;;) {
    ++p.idle;
    bool got = p.cv.wait_for(l, kIdleLife, [&] { return !p.tasks.empty(); });
    --p.idle;
    if (!got) return;
    std::function<void()> task = std::move(p.tasks.front());
    p.tasks.pop_front();
    l.unlock();
    task();
    task = nullptr;  // what it captured goes before the thread waits again
    l.lock();
  }
}

}  // namespace

bool run_on_spare_thread(std::function<void()>& task) {
  Pool& p = pool();
  {
    std::lock_guard<std::mutex> l(p.m);
    // Each queued task is matched with one idle thread; a new one is started
    // only when the idle ones are all spoken for.
    if (p.idle > static_cast<int>(p.tasks.size())) {
      p.tasks.push_back(std::move(task));
      task = nullptr;
      p.cv.notify_one();
      return true;
    }
  }
  // Kept here too, so that a thread that cannot start leaves the task with
  // the caller.
  auto holder = std::make_shared<std::function<void()>>(std::move(task));
  task = nullptr;
  try {
    std::thread([&p, holder] {
      (*holder)();
      *holder = nullptr;
      serve(p);
    }).detach();
  } catch (const std::system_error&) {
    task = std::move(*holder);
    return false;
  }
  return true;
}

}  // namespace vorlen::agents
