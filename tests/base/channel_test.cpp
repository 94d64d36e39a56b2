// Cancellation tokens and the three channels: ordering, closing from either
// end, cancellation and time limits of the blocking receives, and the
// broadcast channel's lag report.
#include "core/base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/base/broadcast.h"
#include "core/base/cancel.h"
#include "core/base/oneshot.h"

namespace vorlen {
namespace {

using namespace std::chrono_literals;

// Long enough never to fire in a passing test; a failing one ends instead of
// hanging.
constexpr auto kNever = 10s;

// ---- Cancellation ----

TEST(CancelToken, ChildrenFollowTheirParentNotTheOtherWay) {
  CancelToken root;
  CancelToken child = root.child();
  CancelToken grandchild = child.child();
  CancelToken sibling = root.child();

  child.cancel();
  EXPECT_TRUE(child.cancelled());
  EXPECT_TRUE(grandchild.cancelled());
  EXPECT_FALSE(root.cancelled());
  EXPECT_FALSE(sibling.cancelled());

  root.cancel();
  EXPECT_TRUE(sibling.cancelled());
  EXPECT_TRUE(root.child().cancelled()) << "a child of a cancelled token is born cancelled";
}

TEST(CancelToken, CopiesShareOneToken) {
  CancelToken a;
  CancelToken b = a;
  b.cancel();
  EXPECT_TRUE(a.cancelled());
  EXPECT_TRUE(a.same_as(b));
  EXPECT_FALSE(a.same_as(CancelToken()));
}

TEST(CancelToken, CallbacksRunOnceAndStopWhenUnregistered) {
  CancelToken t;
  int calls = 0, dropped_calls = 0;
  auto reg = t.on_cancel([&] { ++calls; });
  {
    auto gone = t.on_cancel([&] { ++dropped_calls; });
  }
  t.cancel();
  t.cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(dropped_calls, 0);

  int late = 0;
  auto now = t.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1) << "registered on a cancelled token: runs at once";
}

TEST(CancelToken, WaitEndsOnCancelOrTimeLimit) {
  CancelToken t;
  EXPECT_FALSE(t.wait_for(10ms));
  std::thread canceller([t] { t.cancel(); });
  EXPECT_TRUE(t.wait_for(kNever));
  canceller.join();
  t.wait();  // returns at once now
}

TEST(CancelToken, ParentCancelWakesAWaitOnAChild) {
  CancelToken root;
  CancelToken child = root.child();
  std::thread canceller([root] { root.cancel(); });
  EXPECT_TRUE(child.wait_for(kNever));
  canceller.join();
}

// ---- Unbounded channel ----

TEST(Channel, KeepsOrderAndClosesWhenEverySenderIsGone) {
  auto [tx, rx] = channel<int>();
  auto tx2 = tx;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(tx.send(i), std::nullopt);
  EXPECT_EQ(tx2.send(5), std::nullopt);
  { auto gone = std::move(tx); }
  for (int i = 0; i < 6; ++i) {
    auto r = rx.recv();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), i);
  }
  EXPECT_TRUE(rx.try_recv() == std::nullopt);
  EXPECT_TRUE(rx.recv_for(1ms).is(RecvEnd::timed_out)) << "a sender is left";
  { auto gone = std::move(tx2); }
  EXPECT_TRUE(rx.recv().is(RecvEnd::closed));
}

TEST(Channel, QueuedValuesOutliveTheSenders) {
  auto [tx, rx] = channel<std::string>();
  tx.send("a");
  tx.send("b");
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.recv().take(), "a");
  EXPECT_EQ(rx.recv().take(), "b");
  EXPECT_TRUE(rx.recv().is(RecvEnd::closed));
}

TEST(Channel, SendToAGoneReceiverGivesTheValueBack) {
  auto [tx, rx] = channel<std::string>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  auto back = tx.send("hello");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, "hello");
}

TEST(Channel, ReceiveEndsWhenCancelled) {
  auto [tx, rx] = channel<int>();
  CancelToken t;
  std::thread canceller([t] { t.cancel(); });
  EXPECT_TRUE(rx.recv(t).is(RecvEnd::cancelled));
  canceller.join();
  // Cancelled comes first even with a value waiting.
  tx.send(1);
  EXPECT_TRUE(rx.recv_for(kNever, t).is(RecvEnd::cancelled));
  EXPECT_EQ(rx.try_recv(), 1);
}

