// One village tick after a turn on villages of 10, 1,000 and 10,000
// placements, side by side in one run, and ticks from 8 agents of one
// settlement at once. Each village has the same busy state: the turn counts
// six cycles (the day's turn counter is put back before each tick), a placed
// construction project short of goods, 12 open plans of which two are
// approved (one carried out by the project, one waiting behind it), both
// flocks fed, both boats standing and a full Grain Patch. Only the number of
// placements differs.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "core/base/time.h"
#include "core/db/open.h"
#include "core/db/vorlens.h"
#include "core/state/state.h"
#include "core/village/install.h"
#include "core/village/tick.h"

namespace {

using namespace vorlen;

void must(const Status& s) {
  if (!s.ok()) {
    std::fprintf(stderr, "bench set-up failed: %s\n", s.error().render().c_str());
    std::exit(1);
  }
}

template <class T>
T must(Result<T> r) {
  if (!r.ok()) {
    std::fprintf(stderr, "bench set-up failed: %s\n", r.error().render().c_str());
    std::exit(1);
  }
  return std::move(r).value();
}

constexpr int kAgents = 8;

struct Village {
  std::filesystem::path dir;
  std::shared_ptr<CoreState> state;
  std::int64_t home = 0;
  std::vector<std::int64_t> agents;  // the Mayor first

  ~Village() {
    state.reset();
    std::filesystem::remove_all(dir);
  }

