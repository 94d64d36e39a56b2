// The turn loop: one turn of one agent.
//
// `agent_run` loads the agent and settles the turn's model, finds the open
// session (starting a fresh one once the last prompt grew past 80,000
// tokens), fixes the session's system prompt and tool set on its first run,
// stores the incoming message, and then either hands the whole turn to a
// coding-agent program or runs the call loop: at most 14 model calls, each
// checked against the day's allowance first, streamed to the interface,
// priced and stored, and followed by the tool calls the reply asks for, one
// after another.
//
// Stopping: the turn's cancellation token ends the run at its next wait (a
// model call, the stream, a tool call, a coding-agent run); each of those is
// raced against the token, so a call that does not watch the token itself is
// abandoned where it stands. What was stored stays stored; a reply still
// arriving is not accounted, and tool calls left without results are
// answered by the worker's closing note. A reply stopped while it streams,
// or whose call fails, has its stream ended at once ("stream_end"), and the
// text it had shown stays in the chat as a message of kind "stopped" without
// blocks, which the model never reads back.
//
// A chat that closes and takes its session (a temporary chat) while its turn
// runs gets nothing more of it: every store of the turn checks, under the
// store's lock, that its session is still there, and the turn ends as
// dropped (its spending is still recorded).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/cancel.h"
#include "core/base/error.h"
#include "core/db/records.h"
#include "core/state/inbox.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::agents {

inline constexpr int kMaxModelCalls = 14;
inline constexpr std::uint64_t kSessionTokenLimit = 80000;
inline constexpr std::uint32_t kMaxOutputTokens = 8000;
inline constexpr std::size_t kActivityChars = 40;

// How a turn ended, as the worker sees it.
struct TurnOutcome {
  // dropped: the chat it ran for closed and took its session (a temporary
  // chat); nothing more of it was stored.
  enum class Kind { answered, failed, paused, stopped, dropped };
  Kind kind = Kind::stopped;
  std::string answer;          // answered
  std::optional<Error> error;  // failed

  static TurnOutcome answered_with(std::string text) {
    return {Kind::answered, std::move(text), std::nullopt};
  }
  static TurnOutcome failed_with(Error e) { return {Kind::failed, {}, std::move(e)}; }
  static TurnOutcome paused() { return {Kind::paused, {}, std::nullopt}; }
  static TurnOutcome stopped() { return {Kind::stopped, {}, std::nullopt}; }
  static TurnOutcome dropped() { return {Kind::dropped, {}, std::nullopt}; }
};

// What one run is given.
struct RunInput {
  std::int64_t agent_id = 0;
  MessageOrigin origin;
  std::string text;
  std::vector<std::int64_t> chain;
  std::optional<std::string> model;  // a cheaper model the asker names
  // The message is already in the agent's chat (it was kept back while the
  // allowance was spent); it is not stored again when the session holds it,
  // and the copy gets what the turn built for it that it lacks: the shared
  // context given with it now, the media blocks of its files.
  bool already_stored = false;
  // The row that keeps the human's message until it is stored: it goes in
  // the transaction that stores the message (core/agents/pending.h).
  std::optional<std::int64_t> pending_say;
  // The asking call that waits on this turn's answer: the answer is kept as
  // its result with the reply that gives it (call_results.h).
  std::optional<ToolCallRef> asker_call;
  // The origin of the work paused mid-turn that the message carries on
  // (InboxMessage::resumes). Work the person began is given the pictures and
  // scans their message named, unless its chat already holds them (the
  // person's message is there when the work goes on in the chat it began in).
  std::optional<MessageOrigin> resumes;
  // The chat a person's message (or work they began) belongs to: a session
  // of it, and whether it is a temporary chat; none for other messages,
  // which run in the agent's current chat. A temporary chat's message runs
  // only while that chat is current, else it went with the chat (the turn
  // ends as dropped); an ordinary chat's runs in the current chat unless
  // that is a temporary one, which may have opened since the worker took
  // it, and then in the chat it belongs to. Work that names no chat, taken
  // while a temporary chat was open, is given the ordinary chat behind that
  // one, or no session but `chat_temporary` false when the agent had no
  // ordinary chat: one is made for it if a temporary chat is still current
  // when it runs.
  std::optional<std::int64_t> chat;
  std::optional<bool> chat_temporary;
  // The petition whose mark goes with the storing of the message
  // (InboxMessage::under_way).
  std::optional<std::int64_t> under_way;
  // A "Try again" of a failed turn (InboxMessage::retry): run against the
  // copy its failed turn stored, when that is still the chat's latest
  // message of its kind; stored as any other message otherwise.
  bool retry = false;
  // The row of held work handed back (InboxMessage::paused_row): it goes in
  // the transaction that takes up the held copy, or stores the message.
  std::optional<std::int64_t> paused_row;
};

// The copy of a "Try again"'s message its failed turn stored in the
// session, when it is still the session's latest message of its kind.
Result<std::optional<db::Message>> retried_copy(CoreState& state, std::int64_t session,
                                                const MessageOrigin& origin, std::string_view text);

// The text of a run that used up its model calls.
std::string call_limit_answer();

// Runs one turn; stopped when `cancel` fires before it ends.
TurnOutcome agent_run(const std::shared_ptr<CoreState>& state, const RunInput& input,
                      const CancelToken& cancel);

}  // namespace vorlen::agents
