// Writers of the records of agents and their work; see views.h.
#include "core/rpc/views.h"

namespace vorlen::rpc {

std::string_view state_label(AgentState state) {
  switch (state) {
    case AgentState::at_rest: return "At rest";
    case AgentState::thinking: return "Thinking";
    case AgentState::working: return "Working";
    case AgentState::waiting_on_you: return "Waiting on you";
    case AgentState::halted: return "Halted (budget)";
  }
  return "At rest";
}

void put_agent_keys(OrderedJson& into, const db::Agent& a) {
  OrderedJson keys = a.to_json();
  for (auto it = keys.begin(); it != keys.end(); ++it) into[it.key()] = std::move(it.value());
}

OrderedJson call_info_json(const CallInfo& c) {
  OrderedJson o = OrderedJson::object();
  o["agent"] = c.agent;
  o["model"] = c.model;
  o["tokens"] = c.tokens;
  o["cost"] = finite_or_null(c.cost);
  o["ms"] = c.ms;
  o["at"] = c.at;
  return o;
}

OrderedJson alternative_json(const Alternative& a) {
  OrderedJson o = OrderedJson::object();
  o["id"] = a.id;
  o["text"] = a.text;
  o["created_at"] = a.created_at;
  return o;
}

OrderedJson conversation_entry_json(const ConversationEntry& c) {
  OrderedJson o = OrderedJson::object();
  o["id"] = c.id;
  o["project_id"] = c.project_id;
  o["agent_id"] = c.agent_id;
  o["title"] = c.title;
  o["created_at"] = c.created_at;
  return o;
}

OrderedJson attachment_json(const Attachment& a) {
  OrderedJson o = OrderedJson::object();
  o["id"] = a.id;
  o["conversation_id"] = a.conversation_id;
  o["agent_id"] = a.agent_id;
  o["name"] = a.name;
  o["kind"] = a.kind;
  o["size"] = a.size;
  o["readable"] = a.readable;
  o["read_from_scan"] = a.read_from_scan;
  o["created_at"] = a.created_at;
  return o;
}

OrderedJson queue_item_json(const QueueItem& q) {
  OrderedJson o = OrderedJson::object();
  o["id"] = q.id;
  o["agent_id"] = q.agent_id;
  o["text"] = q.text;
  o["status"] = q.status;
  o["answer"] = or_null(q.answer);
  o["created_at"] = q.created_at;
  return o;
}

OrderedJson share_item_json(const ::vorlen::ShareItem& s) {
  OrderedJson o = OrderedJson::object();
  o["kind"] = s.kind;
  o["id"] = s.id;
  return o;
}

OrderedJson context_share_json(const ContextShareView& c) {
  OrderedJson o = OrderedJson::object();
  o["id"] = c.id;
  o["from_project"] = c.from_project;
  o["from_name"] = c.from_name;
  o["to_project"] = c.to_project;
  o["to_name"] = c.to_name;
  o["mode"] = c.mode;
  o["items"] = list_json(c.items, share_item_json);
  o["labels"] = texts_json(c.labels);
  o["created_at"] = c.created_at;
  o["revoked_at"] = or_null(c.revoked_at);
  return o;
}

OrderedJson connect_state_json(const ConnectState& c) {
  OrderedJson o = OrderedJson::object();
  o["provider"] = c.provider;
  o["stage"] = c.stage;
  o["url"] = or_null(c.url);
  o["message"] = or_null(c.message);
  return o;
}

OrderedJson term_line_json(const TermLine& t) {
  OrderedJson o = OrderedJson::object();
  o["id"] = t.id;
  o["at"] = t.at;
  o["agent_id"] = t.agent_id;
  o["slug"] = t.slug;
  o["by"] = t.by;
  o["command"] = t.command;
  o["output"] = or_null(t.output);
  o["code"] = t.code ? OrderedJson(*t.code) : OrderedJson(nullptr);
  o["note"] = or_null(t.note);
  return o;
}

}  // namespace vorlen::rpc
