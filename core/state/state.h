// The core state: the one shared object of the back end.
//
// The start-up open builds it once per run and hands it out as
// `std::shared_ptr<CoreState>`; every operation handler, agent worker, task
// and server holds a counted reference, and it goes when the last one does
// (in practice at process exit). It owns the data folder's paths, the run's
// boot id, the instance lock, the database connection, the settings, the
// event channel, the shared HTTP client, the runtime slot of every agent, the
// stop machinery, the terminal transcript, the registers of petition waiters
// and running turns, and three flags.
//
// Locking: every mutex here (the database's, each Guarded field's, the
// worker body's, the settings lock) is held for a short section only, released before any
// wait, and taken one at a time; no accessor below holds two at once. The
// read connections (`read_db`) count as a lock too: a thread may take the
// write connection while it holds a read connection, never the other way
// round (a read asked for under the write lock is served by the write
// connection itself). The
// atomics are read without a lock; the flags are set and cleared by
// swapping (`exchange`), which tells the caller whether it made the change.
//
// The settings accessors (`current_settings`, `store_settings`, ...) live
// with the settings (core/settings.h); the turn engine supplies the body of
// the agent workers through `set_worker_body`.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>

#include "core/base/broadcast.h"
#include "core/base/cancel.h"
#include "core/base/guarded.h"
#include "core/base/oneshot.h"
#include "core/base/registered.h"
#include "core/db/read_pool.h"
#include "core/db/sqlite.h"
#include "core/platform/data_dir.h"
#include "core/platform/files.h"
#include "core/platform/instance_lock.h"
#include "core/state/agent_state.h"
#include "core/state/call_info.h"
#include "core/state/event.h"
#include "core/state/inbox.h"
#include "core/state/stop_gate.h"
#include "core/state/term_log.h"

namespace vorlen {

struct Settings;
class HttpClient;
struct CoreState;
// What agents' places know of their owner records (core/state/agent_places.cpp).
struct AgentPlacesView;
struct McpHub;  // the local tool endpoint of coding-agent runs (core/claude_code/mcp.h)

using EventReceiver = BroadcastReceiver<Event>;

// The body of an agent's worker: takes the inbox's messages one at a time
// until the inbox is closed and empty, or until `cancel` fires (the agent
// was removed or the slots were cleared). It runs on a thread of its own.
using WorkerBody = std::function<void(std::shared_ptr<CoreState> state, std::int64_t agent_id,
                                      InboxReceiver inbox, CancelToken cancel)>;

// The handle of a running worker. Letting it go does not stop the worker;
// `cancel` does (at the worker's next wait).
class WorkerHandle {
 public:
  WorkerHandle();
  void cancel() const { cancel_.cancel(); }
  const CancelToken& token() const { return cancel_; }
  // True once the worker's body has returned and it let go of the state.
  bool finished() const;
  // Waits for `finished`, at most `d`; true when it finished.
  bool wait_finished(std::chrono::steady_clock::duration d) const;

 private:
  friend struct CoreState;
  struct Done;
  CancelToken cancel_;
  std::shared_ptr<Done> done_;
};

// The runtime side of an agent that has a worker.
struct AgentSlot {
  InboxSender inbox;  // the only long-lived sending end of the agent's inbox
  WorkerHandle worker;
  std::string activity;  // what the agent is doing; "" when resting
  AgentState state = AgentState::at_rest;
};

// The turn an agent is running now.
struct RunningTurn {
  std::int64_t task_id = 0;
  std::int64_t turn_id = 0;
  bool operator==(const RunningTurn&) const = default;
};

// How many read-only connections serve reads beside the write connection.
inline constexpr std::size_t kReadConnections = 4;
// How often the database file is looked for while nothing writes.
inline constexpr std::chrono::milliseconds kFileCheckInterval{2000};

// What the start-up open hands to the core state besides the connection.
struct CoreStateInit {
  Paths paths;
  InstanceLock instance_lock;  // empty in tests
  std::shared_ptr<const Settings> settings;
  std::optional<FileStamp> settings_stamp;
  std::shared_ptr<HttpClient> http_client;
  std::string boot_id;  // empty: a new one (`new_boot_id`)
  std::size_t read_connections = kReadConnections;
  std::chrono::milliseconds file_check_interval = kFileCheckInterval;
};

// The write connection, held under the database lock until this goes. When
// it goes, a transaction its holder left open is rolled back: nothing
// written under one hold can be joined unseen by the next.
class DbLock {
 public:
  DbLock(DbLock&& o) noexcept;
  DbLock& operator=(DbLock&&) = delete;
  ~DbLock();
  db::Connection& operator*() const { return *c_; }
  db::Connection* operator->() const { return c_; }
  db::Connection& get() const { return *c_; }

