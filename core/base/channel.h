// An unbounded channel with many senders and one receiver: an agent's inbox.
//
// A send never waits and never fails for want of room; values are received
// in the order the sends took the channel's lock. `Sender` is copyable (each
// copy is one more sender); `Receiver` is move-only. The channel is closed
// for the receiver when every sender is gone and the queue is empty, and for
// the senders when the receiver is gone, which they learn from `send`, so a
// message for a worker that has ended can be answered instead of lost.
//
// The receiver blocks with an optional cancellation token and time limit;
// it never holds the channel's lock while it waits.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/base/cancel.h"
#include "core/base/recv.h"

namespace vorlen {

namespace detail {

template <class T>
struct ChannelState {
  std::mutex m;
  std::condition_variable cv;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& o) : s_(o.s_) { add(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(const Sender& o) {
    if (this != &o) {
      drop();
      s_ = o.s_;
      add();
    }
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Sender() { drop(); }

  // Queues `value`. Returns nothing when it was queued, and the value itself
  // when the receiver is gone (so the caller can still answer it).
  std::optional<T> send(T value) const {
    {
      std::lock_guard<std::mutex> l(s_->m);
      if (!s_->receiver_alive) return std::optional<T>(std::move(value));
      s_->queue.push_back(std::move(value));
    }
    s_->cv.notify_one();
    return std::nullopt;
  }

  // True when the receiver is gone.
  bool is_closed() const {
    std::lock_guard<std::mutex> l(s_->m);
    return !s_->receiver_alive;
  }

  // How many values are queued and not yet received.
  std::size_t size() const {
    std::lock_guard<std::mutex> l(s_->m);
    return s_->queue.size();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { add(); }

  void add() {
    if (!s_) return;
    std::lock_guard<std::mutex> l(s_->m);
    ++s_->senders;
  }
  void drop() {
    if (!s_) return;
    bool last;
    {
      std::lock_guard<std::mutex> l(s_->m);
      last = --s_->senders == 0;
    }
    if (last) s_->cv.notify_all();
    s_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver : public ReceiveCalls<Receiver<T>, Recv<T>> {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // A receive (recv, recv_until, recv_for) answers the next value; `closed`
  // once every sender is gone and the queue is empty.

  // A value when one is queued now; never waits.
  std::optional<T> try_recv() {
    std::lock_guard<std::mutex> l(s_->m);
    if (s_->queue.empty()) return std::nullopt;
    T v = std::move(s_->queue.front());
    s_->queue.pop_front();
    return v;
  }

  // Waits, without taking anything, until every sender is gone or `cancel`
  // fires; true when the senders are gone.
  bool wait_senders_gone(const CancelToken& cancel) {
    auto reg = cancel.on_cancel([s = s_] {
      std::lock_guard<std::mutex> l(s->m);
      s->cv.notify_all();
    });
    std::unique_lock<std::mutex> l(s_->m);
    s_->cv.wait(l, [&] { return s_->senders == 0 || cancel.cancelled(); });
    return s_->senders == 0;
  }

  // How many values are queued.
  std::size_t size() const {
    std::lock_guard<std::mutex> l(s_->m);
    return s_->queue.size();
  }

  // Refuses further sends and discards what is queued.
  void close() {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::lock_guard<std::mutex> l(s_->m);
      s_->receiver_alive = false;
      dropped.swap(s_->queue);
    }
    // `dropped` (which may hold reply channels) is destroyed outside the lock.
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}

  friend class ReceiveCalls<Receiver<T>, Recv<T>>;
  Recv<T> wait(const CancelToken* cancel, std::optional<SteadyTime> deadline) {
    // Registered before the lock is taken and dropped after it is released:
    // the callback takes the lock to wake us.
    CancelRegistration reg;
    if (cancel) {
      reg = cancel->on_cancel([s = s_] {
        std::lock_guard<std::mutex> l(s->m);
        s->cv.notify_all();
      });
    }
    std::unique_lock<std::mutex> l(s_->m);
    for (;;) {
      if (cancel && cancel->cancelled()) return RecvEnd::cancelled;
      if (!s_->queue.empty()) {
        T v = std::move(s_->queue.front());
        s_->queue.pop_front();
        return v;
      }
      if (s_->senders == 0) return RecvEnd::closed;
      if (deadline) {
        if (std::chrono::steady_clock::now() >= *deadline) return RecvEnd::timed_out;
        s_->cv.wait_until(l, *deadline);
      } else {
        s_->cv.wait(l);
      }
    }
  }

  std::shared_ptr<detail::ChannelState<T>> s_;
};

// A new channel: its first sender and its receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace vorlen
