// The queue's operations on its table; see queue.h. The runner is in
// queue_runner.cpp.
#include <string>

#include "core/base/time.h"
#include "core/base/unicode.h"
#include "core/db/kv.h"
#include "core/db/vorlens.h"
#include "core/queue/queue.h"
#include "core/state/state.h"

namespace vorlen::queue {

namespace {

// The settlement's live Mayor, who takes the items that name no agent.
Result<std::int64_t> mayor_id(CoreState& state) {
  std::int64_t vorlen_id = state.current_vorlen_id();
  auto db = state.lock_db();
  auto mayor = db::mayor_of(*db, vorlen_id);
  if (!mayor) {
    if (db::is_no_rows(mayor.error())) return Error("this dunmir has no mayor to take the queue");
    return mayor.error();
  }
  return mayor->id;
}

// How long a queued item's key is kept: longer than a phone holds its texts
// while the computer sleeps over a long weekend.
constexpr db::RequestKeys kQueuedKeys{"queued_key:", 30};

// What a queued item asked for, as its key keeps it: the agent it named (or
// none) and its trimmed text.
std::string queued_digest(std::optional<std::int64_t> agent_id, std::string_view text) {
  return db::request_digest({agent_id ? std::to_string(*agent_id) : "none", text});
}

Result<QueueItem> item_from_row(const db::Row& r) {
  QueueItem q;
  q.id = VORLEN_TRY(r.get<std::int64_t>(0));
  q.agent_id = VORLEN_TRY(r.get<std::int64_t>(1));
  q.text = VORLEN_TRY(r.get<std::string>(2));
  q.status = VORLEN_TRY(r.get<std::string>(3));
  q.answer = VORLEN_TRY(r.get<std::optional<std::string>>(4));
  q.created_at = VORLEN_TRY(r.get<std::string>(5));
  return q;
}

// The position right ahead of waiting item `before`: halfway between it and
// the largest position below it of any other row (0 when there is none).
Result<double> position_before(db::Connection& c, std::int64_t id, std::int64_t before) {
  auto row = c.query_opt("SELECT position FROM queue WHERE id=? AND status='waiting'", {before});
  if (!row || !*row) return Error(std::string(kBeforeNotWaiting));
  auto p = (*row)->get<double>(0);
  if (!p) return Error(std::string(kBeforeNotWaiting));
  double below = VORLEN_TRY(c.query_value<double>(
      "SELECT COALESCE(MAX(position), 0) FROM queue WHERE position < ? AND id<>?", {*p, id}));
  return (*p + below) * 0.5;
}

}  // namespace

Result<std::vector<std::int64_t>> enqueue_messages(const std::shared_ptr<CoreState>& state,
                                                   const std::vector<NewItem>& items) {
  for (const NewItem& item : items) VORLEN_TRY(rpc::check_message_key(item.key));
  std::int64_t mayor = VORLEN_TRY(mayor_id(*state));
  std::vector<std::int64_t> ids;
  {
    auto db = state->lock_db();
    // One transaction: a failed insert must not leave the items before it
    // queued, or the human's retry would queue them twice.
    auto tx = VORLEN_TRY(db::Transaction::begin(*db, true));
    double position =
        VORLEN_TRY(db->query_value<double>("SELECT COALESCE(MAX(position), 0) FROM queue"));
    std::int64_t now = now_seconds();
    for (const NewItem& item : items) {
      std::string_view text = trim(item.text);
      if (text.empty()) continue;
      std::string digest;
      if (!item.key.empty()) {
        digest = queued_digest(item.agent_id, text);
        if (auto earlier = VORLEN_TRY(db::request_key_get(*db, kQueuedKeys, item.key, digest))) {
          ids.push_back(*earlier);
          continue;
        }
      }
      position += 1.0;
      VORLEN_TRY(
          db->execute("INSERT INTO queue(agent_id, text, position, status, created_at) "
                      "VALUES(?,?,?,'waiting',?)",
                      {item.agent_id.value_or(mayor), text, position, now_rfc3339()}));
      ids.push_back(db->last_insert_rowid());
      if (!item.key.empty()) {
        // In the same transaction as the row: a stop never leaves one without the other.
        VORLEN_TRY(db::request_key_keep(*db, kQueuedKeys, item.key, ids.back(), now, digest));
      }
    }
    VORLEN_TRY(tx.commit());
  }
  ensure_queue_runner(state);
  return ids;
}

Status edit_queued_message(CoreState& state, std::int64_t id,
                           const std::optional<std::string>& text, QueueMove move) {
  auto db = state.lock_db();
  auto status = VORLEN_TRY(db->query_opt("SELECT status FROM queue WHERE id=?", {id}));
  if (!status || VORLEN_TRY(status->get<std::string>(0)) != "waiting") {
    return Error(std::string(kNotChangeable));
  }
  if (text) {
    std::string_view trimmed = trim(*text);
    if (trimmed.empty()) return Error(std::string(kEmptyText));
    VORLEN_TRY(db->execute("UPDATE queue SET text=? WHERE id=?", {trimmed, id}));
  }
  double position = 0;
  switch (move.kind) {
    case QueueMove::Kind::keep: return ok_status();
    case QueueMove::Kind::before:
      position = VORLEN_TRY(position_before(*db, id, move.before));
      break;
    case QueueMove::Kind::last:
      position =
          VORLEN_TRY(db->query_value<double>("SELECT COALESCE(MAX(position), 0) + 1 FROM queue"));
      break;
  }
  VORLEN_TRY(db->execute("UPDATE queue SET position=? WHERE id=?", {position, id}));
  return ok_status();
}

Status cancel_queued_message(CoreState& state, std::int64_t id) {
  auto db = state.lock_db();
  std::int64_t changed = VORLEN_TRY(
      db->execute("UPDATE queue SET status='cancelled', done_at=? WHERE id=? AND status='waiting'",
                  {now_rfc3339(), id}));
  if (changed == 0) return Error(std::string(kNotCancellable));
  return ok_status();
}

Result<std::vector<QueueItem>> list_queue(CoreState& state) {
  auto db = state.lock_db();
  return db->query_map<QueueItem>(
      "SELECT id, agent_id, text, status, answer, created_at FROM queue "
      "WHERE status IN ('waiting','running') OR id IN (SELECT id FROM queue WHERE status NOT IN "
      "('waiting','running') ORDER BY id DESC LIMIT 10) "
      "ORDER BY CASE WHEN status IN ('waiting','running') THEN 1 ELSE 0 END, position",
      {}, item_from_row);
}

namespace {

// Of a running item (`queue`): its agent never stored its message, in any
// of its chats since the item was queued (while a temporary chat is open it
// runs in the ordinary chat that chat's opening ended). The times are local
// with their offset, and the zone may have changed in between (the clock put
// back in autumn): they are compared as instants, never as texts.
constexpr std::string_view kNeverStored =
    "NOT EXISTS(SELECT 1 FROM sessions s JOIN messages m ON m.session_id=s.id WHERE "
    "s.agent_id=queue.agent_id AND m.role='user' AND m.kind='human' AND m.text=queue.text AND "
    "julianday(m.created_at)>=julianday(queue.created_at))";

}  // namespace

Result<std::int64_t> fail_dropped_items(db::Connection& c) {
  // The person was told the item was queued: one its agent never stored (it
  // waited in the agent's inbox behind other work when the program ended)
  // waits again, in its place.
  VORLEN_TRY(c.execute("UPDATE queue SET status='waiting' WHERE status='running' AND " +
                       std::string(kNeverStored)));
  return c.execute("UPDATE queue SET status='failed', answer=?, done_at=? WHERE status='running'",
                   {kDropped, now_rfc3339()});
}

Result<bool> wait_again_unless_stored(db::Connection& c, std::int64_t id) {
  VORLEN_TRY(
      c.execute("UPDATE queue SET status='waiting' WHERE id=? AND status='running' AND "
                "agent_id IN (SELECT id FROM agents WHERE removed_at IS NULL) AND " +
                    std::string(kNeverStored),
                {id}));
  return c.changes() > 0;
}

void install_queue_services() {
  rpc::QueueServices s;
  s.enqueue_messages = enqueue_messages;
  s.edit_queued_message = edit_queued_message;
  s.cancel_queued_message = cancel_queued_message;
  s.list_queue = list_queue;
  rpc::set_queue_services(std::move(s));
}

}  // namespace vorlen::queue
