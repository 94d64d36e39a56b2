// The agent worker: one per agent, taking one inbox message at a time.
//
// For each message the worker checks its guards in a fixed order (the stop
// epoch, the allowance halt, the cottage's placement, the repeated-request
// guard), opens the task and turn records, runs the turn loop against the
// turn's cancellation token, closes the turn with its credit, pays coins and
// runs the village tick, writes a closing note when the turn did not end with
// an answer, answers whoever waits on the reply channel, and puts the agent
// back into its resting state. The next message is taken only then, so an
// agent never runs two turns at once.
//
// An agent never has two workers either: a worker holds its agent's run lock
// for its whole life, so a replacement waits until the worker it replaces has
// ended, and `start_agent_worker` here stops the old worker before the new one
// starts.
//
// Every failure on the worker's path is dropped or written to standard error
// ("turn not closed: ", "coins not counted: ", "tending the fields after a
// turn: "); the worker itself never ends because of one. Two writes are not
// dropped but tried again while the disk is full, the messages behind them
// waiting: the turn's end (else it stays "running") and the fault of a failed
// turn (which lets the human's kept message go).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/cancel.h"
#include "core/base/error.h"
#include "core/state/inbox.h"
#include "core/work/records.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::agents {

// The refusals sent on a reply channel.
inline constexpr std::string_view kStoppedByHuman = "stopped by the human";
inline constexpr std::string_view kPausedRefusal =
    "the dunmir is paused: today's allowance is spent; this will run after the reset";
inline constexpr std::string_view kNotPlaced =
    "this agent's cottage hasn't been placed in the village yet; place it first";
inline constexpr std::string_view kLoopRefusal =
    "this exact request has already been answered several times in this task; stopped to "
    "avoid a loop. Use the earlier answer.";
inline constexpr std::string_view kHaltedRefusal = "the dunmir is halted: today's budget is spent";
inline constexpr std::string_view kPausedMidTurn =
    "the dunmir is paused: today's allowance is spent; this will carry on after the reset";

// Done answers of the same request in one task after which it is refused.
inline constexpr std::int64_t kRepeatLimit = 3;

// The worker's body: takes the inbox's messages one at a time until the inbox
// is closed and empty, or until `cancel` fires (the agent was removed or its
// worker replaced).
void agent_worker(std::shared_ptr<CoreState> state, std::int64_t agent_id, InboxReceiver inbox,
                  CancelToken cancel);

// Handles one message. `worker_cancel` is the worker's own token: when it
// fires, the running turn ends as if stopped.
void run_agent_turn(const std::shared_ptr<CoreState>& state, std::int64_t agent_id,
                    InboxMessage msg, const CancelToken& worker_cancel);

// Leaves the running-turn map, closes the turn and finishes its task unless
// another turn of it still runs or an open petition belongs to it; the
// credit gained (0 when the turn could not be closed).
double close_agent_turn(CoreState& state, std::int64_t agent_id, std::int64_t turn_id,
                        work::TurnEnd end, std::optional<std::string_view> answer);

// Starts (or restarts) the agent's worker: an old worker is stopped first
// (its running turn ends at its next wait) and the new one takes over once it
// has ended.
void start_agent_worker(CoreState& state, std::int64_t agent_id);
// Starts one worker for every agent that is not removed, in every settlement.
Status start_agent_workers(CoreState& state);

// Makes `agent_worker` the body of the state's workers, and installs the
// budget re-check after settings saves, the dispatcher's control services
// (say, STOP ALL, stop task, raise today) and the snapshot's readers. Call
// once at start, before the workers start.
void install_turn_engine(CoreState& state);
// The snapshot's readers alone: the day's budget, agents' states, own keys
// and settings, as the engine computes them.
void install_snapshot_readers();
// Both at start: installs the engine and starts every agent's worker, which
// first takes the messages kept from the last run (pending.h).
Status start_turn_engine(CoreState& state);

// At start, before the workers: closes the turns an earlier run left
// running, each live agent's in one transaction with its chat
// (`close_interrupted_chat`: its open calls answered, one note), then those
// of removed agents, then any chat whose calls are still open, at its end or
// before later messages, though no turn of its agent ran (an earlier start
// cut short, a stop whose closing failed, an earlier build). Safe to cut at
// any point: what a stop leaves is found again by the next start, and an
// agent that was told is not told twice. A failure is told on standard
// error and the next agent is still closed.
void close_interrupted_turns(CoreState& state);
// The same for a village a load has just put in place, before its workers
// start: every turn it holds running was cut off, whichever run began it.
void close_loaded_village_work(CoreState& state);

}  // namespace vorlen::agents
