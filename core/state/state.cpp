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
  auto state = std::shared_ptr<CoreState>(new CoreState(std::move(db), std::move(init)));
  // The watch holds the bare state: it never keeps it alive, and the state
  // stops it before anything it reaches goes.
  state->file_watch_ = std::thread([raw = state.get()] { raw->run_file_watch(); });
  return state;
}

CoreState::CoreState(db::Connection db, CoreStateInit init)
    : paths(std::move(init.paths)),
      boot_id(init.boot_id.empty() ? new_boot_id() : std::move(init.boot_id)),
      instance_lock(std::move(init.instance_lock)),
      settings(std::move(init.settings)),
      settings_stamp(init.settings_stamp),
      http_client(std::move(init.http_client)),
      database_(std::move(db)),
      read_pool_(database_.is_open() ? database_.file_name() : std::string(),
                 init.read_connections),
      file_check_interval_(init.file_check_interval) {
  if (database_.is_open()) watch_database_file(database_);
}

CoreState::~CoreState() {
  {
    std::lock_guard<std::mutex> l(file_watch_mutex_);
    file_watch_stop_ = true;
  }
  file_watch_cv_.notify_all();
  if (file_watch_.joinable()) file_watch_.join();
}

// ---- Database ----

namespace {

// The core states whose write connection this thread holds now.
thread_local std::vector<const CoreState*> held_write_connections;

bool holds_write_connection(const CoreState* s) {
  for (const CoreState* h : held_write_connections) {
    if (h == s) return true;
  }
  return false;
}

void note_released(const CoreState* s) {
  auto& held = held_write_connections;
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    if (*it == s) {
      held.erase(std::next(it).base());
      return;
    }
  }
}

}  // namespace

DbLock::DbLock(const CoreState* owner, std::unique_lock<std::timed_mutex> l, db::Connection& c)
    : owner_(owner), l_(std::move(l)), c_(&c) {
  held_write_connections.push_back(owner_);
}

DbLock::DbLock(DbLock&& o) noexcept : owner_(o.owner_), l_(std::move(o.l_)), c_(o.c_) {
  o.owner_ = nullptr;
  o.c_ = nullptr;
}

DbLock::~DbLock() {
  if (!l_.owns_lock()) return;
  // Every transaction ends in the hold that began it. One left open (a
  // caller's bug) would take in every later write unseen by readers and
  // lose them all at the stop; it is rolled back here instead.
  if (c_->is_open() && c_->in_transaction()) {
    (void)c_->exec("ROLLBACK");
    std::fprintf(stderr, "a database transaction was left open; it was rolled back\n");
  }
  note_released(owner_);
}

DbLock CoreState::lock_db() {
  return DbLock(this, std::unique_lock<std::timed_mutex>(database_mutex_), database_);
}

std::optional<DbLock> CoreState::try_lock_db(std::chrono::milliseconds wait) {
  std::unique_lock<std::timed_mutex> l(database_mutex_, wait);
  if (!l.owns_lock()) return std::nullopt;
  return DbLock(this, std::move(l), database_);
}

DbRead::DbRead(DbRead&& o) noexcept
    : pool_(o.pool_), pooled_(std::move(o.pooled_)), lock_(std::move(o.lock_)) {
  if (pooled_) {
    c_ = &*pooled_;
  } else if (lock_) {
    c_ = &**lock_;
  } else {
    c_ = o.c_;
  }
  o.pooled_.reset();
  o.pool_ = nullptr;
  o.c_ = nullptr;
}

DbRead::~DbRead() {
  if (pooled_ && pool_) pool_->give_back(std::move(*pooled_));
}

DbRead CoreState::read_db() {
  DbRead r;
  if (holds_write_connection(this)) {
    // Under the write lock already: its connection serves, as held.
    r.c_ = &database_;
    return r;
  }
  if (auto c = read_pool_.take()) {
    r.pool_ = &read_pool_;
    r.pooled_ = std::move(*c);
    r.c_ = &*r.pooled_;
    return r;
  }
  r.lock_.emplace(lock_db());
  r.c_ = &**r.lock_;
  return r;
}

CoreState::DbSwap::DbSwap(CoreState& s) : s_(s) {
  s_.read_pool_.suspend();
  lock_.emplace(s_.lock_db());
}

CoreState::DbSwap::~DbSwap() {
  db::Connection& c = **lock_;
  std::string path = c.is_open() ? c.file_name() : std::string();
  if (c.is_open()) s_.watch_database_file(c);
  // Before the writer lets go: nothing reads the new village with the old
  // one's view of its places.
  s_.village_swaps.fetch_add(1);
  lock_.reset();
  s_.read_pool_.resume(std::move(path));
}

void CoreState::watch_database_file(db::Connection& c) {
  std::string root = paths.root.string();
  c.refuse_writes_when_moved([root](bool moved) {
    if (moved) {
      std::fprintf(stderr, "%s (%s)\n", std::string(db::kDataFolderGone).c_str(), root.c_str());
    } else {
      std::fprintf(stderr, "the data folder is back (%s); saving again\n", root.c_str());
    }
  });
}

void CoreState::run_file_watch() {
  std::unique_lock<std::mutex> l(file_watch_mutex_);
  for (;;) {
    if (file_watch_cv_.wait_for(l, file_check_interval_, [&] { return file_watch_stop_; })) return;
    l.unlock();
    {
      auto db = lock_db();
      if (db->is_open()) (void)db->check_moved();
    }
    l.lock();
  }
}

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
    std::fprintf(stderr, "agent %lld: worker not started: %s\n", static_cast<long long>(agent_id),
                 e.what());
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
    auto db = read_db();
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

std::optional<std::string> CoreState::answer_waiting_turn(std::int64_t petition_id,
                                                          std::string text) {
  std::optional<OneshotSender<std::string>> waiter;
  {
    auto waiters = petition_waiters.lock();
    auto it = waiters->find(petition_id);
    if (it != waiters->end()) {
      waiter = std::move(it->second.answer);
      waiters->erase(it);
    }
  }
  if (!waiter) return text;
  auto back = std::move(*waiter).send(std::move(text));
  if (!back) return std::nullopt;
  return std::move(*back);  // the waiter gave up; the agent gets it instead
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
  auto db = read_db();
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
