// The agent worker; see worker.h.
#include "core/agents/worker.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>

#include "core/agents/budget.h"
#include "core/agents/delivery.h"
#include "core/agents/pending.h"
#include "core/agents/prompt.h"
#include "core/agents/seams.h"
#include "core/agents/states.h"
#include "core/agents/turn_loop.h"
#include "core/agents/village_hooks.h"
#include "core/base/text.h"
#include "core/base/unicode.h"
#include "core/db/kv.h"
#include "core/db/pending_says.h"
#include "core/db/petitions.h"
#include "core/db/sessions.h"
#include "core/db/vorlens.h"
#include "core/rpc/events.h"
#include "core/state/state.h"
#include "core/work/grants.h"
#include "core/work/petitions.h"
#include "core/work/rewards.h"

namespace vorlen::agents {

namespace {

constexpr std::size_t kFaultAskChars = 300;
// The pauses between tries of a write the full disk refused: the first, and
// the longest they grow to (the delay before work goes on once there is room).
constexpr auto kFullDiskFirstPause = std::chrono::milliseconds(50);
constexpr auto kFullDiskLongestPause = std::chrono::milliseconds(1000);

// ---- The run lock: one worker per agent at a time ----

struct RunLock {
  std::mutex m;
  std::condition_variable cv;
  bool held = false;
};

std::shared_ptr<RunLock> run_lock_of(const CoreState* state, std::int64_t agent_id) {
  static std::mutex m;
  static std::map<std::pair<const CoreState*, std::int64_t>, std::shared_ptr<RunLock>> locks;
  std::lock_guard<std::mutex> l(m);
  auto& slot = locks[{state, agent_id}];
  if (!slot) slot = std::make_shared<RunLock>();
  return slot;
}

bool acquire(RunLock& lock, const CancelToken& cancel) {
  auto wake = cancel.on_cancel([&lock] {
    std::lock_guard<std::mutex> l(lock.m);
    lock.cv.notify_all();
  });
  std::unique_lock<std::mutex> l(lock.m);
  lock.cv.wait(l, [&] { return !lock.held || cancel.cancelled(); });
  if (lock.held) return false;
  lock.held = true;
  return true;
}

void release(RunLock& lock) {
  {
    std::lock_guard<std::mutex> l(lock.m);
    lock.held = false;
  }
  lock.cv.notify_all();
}

// ---- Small steps ----

void log_error(const char* what, const Error& e) {
  std::fprintf(stderr, "%s%s\n", what, e.render().c_str());
}

// Sends a refusal to whoever waits. A human's message has nobody waiting:
// the human is told in a notice instead, so a message never vanishes unseen.
void refuse(CoreState& state, InboxMessage& msg, std::string_view text) {
  if (msg.reply) {
    (void)std::move(*msg.reply).send(InboxReply(Error(std::string(text))));
    msg.reply.reset();
  } else if (msg.origin.kind == MessageOrigin::Kind::human) {
    state.emit_event(rpc::notice_event(std::string(text)));
  }
}

void unregister_token(CoreState& state, std::int64_t agent_id, const CancelToken& token) {
  auto tokens = state.turn_tokens.lock();
  auto it = tokens->find(agent_id);
  if (it != tokens->end() && it->second.same_as(token)) tokens->erase(it);
}

OrderedJson origin_json(const MessageOrigin& o) {
  switch (o.kind) {
    case MessageOrigin::Kind::human: return "human";
    case MessageOrigin::Kind::system: return "system";
    case MessageOrigin::Kind::agent: {
      OrderedJson j = OrderedJson::object();
      j["id"] = o.agent_id;
      j["slug"] = o.slug;
      return j;
    }
  }
  return "system";
}

// A write refused by a full disk is tried again after a pause (growing to a
// second) until it passes, fails for another reason, or the worker is
// stopped: what it stores (a turn's end, the fault that carries a message)
// must not be skipped, and what waits behind it keeps its order. The first
// refusal is told on standard error.
Status until_stored(const CancelToken& cancel, const char* what,
                    const std::function<Status()>& write) {
  std::chrono::milliseconds pause = kFullDiskFirstPause;
  for (bool told = false;;) {
    Status s = write();
    if (s || !db::is_disk_full(s.error())) return s;
    if (!told) {
      log_error(what, s.error());
      told = true;
    }
    if (cancel.wait_for(pause)) return s;
    pause = std::min(pause * 2, kFullDiskLongestPause);
  }
}

// One fault petition per open (agent, error, message). The human's kept
// message is let go in the transaction that stores the fault carrying its
// text, or on its own when an open fault carries it already: never before
// its text is stored somewhere the person sees.
Status raise_fault(CoreState& state, std::int64_t agent_id, const InboxMessage& msg,
                   const std::string& error_text) {
  auto let_go = [&msg](db::Connection& c) -> Status {
    if (msg.paused_row) VORLEN_TRY(work::delete_paused_work(c, *msg.paused_row));
    if (!msg.pending_say) return ok_status();
    return db::delete_pending_say(c, *msg.pending_say);
  };
  db::Agent agent = VORLEN_TRY([&] {
    auto db = state.lock_db();
    return db::agent_by_id(*db, agent_id);
  }());
  OrderedJson detail = OrderedJson::object();
  detail["error"] = error_text;
  detail["from"] = origin_json(msg.origin);
  detail["message"] = msg.text;
  detail["sign_in"] = error_text.find("Claude Code's sign-in") != std::string::npos
                          ? OrderedJson("claude")
                          : OrderedJson(nullptr);
  auto open = VORLEN_TRY([&] {
    auto db = state.lock_db();
    return db::open_petitions(*db);
  }());
  for (const auto& p : open) {
    if (p.kind != "fault" || p.agent_id != agent_id || !p.detail.is_object()) continue;
    auto e = p.detail.find("error");
    auto m = p.detail.find("message");
    if (e != p.detail.end() && m != p.detail.end() && *e == detail["error"] &&
        *m == detail["message"]) {
      auto db = state.lock_db();
      return let_go(*db);
    }
  }
  std::string ask =
      to_upper(agent.slug) + " hit a fault: " + clip_chars(error_text, kFaultAskChars);
  VORLEN_TRY(work::raise_petition(state, agent.vorlen_id, agent_id, "fault", ask, std::move(detail),
                                  let_go));
  return ok_status();
}

// The fault of a failed turn, waiting out a full disk. Should the kept
// message not be let go for another reason, the fault is raised without it
// and the message stays kept: it comes back at the next start rather than
// being lost.
void report_fault(CoreState& state, std::int64_t agent_id, InboxMessage& msg,
                  const std::string& error_text, const CancelToken& cancel) {
  Status raised = until_stored(cancel, "fault not stored yet: ", [&] {
    return raise_fault(state, agent_id, msg, error_text);
  });
  if (raised) {
    msg.pending_say.reset();
    msg.paused_row.reset();
    return;
  }
  if ((msg.pending_say || msg.paused_row) && !cancel.cancelled()) {
    log_error("a kept message was not let go: ", raised.error());
    msg.pending_say.reset();
    msg.paused_row.reset();
    raised = raise_fault(state, agent_id, msg, error_text);
  }
  if (!raised) log_error("fault not stored: ", raised.error());
}

void village_tick_after(const std::shared_ptr<CoreState>& sp, std::int64_t agent_id,
                        const InboxMessage& msg, std::optional<std::int64_t> turn_id,
                        double weight) {
  auto tick = village_services().tick;
  if (!tick) return;
  auto goods = tick(sp, agent_id, turn_id, weight);
  if (!goods) {
    log_error("tending the fields after a turn: ", goods.error());
    return;
  }
  if (msg.origin.kind != MessageOrigin::Kind::human) return;
  auto earned = [&] {
    auto db = sp->lock_db();
    return db::record_earnings(*db, agent_id, *goods);
  }();
  if (earned && *earned) {
    sp->emit_event(rpc::chat_event(agent_id, (*earned)->first, {(*earned)->second}));
  }
}

// Where a message stands with the chat it belongs to (RunInput::chat).
struct ChatFit {
  enum How { runs, gone, waits } how = runs;
  std::optional<std::int64_t> chat;
  // Of `chat`; false with no chat for work that must run in an ordinary
  // chat the agent does not have yet.
  std::optional<bool> temporary;
};

// Work that is not the person's message in the chat open now (a queue
// item, a neighbour's question or one-way note, the Mayor's errand) never
// runs in a temporary chat, whose close would take it along: it goes in
// the ordinary chat the temporary one opened after, as a turn under way
// when a chat ends does, and runs now, so that a neighbour waiting on it
// waits no longer than before. An agent whose only chat is the temporary
// one has none yet: an ordinary chat, named by no session here, is made
// for it when it runs (prepare). It runs in the current chat otherwise.
Result<ChatFit> ordinary_chat_fit(db::Connection& c, std::int64_t agent_id) {
  ChatFit fit;
  auto open = VORLEN_TRY(db::open_session(c, agent_id));
  if (open && VORLEN_TRY(db::session_is_temporary(c, *open))) {
    fit.chat = VORLEN_TRY(db::ordinary_session_behind(c, agent_id, *open));
    fit.temporary = false;
  }
  return fit;
}

// The chat of a message: for the person's, the session its kept row names,
// or the one the allowance held it in; a person's message that names no
// chat (kept by an earlier version) runs in the current chat. A failed read
// lets it run: the turn checks again where it stores.
Result<ChatFit> read_chat_fit(db::Connection& c, std::int64_t agent_id, const InboxMessage& msg) {
  ChatFit fit;
  // Kept with the system's voice, it is the person's answer to a petition:
  // theirs too.
  const bool persons = msg.origin.kind == MessageOrigin::Kind::human || msg.resumes.has_value() ||
                       (msg.pending_say && msg.origin.kind == MessageOrigin::Kind::system);
  // Held work whose row went since its hand-over was dropped with it (its
  // temporary chat closed, a STOP ALL).
  if (msg.paused_row &&
      VORLEN_TRY(c.query_value<std::int64_t>("SELECT EXISTS(SELECT 1 FROM paused_work WHERE id=?)",
                                             {*msg.paused_row})) == 0) {
    fit.how = ChatFit::gone;
    return fit;
  }
  if (msg.pending_say) {
    auto row = VORLEN_TRY(
        c.query_opt("SELECT session_id FROM pending_says WHERE id=?", {*msg.pending_say}));
    if (!row) {
      fit.how = ChatFit::gone;
      return fit;
    }
    if (!persons) return ordinary_chat_fit(c, agent_id);
    fit.chat = VORLEN_TRY(row->get<std::optional<std::int64_t>>(0));
    if (fit.chat) fit.temporary = VORLEN_TRY(db::session_is_temporary(c, *fit.chat));
  } else if (persons && msg.held_in) {
    fit.chat = msg.held_in;
    fit.temporary = msg.held_for_temporary;
  } else if (!persons || msg.reply) {
    return ordinary_chat_fit(c, agent_id);
  }
  if (!fit.chat) return fit;
  if (*fit.temporary) {
    if (!VORLEN_TRY(db::is_current_chat(c, agent_id, *fit.chat))) fit.how = ChatFit::gone;
    return fit;
  }
  auto open = VORLEN_TRY(db::open_session(c, agent_id));
  if (open && VORLEN_TRY(db::session_is_temporary(c, *open))) fit.how = ChatFit::waits;
  return fit;
}

ChatFit chat_fit(CoreState& state, std::int64_t agent_id, const InboxMessage& msg) {
  auto db = state.lock_db();
  auto fit = read_chat_fit(*db, agent_id, msg);
  if (!fit) {
    log_error("the chat of a message not read: ", fit.error());
    return ChatFit{};
  }
  return *fit;
}

// Whether a "Try again"'s message is in the chat it runs in as its failed
// turn stored it: held back now, it is kept as a message in the chat
// already, so that it is not stored there a second time. Not when it
// cannot be read: it is stored again rather than lost.
bool retry_in_chat(CoreState& state, std::int64_t agent_id, const InboxMessage& msg,
                   const ChatFit& fit) {
  if (!msg.retry) return false;
  auto session = [&]() -> Result<std::int64_t> {
    if (fit.chat) return *fit.chat;
    auto db = state.lock_db();
    return db::current_session(*db, agent_id);
  }();
  if (!session) return false;
  auto copy = retried_copy(state, *session, msg.origin, msg.text);
  return copy && copy->has_value();
}

// For the tests of a kill right after a turn the allowance cut off was
// closed: with VORLEN_CUT_AFTER_PAUSED_CLOSE=1 in the environment, the
// program kills itself with SIGKILL there.
void cut_after_paused_close() {
  static const bool cut = [] {
    const char* v = std::getenv("VORLEN_CUT_AFTER_PAUSED_CLOSE");
    return v && std::string_view(v) == "1";
  }();
  if (cut) ::kill(::getpid(), SIGKILL);
}

// Whether the agent's row says it was removed; not when it cannot be read.
bool agent_removed(CoreState& state, std::int64_t agent_id) {
  auto db = state.lock_db();
  auto agent = db::agent_by_id(*db, agent_id);
  return agent && agent->removed_at.has_value();
}

}  // namespace

namespace {

// The turn's end as close_agent_turn writes it; a failure of the close
// itself is returned, the steps after it are dropped. `with`, given, writes
// in the same transaction as the close (what the turn leaves to carry on).
Result<double> close_turn_record(CoreState& state, std::int64_t agent_id, std::int64_t turn_id,
                                 work::TurnEnd end, std::optional<std::string_view> answer,
                                 const std::function<Status(db::Connection&)>& with = {}) {
  {
    auto turns = state.running_turns.lock();
    auto it = turns->find(agent_id);
    if (it != turns->end() && it->second.turn_id == turn_id) turns->erase(it);
  }
  auto db = state.lock_db();
  double credit = 0;
  if (with) {
    db::Transaction tx = VORLEN_TRY(db::Transaction::begin(*db));
    credit = VORLEN_TRY(work::close_turn(*db, turn_id, end, answer));
    VORLEN_TRY(with(*db));
    VORLEN_TRY(tx.commit());
  } else {
    credit = VORLEN_TRY(work::close_turn(*db, turn_id, end, answer));
  }
  auto turn = work::turn_row(*db, turn_id);
  if (!turn) return credit;
  auto turns = work::task_turns(*db, turn->task_id);
  if (!turns) return credit;
  for (const auto& t : *turns) {
    if (t.status == "running") return credit;
  }
  auto open = db::open_petitions(*db);
  if (open) {
    for (const auto& p : *open) {
      auto task = work::petition_task_id(*db, p.id);
      if (task && *task && **task == turn->task_id) return credit;
    }
  }
  (void)work::finish_task(*db, turn->task_id, work::turn_end_word(end));
  return credit;
}

}  // namespace

double close_agent_turn(CoreState& state, std::int64_t agent_id, std::int64_t turn_id,
                        work::TurnEnd end, std::optional<std::string_view> answer) {
  auto credit = close_turn_record(state, agent_id, turn_id, end, answer);
  if (!credit) {
    log_error("turn not closed: ", credit.error());
    return 0;
  }
  return *credit;
}

void run_agent_turn(const std::shared_ptr<CoreState>& sp, std::int64_t agent_id, InboxMessage msg,
                    const CancelToken& worker_cancel) {
  CoreState& state = *sp;
  // Taken first: whatever happens to the message, its mark is used up here.
  bool held = take_held_mark(state, agent_id, msg);

  // A person's message whose sender stopped waiting and kept it in the
  // store: the kept copy runs in its place.
  if (msg.unread && !msg.unread->take()) return;
  // A question whose asker no longer waits (its turn was stopped or ended,
  // it gave up, its agent was removed): nobody would read the answer, so
  // no turn is spent on it. A person's message runs all the same: its
  // words are theirs to have answered in the chat.
  if (msg.reply && msg.reply->is_closed() && !msg.unread) return;

  // 1. Sent before the latest STOP ALL.
  if (msg.stop_epoch < state.stop_epoch()) {
    settle_pending_say(state, msg);
    settle_paused_row(state, msg);
    refuse(state, msg, kStoppedByHuman);
    return;
  }

  // 1b. The chat it belongs to. Kept for a temporary chat that closed
  // since: it went with the chat. An ordinary chat's, while a temporary
  // chat is open: it waits, kept, until that closes (hand_over_kept_says,
  // redeliver_paused_work).
  ChatFit fit = chat_fit(state, agent_id, msg);
  if (fit.how == ChatFit::gone) {
    if (msg.reply) refuse(state, msg, db::kChatGone);
    return;
  }
  if (fit.how == ChatFit::waits) {
    if (!msg.pending_say) {
      // Handed back by the allowance: kept back again as it was.
      Status kept = msg.paused_row ? hold_back_again(state, msg)
                                   : pause_for_allowance(state, agent_id, msg, held);
      if (!kept) log_error("message not kept back: ", kept.error());
    }
    return;
  }

  // 2. Work is halted: keep the message for later.
  if (state.halted.load()) {
    // A kept message that could not be kept back stays kept, for the next
    // start.
    const bool in_chat = held || retry_in_chat(state, agent_id, msg, fit);
    // Held work handed back is held again where it is: its row, and its
    // copy in the chat.
    Status kept = msg.paused_row ? hold_back_again(state, msg)
                                 : pause_for_allowance(state, agent_id, msg, in_chat);
    if (!kept) log_error("message not kept back: ", kept.error());
    if (msg.reply) refuse(state, msg, kPausedRefusal);
    // The halt may have lifted while the row was written, after the lift had
    // handed over what it found: hand it over now rather than at the next lift.
    if (!state.halted.load()) (void)redeliver_paused_work(state, false);
    return;
  }

  // 3. The turn's token: STOP ALL, stopping the task, or the worker's end.
  CancelToken token = turn_stop_token(state).child();
  CancelRegistration follow = worker_cancel.on_cancel([token] { token.cancel(); });
  (*state.turn_tokens.lock())[agent_id] = token;

  // 4. The turn's token counter starts again.
  {
    auto db = state.lock_db();
    (void)db::kv_set(*db, "turn_tokens:" + std::to_string(agent_id), "0");
  }

  // 5. The cottage must stand in the village.
  if (!agent_placed(state, agent_id)) {
    unregister_token(state, agent_id, token);
    settle_pending_say(state, msg);
    settle_paused_row(state, msg);
    refuse(state, msg, kNotPlaced);
    return;
  }

  // 6 and 7. The same request answered too often in this task.
  std::string ask_hash = work::text_hash(msg.text);
  if (msg.task_id) {
    auto same = [&] {
      auto db = state.lock_db();
      return work::count_same_asks(*db, *msg.task_id, agent_id, ask_hash);
    }();
    if (same && *same >= kRepeatLimit) {
      unregister_token(state, agent_id, token);
      settle_pending_say(state, msg);
      settle_paused_row(state, msg);
      refuse(state, msg, kLoopRefusal);
      return;
    }
  }

  // 8. Records.
  auto opened = open_task_and_turn(state, agent_id, msg.origin, msg.task_id, msg.chain);
  if (opened) {
    auto db = state.lock_db();
    (void)work::set_turn_ask_hash(*db, opened->turn_id, ask_hash);
  }

  // 9. The turn's read mark.
  ToolServices tools = tool_services();
  if (tools.seed_turn_read) (void)tools.seed_turn_read(state, agent_id, msg.read_mark);

  // 10. Run.
  RunInput input{agent_id,      msg.origin,      msg.text,       msg.chain,   msg.model,
                 held,          msg.pending_say, msg.asker_call, msg.resumes, fit.chat,
                 fit.temporary, msg.under_way,   msg.retry};
  input.paused_row = msg.paused_row;
  TurnOutcome outcome = agent_run(sp, input, token);

  // 11. Release the token. A kept message is in the chat by now, unless the
  // turn failed before storing it: then the fault petition that carries its
  // text lets it go (step 15). So is held work handed back.
  unregister_token(state, agent_id, token);
  using Kind = TurnOutcome::Kind;
  if (outcome.kind != Kind::failed) {
    settle_pending_say(state, msg);
    settle_paused_row(state, msg);
  }

  // 12. Close, waiting out a full disk: a turn left open would stay
  // "running" until the next start. Work the allowance cut off mid-turn is
  // kept to carry on in the same transaction: a kill after the close never
  // leaves it closed with nothing to carry it on.
  double credit = 0;
  bool paused_kept = false;
  if (opened) {
    work::TurnEnd end = outcome.kind == Kind::answered ? work::TurnEnd::done
                        : outcome.kind == Kind::failed ? work::TurnEnd::failed
                                                       : work::TurnEnd::cancelled;
    std::optional<std::string_view> answer;
    if (outcome.kind == Kind::answered) answer = outcome.answer;
    std::function<Status(db::Connection&)> keep_paused;
    if (outcome.kind == Kind::paused) {
      keep_paused = [&](db::Connection& c) -> Status {
        // Should the row not go in, the close still holds and step 15 tries
        // again on its own.
        auto sp = db::Savepoint::begin(c, "keep_paused");
        if (!sp) return ok_status();
        auto row = work::insert_paused_work(c, agent_id, opened->task_id,
                                            origin_text(msg.resumes.value_or(msg.origin)),
                                            paused_text(msg), msg.chain, true, state.boot_id);
        paused_kept = row.ok() && sp->release().ok();
        return ok_status();
      };
    }
    Status closed = until_stored(worker_cancel, "turn not closed yet: ", [&]() -> Status {
      paused_kept = false;
      credit =
          VORLEN_TRY(close_turn_record(state, agent_id, opened->turn_id, end, answer, keep_paused));
      return ok_status();
    });
    if (!closed) {
      paused_kept = false;
      log_error("turn not closed: ", closed.error());
    }
    if (outcome.kind == Kind::paused) cut_after_paused_close();

    // 13. Coins.
    if (outcome.kind == Kind::answered) {
      auto award = [&] {
        auto db = state.lock_db();
        return work::award_coins(*db, opened->turn_id);
      }();
      if (!award) {
        log_error("coins not counted: ", award.error());
      } else if (*award) {
        state.emit_event(rpc::roads_event());
      }
    }
  }

  // 14. The village.
  if (opened) {
    if (credit > 0) village_tick_after(sp, agent_id, msg, opened->turn_id, credit);
  } else if (outcome.kind == Kind::answered) {
    village_tick_after(sp, agent_id, msg, std::nullopt, 1.0);
  }

  // 15. Closing note and reply.
  std::optional<InboxReply> reply;
  std::optional<std::string> note;
  switch (outcome.kind) {
    case Kind::answered: reply = InboxReply(outcome.answer); break;
    case Kind::stopped:
      // Removed in the middle of its turn: the message is abandoned with no
      // note and no reply, so an asker hears the question was dropped, not
      // that the human stopped it.
      if (worker_cancel.cancelled() && agent_removed(state, agent_id)) break;
      if (state.halted.load()) {
        note = "Halted: the daily budget is spent.";
        reply = InboxReply(Error(std::string(kHaltedRefusal)));
      } else {
        note = "Stopped by the human (STOP ALL).";
        reply = InboxReply(Error(std::string(kStoppedByHuman)));
      }
      break;
    case Kind::failed: {
      std::string error_text = outcome.error->render();
      note = "Failed: " + error_text;
      reply = InboxReply(Error(error_text));
      break;
    }
    case Kind::paused:
      note = "Paused: the daily allowance is spent.";
      reply = InboxReply(Error(std::string(kPausedMidTurn)));
      break;
    case Kind::dropped:
      // Its chat closed and took everything of it: no note goes anywhere.
      reply = InboxReply(Error(std::string(db::kChatGone)));
      break;
  }
  if (note) (void)close_open_tool_calls(state, agent_id, *note);
  if (outcome.kind == Kind::failed) {
    report_fault(state, agent_id, msg, outcome.error->render(), worker_cancel);
  }
  if (outcome.kind == Kind::paused) {
    std::optional<std::int64_t> task =
        opened ? std::optional<std::int64_t>(opened->task_id) : msg.task_id;
    if (!paused_kept) {
      auto db = state.lock_db();
      // Work that carried on paused work is kept as that work was, so that
      // the person's files still go with it wherever it goes on.
      (void)work::insert_paused_work(*db, agent_id, task,
                                     origin_text(msg.resumes.value_or(msg.origin)),
                                     paused_text(msg), msg.chain, true, state.boot_id);
    }
    if (!state.halted.load()) (void)redeliver_paused_work(state, false);
  }

  // 16. Reply.
  if (msg.reply && reply) {
    if (!msg.chain.empty() && tools.turn_read_mark && tools.mark_turn_read) {
      if (auto mark = tools.turn_read_mark(state, agent_id)) {
        std::string slug;
        {
          auto db = state.lock_db();
          auto me = db::agent_by_id(*db, agent_id);
          if (me) slug = me->slug;
        }
        (void)tools.mark_turn_read(state, msg.chain.back(), "@" + slug + " (" + *mark + ")");
      }
    }
    (void)std::move(*msg.reply).send(std::move(*reply));
  }

  // 17. Back to rest.
  set_agent_state(state, agent_id, state.resting_state(agent_id), "");
}

void agent_worker(std::shared_ptr<CoreState> state, std::int64_t agent_id, InboxReceiver inbox,
                  CancelToken cancel) {
  std::shared_ptr<RunLock> lock = run_lock_of(state.get(), agent_id);
  if (!acquire(*lock, cancel)) return;
  // The human's kept messages wait in the store; the inbox may hold copies
  // of some (pending.h).
  KeptSays kept(*state, agent_id);
  while (!cancel.cancelled()) {
    std::optional<InboxMessage> msg = inbox.try_recv();
    if (!msg) {
      // The inbox is empty: what waits in the store alone, else the next
      // message to come.
      if (auto stored = kept.next()) {
        run_agent_turn(state, agent_id, std::move(*stored), cancel);
        continue;
      }
      auto got = inbox.recv(cancel);
      if (!got) break;  // closed and empty, or the worker was stopped
      msg = got.take();
    }
    if (msg->pending_say) {
      // A copy of a kept message: the kept messages up to it come from the
      // store, those an earlier run or worker left first, then its own.
      while (auto stored = kept.next(*msg->pending_say)) {
        run_agent_turn(state, agent_id, std::move(*stored), cancel);
        if (cancel.cancelled()) break;
      }
      if (!kept.take(*msg)) continue;  // taken from the store already
    }
    if (cancel.cancelled()) break;
    run_agent_turn(state, agent_id, std::move(*msg), cancel);
  }
  release(*lock);
}

void start_agent_worker(CoreState& state, std::int64_t agent_id) {
  std::optional<WorkerHandle> old;
  {
    auto slots = state.agent_slots.lock();
    auto it = slots->find(agent_id);
    if (it != slots->end()) old = it->second.worker;
  }
  if (old) old->cancel();
  state.start_agent_worker(agent_id);
}

Status start_agent_workers(CoreState& state) {
  // What a STOP ALL owes goes before any worker can take it.
  settle_stopped_says(state);
  // Every inbox is new: held work this run handed to the old ones and no
  // turn began is due again.
  forget_hand_overs(state);
  auto agents = VORLEN_TRY([&] {
    auto db = state.lock_db();
    return db::list_agents(*db, false);
  }());
  for (const auto& a : agents) start_agent_worker(state, a.id);
  return ok_status();
}

}  // namespace vorlen::agents
