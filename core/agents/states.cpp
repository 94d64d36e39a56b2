// Agent states, stopping and running turns; see states.h.
#include "core/agents/states.h"

#include <cstdio>
#include <vector>

#include "core/agents/pending.h"
#include "core/base/unicode.h"
#include "core/rpc/events.h"
#include "core/state/agent_places.h"
#include "core/vault/vault.h"
#include "core/work/records.h"

namespace vorlen::agents {

std::string_view agent_state_label(AgentState s) {
  switch (s) {
    case AgentState::at_rest: return "At rest";
    case AgentState::thinking: return "Thinking";
    case AgentState::working: return "Working";
    case AgentState::waiting_on_you: return "Waiting on you";
    case AgentState::halted: return "Halted (budget)";
  }
  return "At rest";
}

void set_agent_state(CoreState& state, std::int64_t agent_id, AgentState s,
                     std::string_view activity) {
  {
    auto slots = state.agent_slots.lock();
    auto it = slots->find(agent_id);
    if (it != slots->end()) {
      if (it->second.state == s && it->second.activity == activity) return;
      it->second.state = s;
      it->second.activity = std::string(activity);
    }
  }
  auto running = running_turn_of(state, agent_id);
  std::optional<std::int64_t> task;
  if (running) task = running->task_id;
  state.emit_event(rpc::agent_state_event(agent_id, s, std::string(activity), task));
  state.emit_event(rpc::run_event(state.busy_count(), state.stopped.load(), state.halted.load()));
}

std::pair<AgentState, std::string> agent_state_of(CoreState& state, std::int64_t agent_id) {
  auto slots = state.agent_slots.lock();
  auto it = slots->find(agent_id);
  if (it == slots->end()) return {AgentState::at_rest, ""};
  return {it->second.state, it->second.activity};
}

namespace {

Status stop_everything(CoreState& state, bool drop_kept) {
  // The epoch rises before the token fires, so a worker that sees its turn
  // cancelled also sees the new epoch for every message built before. With
  // STOP ALL the human's messages kept for their turns go too: what it
  // refuses must not come back at the next start (pending.h); when the store
  // refuses their removal, they stay owed and the answer says so only when
  // even that could not be noted. A load keeps them; they are read from the
  // store with the epoch of their reading.
  auto raise = [&] { state.stop_generation.fetch_add(1); };
  Status dropped;
  if (drop_kept) {
    dropped = try_stop_intake(state, raise);
  } else {
    std::lock_guard<std::mutex> intake(intake_lock());
    raise();
  }
  CancelToken old;
  {
    auto token = state.stop_token.lock();
    old = *token;
    *token = CancelToken();
  }
  old.cancel();
  state.stopped.store(true);

  std::vector<std::int64_t> ids;
  {
    auto slots = state.agent_slots.lock();
    for (const auto& [id, slot] : *slots) ids.push_back(id);
  }
  for (std::int64_t id : ids) {
    AgentState s = state.halted.load() ? AgentState::halted : state.resting_state(id);
    set_agent_state(state, id, s, "");
  }
  state.emit_event(rpc::run_event(state.busy_count(), state.stopped.load(), state.halted.load()));
  return dropped;
}

}  // namespace

void stop_all(CoreState& state) { (void)stop_everything(state, true); }

Status stop_all_request(CoreState& state) { return stop_everything(state, true); }

void stop_all_keeping_says(CoreState& state) { (void)stop_everything(state, false); }

std::int64_t stop_task(CoreState& state, std::int64_t task_id) {
  std::vector<std::int64_t> agents;
  {
    auto turns = state.running_turns.lock();
    for (const auto& [agent, turn] : *turns) {
      if (turn.task_id == task_id) agents.push_back(agent);
    }
  }
  std::vector<CancelToken> fire;
  {
    auto tokens = state.turn_tokens.lock();
    for (std::int64_t agent : agents) {
      auto it = tokens->find(agent);
      if (it != tokens->end()) fire.push_back(it->second);
    }
  }
  // Cancelled outside the map's lock: cancelling runs the waiters' wake-ups.
  for (const CancelToken& t : fire) t.cancel();
  return static_cast<std::int64_t>(fire.size());
}

Result<std::int64_t> stop_task_request(CoreState& state, std::optional<std::int64_t> task_id,
                                       std::optional<std::int64_t> agent_id) {
  if (!task_id && agent_id) task_id = running_task_of(state, *agent_id);
  if (!task_id) return Error("that agent isn't working on anything");
  return stop_task(state, *task_id);
}

CancelToken turn_stop_token(CoreState& state) { return *state.stop_token.lock(); }

std::optional<RunningTurn> running_turn_of(CoreState& state, std::int64_t agent_id) {
  auto turns = state.running_turns.lock();
  auto it = turns->find(agent_id);
  if (it == turns->end()) return std::nullopt;
  return it->second;
}

std::optional<std::int64_t> running_task_of(CoreState& state, std::int64_t agent_id) {
  auto t = running_turn_of(state, agent_id);
  if (!t) return std::nullopt;
  return t->task_id;
}

Result<std::int64_t> agent_project(CoreState& state, std::int64_t agent_id) {
  // The database lock first, then the running turns: the one nesting allowed.
  auto db = state.lock_db();
  auto running = running_turn_of(state, agent_id);
  if (running) return work::task_project(*db, running->task_id);
  std::int64_t conversation = VORLEN_TRY(work::current_conversation(*db, agent_id));
  return work::conversation_project(*db, conversation);
}

void note_milestone(CoreState& state, std::int64_t agent_id, std::string_view label) {
  auto running = running_turn_of(state, agent_id);
  if (!running) return;
  Status s = [&] {
    auto db = state.lock_db();
    return work::add_milestone(*db, running->turn_id, label);
  }();
  if (!s) std::fprintf(stderr, "milestone not recorded: %s\n", s.error().render().c_str());
}

std::optional<CallInfo> last_call_info(CoreState& state) { return *state.last_call.lock(); }

std::string agent_key_entry(std::int64_t agent_id, std::string_view provider) {
  return owned_key_name(agent_id, provider);
}

std::optional<std::string> agent_own_key(CoreState& state, std::int64_t agent_id,
                                         std::string_view provider) {
  if (provider != "anthropic" && provider != "openai") return std::nullopt;
  auto entry = agent_key_name(state, agent_id, provider);
  if (!entry) return std::nullopt;
  return vault::vault_read(state.paths.root, *entry);
}

}  // namespace vorlen::agents
