// Fills a data folder with a large realm for the village view's end-to-end
// run: six settlements with landscape seeds, 120 agents, every kind of
// thing that stands on the map, stock, plantings, a construction project
// with its site placed, roads, traffic between cottages and carts under way.
//
//   village_fixture <data folder>
//
// The program then opens the folder as it would any other.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/time.h"
#include "core/db/kv.h"
#include "core/db/open.h"
#include "core/db/vorlens.h"
#include "core/rpc/snapshot_catalog.h"
#include "core/state/state.h"
#include "core/vorlen/founding.h"

namespace {

using namespace vorlen;

[[noreturn]] void fail(const Error& e) {
  std::fprintf(stderr, "village_fixture: %s\n", e.render().c_str());
  std::exit(1);
}

void must(const Status& s) {
  if (!s.ok()) fail(s.error());
}

template <class T>
T must(Result<T> r) {
  if (!r.ok()) fail(r.error());
  return std::move(r).value();
}

bool stands_on_map(rpc::Kind k) {
  return k == rpc::Kind::building || k == rpc::Kind::landmark || k == rpc::Kind::land ||
         k == rpc::Kind::decoration;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: village_fixture <data folder>\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  Paths paths = Paths::under(dir);
  db::Connection c = must(db::open_database(paths.db_path));
  auto tx = must(db::Transaction::begin(c, true));
  const std::string now = now_rfc3339();
  const std::int64_t ms = now_millis();

  std::vector<std::int64_t> settlements;
  std::vector<std::vector<std::int64_t>> agents;
  for (std::size_t v = 0; v < 6; ++v) {
    auto [x, z] = founding::next_vorlen_spot(v);
    std::int64_t id = must(db::insert_vorlen(c, "Hamlet " + std::to_string(v + 1), x, z));
    must(db::set_vorlen_seed(c, id, static_cast<std::int64_t>(1000 + 7919 * v)));
    settlements.push_back(id);
    std::vector<std::int64_t> own;
    own.push_back(must(db::insert_agent(c, id, "mayor", "Mayor", "lead", "rehearsal", {}, true)));
    for (int i = 1; i < 20; ++i) {
      own.push_back(must(db::insert_agent(c, id, "agent" + std::to_string(i), "helper", "help",
                                          "rehearsal", {"read_file"}, false)));
    }
    agents.push_back(std::move(own));
  }
  must(db::kv_set_int(c, founding::kCurrentVorlenKey, settlements[0]));

  for (std::size_t v = 0; v < settlements.size(); ++v) {
    const std::int64_t id = settlements[v];
    for (const rpc::Thing& t : rpc::catalog_entries()) {
      if (!stands_on_map(t.kind)) continue;
      must(c.execute("INSERT INTO buildings(vorlen_id,kind,count) VALUES(?,?,1)",
                     {id, std::string(t.id)}));
    }
    for (const char* good : {"hay", "lumber", "stone", "wheat", "fish", "coin", "plank", "rope"}) {
      must(c.execute("INSERT INTO stock(vorlen_id,resource,amount) VALUES(?,?,40)", {id, good}));
    }
    for (int i = 0; i < 12; ++i) {
      const char* kind = i % 3 == 0 ? "grain" : i % 3 == 1 ? "meadow" : "flax";
      must(c.execute("INSERT INTO plantings(vorlen_id,kind,growth,planted_at) VALUES(?,?,?,?)",
                     {id, kind, i * 8, now}));
    }
    const auto& own = agents[v];
    for (std::size_t i = 0; i < own.size(); ++i) {
      for (std::size_t j = i + 1; j < own.size(); j += 3) {
        must(c.execute("INSERT INTO traffic(a,b,uses) VALUES(?,?,?)",
                       {own[i], own[j], static_cast<std::int64_t>((i * 7 + j * 13) % 90)}));
      }
    }
    if (v + 1 < settlements.size()) {
      must(c.execute("INSERT INTO roads(a,b,uses) VALUES(?,?,?)",
                     {id, settlements[v + 1], static_cast<std::int64_t>(20 * (v + 1))}));
      must(c.execute("INSERT INTO road_levels(a,b,level) VALUES(?,?,?)",
                     {id, settlements[v + 1], static_cast<std::int64_t>(v % 3)}));
      for (int k = 0; k < 2; ++k) {
        must(c.execute(
            "INSERT INTO carts(from_vorlen,to_vorlen,goods,left_at,arrives_at) VALUES(?,?,?,?,?)",
            {id, settlements[v + 1], R"({"hay":4})", ms - 60000 * (k + 1), ms + 3600000}));
      }
    }
  }
  // The first settlement's project has its site on the map, so goods can go in.
  must(
      c.execute("INSERT INTO placements(vorlen_id,thing,x,z,rot,status,created_at) "
                "VALUES(?,'lighthouse',?,?,0,'site',?)",
                {settlements[0], 26.0, -22.0, now}));
  must(
      c.execute("INSERT INTO construction(vorlen_id,thing,placement_id,started_at) "
                "VALUES(?,'lighthouse',?,?)",
                {settlements[0], c.last_insert_rowid(), now}));
  must(tx.commit());
  std::printf("village_fixture: %zu settlements, %zu agents in %s\n", settlements.size(),
              settlements.size() * 20, dir.c_str());
  return 0;
}
