// A settlement for the queue's tests: the turn engine's fixture with the
// queue's operations registered, a way to send operations through the
// dispatcher, and readers of the queue as the operations list it.
//
// The runner's injected wait and ending hook are put back, and the runner is
// let finish, when the fixture goes.
#pragma once

#include <string>
#include <vector>

#include "core/queue/queue.h"
#include "core/rpc/dispatch.h"
#include "core/rpc/rpc.h"
#include "core/rpc/work_services.h"
#include "tests/agents/engine_fixture.h"

namespace vorlen::queue::testing {

using agents::testing::Engine;
using agents::testing::kPatience;
using agents::testing::must;

struct QueueEngine : Engine {
  explicit QueueEngine(bool start_workers = true) : Engine("daily_budget = 5.0\n", start_workers) {
    install_queue_services();
  }
  ~QueueEngine() {
    // A runner waiting on a turn hears the channel close and ends.
    state->clear_agent_slots();
    wait_until([&] { return !state->queue_running.load(); });
    set_reply_wait({});
    set_runner_ending_hook({});
    rpc::set_queue_services({});
  }

  Result<Json> op(const std::string& request) {
    auto rpc = read_rpc_text(request);
    if (!rpc.ok()) return rpc.error();
    return rpc::dispatch_rpc(state, std::move(rpc).value());
  }
  Json ok(const std::string& request) {
    auto r = op(request);
    EXPECT_TRUE(r.ok()) << request << ": " << (r.ok() ? "" : r.error().render());
    return r.ok() ? *r : Json();
  }
  std::string error(const std::string& request) {
    auto r = op(request);
    return r.ok() ? "<ok: " + json_text(*r) + ">" : r.error().render();
  }

  // The listing as "text:status" words, in the order listed.
  static std::string shown(const Json& listing) {
    std::string out;
    for (const Json& item : listing) {
      if (!out.empty()) out += ' ';
      out += item["text"].get<std::string>() + ":" + item["status"].get<std::string>();
    }
    return out;
  }
  std::string shown() { return shown(ok(R"({"op":"queue"})")); }

  // The item's status and answer, "status answer".
  std::string outcome(std::int64_t id) {
    auto db = state->lock_db();
    auto row =
        must(db->query_one("SELECT status, COALESCE(answer, '-') FROM queue WHERE id=?", {id}));
    return must(row.get<std::string>(0)) + " " + must(row.get<std::string>(1));
  }
  bool finished(std::int64_t id) {
    auto db = state->lock_db();
    auto status = db->query_value<std::string>("SELECT status FROM queue WHERE id=?", {id});
    return status.ok() && *status != "waiting" && *status != "running";
  }
  void wait_finished(const std::vector<std::int64_t>& ids) {
    wait_until([&] {
      for (auto id : ids) {
        if (!finished(id)) return false;
      }
      return true;
    });
  }

  std::vector<std::int64_t> add(const std::string& items_json) {
    Json r = ok(R"({"op":"queue_add","items":)" + items_json + "}");
    return r["ids"].get<std::vector<std::int64_t>>();
  }
};

}  // namespace vorlen::queue::testing
