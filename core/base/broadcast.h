// A broadcast channel of fixed capacity: the core state's event channel.
//
// Every value sent reaches every receiver that exists at that moment, in
// order. A send never waits: the channel keeps the newest `capacity` values,
// and a full channel overwrites its oldest one. A receiver that falls more
// than `capacity` values behind loses the oldest ones it had not seen; its
// next receive reports how many it missed (`lagged`) and the one after goes
// on with the oldest value still kept. A value sent while nobody is
// subscribed is dropped; a receiver sees only what is sent after it
// subscribed.
//
// Values are kept once, behind shared pointers, and copied for a receiver
// outside the channel's lock, so a slow reader never holds up a sender.
//
// A channel may also keep its values within a weight (their bytes, as a
// function the sender is given counts them): past it the oldest values go,
// however few are kept, and receivers that had not read them miss them as
// above. The newest value always stays. Without it, values that grow (the
// text of a long reply, sent again with every piece) would hold `capacity`
// times their size long after every receiver read them.
#pragma once

#include <cassert>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/cancel.h"
#include "core/base/recv.h"

namespace vorlen {

inline constexpr std::size_t kEventCapacity = 4096;

// What a broadcast receive gives: a value, the number of values missed, or
// why there is neither.
template <class T>
class BroadcastRecv {
 public:
  struct Lagged {
    std::uint64_t missed;
  };
  BroadcastRecv(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  BroadcastRecv(Lagged l) : v_(std::in_place_index<1>, l) {}
  BroadcastRecv(RecvEnd end) : v_(std::in_place_index<2>, end) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() {
    assert(ok() && "value() of an empty receive");
    return std::get<0>(v_);
  }
  T take() { return std::move(value()); }
  // How many values this receiver missed, when that is what it got.
  std::optional<std::uint64_t> lagged() const {
    if (v_.index() != 1) return std::nullopt;
    return std::get<1>(v_).missed;
  }
  // Why there is no value: closed, cancelled or timed out; nullopt for a
  // value or a lag report.
  std::optional<RecvEnd> end() const {
    if (v_.index() != 2) return std::nullopt;
    return std::get<2>(v_);
  }

 private:
  std::variant<T, Lagged, RecvEnd> v_;
};

namespace detail {

template <class T>
struct BroadcastState {
  BroadcastState(std::size_t cap, std::size_t max_w, std::function<std::size_t(const T&)> w)
      : capacity(cap), max_weight(max_w), weigh(std::move(w)), ring(cap), weights(cap, 0) {}
  std::mutex m;
  std::condition_variable cv;
  const std::size_t capacity;
  const std::size_t max_weight;                      // 0: no bound but the count
  const std::function<std::size_t(const T&)> weigh;  // unset: no bound but the count
  std::vector<std::shared_ptr<const T>> ring;        // value with sequence n at n % capacity
  std::vector<std::size_t> weights;                  // of the value in the same slot
  std::size_t weight = 0;                            // of every value kept
  std::uint64_t next = 0;                            // sequence number of the next value kept
  std::uint64_t first = 0;                           // the oldest value the weight bound kept
  std::size_t senders = 0;
  std::size_t receivers = 0;
  std::size_t waiting = 0;  // receivers asleep on `cv`; a send wakes only those

  std::uint64_t oldest() const {
    std::uint64_t by_count = next > capacity ? next - capacity : 0;
    return first > by_count ? first : by_count;
  }
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::size_t capacity = kEventCapacity)
      : BroadcastSender(capacity, 0, nullptr) {}
  // Keeps at most `capacity` values and, beyond the newest, at most
  // `max_weight` of what `weigh` counts.
  BroadcastSender(std::size_t capacity, std::size_t max_weight,
                  std::function<std::size_t(const T&)> weigh)
      : s_(std::make_shared<detail::BroadcastState<T>>(capacity < 1 ? 1 : capacity, max_weight,
                                                       std::move(weigh))) {
    s_->senders = 1;
  }
  BroadcastSender(const BroadcastSender& o) : s_(o.s_) {
    std::lock_guard<std::mutex> l(s_->m);
    ++s_->senders;
  }
  BroadcastSender& operator=(const BroadcastSender& o) {
    if (this != &o) {
      BroadcastSender copy(o);
      std::swap(s_, copy.s_);
    }
    return *this;
  }
  ~BroadcastSender() {
    {
      std::lock_guard<std::mutex> l(s_->m);
      --s_->senders;
    }
    s_->cv.notify_all();
  }

