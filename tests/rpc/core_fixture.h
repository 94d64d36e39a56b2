// A core state over a database with the full schema (in memory, or a file
// in the data folder), its data folder in a fresh temporary folder, and a receiver of its events;
// with small helpers that put rows in place for a case.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/agents/worker.h"
#include "core/base/json.h"
#include "core/db/open.h"
#include "core/db/vorlens.h"
#include "core/rpc/dispatch.h"
#include "core/rpc/rpc.h"
#include "core/state/state.h"
#include "tests/base/temp_folder.h"

namespace vorlen::rpc::testing_support {

class CoreFixture {
 public:
  // `on_file`: the database is a file in the data folder, read through the
  // read connections as in the program; else an in-memory one.
  explicit CoreFixture(bool on_file = false) {
    // The snapshot's readers of the budget and the agents come from the turn
    // engine, as in the program.
    agents::install_snapshot_readers();
    dir_ = vorlen::test_support::temp_folder("rpc");
    auto db = on_file ? db::open_database(dir_ / "vorlen.sqlite") : db::open_memory_database();
    EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().render());
    CoreStateInit init;
    init.paths = Paths::under(dir_);
    state_ = CoreState::create(std::move(db).value(), std::move(init));
    events_.emplace(state_->subscribe_events());
  }
  ~CoreFixture() {
    events_.reset();
    state_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  const std::shared_ptr<CoreState>& state() const { return state_; }
  const std::filesystem::path& dir() const { return dir_; }

  // Runs one statement, failing the test when it fails.
  std::int64_t exec(const std::string& sql, const std::vector<db::Param>& params = {}) {
    auto db = state_->lock_db();
    auto r = db->execute(sql, params);
    EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().render());
    return r.ok() ? db->last_insert_rowid() : 0;
  }
  std::string text(const std::string& sql, const std::vector<db::Param>& params = {}) {
    auto db = state_->lock_db();
    auto r = db->query_value<std::string>(sql, params);
    if (r.ok()) return r.value();
    // Appended: GCC 12 at -O2 takes `"<" + ...render()` for an overlapping
    // copy (-Wrestrict) where there is none.
    std::string failed = "<";
    failed += r.error().render();
    failed += '>';
    return failed;
  }
  std::int64_t number(const std::string& sql, const std::vector<db::Param>& params = {}) {
    auto db = state_->lock_db();
    auto r = db->query_value<std::int64_t>(sql, params);
    EXPECT_TRUE(r.ok()) << sql;
    return r.ok() ? r.value() : -1;
  }

  // A settlement with its Mayor (on plot 0).
  std::int64_t found(const std::string& name, double x = 0, double z = 0) {
    auto db = state_->lock_db();
    auto id = db::insert_vorlen(*db, name, x, z);
    EXPECT_TRUE(id.ok());
    auto mayor = db::insert_agent(*db, *id, "mayor", "Mayor", "lead", "rehearsal", {}, true);
    EXPECT_TRUE(mayor.ok());
    return *id;
  }
  std::int64_t agent(std::int64_t vorlen_id, const std::string& slug,
                     const std::string& model = "rehearsal") {
    auto db = state_->lock_db();
    auto id = db::insert_agent(*db, vorlen_id, slug, "helper", "help", model, {"read_file"}, false);
    EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().render());
    return id.ok() ? *id : 0;
  }

  // The types of the events sent since the last call.
  std::vector<std::string> event_types() {
    std::vector<std::string> out;
    while (true) {
      auto got = events_->try_recv();
      if (!got) break;
      out.push_back(got.value().type());
    }
    return out;
  }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<CoreState> state_;
  std::optional<EventReceiver> events_;
};

// Reads `request` and carries it out through the dispatcher; a request that
// does not read answers its reading error.
inline Result<Json> run(CoreFixture& f, const std::string& request) {
  auto rpc = read_rpc_text(request);
  if (!rpc.ok()) return rpc.error();
  return dispatch_rpc(f.state(), std::move(rpc).value());
}

}  // namespace vorlen::rpc::testing_support
