// The core state's accessors; see state.h.
#include "core/state/state.h"

#include <condition_variable>
#include <cstdio>
#include <limits>
#include <thread>
#include <vector>

#include "core/base/hex.h"
#include "core/base/random.h"

namespace vorlen {

// ---- Workers ----

struct WorkerHandle::Done {
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
};

WorkerHandle::WorkerHandle() : done_(std::make_shared<Done>()) {}

bool WorkerHandle::finished() const {
  std::lock_guard<std::mutex> l(done_->m);
  return done_->finished;
}

bool WorkerHandle::wait_finished(std::chrono::steady_clock::duration d) const {
  std::unique_lock<std::mutex> l(done_->m);
  return done_->cv.wait_for(l, d, [&] { return done_->finished; });
}

std::string new_boot_id() {
  auto bytes = random_bytes(8);
  return hex_lower(bytes ? *bytes : std::string(8, '\0'));
}

std::shared_ptr<CoreState> CoreState::create(db::Connection db, CoreStateInit init) {
  return std::shared_ptr<CoreState>(new CoreState(std::move(db), std::move(init)));
}

CoreState::CoreState(db::Connection db, CoreStateInit init)
    : paths(std::move(init.paths)),
      boot_id(init.boot_id.empty() ? new_boot_id() : std::move(init.boot_id)),
      instance_lock(std::move(init.instance_lock)),
      settings(std::move(init.settings)),
      settings_stamp(init.settings_stamp),
      http_client(std::move(init.http_client)),
      database_(std::move(db)) {}

CoreState::~CoreState() = default;

void CoreState::set_worker_body(WorkerBody body) { worker_body_.set(std::move(body)); }

void CoreState::start_agent_worker(std::int64_t agent_id) {
  auto [tx, rx] = channel<InboxMessage>();
  WorkerBody body = worker_body_.get();

  // The worker is spawned before the slots' lock is taken.
  WorkerHandle handle;
  try {
    std::thread([state = shared_from_this(), agent_id, inbox = std::move(rx),
                 cancel = handle.cancel_, done = handle.done_, body = std::move(body)]() mutable {
      if (body) {
        body(std::move(state), agent_id, std::move(inbox), cancel);
      } else {
        // No turn engine yet: keep the inbox untouched until the slot lets
        // go of it or the worker is cancelled.
        inbox.wait_senders_gone(cancel);
      }
      // Let go of the state and the inbox before saying we are done.
      state.reset();
      { InboxReceiver gone = std::move(inbox); }
      {
        std::lock_guard<std::mutex> l(done->m);
        done->finished = true;
      }
      done->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    // No thread: the receiver is gone with the lambda, so the inbox refuses
    // deliveries ("that cottage is empty") and the agent stays reachable in
    // the slot map, which is better than a missing slot.
    std::fprintf(stderr, "agent %lld: worker not started: %s\n",
                 static_cast<long long>(agent_id), e.what());
  }

  AgentState initial = halted.load() ? AgentState::halted : AgentState::at_rest;
  std::optional<AgentSlot> old;  // dropped outside the lock
  {
    auto slots = agent_slots.lock();
    auto it = slots->find(agent_id);
    if (it != slots->end()) {
      old = std::move(it->second);
      slots->erase(it);
    }
    slots->emplace(agent_id, AgentSlot{std::move(tx), std::move(handle), "", initial});
  }
}

void CoreState::clear_agent_slots(std::chrono::steady_clock::duration wait) {
  std::map<std::int64_t, AgentSlot> taken;
  {
    auto slots = agent_slots.lock();
    taken.swap(*slots);
  }
  std::vector<WorkerHandle> handles;
  for (auto& [id, slot] : taken) {
    slot.worker.cancel();
    handles.push_back(slot.worker);
  }
  // Release the inboxes' sending ends, so workers between messages end too.
  taken.clear();
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (const WorkerHandle& h : handles) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    h.wait_finished(left);
  }
}

void CoreState::deliver_to_cottage(std::int64_t agent_id, InboxMessage msg) {
  std::optional<InboxMessage> refused;
  {
    auto slots = agent_slots.lock();
    auto it = slots->find(agent_id);
    if (it == slots->end()) {
      refused = std::move(msg);
    } else {
      refused = it->second.inbox.send(std::move(msg));
    }
  }
  if (refused && refused->reply) {
    std::move(*refused->reply).send(Error(kEmptyCottage));
  }
}

AgentState CoreState::resting_state(std::int64_t agent_id) {
  if (halted.load()) return AgentState::halted;
  Result<std::int64_t> open = [&] {
    auto db = lock_db();
    return db->query_value<std::int64_t>(
        "SELECT count(*) FROM petitions WHERE agent_id=? AND status='open'", {agent_id});
  }();
  return open && *open >= 1 ? AgentState::waiting_on_you : AgentState::at_rest;
}

std::size_t CoreState::busy_count() {
  auto slots = agent_slots.lock();
  std::size_t n = 0;
  for (const auto& [id, slot] : *slots) {
    if (is_busy(slot.state)) ++n;
  }
  return n;
}

bool CoreState::agent_busy(std::int64_t agent_id) {
  auto slots = agent_slots.lock();
  auto it = slots->find(agent_id);
  return it != slots->end() && is_busy(it->second.state);
}

void CoreState::deliver_petition_answer(std::int64_t petition_id,
                                        std::optional<std::int64_t> agent_id,
                                        std::optional<std::int64_t> task_id, std::string text) {
  std::optional<OneshotSender<std::string>> waiter;
  {
    auto waiters = petition_waiters.lock();
    auto it = waiters->find(petition_id);
    if (it != waiters->end()) {
      waiter = std::move(it->second);
      waiters->erase(it);
    }
  }
  if (waiter) {
    auto back = std::move(*waiter).send(std::move(text));
    if (!back) return;
    text = std::move(*back);  // the waiter gave up; the agent gets it instead
  }
  if (!agent_id) return;
  InboxMessage msg;
  msg.task_id = task_id;
  msg.text = std::move(text);
  msg.origin = MessageOrigin::system();
  msg.stop_epoch = stop_epoch();
  deliver_to_cottage(*agent_id, std::move(msg));
}

std::optional<std::int64_t> parse_vorlen_id(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated as a negative number, whose range is the larger one.
  std::int64_t v = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    if (v < (kMin + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!negative) {
    if (v == kMin) return std::nullopt;
    v = -v;
  }
  return v;
}

std::int64_t CoreState::current_vorlen_id() {
  auto db = lock_db();
  auto entry = db->query_opt("SELECT value FROM kv WHERE key=?", {"current_vorlen"});
  if (entry && *entry) {
    auto text = (**entry).get<std::string>(0);
    if (text) {
      if (auto id = parse_vorlen_id(*text)) return *id;
    }
  }
  auto first = db->query_opt("SELECT id FROM vorlens ORDER BY id LIMIT 1");
  if (first && *first) {
    auto id = (**first).get<std::int64_t>(0);
    if (id) return *id;
  }
  return 1;
}

}  // namespace vorlen