TEST(Channel, AReceiverWokenBySendAnotherThread) {
  auto [tx, rx] = channel<int>();
  std::thread sender([tx = std::move(tx)] { tx.send(42); });
  auto r = rx.recv_for(kNever);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), 42);
  sender.join();
}

TEST(Channel, ManySendersLoseNothingAndKeepEachSendersOrder) {
  constexpr int kSenders = 4, kEach = 2000;
  auto [tx, rx] = channel<std::pair<int, int>>();
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([tx, s] {
      for (int i = 0; i < kEach; ++i) tx.send({s, i});
    });
  }
  { auto gone = std::move(tx); }
  std::vector<int> next(kSenders, 0);
  int total = 0;
  for (;;) {
    auto r = rx.recv_for(kNever);
    if (!r.ok()) {
      EXPECT_TRUE(r.is(RecvEnd::closed));
      break;
    }
    auto [s, i] = r.value();
    EXPECT_EQ(i, next[s]) << "sender " << s;
    next[s] = i + 1;
    ++total;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(total, kSenders * kEach);
}

TEST(Channel, WaitSendersGoneEndsOnCloseOrCancel) {
  auto [tx, rx] = channel<int>();
  CancelToken t;
  std::thread dropper([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
  EXPECT_TRUE(rx.wait_senders_gone(t));
  dropper.join();

  auto [tx2, rx2] = channel<int>();
  t.cancel();
  EXPECT_FALSE(rx2.wait_senders_gone(t));
}

// ---- One-shot ----

TEST(Oneshot, DeliversOneValue) {
  auto [tx, rx] = oneshot<std::string>();
  std::thread sender(
      [tx = std::move(tx)]() mutable { EXPECT_EQ(std::move(tx).send("yes"), std::nullopt); });
  auto r = rx.recv_for(kNever);
  sender.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), "yes");
  EXPECT_TRUE(rx.recv().is(RecvEnd::closed)) << "given out once";
}

TEST(Oneshot, SenderGoneWithoutSendingCloses) {
  auto [tx, rx] = oneshot<int>();
  { auto gone = std::move(tx); }
  EXPECT_TRUE(rx.recv().is(RecvEnd::closed));
}

TEST(Oneshot, ReceiverGoneGivesTheValueBack) {
  auto [tx, rx] = oneshot<std::string>();
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  auto back = std::move(tx).send("answer");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, "answer");
}

TEST(Oneshot, TimedAndCancelledReceives) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_TRUE(rx.recv_for(5ms).is(RecvEnd::timed_out));
  CancelToken t;
  t.cancel();
  EXPECT_TRUE(rx.recv(t).is(RecvEnd::cancelled));
  std::move(tx).send(3);
  EXPECT_EQ(rx.try_recv(), 3);
}

// ---- Broadcast ----

TEST(Broadcast, EveryReceiverGetsEveryLaterValueInOrder) {
  BroadcastSender<int> tx(16);
  EXPECT_EQ(tx.send(-1), 0u) << "nobody subscribed: dropped";
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  EXPECT_EQ(tx.send(1), 2u);
  auto late = tx.subscribe();
  EXPECT_EQ(tx.send(2), 3u);

  for (auto* r : {&a, &b}) {
    EXPECT_EQ(r->recv().take(), 1);
    EXPECT_EQ(r->recv().take(), 2);
    EXPECT_EQ(r->try_recv().end(), RecvEnd::timed_out);
  }
  EXPECT_EQ(late.recv().take(), 2) << "sees only what came after it subscribed";
}

TEST(Broadcast, ALaggingReceiverLearnsHowManyItMissed) {
  BroadcastSender<int> tx(4);
  auto slow = tx.subscribe();
  auto fast = tx.subscribe();
  for (int i = 0; i < 10; ++i) {
    tx.send(i);
    EXPECT_EQ(fast.recv().take(), i);
  }
  auto r = slow.recv();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.lagged(), 6u);
  // Then the oldest values still kept, in order.
  for (int i = 6; i < 10; ++i) EXPECT_EQ(slow.recv().take(), i);
  EXPECT_EQ(slow.try_recv().end(), RecvEnd::timed_out);
  // Once caught up it lags no more.
  tx.send(10);
  EXPECT_EQ(slow.recv().take(), 10);
}

