// The queue runner; see queue.h.
//
// The runner ends when a read finds nothing waiting. `enqueue_messages` starts
// no runner while the flag is set, so an item inserted after that last read
// but before the flag is cleared would wait until some later `queue_add`.
// To close that gap the runner clears the flag and then looks once more: an
// item found then is run by this runner if it wins the flag back, and by the
// runner that won it otherwise.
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

// The waiting item with the smallest position; none when nothing waits or
// the read fails (the runner then ends as if the queue were empty).
std::optional<Next> next_waiting(CoreState& state) {
  auto db = state.lock_db();
  auto row = db->query_opt(
      "SELECT id, agent_id, text FROM queue WHERE status='waiting' ORDER BY position LIMIT 1");
  if (!row || !*row) return std::nullopt;
  auto id = (*row)->get<std::int64_t>(0);
  auto agent_id = (*row)->get<std::int64_t>(1);
  auto text = (*row)->get<std::string>(2);
  if (!id || !agent_id || !text) return std::nullopt;
  return Next{*id, *agent_id, std::move(text).value()};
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

// Runs one item: "running", the hand-over and wait, the outcome. The status
// updates' failures are ignored; the runner goes on. False when the item
// waits again because its agent's worker stopped (the program ends, a save
// is loaded) before its turn stored it: the runner ends then, and the item
// runs with the queue's next start. The outcome is kept only while the item
// is still the running one: a village loaded meanwhile holds rows of its
// own under the same ids.
bool run_item(CoreState& state, const Next& item) {
  {
    auto db = state.lock_db();
    (void)db->execute("UPDATE queue SET status='running' WHERE id=?", {item.id});
  }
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
    auto next = next_waiting(*state);
    if (!next) {
      if (auto hook = ending_hook()) hook();
      state->queue_running.store(false);
      next = next_waiting(*state);
      if (!next || state->queue_running.exchange(true)) return;
    }
    if (!run_item(*state, *next)) {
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
