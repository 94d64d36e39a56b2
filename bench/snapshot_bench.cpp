// The operation `snapshot` on a settlement of a realistic size: two
// settlements, 20 agents, 50,000 messages in their sessions, and a village
// that has grown (buildings, placements, plantings, stores, plans, roads,
// traffic, carts). Each iteration builds the snapshot (with its housekeeping
// writes) and writes it as the operation's JSON value, as the dispatcher does.
// The village is tests/rpc/grown_village.h's, which the snapshot test
// records small.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/agents/worker.h"
#include "core/base/time.h"
#include "core/db/open.h"
#include "core/db/vorlens.h"
#include "core/rpc/snapshot.h"
#include "core/state/state.h"
#include "tests/rpc/grown_village.h"

namespace {

using namespace vorlen;

template <class T>
T must(Result<T> r) {
  if (!r.ok()) {
    std::fprintf(stderr, "bench set-up failed: %s\n", r.error().render().c_str());
    std::exit(1);
  }
  return std::move(r).value();
}

std::shared_ptr<CoreState> make_settlement(const std::filesystem::path& dir) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  Paths paths = Paths::under(dir);
  db::Connection c = must(db::open_database(paths.db_path));
  // The village the snapshot test records, at its full size.
  testing_village::grow_village(c, {19, 50'000});
  CoreStateInit init;
  init.paths = paths;
  agents::install_snapshot_readers();
  return CoreState::create(std::move(c), std::move(init));
}

void BM_Snapshot(benchmark::State& bench) {
  auto dir = std::filesystem::temp_directory_path() /
             ("vorlen-snapshot-bench-" + std::to_string(::getpid()));
  auto state = make_settlement(dir);
  for (auto _ : bench) {
    auto snapshot = rpc::build_snapshot(*state);
    if (!snapshot.ok()) {
      bench.SkipWithError(snapshot.error().render().c_str());
      break;
    }
    Json value = rpc::snapshot_json(*snapshot);
    benchmark::DoNotOptimize(value);
  }
  state.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond);

// The writer alone: one built snapshot written as the operation's value.
void BM_SnapshotWrite(benchmark::State& bench) {
  auto dir = std::filesystem::temp_directory_path() /
             ("vorlen-snapshot-bench-" + std::to_string(::getpid()));
  auto state = make_settlement(dir);
  auto snapshot = rpc::build_snapshot(*state);
  if (!snapshot.ok()) {
    bench.SkipWithError(snapshot.error().render().c_str());
    return;
  }
  for (auto _ : bench) {
    Json value = rpc::snapshot_json(*snapshot);
    benchmark::DoNotOptimize(value);
  }
  bench.counters["json_bytes"] =
      static_cast<double>(json_text(rpc::snapshot_json(*snapshot)).size());
  state.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SnapshotWrite)->Unit(benchmark::kMillisecond);

}  // namespace
