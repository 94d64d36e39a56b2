// The operation `snapshot` on a settlement of a realistic size: two
// settlements, 20 agents, 50,000 messages in their sessions, and a village
// that has grown (buildings, placements, plantings, stores, plans, roads,
// traffic, carts). Each iteration builds the snapshot (with its housekeeping
// writes) and writes it as the operation's JSON value, as the dispatcher does.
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

std::shared_ptr<CoreState> make_settlement(const std::filesystem::path& dir) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  Paths paths = Paths::under(dir);
  db::Connection c = must(db::open_database(paths.db_path));
  auto tx = must(db::Transaction::begin(c, true));
  std::int64_t home = must(db::insert_vorlen(c, "Brookfield", 0, 0));
  std::int64_t other = must(db::insert_vorlen(c, "Riverside", 40, 10));
  must(db::insert_agent(c, home, "mayor", "Mayor", "lead", "rehearsal", {}, true));
  std::vector<std::int64_t> agents;
  for (int i = 1; i < 20; ++i) {
    agents.push_back(must(db::insert_agent(c, home, "agent" + std::to_string(i), "helper", "help",
                                           "rehearsal", {"read_file", "write_file"}, false)));
  }
  std::string now = now_rfc3339();
  // 50,000 messages spread over the agents' sessions.
  auto session = must(c.prepare("INSERT INTO sessions(agent_id, started_at) VALUES(?,?)"));
  auto message = must(c.prepare(
      "INSERT INTO messages(session_id,agent_id,role,kind,text,blocks,created_at) VALUES(?,?,?,?,?,?,?)"));
  std::vector<std::int64_t> sessions;
  for (std::int64_t agent : agents) {
    must(session.bind({agent, now}));
    must(session.run());
    must(session.reset());
    sessions.push_back(c.last_insert_rowid());
  }
  for (int m = 0; m < 50000; ++m) {
    std::size_t k = m % agents.size();
    must(message.bind({sessions[k], agents[k], m % 2 ? "assistant" : "user", "text",
                       "message number " + std::to_string(m) + " about the harvest", "[]", now}));
    must(message.run());
    must(message.reset());
  }
  // A village that has grown.
  const char* built[] = {"quarry", "carpenters_bench", "flour_mill", "meeting_hall", "dock",
                         "ropewalk", "henhouse", "sheepfold", "weavers_cottage", "communal_oven",
                         "stonemasons_shed", "market_square", "inn", "smokehouse", "boatyard",
                         "marsh_garden", "bench", "lantern_post", "rowing_skiff"};
  for (const char* kind : built) {
    must(c.execute("INSERT INTO buildings(vorlen_id,kind,count) VALUES(?,?,1)", {home, kind}));
    must(c.execute("INSERT INTO placements(vorlen_id,thing,x,z,rot,status,created_at) "
                   "VALUES(?,?,1,2,0,'built',?)", {home, kind, now}));
  }
  for (std::int64_t a : agents) {
    must(c.execute("INSERT INTO placements(vorlen_id,thing,agent_id,x,z,rot,status,created_at) "
                   "VALUES(?,'cottage',?,3,4,0,'built',?)", {home, a, now}));
  }
  for (const char* good : {"hay", "lumber", "stone", "plank", "cut_stone", "rope", "cloth", "bread",
                           "flour", "wool", "egg", "feather", "fish", "coin", "barrel"}) {
    must(c.execute("INSERT INTO stock(vorlen_id,resource,amount) VALUES(?,?,40)", {home, good}));
  }
  for (int i = 0; i < 3; ++i) {
    must(c.execute("INSERT INTO plantings(vorlen_id,kind,growth,planted_at) VALUES(?,'grain',?,?)",
                   {home, i * 10, now}));
  }
  for (int i = 0; i < 30; ++i) {
    must(c.execute("INSERT INTO plans(vorlen_id,kind,what,by,status,created_at) VALUES(?,'building',?,'mayor',?,?)",
                   {home, "lighthouse", i < 24 ? "built" : "planned", now}));
  }
  must(c.execute("INSERT INTO construction(vorlen_id,thing,started_at) VALUES(?,'lighthouse',?)", {home, now}));
  must(c.execute("INSERT INTO roads(a,b,uses) VALUES(?,?,80)", {home, other}));
  must(c.execute("INSERT INTO road_levels(a,b,level) VALUES(?,?,2)", {home, other}));
  for (std::size_t i = 0; i < agents.size(); ++i) {
    for (std::size_t j = i + 1; j < agents.size(); ++j) {
      must(c.execute("INSERT INTO traffic(a,b,uses) VALUES(?,?,?)",
                     {agents[i], agents[j], static_cast<std::int64_t>(i + j)}));
    }
  }
  for (int i = 0; i < 5; ++i) {
    must(c.execute("INSERT INTO carts(from_vorlen,to_vorlen,goods,left_at,arrives_at) VALUES(?,?,?,?,?)",
                   {home, other, R"({"hay":4})", now_millis(), now_millis() + 86400000}));
  }
  must(tx.commit());

  CoreStateInit init;
  init.paths = paths;
  agents::install_snapshot_readers();
  return CoreState::create(std::move(c), std::move(init));
}

void BM_Snapshot(benchmark::State& bench) {
  auto dir = std::filesystem::temp_directory_path() / ("vorlen-snapshot-bench-" + std::to_string(::getpid()));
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
  auto dir = std::filesystem::temp_directory_path() / ("vorlen-snapshot-bench-" + std::to_string(::getpid()));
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
  bench.counters["json_bytes"] = static_cast<double>(json_text(rpc::snapshot_json(*snapshot)).size());
  state.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SnapshotWrite)->Unit(benchmark::kMillisecond);

}  // namespace
