// The events sent to the interface: one constructor per kind, and the two
// forms in which receivers write an event.
//
// An event is one object whose first key is "type" (the kind's name) followed
// by the kind's own keys in a fixed order. The event pump sends the text form
// (keys in that order) to the web view; phone connections send the value form
// (every object's keys in ascending byte order) under the key "event" of a
// frame. Both forms come from the one declaration-order object the
// constructor builds, so they always hold the same keys and values.
//
// Constructors never fail and keep no state; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/rpc/views.h"
#include "core/state/event.h"

namespace vorlen::rpc {

// The 19 kinds, in declaration order.
inline constexpr std::string_view kEventKinds[] = {
    "agent_state", "stream",   "stream_end", "chat",   "ribbon",   "spend", "petitions",
    "agents",      "library",  "notes",      "run",    "budget",   "roads", "session",
    "settings",    "reloaded", "devices",    "notice", "terminal",
};

// An agent's state or activity changed; the label is the state's. `task_id`
// is null when the agent runs no task.
Event agent_state_event(std::int64_t agent_id, AgentState state, std::string activity,
                        std::optional<std::int64_t> task_id);
// Text of a streaming reply that arrived since the previous stream event.
Event stream_event(std::int64_t agent_id, std::int64_t session_id, std::string text);
Event stream_end_event(std::int64_t agent_id, std::int64_t session_id);
// New chat entries of a session, in the order shown (never sorted).
Event chat_event(std::int64_t agent_id, std::int64_t session_id,
                 const std::vector<db::ChatItem>& items);
// A message passed between two agents: "ask", "send" or "reply".
Event ribbon_event(std::int64_t from, std::int64_t to, std::string kind);
Event spend_event(std::int64_t agent_id, const db::AgentSpend& spend, double today, double budget,
                  const CallInfo& call);
// Every open petition, by id.
Event petitions_event(const std::vector<db::Petition>& open);
Event agents_event();
Event library_event(std::int64_t vorlen_id);
Event notes_event(std::int64_t agent_id);
Event run_event(std::uint64_t busy, bool stopped, bool halted);
Event budget_event(double today, double budget, bool halted);
Event roads_event();
Event session_event(std::int64_t agent_id);
Event settings_event();
Event reloaded_event();
Event devices_event();
Event notice_event(std::string text);
// A terminal line was opened or finished; the whole line each time.
Event terminal_event(const TermLine& line);

// The text form: appends the event's JSON text, keys in declaration order.
void write_event_text(const Event& event, std::string& out);
std::string event_text(const Event& event);
// The value form: every object's keys in ascending byte order.
Json event_value(const Event& event);
// The frame a phone receives: {"event": the value form}.
Json event_frame(const Event& event);

}  // namespace vorlen::rpc
