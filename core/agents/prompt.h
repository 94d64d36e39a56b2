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
// message, with an error result holding `note`, and announces the new chat
// item; nothing when no call is open.
Status close_open_tool_calls(CoreState& state, std::int64_t agent_id, std::string_view note);

// What an agent's open tool calls are answered with, and what its chat shows,
// when a turn was cut off by the program's stop or crash.
inline constexpr std::string_view kInterruptedResult =
    "interrupted: Dunmir stopped before this was finished";
inline constexpr std::string_view kInterruptedNote =
    "Interrupted: Dunmir stopped before this was finished.";

// At start, for an agent whose turn the last run left running: stores one
// message that answers the calls its last reply left open with
// `kInterruptedResult` and shows the person `kInterruptedNote` (one chat
// item, whatever the number of calls), and announces it. Without open calls
// the message has no blocks, so the model never reads the note. An agent
// without an open chat is left as it is.
Status close_interrupted_chat(CoreState& state, std::int64_t agent_id);

// The settings of one agent's model calls: its own key for its model's
// provider ("anthropic" or "openai") in place of the shared one.
Settings agent_settings(CoreState& state, const Settings& settings, const db::Agent& agent);

// The tool groups stored for a session: a JSON array of texts, else none.
std::optional<std::vector<std::string>> parse_session_tools(const std::optional<std::string>& text);

// The agent's workspace folder, "workspaces/<agent id>-<slug>" of the data
// folder, made with its private ".tmp" when missing; its canonical path.
Result<std::string> workspace_folder(CoreState& state, const db::Agent& agent);

}  // namespace vorlen::agents
