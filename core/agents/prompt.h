// The texts through which an agent sees its world: its system prompt, the
// line under which each incoming message is stored and read, the origin's
// stored text form, the answers to tool calls a stopped turn left open, the
// settings of one agent's model calls, and the tool set fixed per session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/db/records.h"
#include "core/db/sqlite.h"
#include "core/settings/settings.h"
#include "core/state/inbox.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::agents {

// The agent's system prompt: identity and how the settlement works, the
// Mayor's rules for the Mayor, the workspace (with shell or file tools), the
// neighbours, the other settlements and the agent's notes. Built once per
// session; the first store or folder error fails the whole build.
Result<std::string> build_system_prompt(CoreState& state, const db::Agent& agent);

// A session's kept system prompt whose workspace line names another folder
// than the agent's workspace now (the chat began where the data folder lay
// before it moved, or in the folder a save or backup came from), with that
// line naming the workspace now; none when it names it already or has no
// such line, or when the workspace can't be made now. The rest stays as the
// session began, as the model read it.
Result<std::optional<std::string>> with_workspace_now(CoreState& state, const db::Agent& agent,
                                                      std::string_view system);

// How an incoming message is stored and read.
struct TranscriptLine {
  std::string kind;                 // "human", "from" or "system"
  std::optional<std::string> peer;  // the sending agent's slug for "from"
  std::string line;                 // "[from the human] hello", footer after a line end
};
TranscriptLine transcript_line(const MessageOrigin& origin, std::string_view text,
                               std::string_view footer);

// "human", "agent:<id>:<slug>" or "system".
std::string origin_text(const MessageOrigin& origin);
// The origin of a stored text; anything unreadable is the system.
MessageOrigin parse_origin(std::string_view text);

// Answers every tool call of the session's last message, when it is an agent's
// message: with the result kept for the call when it was known before the
// turn ended (call_results.h), else with an error result holding `note`; and
// announces the new chat item. Nothing when no call is open.
Status close_open_tool_calls(CoreState& state, std::int64_t agent_id, std::string_view note);

// What an agent's open tool calls are answered with, and what its chat shows,
// when a turn was cut off by the program's stop or crash.
inline constexpr std::string_view kInterruptedResult =
    "interrupted: Dunmir stopped before this was finished";
inline constexpr std::string_view kInterruptedNote =
    "Interrupted: Dunmir stopped before this was finished.";

// How a chat's open calls are closed: the error result of a call not
// finished, and the message that carries the results.
struct ClosingNote {
  std::string_view result;
  std::string_view kind;
  std::string_view text;
  // Stored even when no call is open (a note for the person alone).
  bool even_without_calls = false;
};
// `close_open_tool_calls` for the session without the announcement, in one
// savepoint: the message stored, if any, with the kept results let go. The
// caller holds the database lock.
Result<std::optional<db::Message>> close_open_calls_locked(db::Connection& c, std::int64_t agent_id,
                                                           std::int64_t session,
                                                           const ClosingNote& closing);

// At start or after a load, for an agent whose turn was cut off: stores,
// right after each reply of its open chat that left calls open (the last
// one, or one an earlier closing missed, with the person's messages after
// it), one message that answers those calls (with their kept results, else
// `kInterruptedResult`) and shows the person `kInterruptedNote` (one chat
// item, whatever the number of calls), and announces it. Without open calls
// one note without blocks goes at the end, so the model never reads it. An
// agent without an open chat is left as it is.
Status close_interrupted_chat(CoreState& state, std::int64_t agent_id);
// What a closing stored: the message at the chat's end, and whether it
// stored messages before later ones (which moved up one place each).
struct ClosedChat {
  std::optional<db::Message> at_end;
  bool within = false;
  bool any() const { return at_end.has_value() || within; }
};
// The closing without the announcement, in one savepoint, for a caller that
// holds the database lock and closes more in the same transaction. Without
// `even_without_calls` a chat with no open call is left as it is.
Result<ClosedChat> close_interrupted_chat_locked(db::Connection& c, std::int64_t agent_id,
                                                 bool even_without_calls);
// Announces what a closing stored: the new chat item at the end, or the
// whole chat to read again when messages went in before later ones.
void announce_closed(CoreState& state, std::int64_t agent_id, const ClosedChat& closed);

// The settings of one agent's model calls: its own key for its model's
// provider ("anthropic" or "openai") in place of the shared one.
Settings agent_settings(CoreState& state, const Settings& settings, const db::Agent& agent);

// The tool groups stored for a session: a JSON array of texts, else none.
std::optional<std::vector<std::string>> parse_session_tools(const std::optional<std::string>& text);

// The agent's workspace folder (`sandbox::workspace_of`), made with its
// private ".tmp" when missing; its canonical path.
Result<std::string> workspace_folder(CoreState& state, const db::Agent& agent);

}  // namespace vorlen::agents