 private:
  friend struct CoreState;
  DbLock(const CoreState* owner, std::unique_lock<std::timed_mutex> l, db::Connection& c);
  const CoreState* owner_ = nullptr;
  std::unique_lock<std::timed_mutex> l_;
  db::Connection* c_ = nullptr;
};

// A connection for reading: one of the read-only connections while the
// database is a file; the write connection, under the database lock, for an
// in-memory database or when no read connection can be opened; and the
// write connection as it is held already when the asking thread holds the
// database lock (it then also sees what its open transaction wrote).
class DbRead {
 public:
  DbRead(DbRead&& o) noexcept;
  DbRead& operator=(DbRead&&) = delete;
  ~DbRead();
  db::Connection& operator*() const { return *c_; }
  db::Connection* operator->() const { return c_; }
  // Whether this is one of the read-only connections.
  bool is_read_only() const { return pooled_.has_value(); }

 private:
  friend struct CoreState;
  DbRead() = default;
  db::ReadPool* pool_ = nullptr;
  std::optional<db::Connection> pooled_;
  std::optional<DbLock> lock_;
  db::Connection* c_ = nullptr;
};

// A new run id: 8 random bytes as 16 lower-case hexadecimal digits. A failed
// random source leaves the bytes zero.
std::string new_boot_id();

struct CoreState : std::enable_shared_from_this<CoreState> {
  // Builds the state; the only way to make one (workers need shared_from_this).
  static std::shared_ptr<CoreState> create(db::Connection db, CoreStateInit init);

  CoreState(const CoreState&) = delete;
  CoreState& operator=(const CoreState&) = delete;
  ~CoreState();

  // ---- Fixed for the run ----
  const Paths paths;
  const std::string boot_id;
  // Declared before the connection so that it is released after the
  // connection has closed: another copy never gets the folder while this
  // one still has the database open.
  InstanceLock instance_lock;

  // ---- Database ----
  // Exclusive use of the write connection until the guard goes. Take it for
  // one statement or a short series and release it before waiting for
  // anything. Every write goes through it, in the order the lock is taken.
  DbLock lock_db();
  // The same, unless the writer keeps it longer than `wait`: for writes that
  // can as well be left to a later call (a refresh of what is shown).
  std::optional<DbLock> try_lock_db(std::chrono::milliseconds wait);
  // A connection for reads that runs beside the writer: no read waits for a
  // write, nor a write for reads. Hold it for a read or a short series of
  // reads (in a savepoint when they must agree with each other); what it
  // shows is everything committed before its first statement.
  DbRead read_db();
  // The write connection for replacing the database file (`*db = ...`): the
  // read connections are closed first, after waiting for those in use, and
  // are opened again on the new file when the guard goes.
  class DbSwap {
   public:
    ~DbSwap();
    db::Connection& operator*() const { return **lock_; }
    db::Connection* operator->() const { return &**lock_; }

   private:
    friend struct CoreState;
    explicit DbSwap(CoreState& s);
    CoreState& s_;
    std::optional<DbLock> lock_;
  };
  DbSwap swap_db() { return DbSwap(*this); }
  // The read connections, for tests.
  db::ReadPool& read_pool() { return read_pool_; }

  // ---- Settings (read and written by the operations of core/settings.h) ----
  mutable std::shared_mutex settings_lock;
  std::shared_ptr<const Settings> settings;
  std::optional<FileStamp> settings_stamp;

  // ---- Events ----
  // Sends to every current receiver; dropped when there is none. Never waits.
  void emit_event(Event e) { events.send(std::move(e)); }
  // A receiver of every event sent from now on.
  EventReceiver subscribe_events() { return events.subscribe(); }
  BroadcastSender<Event> events{kEventCapacity, kEventBytes, event_weight};

  // ---- Agents ----
  Guarded<std::map<std::int64_t, AgentSlot>> agent_slots;

  // The state an agent returns to when no turn runs: halted while the
  // allowance halt is on; else waiting_on_you when it has an open petition;
  // else at_rest (also when the count fails).
  AgentState resting_state(std::int64_t agent_id);
  // How many slots are thinking or working.
  std::size_t busy_count();
  // Whether the agent has a slot that is thinking or working.
  bool agent_busy(std::int64_t agent_id);

  // Makes the agent's inbox, starts its worker and puts its slot in place
  // (state halted while `halted` is set, else at_rest). A slot the agent had
  // is replaced: its inbox closes and its worker, not cancelled, finishes
  // what was queued and ends.
  void start_agent_worker(std::int64_t agent_id);
  // Cancels every worker and empties the slot map; queued messages are lost.
  // Then waits, at most `wait` in all, for the cancelled workers to end, so
  // that no worker is still running when the caller goes on to tear down.
  // Never call it from a worker: it would wait on itself.
  void clear_agent_slots(std::chrono::steady_clock::duration wait = std::chrono::seconds(10));
  // Hands a message to the agent's inbox. When the agent has no slot or its
  // worker has ended, a message with a reply channel is refused there with
  // "that cottage is empty"; any other message is dropped.
  void deliver_to_cottage(std::int64_t agent_id, InboxMessage msg);

