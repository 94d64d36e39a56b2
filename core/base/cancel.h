// Cancellation tokens with child tokens.
//
// A `CancelToken` is a shared handle: copies refer to the same token, and
// cancelling any copy cancels them all. A child token is cancelled when its
// parent is (and can be cancelled on its own without touching the parent);
// STOP ALL cancels the stop token and with it the child token of every turn.
// Cancellation is one-way and happens once.
//
// Waiting code registers a callback (`on_cancel`) that wakes it; the callback
// runs on the cancelling thread, so it must be short and must not wait for
// anything the cancelling thread may hold. Nothing here holds a lock while
// running a callback.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace vorlen {

class CancelRegistration;

class CancelToken {
 public:
  // A fresh token, not cancelled.
  CancelToken();

  // A new token that is cancelled when this one is; born cancelled when this
  // one already is.
  CancelToken child() const;

  // Cancels this token and every child; later calls do nothing.
  void cancel() const;
  bool cancelled() const;

  // Waits until the token is cancelled or the time has passed; true when
  // cancelled.
  bool wait_for(std::chrono::steady_clock::duration d) const;
  bool wait_until(std::chrono::steady_clock::time_point t) const;
  // Waits until the token is cancelled.
  void wait() const;

  // Calls `f` once when the token is cancelled: at once, on this thread, when
  // it already is. The callback stays registered while the returned object
  // lives; destroying it unregisters the callback and, when the callback is
  // running on another thread at that moment, waits for it to finish.
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> f) const;

  // Whether two handles refer to the same token.
  bool same_as(const CancelToken& o) const { return state_ == o.state_; }

 private:
  struct State;
  explicit CancelToken(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
  friend class CancelRegistration;
};

class CancelRegistration {
 public:
  CancelRegistration();
  CancelRegistration(CancelRegistration&&) noexcept;
  CancelRegistration& operator=(CancelRegistration&&) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();

 private:
  friend class CancelToken;
  struct Impl;
  explicit CancelRegistration(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorlen
