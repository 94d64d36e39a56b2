// A one-shot channel: one value from one sender to one receiver, such as the
// answer to a question between agents or to a petition.
//
// Both ends are move-only. `send` consumes the sender; when the receiver is
// already gone the value comes back, so the caller can take another road with
// it (a petition's answer then goes to the agent's inbox). A sender destroyed
// without sending closes the channel: the receiver gets `closed`.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/base/cancel.h"
#include "core/base/recv.h"

namespace vorlen {

namespace detail {

template <class T>
struct OneshotState {
  std::mutex m;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { drop(); }

  // Hands the value over. Returns nothing when the receiver can take it, and
  // the value itself when the receiver is gone. The sender is used up.
  std::optional<T> send(T value) && {
    auto s = std::move(s_);
    {
      std::lock_guard<std::mutex> l(s->m);
      s->sender_alive = false;
      if (!s->receiver_alive) return std::optional<T>(std::move(value));
      s->value.emplace(std::move(value));
    }
    s->cv.notify_all();
    return std::nullopt;
  }

  // True when the receiver is gone (nobody waits for the value any more).
  bool is_closed() const {
    std::lock_guard<std::mutex> l(s_->m);
    return !s_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  void drop() {
    if (!s_) return;
    {
      std::lock_guard<std::mutex> l(s_->m);
      s_->sender_alive = false;
    }
    s_->cv.notify_all();
    s_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
class OneshotReceiver : public ReceiveCalls<OneshotReceiver<T>, Recv<T>> {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { drop(); }

  // A receive (recv, recv_until, recv_for) answers the value; `closed` when
  // the sender went away without sending. A value is given out once; a
  // second receive answers `closed`.

  // The value when it has arrived; never waits.
  std::optional<T> try_recv() {
    std::lock_guard<std::mutex> l(s_->m);
    std::optional<T> v = std::move(s_->value);
    s_->value.reset();
    return v;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}

  void drop() {
    if (!s_) return;
    std::optional<T> dropped;
    {
      std::lock_guard<std::mutex> l(s_->m);
      s_->receiver_alive = false;
      dropped.swap(s_->value);
    }
    s_.reset();
  }

  friend class ReceiveCalls<OneshotReceiver<T>, Recv<T>>;
  Recv<T> wait(const CancelToken* cancel, std::optional<SteadyTime> deadline) {
    CancelRegistration reg;  // outlives the lock below; see channel.h
    if (cancel) {
      reg = cancel->on_cancel([s = s_] {
        std::lock_guard<std::mutex> l(s->m);
        s->cv.notify_all();
      });
    }
    std::unique_lock<std::mutex> l(s_->m);
    for (;;) {
      if (cancel && cancel->cancelled()) return RecvEnd::cancelled;
      if (s_->value) {
        T v = std::move(*s_->value);
        s_->value.reset();
        return v;
      }
      if (!s_->sender_alive) return RecvEnd::closed;
      if (deadline) {
        if (std::chrono::steady_clock::now() >= *deadline) return RecvEnd::timed_out;
        s_->cv.wait_until(l, *deadline);
      } else {
        s_->cv.wait(l);
      }
    }
  }

  std::shared_ptr<detail::OneshotState<T>> s_;
};

// A new one-shot channel.
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace vorlen
