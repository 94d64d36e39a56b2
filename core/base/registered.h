// What a later subsystem registers with an earlier one (`set_*_services`,
// hooks, test clocks): written at start-up and by tests, read by every call.
//
//   constinit Registered<TradeServices> installed;
//   void set_trade_services(TradeServices s) { installed.set(std::move(s)); }
//   TradeServices trade_services() { return installed.get(); }
//
// `get` copies the value out under the mutex, so no caller holds the lock
// while it runs what it read, and a later `set` never changes a copy already
// handed out. Until the first `set` a reader gets a value-initialised T.
// The default constructor is constant, so a slot at namespace scope is ready
// before any static constructor that might reach it.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace vorlen {

template <class T>
class Registered {
 public:
  constexpr Registered() = default;
  constexpr explicit Registered(T initial) : v_(std::move(initial)) {}
  Registered(const Registered&) = delete;
  Registered& operator=(const Registered&) = delete;

  void set(T value) {
    std::lock_guard<std::mutex> l(m_);
    v_ = std::move(value);
  }

  T get() const {
    std::lock_guard<std::mutex> l(m_);
    if (v_) return *v_;
    return T{};
  }

 private:
  mutable std::mutex m_;
  // Empty until set; std::optional keeps the default constructor constant
  // for types (std::function among them) whose own constructor is not.
  std::optional<T> v_;
};

}  // namespace vorlen
