// What a blocking receive gives back: a value, or why there is none.
#pragma once

#include <cassert>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

namespace vorlen {

enum class RecvEnd {
  closed,     // no value will ever come (every sender is gone)
  cancelled,  // the cancellation token fired
  timed_out,  // the time limit passed
};

template <class T>
class Recv {
 public:
  Recv(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Recv(RecvEnd end) : v_(std::in_place_index<1>, end) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() {
    assert(ok() && "value() of an empty receive");
    return std::get<0>(v_);
  }
  T take() { return std::move(value()); }
  RecvEnd end() const {
    assert(!ok() && "end() of a receive that has a value");
    return std::get<1>(v_);
  }
  bool is(RecvEnd e) const { return !ok() && end() == e; }

 private:
  std::variant<T, RecvEnd> v_;
};

using SteadyTime = std::chrono::steady_clock::time_point;

class CancelToken;

// The blocking receive calls every receiver offers, each a form of the
// receiver's own private `wait(cancel or null, deadline or none)`, which
// must name this class its friend. `R` is what a receive answers.
template <class Derived, class R>
class ReceiveCalls {
 public:
  // The next value, or why there is none.
  R recv() { return self().wait(nullptr, std::nullopt); }
  // The same, ending early with `cancelled` when `cancel` fires.
  R recv(const CancelToken& cancel) { return self().wait(&cancel, std::nullopt); }
  // The same with a time limit: `timed_out` when it passes.
  R recv_until(SteadyTime deadline) { return self().wait(nullptr, deadline); }
  R recv_until(SteadyTime deadline, const CancelToken& cancel) {
    return self().wait(&cancel, deadline);
  }
  template <class Rep, class Period>
  R recv_for(std::chrono::duration<Rep, Period> d) {
    return self().wait(nullptr, std::chrono::steady_clock::now() + d);
  }
  template <class Rep, class Period>
  R recv_for(std::chrono::duration<Rep, Period> d, const CancelToken& cancel) {
    return self().wait(&cancel, std::chrono::steady_clock::now() + d);
  }

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
};

}  // namespace vorlen
