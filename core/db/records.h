// The records the store hands out: settlements, agents, messages and session
// summaries, earnings, petitions, and the spend and day-counter figures.
//
// Each record that the interface receives has `to_json()`, an object whose
// keys follow the declaration order; optional fields travel as null when
// absent. The typed reads live beside the statements that produce the rows
// (vorlens.h, sessions.h, petitions.h, calls.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/db/goods.h"
#include "core/providers/blocks.h"

namespace vorlen::db {

// One settlement (`vorlens` row).
// The most characters a project's name keeps; a longer one is cut.
inline constexpr std::size_t kProjectNameChars = 80;

struct Vorlen {
  std::int64_t id = 0;
  std::string name;
  double x = 0;
  double z = 0;
  std::string created_at;
  std::int64_t seed = 0;

  OrderedJson to_json() const;
};

// One `agents` row. An agent is live while `removed_at` is absent.
struct Agent {
  std::int64_t id = 0;
  std::int64_t vorlen_id = 0;
  std::string slug;
  std::string role;
  std::string prompt;
  std::string model;
  std::optional<double> temperature;  // none: the provider's default
  std::optional<std::string> effort;  // none: no effort setting
  std::vector<std::string> tools;
  std::int64_t plot = 0;
  bool is_mayor = false;
  std::string created_at;
  std::optional<std::string> removed_at;
  std::vector<std::string> merged;  // slugs of agents merged into this one

  OrderedJson to_json() const;
};

// One `messages` row.
struct Message {
  std::int64_t id = 0;
  std::int64_t session_id = 0;
  std::int64_t agent_id = 0;
  std::string role;
  std::string kind;
  std::optional<std::string> peer;
  std::string text;
  std::vector<Block> blocks;  // stored as their JSON array
  std::string created_at;

  OrderedJson to_json() const;
};

// One ended session in an agent's archive.
struct SessionSummary {
  std::int64_t id = 0;
  std::int64_t agent_id = 0;
  std::string started_at;
  std::optional<std::string> ended_at;
  std::string title;  // first human line, cut at 90 characters
  std::int64_t count = 0;

  OrderedJson to_json() const;
};

// Goods earned after a message.
struct Earning {
  std::int64_t after_message = 0;
  Goods goods;
  std::string created_at;

  OrderedJson to_json() const;
};

// One entry of a chat as the interface shows it.
struct ChatItem {
  std::string id;
  std::string at;
  std::string kind;
  std::optional<std::string> peer;
  std::string text;
  bool is_error = false;

  OrderedJson to_json() const;
};

// The chat entry that shows goods earned after message `message_id`:
// id "earned:<id>", kind "earned", text the goods' phrases in name order
// joined by " · " ("2 eggs · 3 logs").
ChatItem earned_entry(std::int64_t message_id, const Goods& goods, const std::string& at);

// A question or permission request put to the human, with the asking
// agent's slug.
struct Petition {
  std::int64_t id = 0;
  std::int64_t vorlen_id = 0;
  std::optional<std::int64_t> agent_id;
  std::optional<std::string> agent;
  std::string kind;
  std::string ask;
  OrderedJson detail;  // null when the stored text is not JSON
  std::string status;  // "open", then "approved", "denied" or "answered"
  std::optional<std::string> reply;
  std::string created_at;
  std::optional<std::string> resolved_at;

  OrderedJson to_json() const;
};

// One agent's model calls today.
struct AgentSpend {
  std::int64_t calls = 0;
  std::int64_t tokens = 0;  // input plus output
  double cost = 0;          // dollars

  OrderedJson to_json() const;
};

// Today's use by one agent slug and model.
struct UsageLine {
  std::string agent;
  std::string model;
  std::int64_t calls = 0;
  std::int64_t tokens = 0;
  double cost = 0;

  OrderedJson to_json() const;
};

// A settlement's counters for one calendar day.
struct DayCounts {
  std::int64_t turns = 0;
  std::int64_t prompts = 0;
  std::int64_t calls = 0;
  std::int64_t tokens = 0;

  bool operator==(const DayCounts&) const = default;
};

}  // namespace vorlen::db
