// The records of agents and their work as the interface sees them: agents,
// their state and spend, model calls, chat entries, sessions, conversations,
// attachments, the human's queue, library notes, petitions, context shares,
// paired phones, coding-agent sign-ins and terminal lines.
//
// Every record has one writer (`*_json`) that yields its keys in declaration
// order; `to_value` (views_json.h) turns that into the sorted value form that
// results, the snapshot and phone events carry. The writers only lay values
// out: finding them belongs to the subsystems that build the records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/db/records.h"
#include "core/providers/kept.h"
#include "core/rpc/views_json.h"
#include "core/state/agent_state.h"
#include "core/state/call_info.h"
#include "core/state/term_log.h"

namespace vorlen::rpc {

// ---- Agent states ----

// The label people read for a state: "At rest", "Thinking", "Working",
// "Waiting on you", "Halted (budget)". (The snake_case text of a state is
// `agent_state_text`.)
std::string_view state_label(AgentState state);

// ---- Records ----

struct Alternative {
  std::int64_t id = 0;
  std::string text;
  std::string created_at;
};

struct ConversationEntry {
  std::int64_t id = 0;
  std::int64_t project_id = 0;
  std::int64_t agent_id = 0;
  std::string title;
  std::string created_at;
};

struct Attachment {
  std::int64_t id = 0;
  std::int64_t conversation_id = 0;
  std::int64_t agent_id = 0;
  std::string name;
  std::string kind;
  std::int64_t size = 0;
  bool readable = false;
  bool read_from_scan = false;
  std::string created_at;
};

struct QueueItem {
  std::int64_t id = 0;
  std::int64_t agent_id = 0;
  std::string text;
  std::string status;
  std::optional<std::string> answer;
  std::string created_at;
};

struct ContextShareView {
  std::int64_t id = 0;
  std::int64_t from_project = 0;
  std::string from_name;
  std::int64_t to_project = 0;
  std::string to_name;
  std::string mode;
  std::vector<::vorlen::ShareItem> items;
  std::vector<std::string> labels;
  std::string created_at;
  std::optional<std::string> revoked_at;
};

struct ConnectState {
  std::string provider;
  std::string stage;
  std::optional<std::string> url;
  std::optional<std::string> message;
};

// ---- Writers (declaration order; `to_value` gives the value form) ----

// The store's records (agents, spend, chat entries, sessions, library notes,
// petitions, paired phones) carry their own declaration-order writer,
// `to_json()`.

// The fourteen keys of an agent added to an object the caller has opened.
void put_agent_keys(OrderedJson& into, const db::Agent& a);
OrderedJson call_info_json(const CallInfo& c);
OrderedJson alternative_json(const Alternative& a);
OrderedJson conversation_entry_json(const ConversationEntry& c);
OrderedJson attachment_json(const Attachment& a);
OrderedJson queue_item_json(const QueueItem& q);
OrderedJson share_item_json(const ::vorlen::ShareItem& s);
OrderedJson context_share_json(const ContextShareView& c);
OrderedJson connect_state_json(const ConnectState& c);
OrderedJson term_line_json(const TermLine& t);

}  // namespace vorlen::rpc
