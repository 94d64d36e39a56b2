// The queue runner; see queue.h.
//
// The runner ends when a read finds nothing waiting. `enqueue_messages` starts
// no runner while the flag is set, so an item inserted after that last read
// but before the flag is cleared would wait until some later `queue_add`.
// To close that gap the runner clears the flag and then looks once more: an
// item found then is run by this runner if it wins the flag back, and by the
// runner that won it otherwise.
//
// An item given up on after the reply wait ends "failed" with
// `kTookTooLong`, but its message is the person's all the same: a message
// its agent's worker has not taken yet (the agent was busy with longer
// work) is kept with the person's other waiting messages (pending_says), in
// one step with the worker's taking (UnreadHandOff), so that it runs when
// the agent is free and outlives a stop or a crash meanwhile. One the
// worker has taken runs on; only its answer is lost to the queue.
#include <cstdio>
#include <system_error>
#include <thread>

#include "core/base/oneshot.h"
#include "core/base/registered.h"
#include "core/base/time.h"
#include "core/db/pending_says.h"
#include "core/db/sessions.h"
#include "core/queue/queue.h"
#include "core/rpc/events.h"
#include "core/state/state.h"
#include "core/work/records.h"

namespace vorlen::queue {

namespace {

constinit Registered<std::chrono::steady_clock::duration> wait_slot{kReplyWait};
constinit Registered<std::function<void()>> ending_hook_slot;

std::chrono::steady_clock::duration reply_wait() { return wait_slot.get(); }

std::function<void()> ending_hook() { return ending_hook_slot.get(); }

struct Next {
  std::int64_t id = 0;
  std::int64_t agent_id = 0;
  std::string text;
};

// Whether an item waits; false when the read fails.
bool any_waiting(CoreState& state) {
  auto db = state.lock_db();
  auto row = db->query_opt("SELECT 1 FROM queue WHERE status='waiting' LIMIT 1");
  return row && *row;
}

// Takes the waiting item with the smallest position: read and marked
// "running" in one hold of the lock, so that a cancel, an edit or a move
// the person makes meanwhile lands either before (and is what runs) or
// after (and is refused as started). Nothing when nothing waits; an error
// when the item cannot be read or marked: it is then not handed over,
// since an item handed over unmarked would be taken again at once.
Result<std::optional<Next>> take_next(CoreState& state) {
  auto db = state.lock_db();
  auto row = VORLEN_TRY(db->query_opt(
      "SELECT id, agent_id, text FROM queue WHERE status='waiting' ORDER BY position LIMIT 1"));
  if (!row) return std::optional<Next>();
  Next next{VORLEN_TRY(row->get<std::int64_t>(0)), VORLEN_TRY(row->get<std::int64_t>(1)),
            VORLEN_TRY(row->get<std::string>(2))};
  VORLEN_TRY(db->execute("UPDATE queue SET status='running' WHERE id=?", {next.id}));
  return std::optional<Next>(std::move(next));
}

struct Outcome {
  std::string status;
  std::string answer;
  // Let go of unanswered, or no worker took it: its agent's worker may be
  // gone, the program ending or a save being loaded.
  bool untaken = false;
};

// Keeps the message of an item given up on, unread, for its agent: in the
// ordinary chat a queued message runs in (never a temporary one, whose
// close would take it along), or the current one. Nothing is kept for a
// message from before a STOP ALL, which the worker refuses: the stop
// removes the kept messages under the database lock, after it raised the
// epoch, so a row kept here either sees the raised epoch or goes with the
// stop. Whether it was kept.
Result<bool> keep_unread(CoreState& state, const Next& item, std::uint64_t stop_epoch) {
  auto db = state.lock_db();
  if (stop_epoch < state.stop_epoch()) return false;
  db::Transaction tx = VORLEN_TRY(db::Transaction::begin(*db));
  std::int64_t row = VORLEN_TRY(db::insert_pending_say(*db, item.agent_id, item.text));
  auto open = VORLEN_TRY(db::open_session(*db, item.agent_id));
  if (open && VORLEN_TRY(db::session_is_temporary(*db, *open))) {
    std::int64_t chat = VORLEN_TRY(work::ordinary_chat_behind(*db, item.agent_id, *open));
    VORLEN_TRY(db->execute("UPDATE pending_says SET session_id=? WHERE id=?", {chat, row}));
  }
  VORLEN_TRY(tx.commit());
  return true;
}

// Hands the item to its agent and waits for the reply, at most the reply
// wait from the hand-over. On a time-out the turn goes on and its answer is
// lost with the receiving end; a message not yet taken is kept for its
// agent (above).
Outcome deliver_and_wait(CoreState& state, const Next& item) {
  auto [tx, rx] = oneshot<InboxReply>();
  auto unread = std::make_shared<UnreadHandOff>();
  InboxMessage msg;
  msg.reply = std::move(tx);
  msg.text = item.text;
  msg.origin = MessageOrigin::human();
  msg.stop_epoch = state.stop_epoch();
  msg.unread = unread;
  const std::uint64_t epoch = msg.stop_epoch;
  state.deliver_to_cottage(item.agent_id, std::move(msg));
  auto got = rx.recv_for(reply_wait());
  if (got.ok()) {
    InboxReply reply = got.take();
    if (reply.ok()) return {"done", std::move(reply).value()};
    std::string error = reply.error().render();
    const bool untaken = error == kEmptyCottage;
    return {"failed", std::move(error), untaken};
  }
  if (got.is(RecvEnd::timed_out)) {
    (void)unread->keep_unless_taken([&] {
      Result<bool> kept = keep_unread(state, item, epoch);
      if (!kept) {
        // It stays in the inbox and runs there, kept nowhere else.
        std::fprintf(stderr, "queue: a message given up on was not kept: %s\n",
                     kept.error().render().c_str());
        return false;
      }
      return *kept;
    });
    return {"failed", std::string(kTookTooLong)};
  }
  return {"failed", std::string(kDropped), true};
}

// Runs one item taken as "running": the hand-over and wait, the outcome.
// The outcome's failure to store is ignored; the runner goes on. False when the item
// waits again because its agent's worker stopped (the program ends, a save
// is loaded) before its turn stored it: the runner ends then, and the item
// runs with the queue's next start. The outcome is kept only while the item
// is still the running one: a village loaded meanwhile holds rows of its
// own under the same ids.
bool run_item(CoreState& state, const Next& item) {
  state.emit_event(rpc::roads_event());
  Outcome outcome = deliver_and_wait(state, item);
  // A worker that goes on and let it go answers for it: it is dropped.
  const bool worker_went = outcome.untaken && state.agent_slots.lock()->count(item.agent_id) == 0;
  bool waits = false;
  {
    auto db = state.lock_db();
    if (worker_went) waits = wait_again_unless_stored(*db, item.id).value_or(false);
    if (!waits) {
      (void)db->execute(
          "UPDATE queue SET status=?, answer=?, done_at=? WHERE id=? AND status='running'",
          {outcome.status, outcome.answer, now_rfc3339(), item.id});
    }
  }
  state.emit_event(rpc::roads_event());
  return !waits;
}

}  // namespace

void run_queue(std::shared_ptr<CoreState> state) {
  for (;;) {
    auto next = take_next(*state);
    if (!next) {
      // The item waits for the queue's next start.
      std::fprintf(stderr, "queue: the next item could not be taken: %s\n",
                   next.error().render().c_str());
      state->queue_running.store(false);
      return;
    }
    if (!*next) {
      if (auto hook = ending_hook()) hook();
      state->queue_running.store(false);
      if (!any_waiting(*state) || state->queue_running.exchange(true)) return;
      continue;
    }
    if (!run_item(*state, **next)) {
      state->queue_running.store(false);
      return;
    }
  }
}

void ensure_queue_runner(const std::shared_ptr<CoreState>& state) {
  if (state->queue_running.exchange(true)) return;
  try {
    std::thread([state] { run_queue(state); }).detach();
  } catch (const std::system_error&) {
    state->queue_running.store(false);
  }
}

void set_reply_wait(std::chrono::steady_clock::duration wait) {
  wait_slot.set(wait.count() > 0 ? wait : std::chrono::steady_clock::duration(kReplyWait));
}

void set_runner_ending_hook(std::function<void()> hook) { ending_hook_slot.set(std::move(hook)); }

}  // namespace vorlen::queue
