// The bridge end to end over loopback sockets:
//   - a WebSocket round trip of a small operation from a local connection:
//     `whoami` (answered at the bridge) and `saves` (through the dispatcher);
//   - the fan-out of events to 50 signed-in connections, every connection
//     reading every event (a lost or reordered event aborts the run).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/bridge/bridge.h"
#include "core/db/open.h"
#include "core/rpc/events.h"
#include "core/settings/settings.h"
#include "core/state/state.h"
#include "tests/fakes/ws_client.h"

using namespace vorlen;

namespace {

[[noreturn]] void fail(const Error& e) {
  std::fprintf(stderr, "bridge_bench: %s\n", e.render().c_str());
  std::abort();
}

std::filesystem::path& folder() {
  static std::filesystem::path p;
  return p;
}

struct Setup {
  std::shared_ptr<CoreState> core;
  std::unique_ptr<bridge::Bridge> bridge;

  Setup() {
    auto root = std::filesystem::temp_directory_path() /
                ("dunmir-bridge-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root);
    folder() = root;
    std::atexit([] { std::filesystem::remove_all(folder()); });
    Paths paths = Paths::under(root);
    auto settings = load_settings(paths.settings_path);
    auto db = db::open_memory_database();
    if (!settings) fail(settings.error());
    if (!db) fail(db.error());
    core = CoreState::create(
        std::move(db).value(),
        CoreStateInit{.paths = paths,
                      .settings = std::make_shared<const Settings>(settings.take())});
    bridge::BridgeOptions o;
    o.bind_host = "127.0.0.1";
    auto b = bridge::start_bridge(core, 0, bridge::UiSource::folder(root), std::nullopt, o);
    if (!b) {
      std::fprintf(stderr, "%s\n", b.error().render().c_str());
      std::abort();
    }
    bridge = b.take();
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

std::unique_ptr<fakes::WsClient> signed_in() {
  auto c = fakes::WsClient::connect(setup().bridge->port());
  if (!c || !c->read()) std::abort();  // {"auth":"ok","local":true}
  return c;
}

void round_trip(benchmark::State& state, const char* op) {
  auto c = signed_in();
  std::string frame = std::string(R"({"id":1,"req":{"op":")") + op + R"("}})";
  for (auto _ : state) {
    c->send_text(frame);
    auto answer = c->read(std::chrono::seconds(10));
    if (!answer) state.SkipWithError("no answer");
    benchmark::DoNotOptimize(answer);
  }
}

void BM_RoundTripWhoami(benchmark::State& state) { round_trip(state, "whoami"); }
void BM_RoundTripSaves(benchmark::State& state) { round_trip(state, "saves"); }

void BM_FanOut50(benchmark::State& state) {
  constexpr int kConnections = 50;
  const int events = static_cast<int>(state.range(0));
  auto& s = setup();
  std::vector<std::unique_ptr<fakes::WsClient>> clients;
  for (int i = 0; i < kConnections; ++i) clients.push_back(signed_in());
  // A connection answers requests only once its event receiver exists, so
  // one answered request per connection means every one of them will see
  // the events emitted from now on.
  for (auto& c : clients) {
    c->send_text(R"({"id":0,"req":{"op":"whoami"}})");
    if (!c->read(std::chrono::seconds(10))) std::abort();
  }
  std::int64_t delivered = 0;
  int round = 0;
  for (auto _ : state) {
    ++round;
    for (int i = 0; i < events; ++i) {
      s.core->emit_event(rpc::notice_event(std::to_string(round) + ":" + std::to_string(i)));
    }
    for (auto& c : clients) {
      for (int i = 0; i < events; ++i) {
        auto f = c->read(std::chrono::seconds(10));
        std::string want = R"({"event":{"text":")" + std::to_string(round) + ":" +
                           std::to_string(i) + R"(","type":"notice"}})";
        if (!f || *f != want) {
          state.SkipWithError("an event was lost or reordered");
          return;
        }
        ++delivered;
      }
    }
  }
  state.counters["events_delivered"] = static_cast<double>(delivered);
  state.counters["deliveries_per_s"] =
      benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_RoundTripWhoami)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTripSaves)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FanOut50)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();