  // The state every tick starts from: a fresh day's first turns and fed
  // flocks (the project and the plans stay short and open by themselves).
  void reset_turn() {
    auto db = state->lock_db();
    must(db->execute("DELETE FROM day_counts WHERE vorlen_id=?", {home}));
    for (const char* flock : {"hens", "sheep"}) {
      must(
          db->execute("INSERT INTO kv(key,value) VALUES(?, '5') ON CONFLICT(key) DO UPDATE "
                      "SET value='5'",
                      {"flock_queued:" + std::string(flock) + ":" + std::to_string(home)}));
    }
  }
};

std::unique_ptr<Village> make_village(std::int64_t placements) {
  auto v = std::make_unique<Village>();
  v->dir =
      std::filesystem::temp_directory_path() /
      ("vorlen-village-bench-" + std::to_string(::getpid()) + "-" + std::to_string(placements));
  std::filesystem::remove_all(v->dir);
  std::filesystem::create_directories(v->dir);
  Paths paths = Paths::under(v->dir);
  db::Connection c = must(db::open_database(paths.db_path));
  auto tx = must(db::Transaction::begin(c, true));
  std::string now = now_rfc3339();
  std::int64_t home = must(db::insert_vorlen(c, "Brookfield", 0, 0));
  v->home = home;
  v->agents.push_back(
      must(db::insert_agent(c, home, "mayor", "Mayor", "lead", "rehearsal", {}, true)));
  for (int i = 1; i < kAgents; ++i) {
    v->agents.push_back(must(db::insert_agent(c, home, "agent" + std::to_string(i), "helper",
                                              "help", "rehearsal", {"read_file"}, false)));
  }
  for (const char* kind :
       {"meeting_hall", "market_square", "lighthouse", "quarry", "dock", "henhouse", "sheepfold",
        "boatyard", "rowing_skiff", "coastal_sailboat", "carpenters_bench", "ropewalk"}) {
    must(c.execute("INSERT INTO buildings(vorlen_id,kind,count) VALUES(?,?,1)", {home, kind}));
  }
  // The placements, on a grid; most are decorations and cottages.
  auto place =
      must(c.prepare("INSERT INTO placements(vorlen_id,thing,x,z,rot,status,created_at) "
                     "VALUES(?,?,?,?,0,'built',?)"));
  for (std::int64_t i = 0; i < placements; ++i) {
    must(place.bind({home, i % 3 ? "bench" : "cottage", static_cast<double>(i % 100) - 50,
                     static_cast<double>(i / 100) * 0.5 - 25, now}));
    must(place.run());
    must(place.reset());
  }
  // A placed project short of goods: the harbour wants far more than the
  // stores hold, and its workshops take their part of crafting for it.
  must(
      c.execute("INSERT INTO placements(vorlen_id,thing,x,z,rot,status,created_at) "
                "VALUES(?,'harbor',40,0,0,'site',?)",
                {home, now}));
  std::int64_t site = c.last_insert_rowid();
  for (const char* good : {"hay", "lumber", "stone", "wheat", "seed_grain"}) {
    must(c.execute("INSERT INTO stock(vorlen_id,resource,amount) VALUES(?,?,50)", {home, good}));
  }
  must(c.execute("INSERT INTO reserves(vorlen_id,resource,fixed,percent) VALUES(?,'hay',40,0)",
                 {home}));
  // 12 open plans: ten planned, the project's own and one waiting behind it.
  for (int i = 0; i < 10; ++i) {
    must(
        c.execute("INSERT INTO plans(vorlen_id,kind,what,by,status,created_at) "
                  "VALUES(?,'building','bench','mayor','planned',?)",
                  {home, now}));
  }
  must(
      c.execute("INSERT INTO plans(vorlen_id,kind,what,by,status,created_at) "
                "VALUES(?,'building','harbor','you','approved',?)",
                {home, now}));
  std::int64_t plan = c.last_insert_rowid();
  must(
      c.execute("INSERT INTO plans(vorlen_id,kind,what,by,status,created_at) "
                "VALUES(?,'building','festival_green','you','approved',?)",
                {home, now}));
  must(
      c.execute("INSERT INTO construction(vorlen_id,thing,placement_id,started_at,plan_id) "
                "VALUES(?,'harbor',?,?,?)",
                {home, site, now, plan}));
  // Both flocks on automatic feeding, both boats ready soon, a full patch.
  for (const char* flock : {"hens", "sheep"}) {
    must(c.execute("INSERT INTO kv(key,value) VALUES(?, '1')",
                   {"flock_auto:" + std::string(flock) + ":" + std::to_string(home)}));
  }
  for (int i = 0; i < 3; ++i) {
    must(c.execute("INSERT INTO plantings(vorlen_id,kind,growth,planted_at) VALUES(?,'grain',?,?)",
                   {home, i * 10, now}));
  }
  must(tx.commit());

  CoreStateInit init;
  init.paths = paths;
  v->state = CoreState::create(std::move(c), std::move(init));
  return v;
}

void BM_Tick(benchmark::State& bench) {
  village::install_village();
  auto v = make_village(bench.range(0));
  for (auto _ : bench) {
    bench.PauseTiming();
    v->reset_turn();
    bench.ResumeTiming();
    auto gained = village::village_tick(v->state, v->agents.front(), std::nullopt, 1.0);
    if (!gained.ok()) {
      bench.SkipWithError(gained.error().render().c_str());
      break;
    }
  }
  bench.counters["placements"] = static_cast<double>(bench.range(0));
}
BENCHMARK(BM_Tick)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Eight agents' turns end at once: their ticks queue on the settlement's
// village lock. The time is for all eight.
void BM_EightTicksAtOnce(benchmark::State& bench) {
  village::install_village();
  auto v = make_village(bench.range(0));
  for (auto _ : bench) {
    bench.PauseTiming();
    v->reset_turn();
    bench.ResumeTiming();
    std::latch go(kAgents);
    std::vector<std::thread> ticks;
    for (std::int64_t agent : v->agents) {
      ticks.emplace_back([&, agent] {
        go.arrive_and_wait();
        auto gained = village::village_tick(v->state, agent, std::nullopt, 1.0);
        if (!gained.ok())
          std::fprintf(stderr, "tick failed: %s\n", gained.error().render().c_str());
      });
    }
    for (auto& t : ticks) t.join();
  }
}
BENCHMARK(BM_EightTicksAtOnce)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
