// The queue runner; see queue.h.
//
// The runner ends when a read finds nothing waiting. `enqueue_messages` starts
// no runner while the flag is set, so an item inserted after that last read
// but before the flag is cleared would wait until some later `queue_add`.
// To close that gap the runner clears the flag and then looks once more: an
// item found then is run by this runner if it wins the flag back, and by the
// runner that won it otherwise.
#include <cstdio>
#include <system_error>
#include <thread>

#include "core/base/oneshot.h"
#include "core/base/registered.h"
#include "core/base/time.h"
#include "core/queue/queue.h"
#include "core/rpc/events.h"
#include "core/state/state.h"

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

// Hands the item to its agent and waits for the reply, at most the reply
// wait from the hand-over. On a time-out the turn goes on; its answer is
// lost with the receiving end.
Outcome deliver_and_wait(CoreState& state, const Next& item) {
  auto [tx, rx] = oneshot<InboxReply>();
  InboxMessage msg;
  msg.reply = std::move(tx);
  msg.text = item.text;
  msg.origin = MessageOrigin::human();
  msg.stop_epoch = state.stop_epoch();
  state.deliver_to_cottage(item.agent_id, std::move(msg));
  auto got = rx.recv_for(reply_wait());
  if (got.ok()) {
    InboxReply reply = got.take();
    if (reply.ok()) return {"done", std::move(reply).value()};
    std::string error = reply.error().render();
    const bool untaken = error == kEmptyCottage;
    return {"failed", std::move(error), untaken};
  }
  if (got.is(RecvEnd::timed_out)) return {"failed", std::string(kTookTooLong)};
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
