// A value behind its own mutex, reachable only while the mutex is held:
//
//   auto slots = state.agent_slots.lock();   // held until `slots` goes
//   slots->erase(id);
//
// Hold the guard for a short section only and never wait for anything else
// (a channel, another task, a second Guarded) while holding it.
#pragma once

#include <mutex>
#include <utility>

namespace vorlen {

template <class T>
class Guarded {
 public:
  class Locked {
   public:
    T& operator*() const { return *v_; }
    T* operator->() const { return v_; }
    T& get() const { return *v_; }

   private:
    friend class Guarded;
    Locked(std::mutex& m, T& v) : l_(m), v_(&v) {}
    std::unique_lock<std::mutex> l_;
    T* v_;
  };

  Guarded() = default;
  template <class... A>
  explicit Guarded(A&&... args) : v_(std::forward<A>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Blocks until the mutex is free.
  Locked lock() { return Locked(m_, v_); }

  // Runs `f` on the value under the mutex and returns what it returns.
  template <class F>
  auto with(F&& f) {
    std::lock_guard<std::mutex> l(m_);
    return std::forward<F>(f)(v_);
  }

 private:
  std::mutex m_;
  T v_;
};

}  // namespace vorlen
