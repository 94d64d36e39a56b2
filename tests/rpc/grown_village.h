// A grown village for the snapshot: two settlements, a Mayor and helpers
// with messages in their sessions, and a village that has grown (buildings
// and their placements, cottages, goods in store, plantings, plans, a
// construction project, a road, traffic between the agents, carts under
// way). Every stamp, seed and arrival is fixed, so two builds of the
// snapshot over it can be compared byte for byte on any day. The benchmark
// grows it large, the tests small.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/db/sqlite.h"
#include "core/db/vorlens.h"

namespace vorlen::testing_village {

struct VillageSize {
  int helpers = 19;
  int messages = 50'000;
};

inline constexpr const char* kGrownStamp = "2025-03-04T09:15:02+01:00";
// Carts arrive in 2100, so they stay under way.
inline constexpr std::int64_t kCartsLeave = 1'741'076'102'000;
inline constexpr std::int64_t kCartsArrive = 4'102'444'800'000;

namespace detail {
template <class T>
T must(Result<T> r) {
  if (!r.ok()) throw std::runtime_error("grown village: " + r.error().render());
  return std::move(r).value();
}
inline void must(const Status& s) {
  if (!s.ok()) throw std::runtime_error("grown village: " + s.error().render());
}
}  // namespace detail

// Fills an empty store (the full schema in place) in one transaction.
inline void grow_village(db::Connection& c, const VillageSize& size = {}) {
  using detail::must;
  const std::string now = kGrownStamp;
  auto tx = must(db::Transaction::begin(c, true));
  std::int64_t home = must(db::insert_vorlen(c, "Brookfield", 0, 0));
  std::int64_t other = must(db::insert_vorlen(c, "Riverside", 40, 10));
  must(db::insert_agent(c, home, "mayor", "Mayor", "lead", "rehearsal", {}, true));
  std::vector<std::int64_t> agents;
  for (int i = 1; i <= size.helpers; ++i) {
    agents.push_back(must(db::insert_agent(c, home, "agent" + std::to_string(i), "helper", "help",
                                           "rehearsal", {"read_file", "write_file"}, false)));
  }
  must(c.execute("UPDATE vorlens SET created_at=?, seed=4242", {now}));
  must(c.execute("UPDATE agents SET created_at=?", {now}));
  // The messages, spread over the helpers' sessions.
  std::vector<std::int64_t> sessions;
  for (std::int64_t agent : agents) {
    must(c.execute("INSERT INTO sessions(agent_id, started_at) VALUES(?,?)", {agent, now}));
    sessions.push_back(c.last_insert_rowid());
  }
  auto message =
      must(c.prepare("INSERT INTO messages(session_id,agent_id,role,kind,text,blocks,created_at) "
                     "VALUES(?,?,?,?,?,?,?)"));
  for (int m = 0; m < size.messages && !agents.empty(); ++m) {
    std::size_t k = m % agents.size();
    must(message.bind({sessions[k], agents[k], m % 2 ? "assistant" : "user", "text",
                       "message number " + std::to_string(m) + " about the harvest", "[]", now}));
    must(message.run());
    must(message.reset());
  }
  const char* built[] = {"quarry",
                         "carpenters_bench",
                         "flour_mill",
                         "meeting_hall",
                         "dock",
                         "ropewalk",
                         "henhouse",
                         "sheepfold",
                         "weavers_cottage",
                         "communal_oven",
                         "stonemasons_shed",
                         "market_square",
                         "inn",
                         "smokehouse",
                         "boatyard",
                         "marsh_garden",
                         "bench",
                         "lantern_post",
                         "rowing_skiff"};
  for (const char* kind : built) {
    must(c.execute("INSERT INTO buildings(vorlen_id,kind,count) VALUES(?,?,1)", {home, kind}));
    must(
        c.execute("INSERT INTO placements(vorlen_id,thing,x,z,rot,status,created_at) "
                  "VALUES(?,?,1,2,0,'built',?)",
                  {home, kind, now}));
  }
  for (std::int64_t a : agents) {
    must(
        c.execute("INSERT INTO placements(vorlen_id,thing,agent_id,x,z,rot,status,created_at) "
                  "VALUES(?,'cottage',?,3,4,0,'built',?)",
                  {home, a, now}));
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
    must(
        c.execute("INSERT INTO plans(vorlen_id,kind,what,by,status,created_at) "
                  "VALUES(?,'building',?,'mayor',?,?)",
                  {home, "lighthouse", i < 24 ? "built" : "planned", now}));
  }
  must(c.execute("INSERT INTO construction(vorlen_id,thing,started_at) VALUES(?,'lighthouse',?)",
                 {home, now}));
  must(c.execute("INSERT INTO roads(a,b,uses) VALUES(?,?,80)", {home, other}));
  must(c.execute("INSERT INTO road_levels(a,b,level) VALUES(?,?,2)", {home, other}));
  for (std::size_t i = 0; i < agents.size(); ++i) {
    for (std::size_t j = i + 1; j < agents.size(); ++j) {
      must(c.execute("INSERT INTO traffic(a,b,uses) VALUES(?,?,?)",
                     {agents[i], agents[j], static_cast<std::int64_t>(i + j)}));
    }
  }
  for (int i = 0; i < 5; ++i) {
    must(c.execute(
        "INSERT INTO carts(from_vorlen,to_vorlen,goods,left_at,arrives_at) VALUES(?,?,?,?,?)",
        {home, other, R"({"hay":4})", kCartsLeave, kCartsArrive}));
  }
  must(tx.commit());
}

}  // namespace vorlen::testing_village
