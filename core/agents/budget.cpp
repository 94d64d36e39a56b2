// Cost accounting and the daily budget; see budget.h.
#include "core/agents/budget.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>

#include "core/agents/chat_items.h"
#include "core/agents/delivery.h"
#include "core/agents/pending.h"
#include "core/agents/prompt.h"
#include "core/agents/seams.h"
#include "core/agents/states.h"
#include "core/base/time.h"
#include "core/db/calls.h"
#include "core/db/kv.h"
#include "core/db/pending_says.h"
#include "core/db/petitions.h"
#include "core/db/sessions.h"
#include "core/db/vorlens.h"
#include "core/providers/catalog.h"
#include "core/rpc/events.h"
#include "core/settings/settings.h"
#include "core/work/grants.h"
#include "core/work/petitions.h"
#include "core/work/records.h"

namespace vorlen::agents {

namespace {

// The most tokens one call counts in each of its figures. No call comes near
// it (a context of a million tokens, a reply of 128,000), and the counters
// that add up a day of calls stay far below the largest integer they hold,
// whatever a provider reports.
constexpr std::uint64_t kMaxCallTokens = std::uint64_t{1} << 40;

// `usage` with each figure held at kMaxCallTokens.
providers::Usage bounded_usage(providers::Usage usage) {
  for (std::uint64_t* n : {&usage.input_tokens, &usage.output_tokens, &usage.cache_read_tokens,
                           &usage.cache_creation_tokens}) {
    *n = std::min(*n, kMaxCallTokens);
  }
  return usage;
}

std::string money(double v, int places) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", places, v);
  return buf;
}

// A decimal number such as "2.5000"; none for anything else, infinities and
// NaN included.
std::optional<double> read_amount(std::string_view text) {
  double v = 0;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

// The start of the budget day holding now.
LocalTime day_start(const Settings& settings) {
  return budget_day_start(local_now(), settings.budget_reset_hour);
}

// Dollars spent since `start`, compared as instants. The calendar day of the
// call narrows the rows through its index first; a day before the start
// covers any offset the stamps may carry. A stamp written under the start's
// own offset compares as text (same fixed form); only the others are parsed.
Result<double> spend_since_instant(db::Connection& c, const LocalTime& start) {
  std::string from_day = day_key(local_time(start.instant - std::chrono::hours(24)));
  std::string start_text = rfc3339(start);
  std::string offset = start_text.substr(19);  // "+01:00"
  return c.query_value<double>(
      "SELECT COALESCE(SUM(cost),0) FROM calls WHERE day >= ?1 AND "
      "CASE WHEN substr(created_at, 20) = ?2 THEN created_at >= ?3 "
      "ELSE unixepoch(created_at) >= ?4 END",
      {from_day, offset, start_text, unix_seconds(start.instant)});
}

// The running sums of the `calls` rows that the budget reads before every
// model call: the spend since the budget day's start, and each agent's
// calls today. A sum is read from the rows the first time it is needed (at
// start, on a new budget or calendar day, for an agent not seen yet that
// day) and then changed by each call stored here, under the same hold of
// the database lock as its row. It is for one core state (its address and
// run id) and for the rows up to `last_id`: rows added any other way (the
// largest id moves) make it read again. Rows are only ever added.
struct SpendTally {
  const CoreState* state = nullptr;
  std::string boot_id;
  std::int64_t last_id = -1;  // the largest call id the sums include
  std::string budget_start;   // empty: not read yet
  double budget_spent = 0;
  std::string day;  // the calendar day of `agents`
  std::map<std::int64_t, db::AgentSpend> agents;
};

// Taken only while a connection is held (the write connection, or a read
// connection, whose rows may lag the writer's: the largest id tells), and
// released before it.
std::mutex& tally_mutex() {
  static std::mutex m;
  return m;
}
SpendTally& tally_slot() {
  static SpendTally t;
  return t;
}

// The tally, emptied unless it is this state's and holds the rows as they
// are now. The caller holds the database lock and the tally's mutex.
Result<SpendTally*> current_tally(CoreState& state, db::Connection& c) {
  SpendTally& t = tally_slot();
  std::int64_t last =
      VORLEN_TRY(c.query_value<std::int64_t>("SELECT COALESCE(MAX(id), 0) FROM calls"));
  if (t.state != &state || t.boot_id != state.boot_id || t.last_id != last) {
    t = SpendTally{};
    t.state = &state;
    t.boot_id = state.boot_id;
    t.last_id = last;
  }
  return &t;
}

// The spend since the budget day's start as the budget checks it. A failed
// read counts as 0 and is not kept. The caller holds the database lock.
double budget_spend_locked(CoreState& state, db::Connection& c, const LocalTime& start) {
  std::lock_guard<std::mutex> hold(tally_mutex());
  auto t = current_tally(state, c);
  std::string key = rfc3339(start);
  if (t && (*t)->budget_start == key) return (*t)->budget_spent;
  auto spent = spend_since_instant(c, start);
  if (!spent) return 0.0;
  if (t) {
    (*t)->budget_start = std::move(key);
    (*t)->budget_spent = *spent;
  }
  return *spent;
}

// The agent's calls on `day` from a tally that is current. The caller holds
// the database lock and the tally's mutex.
Result<db::AgentSpend> tallied_spend(SpendTally& t, db::Connection& c, std::int64_t agent_id,
                                     const std::string& day) {
  if (t.day == day) {
    auto it = t.agents.find(agent_id);
    if (it != t.agents.end()) return it->second;
  }
  db::AgentSpend spend = VORLEN_TRY(db::agent_spend_on(c, agent_id, day));
  if (t.day != day) {
    t.day = day;
    t.agents.clear();
  }
  t.agents[agent_id] = spend;
  return spend;
}

// The agent's calls today. The caller holds the database lock.
Result<db::AgentSpend> agent_spend_locked(CoreState& state, db::Connection& c,
                                          std::int64_t agent_id) {
  std::lock_guard<std::mutex> hold(tally_mutex());
  SpendTally* t = VORLEN_TRY(current_tally(state, c));
  return tallied_spend(*t, c, agent_id, today());
}

// Stores one call stamped now and adds it to the sums that hold it; a sum
// for another budget or calendar day is dropped, to be read again. The
// caller holds the database lock; should its transaction roll the row back,
// the largest id no longer matches and the sums are read again.
Status store_call_locked(CoreState& state, db::Connection& c, const db::Agent& agent,
                         std::string_view model, std::int64_t tokens_in, std::int64_t tokens_out,
                         double cost, std::int64_t ms, unsigned reset_hour) {
  std::lock_guard<std::mutex> hold(tally_mutex());
  SpendTally* t = VORLEN_TRY(current_tally(state, c));
  LocalTime at = local_now();
  VORLEN_TRY(
      db::insert_call_at(c, agent.id, agent.vorlen_id, model, tokens_in, tokens_out, cost, ms, at));
  std::int64_t id = c.last_insert_rowid();
  if (id != t->last_id + 1) {
    *t = SpendTally{};  // not the next id: read again
    return ok_status();
  }
  t->last_id = id;
  if (t->budget_start == rfc3339(budget_day_start(at, reset_hour))) {
    t->budget_spent += cost;
  } else {
    t->budget_start.clear();
  }
  if (t->day == day_key(at)) {
    auto it = t->agents.find(agent.id);
    if (it != t->agents.end()) {
      it->second.calls += 1;
      it->second.tokens += tokens_in + tokens_out;
      it->second.cost += cost;
    }
  } else {
    t->day.clear();
    t->agents.clear();
  }
  return ok_status();
}

std::pair<double, double> budget_locked(CoreState& state, db::Connection& c,
                                        const Settings& settings) {
  LocalTime start = day_start(settings);
  double spent = budget_spend_locked(state, c, start);
  double allowance = settings.daily_budget;
  auto stored = db::kv_get(c, "budget:" + day_key(start));
  if (stored && *stored) {
    if (auto v = read_amount(**stored)) allowance = *v;
  }
  return {spent, allowance};
}

std::pair<double, double> budget_with(CoreState& state, const Settings& settings) {
  auto db = state.read_db();
  return budget_locked(state, *db, settings);
}

std::string budget_ask(double spent, double allowance) {
  return "Allowance reached: $" + money(spent, 2) + " of $" + money(allowance, 2) +
         " spent today. Every agent pauses before its next model call (a call already under way "
         "may finish), and carries on after the daily reset. Approve to raise today's allowance "
         "(type an amount first, e.g. 2.50), or deny to wait for the reset.";
}

std::vector<std::int64_t> slot_ids(CoreState& state) {
  std::vector<std::int64_t> ids;
  auto slots = state.agent_slots.lock();
  for (const auto& [id, slot] : *slots) ids.push_back(id);
  return ids;
}

work::TaskOrigin task_origin_of(const MessageOrigin& o) {
  switch (o.kind) {
    case MessageOrigin::Kind::human: return work::TaskOrigin::human;
    case MessageOrigin::Kind::agent: return work::TaskOrigin::agent;
    case MessageOrigin::Kind::system: return work::TaskOrigin::system;
  }
  return work::TaskOrigin::system;
}

// One redelivery at a time: each reads the rows not yet handed over in this
// run, hands them over and marks them, so no row is handed over twice.
std::mutex& redelivery_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::pair<double, double> budget_today(CoreState& state) {
  return budget_with(state, current_settings(state));
}

db::AgentSpend agent_spend(CoreState& state, std::int64_t agent_id) {
  auto db = state.read_db();
  return agent_spend_locked(state, *db, agent_id).value_or(db::AgentSpend{});
}

Result<std::map<std::int64_t, db::AgentSpend>> agent_spends(
    CoreState& state, const std::vector<std::int64_t>& agent_ids) {
  // One look at the tally and the day serves every agent.
  std::map<std::int64_t, db::AgentSpend> out;
  auto db = state.read_db();
  // One look at the file: the largest id and the sums read agree.
  auto look = VORLEN_TRY(db::Savepoint::begin(*db, "agent_spends"));
  std::lock_guard<std::mutex> hold(tally_mutex());
  SpendTally* t = VORLEN_TRY(current_tally(state, *db));
  const std::string day = today();
  for (std::int64_t id : agent_ids) out[id] = VORLEN_TRY(tallied_spend(*t, *db, id, day));
  return out;
}

std::string budget_footer(CoreState& state, std::int64_t agent_id) {
  auto [spent, allowance] = budget_today(state);
  double own = agent_spend(state, agent_id).cost;
  double left = allowance - spent;
  if (!(left > 0)) left = 0;
  return "(dunmir: $" + money(left, 2) + " left of $" + money(allowance, 2) +
         " today; you have spent $" + money(own, 3) + ")";
}

Status record_turn_cost(CoreState& state, const db::Agent& agent, std::string_view model,
                        const providers::Usage& reported, bool cost_given, double cost,
                        std::uint64_t ms) {
  Settings settings = current_settings(state);
  const providers::Usage usage = bounded_usage(reported);
  // A cost the provider gives that is negative or not a number would lower
  // the day's spend or put it past any allowance: the call is priced here
  // instead, as an estimate.
  if (cost_given && !(std::isfinite(cost) && cost >= 0)) cost_given = false;
  if (!cost_given) cost = providers::call_cost(model, usage, settings.prices);
  std::uint64_t total = usage.input_tokens + usage.output_tokens + usage.cache_read_tokens +
                        usage.cache_creation_tokens;
  std::uint64_t input_side =
      usage.input_tokens + usage.cache_read_tokens + usage.cache_creation_tokens;

  // A rehearsal call is free practice: it adds nothing to its turn's costs.
  std::optional<RunningTurn> running;
  if (model != "rehearsal") running = running_turn_of(state, agent.id);

  // The call's records go in together, and the figures it announces are
  // read under the same hold of the lock.
  db::AgentSpend spend;
  std::pair<double, double> budget;
  {
    auto db = state.lock_db();
    auto sp = VORLEN_TRY(db::Savepoint::begin(*db, "record_call"));
    if (running) {
      auto reference = VORLEN_TRY(work::task_reference_model(*db, running->task_id));
      std::string ref_model = reference ? *reference : settings.reference_model;
      double ref = providers::call_cost(ref_model, usage, settings.prices);
      VORLEN_TRY(
          db->execute("UPDATE turns SET ref_cost=ref_cost+?, actual_cost=actual_cost+?, "
                      "cost_estimated=MAX(cost_estimated, ?) WHERE id=?",
                      {ref, cost, cost_given ? 0 : 1, running->turn_id}));
    }
    VORLEN_TRY(db::add_day_counts(*db, agent.vorlen_id, today(),
                                  {{"calls", 1}, {"tokens", static_cast<std::int64_t>(total)}}));
    std::string key = "turn_tokens:" + std::to_string(agent.id);
    auto stored = VORLEN_TRY(db::kv_get(*db, key));
    std::int64_t before = stored ? db::parse_decimal_i64(*stored).value_or(0) : 0;
    VORLEN_TRY(db::kv_set(*db, key, std::to_string(before + static_cast<std::int64_t>(total))));
    // A failed release rolls the row back; the tally then no longer
    // matches the largest id and is read again.
    VORLEN_TRY(store_call_locked(state, *db, agent, model, static_cast<std::int64_t>(input_side),
                                 static_cast<std::int64_t>(usage.output_tokens), cost,
                                 static_cast<std::int64_t>(ms), settings.budget_reset_hour));
    VORLEN_TRY(sp.release());
    spend = VORLEN_TRY(agent_spend_locked(state, *db, agent.id));
    budget = budget_locked(state, *db, settings);
  }
  CallInfo info{agent.slug, std::string(model), total, cost, ms, now_rfc3339()};
  *state.last_call.lock() = info;

  auto [spent, allowance] = budget;
  state.emit_event(rpc::spend_event(agent.id, spend, spent, allowance, info));
  state.emit_event(rpc::budget_event(spent, allowance, state.halted.load()));
  if (spent >= allowance) return halt_for_allowance(state);
  return ok_status();
}

std::optional<RunningTurn> open_task_and_turn(CoreState& state, std::int64_t agent_id,
                                              const MessageOrigin& origin,
                                              std::optional<std::int64_t> existing_task,
                                              const std::vector<std::int64_t>& chain) {
  std::optional<std::int64_t> parent;
  if (!chain.empty()) {
    if (auto asker = running_turn_of(state, chain.back())) parent = asker->turn_id;
  }
  std::string reference_model = current_settings(state).reference_model;

  Result<RunningTurn> opened = [&]() -> Result<RunningTurn> {
    auto db = state.lock_db();
    std::int64_t task = 0;
    if (existing_task) {
      task = *existing_task;
    } else {
      db::Agent agent = VORLEN_TRY(db::agent_by_id(*db, agent_id));
      std::int64_t conversation = VORLEN_TRY(work::current_conversation(*db, agent_id));
      task = VORLEN_TRY(
          work::insert_task(*db, agent.vorlen_id, conversation, agent_id, task_origin_of(origin)));
      VORLEN_TRY(
          db->execute("UPDATE tasks SET reference_model=? WHERE id=? AND reference_model IS NULL",
                      {reference_model, task}));
    }
    std::int64_t turn = VORLEN_TRY(work::insert_turn(*db, task, agent_id, parent, state.boot_id));
    return RunningTurn{task, turn};
  }();
  if (!opened) {
    std::fprintf(stderr, "turn not recorded: %s\n", opened.error().render().c_str());
    return std::nullopt;
  }
  (*state.running_turns.lock())[agent_id] = *opened;
  return *opened;
}

Status halt_for_allowance(CoreState& state) {
  if (state.halted.exchange(true)) return ok_status();
  for (std::int64_t id : slot_ids(state)) set_agent_state(state, id, AgentState::halted, "");
  auto [spent, allowance] = budget_today(state);
  auto open = VORLEN_TRY([&] {
    auto db = state.lock_db();
    return db::open_petitions(*db);
  }());
  bool asked = false;
  for (const auto& p : open) asked = asked || p.kind == "budget";
  if (!asked) {
    OrderedJson detail = OrderedJson::object();
    detail["budget"] = allowance;
    detail["today"] = spent;
    VORLEN_TRY(work::raise_petition(state, state.current_vorlen_id(), std::nullopt, "budget",
                                    budget_ask(spent, allowance), std::move(detail)));
  }
  state.emit_event(rpc::budget_event(spent, allowance, true));
  state.emit_event(rpc::run_event(state.busy_count(), state.stopped.load(), state.halted.load()));
  return ok_status();
}

std::string paused_text(const InboxMessage& msg) {
  const std::string lead = std::string(kResumePreamble) + "\n\n";
  if (msg.resumes && msg.text.starts_with(lead)) return msg.text.substr(lead.size());
  return msg.text;
}

namespace {

// Held work stays the work of the chat its message was sent into, not of
// the chat current when the allowance holds it: a temporary chat that
// closes takes its own along and no other's. Its row is kept with that
// chat's session (or none when it was sent into no chat).
Status keep_chat_of(db::Connection& c, std::int64_t row, const InboxMessage& msg,
                    std::optional<std::int64_t> stored_in = std::nullopt) {
  if (stored_in) {
    // Its copy is in that chat now, and runs where it can be found.
    VORLEN_TRY(c.execute("UPDATE paused_work SET session_id=? WHERE id=?", {*stored_in, row}));
  } else if (msg.pending_say) {
    VORLEN_TRY(c.execute(
        "UPDATE paused_work SET session_id=(SELECT session_id FROM pending_says WHERE id=?) "
        "WHERE id=?",
        {*msg.pending_say, row}));
  } else if (msg.held_in) {
    VORLEN_TRY(c.execute("UPDATE paused_work SET session_id=? WHERE id=?", {*msg.held_in, row}));
  }
  return ok_status();
}

}  // namespace

Status pause_for_allowance(CoreState& state, std::int64_t agent_id, const InboxMessage& msg,
                           bool in_chat) {
  if (msg.resumes) {
    // Nothing of it is in the chat yet: it goes back as it was kept, and
    // carries on from there, wherever the chat is by then.
    auto db = state.lock_db();
    db::Transaction tx = VORLEN_TRY(db::Transaction::begin(*db));
    std::int64_t row =
        VORLEN_TRY(work::insert_paused_work(*db, agent_id, msg.task_id, origin_text(*msg.resumes),
                                            paused_text(msg), msg.chain, true, state.boot_id));
    VORLEN_TRY(keep_chat_of(*db, row, msg));
    return tx.commit();
  }
  TranscriptLine tl = transcript_line(msg.origin, msg.text, "");
  // The kept copy is the message as every later model reads it, so the
  // pictures and scans the human sent go in with its line, as a turn would
  // store them: a model reads them there however late the message runs.
  std::vector<Block> blocks{Block::Text{tl.line}};
  if (!in_chat && msg.origin.kind == MessageOrigin::Kind::human) {
    if (auto media = chat_services().attachment_media) {
      for (Block& b : media(state, agent_id, msg.text, std::nullopt))
        blocks.push_back(std::move(b));
    }
  }
  std::int64_t session = 0;
  std::vector<db::ChatItem> items;
  {
    auto db = state.lock_db();
    db::Transaction tx = VORLEN_TRY(db::Transaction::begin(*db));
    // A kept message whose row went while the worker held it is kept
    // nowhere: its temporary chat closed and took it along, or the ordinary
    // chat's waiting messages were kept again under new ids, from which it
    // runs once more. Held here as well, it would land in the next chat.
    if (msg.pending_say &&
        VORLEN_TRY(db->query_value<std::int64_t>(
            "SELECT EXISTS(SELECT 1 FROM pending_says WHERE id=?)", {*msg.pending_say})) == 0) {
      return ok_status();
    }
    if (!in_chat) {
      session = VORLEN_TRY(db::current_session(*db, agent_id));
      // An ordinary chat's message is never shown in a temporary one (one
      // may have opened since the worker took it): it is kept in the chat
      // it was sent into (the session it went on in, where it only grew
      // past its size).
      // Work that names no chat (a neighbour's, a queue item; the person's
      // own only as the system's voice with a kept row) never goes into a
      // temporary chat, whose close would take it along: it is held in the
      // ordinary chat it runs in, as a turn stores it.
      const bool persons =
          msg.origin.kind == MessageOrigin::Kind::human ||
          (msg.pending_say && msg.origin.kind == MessageOrigin::Kind::system);
      if (VORLEN_TRY(db::session_is_temporary(*db, session))) {
        if (!persons || msg.reply) {
          session = VORLEN_TRY(work::ordinary_chat_behind(*db, agent_id, session));
        } else if (msg.pending_say) {
          auto sent_to = VORLEN_TRY(db->query_value<std::optional<std::int64_t>>(
              "SELECT (SELECT session_id FROM pending_says WHERE id=?)", {*msg.pending_say}));
          if (sent_to) sent_to = VORLEN_TRY(db::carried_on_session(*db, agent_id, *sent_to));
          if (sent_to && !VORLEN_TRY(db::session_is_temporary(*db, *sent_to)) &&
              VORLEN_TRY(db->query_value<std::int64_t>(
                  "SELECT EXISTS(SELECT 1 FROM sessions WHERE id=?)", {*sent_to})) != 0) {
            session = *sent_to;
          }
        }
      }
      db::Message held = VORLEN_TRY(
          db::insert_message(*db, session, agent_id, "user", tl.kind, tl.peer, msg.text, blocks));
      db::Message notice = VORLEN_TRY(db::insert_message(*db, session, agent_id, "user", "system",
                                                         std::nullopt, kPauseNotice, {}));
      items = chat_items_of(held);
      for (auto& item : chat_items_of(notice)) items.push_back(std::move(item));
    }
    std::int64_t row =
        VORLEN_TRY(work::insert_paused_work(*db, agent_id, msg.task_id, origin_text(msg.origin),
                                            msg.text, msg.chain, false, state.boot_id));
    VORLEN_TRY(
        keep_chat_of(*db, row, msg, in_chat ? std::nullopt : std::optional<std::int64_t>(session)));
    if (msg.pending_say) VORLEN_TRY(db::delete_pending_say(*db, *msg.pending_say));
    // Its text is kept now: the petition whose outcome it tells is told.
    if (msg.under_way) VORLEN_TRY(work::clear_under_way(*db, *msg.under_way));
    VORLEN_TRY(tx.commit());
  }
  if (!items.empty()) state.emit_event(rpc::chat_event(agent_id, session, items));
  return ok_status();
}

Status raise_today(CoreState& state, double amount) {
  if (!std::isfinite(amount) || amount < 0) {
    return Error("today's allowance must be an amount of dollars, 0 or more");
  }
  Settings settings = current_settings(state);
  std::string key = "budget:" + day_key(day_start(settings));
  {
    auto db = state.lock_db();
    VORLEN_TRY(db::kv_set(*db, key, money(amount, 4)));
  }
  return recheck_budget(state);
}

Status recheck_budget(CoreState& state) {
  auto [spent, allowance] = budget_today(state);
  std::optional<Error> redelivery;
  if (spent < allowance) {
    if (state.halted.load()) {
      Status resumed = resume_paused_work(state);
      if (!resumed) redelivery = resumed.error();
      auto open = VORLEN_TRY([&] {
        auto db = state.lock_db();
        return db::open_petitions(*db);
      }());
      for (const auto& p : open) {
        if (p.kind != "budget") continue;
        auto db = state.lock_db();
        VORLEN_TRY(db::resolve_petition(*db, p.id, "approved", std::string(kBudgetRaised)));
      }
      work::broadcast_petitions(state);
    } else {
      // Work runs: what was kept back before this budget day began is due.
      auto handed = redeliver_paused_work(state, false);
      if (!handed) {
        std::fprintf(stderr, "paused work not resumed: %s\n", handed.error().render().c_str());
        redelivery = handed.error();
      }
    }
  } else {
    VORLEN_TRY(halt_for_allowance(state));
  }
  state.emit_event(rpc::budget_event(spent, allowance, state.halted.load()));
  if (redelivery) return *redelivery;
  return ok_status();
}

Status resume_paused_work(CoreState& state) {
  if (!state.halted.exchange(false)) return ok_status();
  for (std::int64_t id : slot_ids(state)) {
    set_agent_state(state, id, state.resting_state(id), "");
  }
  auto [spent, allowance] = budget_today(state);
  state.emit_event(rpc::budget_event(spent, allowance, false));
  state.emit_event(rpc::run_event(state.busy_count(), state.stopped.load(), state.halted.load()));
  auto handed = redeliver_paused_work(state, false);
  if (!handed) {
    std::fprintf(stderr, "paused work not resumed: %s\n", handed.error().render().c_str());
    return handed.error();
  }
  return ok_status();
}

Result<std::int64_t> redeliver_paused_work(CoreState& state, bool all) {
  std::lock_guard<std::mutex> one_at_a_time(redelivery_mutex());
  std::int64_t due_before = unix_seconds(day_start(current_settings(state)).instant);
  auto rows = VORLEN_TRY([&] {
    auto db = state.lock_db();
    return work::select_paused_work(*db, state.boot_id, all, due_before);
  }());
  std::int64_t handed = 0;
  for (const auto& row : rows) {
    // An ordinary chat's work waits while its agent's current chat is a
    // temporary one, and is handed over once that closes.
    bool for_temporary = false;
    if (row.session_id) {
      auto db = state.lock_db();
      for_temporary = VORLEN_TRY(db::session_is_temporary(*db, *row.session_id));
      const bool persons =
          row.resumes || parse_origin(row.origin).kind == MessageOrigin::Kind::human;
      if (persons && !for_temporary) {
        auto open = VORLEN_TRY(db::open_session(*db, row.agent_id));
        if (open && VORLEN_TRY(db::session_is_temporary(*db, *open))) continue;
      }
    }
    InboxMessage msg;
    msg.task_id = row.task_id;
    msg.chain = row.chain;
    msg.held_in = row.session_id;
    msg.held_for_temporary = for_temporary;
    msg.paused_row = row.id;
    bool held = !row.resumes;
    if (row.resumes) {
      msg.origin = MessageOrigin::system();
      msg.text = std::string(kResumePreamble) + "\n\n" + row.text;
      msg.resumes = parse_origin(row.origin);
    } else {
      msg.origin = parse_origin(row.origin);
      msg.text = row.text;
    }
    InboxMessage copy_for_unmark;
    if (held) {
      copy_for_unmark.origin = msg.origin;
      copy_for_unmark.text = msg.text;
      copy_for_unmark.task_id = msg.task_id;
    }
    // The row is marked before the message goes, so that the worker, which
    // may take it at once, finds it marked; and a STOP ALL (which raises
    // the epoch and drops what was handed over in one hold of the intake
    // lock) either finds it marked and drops it, or comes after the epoch
    // it carries.
    std::lock_guard<std::mutex> intake(intake_lock());
    {
      auto db = state.lock_db();
      VORLEN_TRY(work::set_paused_work_handed(*db, row.id, state.boot_id));
    }
    msg.stop_epoch = state.stop_epoch();
    // The mark goes in before the message, so the worker finds it.
    if (held) mark_held(state, row.agent_id, msg);
    if (try_deliver(state, row.agent_id, std::move(msg))) {
      if (held) unmark_held(state, row.agent_id, copy_for_unmark);
      // No worker: the row stays as it was, for a later hand-over.
      auto db = state.lock_db();
      VORLEN_TRY(work::set_paused_work_handed(*db, row.id, row.handed));
      continue;
    }
    ++handed;
  }
  return handed;
}

Status hold_back_again(CoreState& state, const InboxMessage& msg) {
  if (!msg.paused_row) return ok_status();
  auto db = state.lock_db();
  VORLEN_TRY(work::hold_paused_work_again(*db, *msg.paused_row, state.boot_id));
  return ok_status();
}

void settle_paused_row(CoreState& state, InboxMessage& msg) {
  if (!msg.paused_row) return;
  auto gone = [&] {
    auto db = state.lock_db();
    return work::delete_paused_work(*db, *msg.paused_row);
  }();
  if (!gone) {
    std::fprintf(stderr, "held work was not let go: %s\n", gone.error().render().c_str());
  }
  msg.paused_row.reset();
}

void forget_hand_overs(CoreState& state) {
  auto db = state.lock_db();
  if (Status s = work::forget_paused_hand_overs(*db, state.boot_id); !s) {
    std::fprintf(stderr, "held work handed over was not noted as due: %s\n",
                 s.error().render().c_str());
  }
}

Status check_allowance_at_start(CoreState& state) {
  auto [spent, allowance] = budget_today(state);
  if (spent >= allowance) return halt_for_allowance(state);
  auto handed = redeliver_paused_work(state, false);
  if (!handed) {
    std::fprintf(stderr, "paused work not resumed: %s\n", handed.error().render().c_str());
    return handed.error();
  }
  return ok_status();
}

std::optional<std::string> check_cheaper_model(CoreState& state, std::string_view current,
                                               std::string_view proposed) {
  if (current == "rehearsal" || proposed == "rehearsal") {
    return "the rehearsal model can't be swapped";
  }
  Settings settings = current_settings(state);
  std::string p(proposed), c(current);
  if (!providers::model_ready(settings, proposed)) return p + " isn't set up in Settings";
  if (providers::provider_of(proposed) != providers::provider_of(current)) {
    return p + " is from a different provider than " + c;
  }
  Price now = providers::model_price(current, settings.prices);
  Price cheaper = providers::model_price(proposed, settings.prices);
  if (!(cheaper.output < now.output) || cheaper.input > now.input) {
    return p + " isn't cheaper than " + c;
  }
  return std::nullopt;
}

}  // namespace vorlen::agents
