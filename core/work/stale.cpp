// Closing the turns of an earlier run; see stale.h.
#include "core/work/stale.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/time.h"
#include "core/work/records.h"
#include "core/work/rewards.h"

namespace vorlen::work {

std::string hay_key(std::int64_t turn_id) { return "turn:" + std::to_string(turn_id) + ":hay"; }

Result<std::vector<std::int64_t>> stale_turn_agents(db::Connection& c, std::string_view boot_id) {
  std::vector<std::int64_t> out;
  for (const db::Row& r : VORLEN_TRY(c.query_all(
           "SELECT DISTINCT t.agent_id FROM turns t JOIN agents a ON a.id = t.agent_id WHERE "
           "t.status='running' AND (?1='' OR t.boot<>?1) AND a.removed_at IS NULL ORDER BY "
           "t.agent_id",
           {boot_id}))) {
    out.push_back(VORLEN_TRY(r.get<std::int64_t>(0)));
  }
  return out;
}

namespace {

// Closes the turns a run other than `boot_id` (any run, when empty) left
// running, of the agent `only` when given, and of no agent of `skip` (a JSON
// array of ids), in one savepoint: a stop or a failure part way leaves them
// all running, for the next start to close.
Result<std::int64_t> close_stale(db::Connection& c, std::string_view boot_id,
                                 std::optional<std::int64_t> only, const std::string& skip) {
  struct Stale {
    std::int64_t turn_id;
    std::int64_t vorlen_id;
  };
  db::Savepoint sp = VORLEN_TRY(db::Savepoint::begin(c, "interrupt_stale_turns"));
  // Every row is read before anything is written.
  std::vector<Stale> stale;
  for (const db::Row& r : VORLEN_TRY(c.query_all(
           "SELECT t.id, k.vorlen_id FROM turns t JOIN tasks k ON k.id = t.task_id WHERE "
           "t.status='running' AND (?1='' OR t.boot<>?1) AND (?2 IS NULL OR t.agent_id=?2) AND "
           "t.agent_id NOT IN (SELECT value FROM json_each(?3)) ORDER BY t.id",
           {boot_id, only, skip}))) {
    stale.push_back({VORLEN_TRY(r.get<std::int64_t>(0)), VORLEN_TRY(r.get<std::int64_t>(1))});
  }

  std::string ids = "[";
  for (const Stale& s : stale) {
    double gained = VORLEN_TRY(close_turn(c, s.turn_id, TurnEnd::failed, std::nullopt));
    if (gained > 0) {
      VORLEN_TRY(add_reward(c, s.vorlen_id, hay_key(s.turn_id), "hay", gained, s.turn_id));
    }
    if (ids.size() > 1) ids += ",";
    ids += std::to_string(s.turn_id);
  }
  ids += "]";

  std::string now = now_rfc3339();
  std::int64_t marked = VORLEN_TRY(c.execute(
      "UPDATE turns SET status='interrupted', finished_at=?1 WHERE status IN "
      "('running','failed') AND (?2='' OR boot<>?2) AND id IN (SELECT value FROM json_each(?3))",
      {now, boot_id, ids}));
  VORLEN_TRY(c.execute(
      "UPDATE tasks SET status='interrupted', finished_at=?1 WHERE status='running' AND NOT "
      "EXISTS (SELECT 1 FROM turns t WHERE t.task_id=tasks.id AND t.status='running')",
      {now}));
  VORLEN_TRY(sp.release());
  return marked;
}

std::string id_array(const std::vector<std::int64_t>& ids) {
  std::string out = "[";
  for (std::int64_t id : ids) {
    if (out.size() > 1) out += ",";
    out += std::to_string(id);
  }
  return out + "]";
}

}  // namespace

Result<std::int64_t> interrupt_stale_turns(db::Connection& c, std::string_view boot_id) {
  return close_stale(c, boot_id, std::nullopt, "[]");
}

Result<std::int64_t> interrupt_stale_turns_of(db::Connection& c, std::string_view boot_id,
                                              std::int64_t agent_id) {
  return close_stale(c, boot_id, agent_id, "[]");
}

Result<std::int64_t> interrupt_stale_turns_except(db::Connection& c, std::string_view boot_id,
                                                  const std::vector<std::int64_t>& skip) {
  return close_stale(c, boot_id, std::nullopt, id_array(skip));
}

}  // namespace vorlen::work
