// A settlement with the village installed, for the village's tests: the
// rpc core fixture (in-memory database, events) with the village's services
// registered, and helpers that put goods, counts and counters in place and
// read them back. The registrations are removed again when the fixture goes.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/agents/seams.h"
#include "core/db/kv.h"
#include "core/db/stores.h"
#include "core/rpc/agent_services.h"
#include "core/rpc/dispatch.h"
#include "core/rpc/rpc.h"
#include "core/rpc/village_services.h"
#include "core/tools/village.h"
#include "core/village/install.h"
#include "core/village/tick.h"
#include "tests/rpc/core_fixture.h"
#include "tests/village/installed_village.h"

namespace vorlen::village::testing_support {

using Goods = std::map<std::string, std::int64_t>;

class VillageFixture : public rpc::testing_support::CoreFixture {
 public:
  VillageFixture() {
    home = found("Mill", 0, 0);
    mayor = number("SELECT id FROM agents WHERE vorlen_id=? AND is_mayor=1", {home});
  }
  InstalledVillage installed;  // before the settlement is founded
  std::int64_t home = 0;       // the settlement shown
  std::int64_t mayor = 0;      // its Mayor

  // Runs a request as the interface sends it.
  Result<Json> run(const std::string &request) {
    auto rpc = read_rpc_text(request);
    EXPECT_TRUE(rpc.ok()) << request << ": " << (rpc.ok() ? "" : rpc.error().render());
    if (!rpc.ok()) return rpc.error();
    return rpc::dispatch_rpc(state(), std::move(rpc).value());
  }
  // The answer's text, or the error's.
  std::string answer(const std::string &request) {
    auto r = run(request);
    return r.ok() ? json_text(*r) : "error: " + r.error().render();
  }

  // Sets the listed goods to exactly these amounts.
  void stock(std::int64_t vorlen_id, const Goods &goods) {
    for (const auto &[good, n] : goods) {
      exec(
          "INSERT INTO stock(vorlen_id,resource,amount) VALUES(?,?,?) "
          "ON CONFLICT(vorlen_id,resource) DO UPDATE SET "
          "amount=excluded.amount",
          {vorlen_id, good, n});
    }
  }
  void stock(const Goods &goods) { stock(home, goods); }
  // Every stock row that is not 0.
  Goods stock_of(std::int64_t vorlen_id) {
    auto db = state()->lock_db();
    auto rows = db::stock_of(*db, vorlen_id);
    EXPECT_TRUE(rows.ok());
    Goods out;
    if (rows.ok()) {
      for (const auto &[good, n] : *rows) {
        if (n != 0) out[good] = n;
      }
    }
    return out;
  }
  Goods stock_of() { return stock_of(home); }
  std::int64_t amount(std::int64_t vorlen_id, const std::string &good) {
    return number(
        "SELECT COALESCE((SELECT amount FROM stock WHERE vorlen_id=? "
        "AND resource=?),0)",
        {vorlen_id, good});
  }
  std::int64_t amount(const std::string &good) { return amount(home, good); }

  // Sets the count of a thing in the buildings table.
  void built(std::int64_t vorlen_id, const std::string &kind, std::int64_t count = 1) {
    exec(
        "INSERT INTO buildings(vorlen_id,kind,count) VALUES(?,?,?) "
        "ON CONFLICT(vorlen_id,kind) DO UPDATE SET count=excluded.count",
        {vorlen_id, kind, count});
  }
  void built(const std::string &kind, std::int64_t count = 1) { built(home, kind, count); }
  std::int64_t count_of(std::int64_t vorlen_id, const std::string &kind) {
    return number(
        "SELECT COALESCE((SELECT count FROM buildings WHERE "
        "vorlen_id=? AND kind=?),0)",
        {vorlen_id, kind});
  }
  std::int64_t count_of(const std::string &kind) { return count_of(home, kind); }

  // The four landmarks, so that every era's things may be built.
  void realm(std::int64_t vorlen_id) {
    for (const char *l : {"meeting_hall", "market_square", "lighthouse", "castle_keep"}) {
      built(vorlen_id, l);
    }
  }

  // A counter of the key-value table (0 when absent).
  std::int64_t counter(const std::string &key) {
    auto db = state()->lock_db();
    auto v = db::kv_get_int(*db, key);
    return v.ok() ? *v : -1;
  }
  void set_counter(const std::string &key, std::int64_t v) {
    auto db = state()->lock_db();
    EXPECT_TRUE(db::kv_set_int(*db, key, v).ok());
  }

  Goods progress(std::int64_t vorlen_id, const std::string &landmark) {
    auto db = state()->lock_db();
    auto p = db::landmark_progress(*db, vorlen_id, landmark);
    EXPECT_TRUE(p.ok());
    return p.ok() ? Goods(p->begin(), p->end()) : Goods{};
  }

  // Makes every statement that writes to `table` fail from now on (a disk
  // that goes away part-way through an operation).
  void break_writes(const std::string &table, const std::string &when = "1") {
    for (const char *op : {"INSERT", "UPDATE"}) {
      exec(std::string("CREATE TRIGGER broken_") + op + "_" + table + " BEFORE " + op + " ON " +
           table + " WHEN " + when + " BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
    }
  }
};

inline std::string goods_text(const Goods &g) {
  std::string out;
  for (const auto &[k, v] : g) out += (out.empty() ? "" : ",") + k + ":" + std::to_string(v);
  return out;
}

// One operation on a fresh settlement, for a table of cases: what is put in
// place first, the request as the interface sends it, the answer (or
// "error: " and the error's text), every stock row after it, any further
// check, and how many "roads" events a change raises (an error raises none).
struct OpCase {
  const char *name;
  std::function<void(VillageFixture &)> setup;
  std::string request;
  std::string answer;
  Goods stock_after;
  std::function<void(VillageFixture &)> check = nullptr;
  int roads = 1;
};

inline void run_op_cases(const std::vector<OpCase> &cases) {
  for (const OpCase &c : cases) {
    SCOPED_TRACE(c.name);
    VillageFixture f;
    if (c.setup) c.setup(f);
    f.event_types();
    EXPECT_EQ(f.answer(c.request), c.answer);
    EXPECT_EQ(goods_text(f.stock_of()), goods_text(c.stock_after));
    if (c.check) c.check(f);
    bool changed = c.answer.rfind("error: ", 0) != 0;
    EXPECT_EQ(f.event_types(), std::vector<std::string>(changed ? c.roads : 0, "roads"));
  }
}

// A case's check that the settlement holds exactly these counts of things.
inline std::function<void(VillageFixture &)> counts(
    std::vector<std::pair<std::string, std::int64_t>> want) {
  return [want](VillageFixture &f) {
    for (const auto &[kind, n] : want) EXPECT_EQ(f.count_of(kind), n) << kind;
  };
}

}  // namespace vorlen::village::testing_support