  // The body that `start_agent_worker` runs. Until the turn engine sets one,
  // workers hold their inbox untouched and end when it closes or they are
  // cancelled.
  void set_worker_body(WorkerBody body);

  // ---- Stopping ----
  Guarded<CancelToken> stop_token;  // every turn derives a child from it
  std::atomic<std::uint64_t> stop_generation{0};
  std::uint64_t stop_epoch() const { return stop_generation.load(); }
  // What the program's clean stop lets finish and answer before it ends the
  // process (a load of a save); see stop_gate.h.
  StopGate stop_gate;

  // ---- Model calls and the outside ----
  Guarded<std::optional<CallInfo>> last_call;
  std::shared_ptr<HttpClient> http_client;  // one client for the whole run
  Guarded<std::optional<CancelToken>> tunnel_cancel;
  // The local tool endpoint of coding-agent runs, made by the first run.
  Guarded<std::shared_ptr<McpHub>> mcp_hub;
  // The cloud service's address and this computer's secret, from the current
  // settings; none while the secret is empty.
  std::optional<std::pair<std::string, std::string>> cloud_credentials();

  // ---- Terminal transcript ----
  TermLog term_log;

  // ---- Petitions and turns ----
  // A call waiting for the human's answer to its petition: where the answer
  // goes, and the call's token, which also ends a command the answer runs
  // for it once the call is stopped (core/petitions/).
  struct PetitionWaiter {
    PetitionWaiter(OneshotSender<std::string> to, CancelToken call = CancelToken())
        : answer(std::move(to)), cancel(std::move(call)) {}
    OneshotSender<std::string> answer;
    CancelToken cancel;
  };
  Guarded<std::map<std::int64_t, PetitionWaiter>> petition_waiters;
  // Gives the human's answer to the turn waiting for this petition; the
  // text back when there is none (or it stopped waiting), for the caller
  // to keep and hand to the petition's agent.
  std::optional<std::string> answer_waiting_turn(std::int64_t petition_id, std::string text);
  Guarded<std::map<std::int64_t, RunningTurn>> running_turns;  // by agent id
  Guarded<std::map<std::int64_t, CancelToken>> turn_tokens;    // by agent id
  // One (asker, asked) pair for every ask waiting for its answer, so that an
  // ask that would close a circle of agents waiting on each other is refused
  // (core/tools/ask.cpp).
  Guarded<std::multimap<std::int64_t, std::int64_t>> ask_waits;

  // ---- Agents' places ----
  // Rises each time the database file is replaced (a load, a failed load's
  // way back), after the new one is in place.
  std::atomic<std::uint64_t> village_swaps{0};
  // The live village's identity and the owner records read for it, kept so
  // that knowing whose a place is reads no file nor row again (a snapshot
  // asks for every agent); made again when `village_swaps` moves.
  Guarded<std::shared_ptr<AgentPlacesView>> places_view;

  // ---- Village ----
  // One lock per settlement, made on first use and kept for the run. Every
  // change of a village takes its settlement's lock before the database
  // lock, never inside it (core/village/lock.h).
  Guarded<std::map<std::int64_t, std::shared_ptr<std::recursive_mutex>>> village_locks;

  // The settlement shown now: the key-value entry `current_vorlen` when it
  // holds a decimal integer, else the first settlement's id, else 1.
  std::int64_t current_vorlen_id();

  // ---- Flags ----
  std::atomic<bool> halted{false};         // the day's allowance is spent
  std::atomic<bool> stopped{false};        // STOP ALL, until the human speaks
  std::atomic<bool> queue_running{false};  // a queue runner is active

 private:
  CoreState(db::Connection db, CoreStateInit init);
  // Makes the write connection refuse writes once its file has gone, and
  // say so on standard error.
  void watch_database_file(db::Connection& c);
  void run_file_watch();

  std::timed_mutex database_mutex_;
  db::Connection database_;
  db::ReadPool read_pool_;
  Registered<WorkerBody> worker_body_;

  // Looks for the database file now and then, so that a folder deleted
  // while nothing writes is noticed too.
  std::chrono::milliseconds file_check_interval_;
  std::mutex file_watch_mutex_;
  std::condition_variable file_watch_cv_;
  bool file_watch_stop_ = false;
  std::thread file_watch_;
};

// Reads the text of `current_vorlen`: an optional "+" or "-", then one or more
// ASCII digits and nothing else, within the signed 64-bit range.
std::optional<std::int64_t> parse_vorlen_id(std::string_view text);

}  // namespace vorlen
