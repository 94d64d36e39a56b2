// Outside-read marks and the web-after-read gate.
//
// Data an agent reads from a connected outside service must not leave the
// computer through the web tools unseen by the human. A mark is a short label
// naming the outside source a turn has read; it follows the data into the
// library notes and the private notes the turn writes, into the messages it
// sends other agents, back to an agent that asked, and into an agent it
// hires. A marked turn's web requests are held as petitions of kind
// "web_after_read" that show the human exactly what would go out.
//
// Marks live in the key-value table under three key families, each read or
// written under the database lock for one statement:
//   "turn_read:<agent id>"    the label of the agent's current turn
//   "notes_read:<agent id>"   the label the agent's notes carry
//   "library_read:<note id>"  the label a library note carries
// An absent key and an empty value both mean no mark. The first source a
// turn reads is the one it keeps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/db/records.h"
#include "core/tools/executor.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::tools {

std::string turn_read_key(std::int64_t agent_id);
std::string notes_read_key(std::int64_t agent_id);
std::string library_read_key(std::int64_t note_id);

// The label of the agent's current turn; none when unmarked, and none when
// the store fails (reading a mark never fails a tool).
std::optional<std::string> turn_read_mark(CoreState& core, std::int64_t agent_id);
// Marks the agent's current turn with `label` unless it is marked already.
Status mark_turn_read(CoreState& core, std::int64_t agent_id, std::string_view label);
// Starts a turn's mark: the label the inbox message carried, else the label
// of the agent's notes, else none (the mark of an earlier turn is cleared).
Status seed_turn_read(CoreState& core, std::int64_t agent_id,
                      const std::optional<std::string>& carried);
// Reading a marked note marks the reading turn with
// "library note #<id> (<label>)"; an unmarked note does nothing.
Status carry_library_read(CoreState& core, std::int64_t agent_id, std::int64_t note_id);
// The label a marked agent's message or reply carries: "@slug (label)".
std::string carried_label(std::string_view slug, std::string_view label);

// The ask of a held web call, as the human reads it and the approval checks
// it: "<WHO> read from <label> and now wants to fetch: <address>", or
// "search the web for: <query>" for "web_search" (the held call fetches for
// any other tool), the address or query cut to 2,000 characters.
std::string web_after_read_ask(std::string_view who, std::string_view label,
                               std::string_view tool, std::string_view value);

// The gate in front of the web tools of a marked turn: files a petition of
// kind "web_after_read" with what would go out, and answers the held notice
// as an error result. `tool` is "web_search" or "web_fetch"; `value` the
// query or address as the model gave it.
Result<ToolOutput> hold_web_after_read(CoreState& core, const db::Agent& agent,
                                       std::string_view tool, std::string_view value);

}  // namespace vorlen::tools