TEST(Broadcast, TheEventCapacityIs4096) {
  BroadcastSender<int> tx;
  auto r = tx.subscribe();
  for (int i = 0; i < 4096 + 3; ++i) tx.send(i);
  EXPECT_EQ(r.recv().lagged(), 3u);
  EXPECT_EQ(r.recv().take(), 3);
}

// Heavy values go, oldest first, once the kept ones pass the weight; the
// newest stays however heavy it is.
TEST(Broadcast, ValuesAreKeptWithinTheirWeight) {
  BroadcastSender<std::string> tx(16, 100, [](const std::string& s) { return s.size(); });
  auto slow = tx.subscribe();
  auto fast = tx.subscribe();
  for (char c : std::string("abcdef")) {
    tx.send(std::string(30, c));
    EXPECT_EQ(fast.recv().take(), std::string(30, c));
  }
  // 90 of the 180 sent fit: d, e, f.
  EXPECT_EQ(slow.recv().lagged(), 3u);
  for (char c : std::string("def")) EXPECT_EQ(slow.recv().take(), std::string(30, c));
  tx.send(std::string(500, 'g'));
  EXPECT_EQ(fast.recv().take(), std::string(500, 'g'));
  tx.send("h");
  EXPECT_EQ(slow.recv().lagged(), 1u) << "g went once h came";
  EXPECT_EQ(slow.recv().take(), "h");
  // Light values are bounded by the count alone.
  for (int i = 0; i < 20; ++i) tx.send("i");
  EXPECT_EQ(slow.recv().lagged(), 4u);
}

TEST(Broadcast, ClosedWhenEverySenderIsGoneAndAllIsRead) {
  std::optional<BroadcastReceiver<int>> r;
  {
    BroadcastSender<int> tx(4);
    BroadcastSender<int> copy = tx;
    r.emplace(tx.subscribe());
    copy.send(7);
  }
  EXPECT_EQ(r->recv().take(), 7);
  EXPECT_EQ(r->recv().end(), RecvEnd::closed);
}

TEST(Broadcast, DroppedReceiversStopCounting) {
  BroadcastSender<int> tx(4);
  {
    auto r = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 1u);
  }
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_EQ(tx.send(1), 0u);
}

TEST(Broadcast, BlockingReceiveWakesOnSendAndOnCancel) {
  BroadcastSender<std::string> tx(8);
  auto r = tx.subscribe();
  std::thread sender([&tx] { tx.send("event"); });
  auto got = r.recv_for(kNever);
  sender.join();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), "event");

  CancelToken t;
  std::thread canceller([t] { t.cancel(); });
  EXPECT_EQ(r.recv(t).end(), RecvEnd::cancelled);
  canceller.join();
  EXPECT_EQ(r.recv_for(2ms).end(), RecvEnd::timed_out);
}

TEST(Broadcast, ConcurrentSendersAndReceiversAccountForEveryValue) {
  constexpr int kSenders = 3, kEach = 3000;
  BroadcastSender<int> tx(64);
  std::vector<BroadcastReceiver<int>> receivers;
  for (int i = 0; i < 3; ++i) receivers.push_back(tx.subscribe());
  std::vector<std::thread> readers;
  std::vector<std::atomic<std::uint64_t>> seen(receivers.size());
  CancelToken done;
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    readers.emplace_back([&, i] {
      for (;;) {
        auto r = receivers[i].recv(done);
        if (r.ok()) {
          ++seen[i];
        } else if (auto missed = r.lagged()) {
          seen[i] += *missed;
        } else {
          return;
        }
      }
    });
  }
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&tx] {
      for (int i = 0; i < kEach; ++i) tx.send(i);
    });
  }
  for (auto& t : senders) t.join();
  // Every value is either received or reported missed; wait for the readers
  // to account for all of them, then stop them.
  const auto deadline = std::chrono::steady_clock::now() + kNever;
  for (auto& n : seen) {
    while (n.load() < std::uint64_t(kSenders * kEach) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  }
  done.cancel();
  for (auto& t : readers) t.join();
  for (auto& n : seen) EXPECT_EQ(n.load(), std::uint64_t(kSenders * kEach));
}

}  // namespace
}  // namespace vorlen
