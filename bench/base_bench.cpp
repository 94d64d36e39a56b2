// The event channel's fan-out: one sender, many receivers. Each event is
// kept once and copied per receiver outside the lock; this shows what a
// burst of events costs as the number of listeners (the window, phones)
// grows, and the inbox channel's hand-over for comparison.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "core/base/broadcast.h"
#include "core/base/channel.h"
#include "core/base/json.h"

namespace vorlen {
namespace {

OrderedJson sample_event() {
  OrderedJson e;
  e["type"] = "stream";
  e["agent_id"] = 7;
  e["text"] = std::string(120, 'x');
  return e;
}

// A burst of events, drained by each receiver in turn on one thread.
void BM_BroadcastFanOut(benchmark::State& state) {
  const auto receivers = static_cast<std::size_t>(state.range(0));
  constexpr int kBurst = 1024;
  BroadcastSender<OrderedJson> tx;
  std::vector<BroadcastReceiver<OrderedJson>> rx;
  for (std::size_t i = 0; i < receivers; ++i) rx.push_back(tx.subscribe());
  const OrderedJson event = sample_event();
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) tx.send(event);
    for (auto& r : rx) {
      for (int i = 0; i < kBurst; ++i) benchmark::DoNotOptimize(r.recv().take());
    }
  }
  state.SetItemsProcessed(state.iterations() * kBurst * static_cast<std::int64_t>(receivers));
}
BENCHMARK(BM_BroadcastFanOut)->Arg(1)->Arg(4)->Arg(16)->Arg(64);

// The same with every receiver on a thread of its own, reading as the
// sender writes: the lock is contended, and slow readers may lag.
void BM_BroadcastFanOutThreads(benchmark::State& state) {
  const auto receivers = static_cast<std::size_t>(state.range(0));
  constexpr int kBurst = 4096;
  const OrderedJson event = sample_event();
  for (auto _ : state) {
    BroadcastSender<OrderedJson> tx;
    std::vector<std::thread> readers;
    std::vector<BroadcastReceiver<OrderedJson>> rx;
    for (std::size_t i = 0; i < receivers; ++i) rx.push_back(tx.subscribe());
    for (auto& r : rx) {
      readers.emplace_back([&r] {
        std::uint64_t seen = 0;
        while (seen < kBurst) {
          auto got = r.recv();
          if (got.ok()) {
            ++seen;
          } else if (auto missed = got.lagged()) {
            seen += *missed;
          } else {
            return;
          }
        }
      });
    }
    for (int i = 0; i < kBurst; ++i) tx.send(event);
    for (auto& t : readers) t.join();
  }
  state.SetItemsProcessed(state.iterations() * kBurst * static_cast<std::int64_t>(receivers));
}
BENCHMARK(BM_BroadcastFanOutThreads)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();

void BM_InboxHandOver(benchmark::State& state) {
  auto [tx, rx] = channel<std::string>();
  const std::string text(200, 'm');
  for (auto _ : state) {
    tx.send(text);
    benchmark::DoNotOptimize(rx.recv().take());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InboxHandOver);

}  // namespace
}  // namespace vorlen
