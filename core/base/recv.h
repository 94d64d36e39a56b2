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

}  // namespace vorlen
