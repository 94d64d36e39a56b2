// Constructors and writers of the events; see events.h.
#include "core/rpc/events.h"

#include <utility>

#include "core/rpc/views_json.h"

namespace vorlen::rpc {

namespace {

// An event object holding only its type; the kind's keys follow.
Event typed(std::string_view type) {
  Event e;
  e.json = OrderedJson::object();
  e.json["type"] = std::string(type);
  return e;
}

}  // namespace

Event agent_state_event(std::int64_t agent_id, AgentState state, std::string activity,
                        std::optional<std::int64_t> task_id) {
  Event e = typed("agent_state");
  e.json["agent_id"] = agent_id;
  e.json["state"] = std::string(agent_state_text(state));
  e.json["label"] = std::string(state_label(state));
  e.json["activity"] = std::move(activity);
  e.json["task_id"] = or_null(task_id);
  return e;
}

Event stream_event(std::int64_t agent_id, std::int64_t session_id, std::string text) {
  Event e = typed("stream");
  e.json["agent_id"] = agent_id;
  e.json["session_id"] = session_id;
  e.json["text"] = std::move(text);
  return e;
}

Event stream_end_event(std::int64_t agent_id, std::int64_t session_id) {
  Event e = typed("stream_end");
  e.json["agent_id"] = agent_id;
  e.json["session_id"] = session_id;
  return e;
}

Event chat_event(std::int64_t agent_id, std::int64_t session_id,
                 const std::vector<db::ChatItem>& items) {
  Event e = typed("chat");
  e.json["agent_id"] = agent_id;
  e.json["session_id"] = session_id;
  e.json["items"] = list_json(items, [](const db::ChatItem& c) { return c.to_json(); });
  return e;
}

Event ribbon_event(std::int64_t from, std::int64_t to, std::string kind) {
  Event e = typed("ribbon");
  e.json["from"] = from;
  e.json["to"] = to;
  e.json["kind"] = std::move(kind);
  return e;
}

Event spend_event(std::int64_t agent_id, const db::AgentSpend& spend, double today, double budget,
                  const CallInfo& call) {
  Event e = typed("spend");
  e.json["agent_id"] = agent_id;
  e.json["spend"] = spend.to_json();
  e.json["today"] = finite_or_null(today);
  e.json["budget"] = finite_or_null(budget);
  e.json["call"] = call_info_json(call);
  return e;
}

Event petitions_event(const std::vector<db::Petition>& open) {
  Event e = typed("petitions");
  e.json["open"] = list_json(open, [](const db::Petition& p) { return p.to_json(); });
  return e;
}

Event agents_event() { return typed("agents"); }

Event library_event(std::int64_t vorlen_id) {
  Event e = typed("library");
  e.json["vorlen_id"] = vorlen_id;
  return e;
}

Event notes_event(std::int64_t agent_id) {
  Event e = typed("notes");
  e.json["agent_id"] = agent_id;
  return e;
}

Event run_event(std::uint64_t busy, bool stopped, bool halted) {
  Event e = typed("run");
  e.json["busy"] = busy;
  e.json["stopped"] = stopped;
  e.json["halted"] = halted;
  return e;
}

Event budget_event(double today, double budget, bool halted) {
  Event e = typed("budget");
  e.json["today"] = finite_or_null(today);
  e.json["budget"] = finite_or_null(budget);
  e.json["halted"] = halted;
  return e;
}

Event roads_event() { return typed("roads"); }

Event session_event(std::int64_t agent_id) {
  Event e = typed("session");
  e.json["agent_id"] = agent_id;
  return e;
}

Event settings_event() { return typed("settings"); }
Event reloaded_event() { return typed("reloaded"); }
Event devices_event() { return typed("devices"); }

Event notice_event(std::string text) {
  Event e = typed("notice");
  e.json["text"] = std::move(text);
  return e;
}

Event terminal_event(const TermLine& line) {
  Event e = typed("terminal");
  e.json["line"] = term_line_json(line);
  return e;
}

void write_event_text(const Event& event, std::string& out) {
  // The JSON writer prints a number that is not finite as null, so an event
  // made elsewhere with such a number still writes valid JSON.
  out += json_text(event.json);
}

std::string event_text(const Event& event) {
  std::string out;
  write_event_text(event, out);
  return out;
}

Json event_value(const Event& event) { return to_value(event.json); }

Json event_frame(const Event& event) {
  Json frame = Json::object();
  frame["event"] = event_value(event);
  return frame;
}

}  // namespace vorlen::rpc