  // Sends `value` to every current receiver; returns how many there were
  // (0: the value was dropped). Never waits for a receiver.
  std::size_t send(T value) const {
    const bool weighed = s_->weigh && s_->max_weight > 0;
    const std::size_t weight = weighed ? s_->weigh(value) : 0;
    auto p = std::make_shared<const T>(std::move(value));
    std::shared_ptr<const T> overwritten;            // released outside the lock
    std::vector<std::shared_ptr<const T>> released;  // so are these
    std::size_t n;
    bool wake;
    {
      std::lock_guard<std::mutex> l(s_->m);
      n = s_->receivers;
      if (n == 0) return 0;
      const std::size_t at = s_->next % s_->capacity;
      overwritten = std::move(s_->ring[at]);
      s_->weight -= s_->weights[at];
      s_->ring[at] = std::move(p);
      s_->weights[at] = weight;
      s_->weight += weight;
      ++s_->next;
      if (weighed) {
        std::uint64_t oldest = s_->oldest();
        while (s_->weight > s_->max_weight && oldest + 1 < s_->next) {
          const std::size_t old = oldest % s_->capacity;
          released.push_back(std::move(s_->ring[old]));
          s_->weight -= s_->weights[old];
          s_->weights[old] = 0;
          ++oldest;
        }
        s_->first = oldest;
      }
      wake = s_->waiting > 0;
    }
    if (wake) s_->cv.notify_all();
    return n;
  }

  // A new receiver that sees every value sent from now on.
  BroadcastReceiver<T> subscribe() const {
    std::lock_guard<std::mutex> l(s_->m);
    ++s_->receivers;
    return BroadcastReceiver<T>(s_, s_->next);
  }

  std::size_t receiver_count() const {
    std::lock_guard<std::mutex> l(s_->m);
    return s_->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> s_;
};

template <class T>
class BroadcastReceiver : public ReceiveCalls<BroadcastReceiver<T>, BroadcastRecv<T>> {
 public:
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : s_(std::move(o.s_)), pos_(o.pos_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
      pos_ = o.pos_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { drop(); }

  // A receive (recv, recv_until, recv_for) answers the next value, or the
  // count of values missed; `closed` once every sender is gone and
  // everything kept has been read.

  // What is waiting now, without blocking: a value, a lag report, or
  // `timed_out` when nothing is (`closed` when nothing ever will be).
  BroadcastRecv<T> try_recv() { return wait(nullptr, SteadyTime::min()); }

 private:
  friend class BroadcastSender<T>;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, std::uint64_t pos)
      : s_(std::move(s)), pos_(pos) {}

  void drop() {
    if (!s_) return;
    std::lock_guard<std::mutex> l(s_->m);
    --s_->receivers;
    s_.reset();
  }

  friend class ReceiveCalls<BroadcastReceiver<T>, BroadcastRecv<T>>;
  BroadcastRecv<T> wait(const CancelToken* cancel, std::optional<SteadyTime> deadline) {
    using Lagged = typename BroadcastRecv<T>::Lagged;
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
      std::uint64_t oldest = s_->oldest();
      if (pos_ < oldest) {
        Lagged lag{oldest - pos_};
        pos_ = oldest;
        return lag;
      }
      if (pos_ < s_->next) {
        std::shared_ptr<const T> p = s_->ring[pos_ % s_->capacity];
        ++pos_;
        l.unlock();
        return T(*p);
      }
      if (s_->senders == 0) return RecvEnd::closed;
      if (deadline && std::chrono::steady_clock::now() >= *deadline) return RecvEnd::timed_out;
      ++s_->waiting;
      if (deadline) {
        s_->cv.wait_until(l, *deadline);
      } else {
        s_->cv.wait(l);
      }
      --s_->waiting;
    }
  }

  std::shared_ptr<detail::BroadcastState<T>> s_;
  std::uint64_t pos_;
};

}  // namespace vorlen
