// The human's kept messages; see pending.h.
#include "core/agents/pending.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <set>
#include <system_error>
#include <utility>
#include <variant>

#include "core/agents/call_results.h"
#include "core/agents/prompt.h"
#include "core/agents/routing.h"
#include "core/agents/worker.h"
#include "core/base/time.h"
#include "core/db/kv.h"
#include "core/db/pending_says.h"
#include "core/db/sessions.h"
#include "core/platform/files.h"
#include "core/rpc/events.h"
#include "core/state/state.h"
#include "core/work/grants.h"

namespace vorlen::agents {

namespace {

void tell(const char* what, const Error& e) {
  std::fprintf(stderr, "%s%s\n", what, e.render().c_str());
}

void remove_row(CoreState& state, std::int64_t id) {
  Status removed = [&] {
    auto db = state.lock_db();
    return db::delete_pending_say(*db, id);
  }();
  if (!removed) tell("a kept message was not let go: ", removed.error());
}

// The agents whose newest kept messages wait in the store alone, by run
// (boot id) and agent; guarded by the intake lock. While an agent is here,
// its new messages wait there too, behind the older ones.
std::set<std::pair<std::string, std::int64_t>>& waiting_in_store() {
  static auto* s = new std::set<std::pair<std::string, std::int64_t>>;
  return *s;
}

// What a STOP ALL could not remove, by run (boot id); guarded by the intake
// lock. The kept messages with ids up to this one were said before it;
// `kEveryKept` stands for every message kept when the village opens again,
// for a store that refused everything (a village that could not be opened
// again) and so could neither say which nor take a new one.
constexpr std::int64_t kEveryKept = std::numeric_limits<std::int64_t>::max();
std::map<std::string, std::int64_t>& stopped_through() {
  static auto* m = new std::map<std::string, std::int64_t>;
  return *m;
}

std::filesystem::path stop_note_path(const CoreState& state) {
  return state.paths.root / kStoppedSaysNote;
}

// Notes for the runs after this one what a STOP ALL owes: the id, or
// nothing for every kept message. An empty file can still be made on a
// disk too full for anything else.
Status write_stop_note(const CoreState& state, std::int64_t through) {
  return write_file_atomic(stop_note_path(state),
                           through == kEveryKept ? std::string() : std::to_string(through));
}

// What the note of an earlier STOP ALL owes; none without a note. A note
// that cannot be read stands for every kept message: a message refused is
// better than one run after a STOP ALL. Anything but an ordinary file is
// not this program's and is left alone.
std::optional<std::int64_t> read_stop_note(const CoreState& state) {
  std::error_code ec;
  auto st = std::filesystem::symlink_status(stop_note_path(state), ec);
  if (!std::filesystem::exists(st) || !std::filesystem::is_regular_file(st)) return std::nullopt;
  auto text = read_file_at_most(stop_note_path(state), 32);
  if (!text || !*text || (*text)->empty()) return kEveryKept;
  std::int64_t through = 0;
  for (char c : **text) {
    if (c < '0' || c > '9' || through > (kEveryKept - 9) / 10) return kEveryKept;
    through = through * 10 + (c - '0');
  }
  return through;
}

// A STOP ALL whose removal failed: the messages kept before it are owed,
// in this run and, through the note, after it. The caller holds the intake
// lock. Fails when the note could not be written either.
Status owe_stop(CoreState& state, const Error& why) {
  tell("kept messages were not let go: ", why);
  std::int64_t through = kEveryKept;
  {
    auto db = state.lock_db();
    if (auto newest = db::newest_pending_say(*db)) through = *newest;
  }
  auto& owed = stopped_through();
  auto [it, fresh] = owed.emplace(state.boot_id, through);
  if (!fresh) it->second = std::max(it->second, through);
  if (Status noted = write_stop_note(state, it->second); !noted) {
    return Error::wrap(
        "the work stopped, but the messages waiting for their turns could not be dropped for "
        "good (" +
            why.render() + "); they are refused until Dunmir quits",
        noted.error());
  }
  return ok_status();
}

// A STOP ALL removed every kept message: nothing is owed any more.
void settled_stop(CoreState& state) {
  if (stopped_through().erase(state.boot_id) == 0) return;
  std::error_code ec;
  std::filesystem::remove(stop_note_path(state), ec);
}

enum class Offer { queued, kept, refused };

// Hands the message to the agent's inbox while it has room and nothing of
// the agent waits in the store; else leaves it there. Refused when the agent
// has no working inbox.
Offer offer(CoreState& state, std::int64_t agent_id, InboxMessage msg) {
  auto& waiting = waiting_in_store();
  auto key = std::make_pair(state.boot_id, agent_id);
  auto slots = state.agent_slots.lock();
  auto it = slots->find(agent_id);
  if (it == slots->end() || it->second.inbox.is_closed()) return Offer::refused;
  if (waiting.contains(key) || it->second.inbox.size() >= kQueuedSays) {
    waiting.insert(key);
    return Offer::kept;
  }
  if (it->second.inbox.send(std::move(msg))) return Offer::refused;  // its worker just ended
  return Offer::queued;
}

InboxMessage message_of(CoreState& state, db::PendingSay p) {
  InboxMessage msg;
  msg.origin = parse_origin(p.origin);
  msg.task_id = p.task_id;
  msg.chain = work::parse_chain(p.chain);
  msg.read_mark = std::move(p.read_mark);
  msg.model = std::move(p.model);
  msg.stop_epoch = state.stop_epoch();
  // Kept before a STOP ALL that could not remove it: refused as stopped.
  auto owed = stopped_through().find(state.boot_id);
  if (owed != stopped_through().end() && p.id <= owed->second) msg.stop_epoch = 0;
  msg.text = std::move(p.text);
  msg.pending_say = p.id;
  msg.retry = p.retry;
  return msg;
}

}  // namespace

std::mutex& intake_lock() {
  static std::mutex m;
  return m;
}

Status hand_over_said(CoreState& state, std::int64_t agent_id, std::string text,
                      const std::function<Status()>& before) {
  VORLEN_TRY(hand_over_said_once(state, agent_id, std::move(text), {}, {}, std::nullopt, before));
  return ok_status();
}

namespace {

// How long a key is kept: longer than a page holds a message while its
// computer sleeps over a long weekend.
constexpr db::RequestKeys kSaidKeys{"said_key:", 30};
// For a message kept for a temporary chat, the session it was kept in: once
// that chat closed, the message went with it, and a check by its key says
// so rather than that the program has it.
constexpr db::RequestKeys kSaidIn{"said_in:", 30};

// Keeps the message's row and, with a key, the key beside it in one
// transaction, dropping keys past their time; the row's id, or the agent an
// earlier message with the key went to.
Result<std::variant<std::int64_t, std::int64_t>> keep_said(CoreState& state, std::int64_t agent_id,
                                                           const std::string& text,
                                                           std::string_view key,
                                                           std::string_view digest,
                                                           std::optional<std::int64_t> chat) {
  using Kept = std::variant<std::int64_t, std::int64_t>;
  auto db = state.lock_db();
  auto tx = VORLEN_TRY(db::Transaction::begin(*db, true));
  if (!key.empty()) {
    if (auto earlier = VORLEN_TRY(db::request_key_get(*db, kSaidKeys, key, digest)))
      return Kept(std::in_place_index<1>, *earlier);
  }
  // The chat it belongs to, named by the row (kChatOfAgent): the one it was
  // written in while that is still current, else the current one, opened
  // now when the agent has none.
  if (chat && !VORLEN_TRY(db::is_current_chat(*db, agent_id, *chat)))
    return Error(std::string(kChatEnded));
  const std::int64_t session = VORLEN_TRY(db::current_session(*db, agent_id));
  std::int64_t row = VORLEN_TRY(db::insert_pending_say(*db, agent_id, text));
  if (key.empty()) {
    VORLEN_TRY(tx.commit());
    return Kept(std::in_place_index<0>, row);
  }
  VORLEN_TRY(db::request_key_keep(*db, kSaidKeys, key, agent_id, now_seconds(), digest));
  if (VORLEN_TRY(db::session_is_temporary(*db, session)))
    VORLEN_TRY(db::request_key_keep(*db, kSaidIn, key, session, now_seconds(), ""));
  VORLEN_TRY(tx.commit());
  return Kept(std::in_place_index<0>, row);
}

void let_go(CoreState& state, std::int64_t row, std::string_view key) {
  remove_row(state, row);
  if (key.empty()) return;
  Status removed = [&] {
    auto db = state.lock_db();
    return db::request_key_drop(*db, kSaidKeys, key);
  }();
  if (!removed) tell("a refused message's key was not let go: ", removed.error());
}

}  // namespace

Result<std::optional<std::int64_t>> said_with_key(CoreState& state, std::string_view key,
                                                  std::string_view digest) {
  auto db = state.read_db();
  return db::request_key_get(*db, kSaidKeys, key, digest);
}

Result<bool> said_into_closed_chat(CoreState& state, std::string_view key) {
  auto db = state.read_db();
  auto session = VORLEN_TRY(db::request_key_made(*db, kSaidIn, key));
  if (!session) return false;
  // Session ids are never given twice: a session that went is the closed
  // chat's.
  return VORLEN_TRY(db->query_value<std::int64_t>(
             "SELECT EXISTS(SELECT 1 FROM sessions WHERE id=?)", {*session})) == 0;
}

Result<std::optional<std::int64_t>> hand_over_said_once(CoreState& state, std::int64_t agent_id,
                                                        std::string text, std::string_view key,
                                                        std::string_view digest,
                                                        std::optional<std::int64_t> chat,
                                                        const std::function<Status()>& before) {
  std::lock_guard<std::mutex> intake(intake_lock());
  InboxMessage msg;
  msg.origin = MessageOrigin::human();
  msg.stop_epoch = state.stop_epoch();
  auto kept = VORLEN_TRY(keep_said(state, agent_id, text, key, digest, chat));
  if (kept.index() == 1) return std::optional<std::int64_t>(std::get<1>(kept));
  std::int64_t row = std::get<0>(kept);
  msg.pending_say = row;
  msg.text = std::move(text);
  if (before) {
    Status ready = before();
    if (!ready) {
      let_go(state, row, key);
      return ready.error();
    }
  }
  if (offer(state, agent_id, std::move(msg)) == Offer::refused) {
    let_go(state, row, key);
    return Error(std::string(kEmptyCottage));
  }
  return std::optional<std::int64_t>();
}

Result<bool> hand_over_sent(CoreState& state, std::int64_t agent_id, InboxMessage msg,
                            const SentAnswer& answer) {
  std::lock_guard<std::mutex> intake(intake_lock());
  if (msg.stop_epoch < state.stop_epoch()) {
    state.deliver_to_cottage(agent_id, std::move(msg));
    return true;
  }
  db::PendingSay row;
  row.agent_id = agent_id;
  row.text = msg.text;
  row.origin = origin_text(msg.origin);
  row.task_id = msg.task_id;
  row.chain = work::chain_text(msg.chain);
  row.read_mark = msg.read_mark;
  row.model = msg.model;
  const RunningCall* call = running_call();
  msg.pending_say = VORLEN_TRY([&]() -> Result<std::int64_t> {
    auto db = state.lock_db();
    if (!call || answer.content.empty()) return db::insert_pending_message(*db, row);
    // The sender's call is answered in the same step: the message kept and
    // its "delivered" known together.
    db::Transaction tx = VORLEN_TRY(db::Transaction::begin(*db));
    std::int64_t kept = VORLEN_TRY(db::insert_pending_message(*db, row));
    Block::ToolResult result;
    result.tool_use_id = call->tool_use_id;
    result.name = call->name;
    result.content = answer.content;
    result.peer = answer.peer;
    VORLEN_TRY(keep_call_result(*db, *call, result, kept));
    VORLEN_TRY(tx.commit());
    return kept;
  }());
  std::int64_t id = *msg.pending_say;
  if (offer(state, agent_id, std::move(msg)) == Offer::refused) {
    remove_row(state, id);
    return false;
  }
  return true;
}

void settle_pending_say(CoreState& state, InboxMessage& msg) {
  if (!msg.pending_say) return;
  remove_row(state, *msg.pending_say);
  msg.pending_say.reset();
}

std::optional<InboxMessage> KeptSays::next(std::optional<std::int64_t> through) {
  std::lock_guard<std::mutex> intake(intake_lock());
  auto found = [&] {
    auto db = state_.lock_db();
    return db::next_pending_say(*db, agent_id_, taken_, through);
  }();
  if (!found) {
    // Taken up again with the next message, which therefore goes to the
    // inbox: the worker waits there now. The store keeps them meanwhile.
    tell("kept messages not read: ", found.error());
    waiting_in_store().erase({state_.boot_id, agent_id_});
    return std::nullopt;
  }
  if (!*found) {
    if (!through) waiting_in_store().erase({state_.boot_id, agent_id_});
    return std::nullopt;
  }
  taken_ = (*found)->id;
  return message_of(state_, std::move(**found));
}

bool KeptSays::take(const InboxMessage& msg) {
  if (!msg.pending_say) return true;
  if (*msg.pending_say <= taken_) return false;
  taken_ = *msg.pending_say;
  return true;
}

void hand_over_kept_says(CoreState& state, std::int64_t agent_id) {
  std::lock_guard<std::mutex> intake(intake_lock());
  auto kept = [&] {
    auto db = state.lock_db();
    return db::pending_says(*db);
  }();
  if (!kept) {
    // They stay kept: the worker finds them at the next start.
    tell("kept messages not handed over: ", kept.error());
    return;
  }
  for (db::PendingSay& p : *kept) {
    if (p.agent_id != agent_id) continue;
    if (offer(state, agent_id, message_of(state, std::move(p))) == Offer::refused) return;
  }
}

void hand_over_kept_say(CoreState& state, std::int64_t agent_id, std::int64_t row) {
  std::lock_guard<std::mutex> intake(intake_lock());
  auto kept = [&] {
    auto db = state.lock_db();
    return db::next_pending_say(*db, agent_id, row - 1, row);
  }();
  if (!kept) {
    tell("a kept message not handed over: ", kept.error());
    return;
  }
  if (*kept) (void)offer(state, agent_id, message_of(state, std::move(**kept)));
}

Status drop_unreachable_says(CoreState& state) {
  std::lock_guard<std::mutex> intake(intake_lock());
  auto kept = VORLEN_TRY([&] {
    auto db = state.lock_db();
    return db::pending_says(*db);
  }());
  std::set<std::int64_t> reachable;
  {
    auto slots = state.agent_slots.lock();
    for (const auto& [id, slot] : *slots) {
      if (!slot.inbox.is_closed()) reachable.insert(id);
    }
  }
  for (const db::PendingSay& p : kept) {
    if (!reachable.contains(p.agent_id)) remove_row(state, p.id);
  }
  return ok_status();
}

Status try_stop_intake(CoreState& state, const std::function<void()>& raise) {
  std::lock_guard<std::mutex> intake(intake_lock());
  raise();
  Status dropped = [&]() -> Status {
    auto db = state.lock_db();
    // A send whose message is refused here was not delivered after all: its
    // call is answered as stopped, not with its "delivered".
    db::Transaction tx = VORLEN_TRY(db::Transaction::begin(*db));
    VORLEN_TRY(drop_results_of_waiting_sends(*db));
    VORLEN_TRY(db::delete_all_pending_says(*db));
    // Held work handed back to the agents waits in their inboxes as these
    // do, and goes with them; work still held stays held.
    VORLEN_TRY(work::delete_handed_paused_work(*db));
    return tx.commit();
  }();
  if (!dropped) return owe_stop(state, dropped.error());
  settled_stop(state);
  return ok_status();
}

void stop_intake(CoreState& state, const std::function<void()>& raise) {
  if (Status dropped = try_stop_intake(state, raise); !dropped) tell("", dropped.error());
}

void forget_owed_stops(CoreState& state) {
  std::lock_guard<std::mutex> intake(intake_lock());
  settled_stop(state);
}

void settle_stopped_says(CoreState& state) {
  std::lock_guard<std::mutex> intake(intake_lock());
  auto& owed = stopped_through();
  std::optional<std::int64_t> through;
  if (auto it = owed.find(state.boot_id); it != owed.end()) through = it->second;
  if (auto noted = read_stop_note(state)) through = std::max(through.value_or(0), *noted);
  if (!through) return;
  std::int64_t last = *through;
  std::size_t told = 0;
  Status dropped = [&]() -> Status {
    auto db = state.lock_db();
    if (last == kEveryKept) last = VORLEN_TRY(db::newest_pending_say(*db));
    for (const db::PendingSay& p : VORLEN_TRY(db::pending_says(*db))) {
      if (p.id <= last && parse_origin(p.origin).kind == MessageOrigin::Kind::human) ++told;
    }
    db::Transaction tx = VORLEN_TRY(db::Transaction::begin(*db));
    VORLEN_TRY(drop_results_of_waiting_sends(*db, last));
    VORLEN_TRY(db::delete_pending_says_through(*db, last));
    return tx.commit();
  }();
  if (!dropped) {
    // Still owed: the workers refuse them, each as "stopped by the human",
    // and the note keeps them from the runs after this one.
    tell("kept messages from before a STOP ALL were not let go: ", dropped.error());
    owed[state.boot_id] = last;
    if (last != *through) (void)write_stop_note(state, last);
    // A message marked as from before a STOP ALL is older than the epoch
    // of this run, even before this run's first STOP ALL.
    if (state.stop_epoch() == 0) state.stop_generation.fetch_add(1);
    return;
  }
  owed.erase(state.boot_id);
  std::error_code ec;
  // A note that stays names what is gone now (rows never come back under
  // an id), never "every message".
  if (!std::filesystem::remove(stop_note_path(state), ec) && ec) (void)write_stop_note(state, last);
  for (std::size_t i = 0; i < told; ++i) {
    state.emit_event(rpc::notice_event(std::string(kStoppedByHuman)));
  }
}

}  // namespace vorlen::agents
