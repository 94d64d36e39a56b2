// Checked hand-over and held-message marks; see delivery.h.
#include "core/agents/delivery.h"

#include <deque>
#include <map>
#include <mutex>
#include <tuple>

#include "core/agents/prompt.h"

namespace vorlen::agents {

namespace {

// What identifies a held message when it comes back out of the inbox.
struct HeldKey {
  std::string origin;
  std::string text;
  std::optional<std::int64_t> task_id;
  bool operator==(const HeldKey&) const = default;
};

HeldKey key_of(const InboxMessage& msg) { return {origin_text(msg.origin), msg.text, msg.task_id}; }

// Marks by core state and agent. The worker takes an agent's messages in the
// order they were handed over, so the oldest mark is the next to match.
struct Marks {
  std::mutex m;
  std::map<std::pair<const CoreState*, std::int64_t>, std::deque<HeldKey>> by_agent;
};

Marks& marks() {
  static Marks m;
  return m;
}

}  // namespace

std::optional<InboxMessage> try_deliver(CoreState& state, std::int64_t agent_id, InboxMessage msg) {
  std::optional<InboxMessage> refused;
  {
    auto slots = state.agent_slots.lock();
    auto it = slots->find(agent_id);
    if (it == slots->end()) {
      refused = std::move(msg);
    } else {
      refused = it->second.inbox.send(std::move(msg));
    }
  }
  return refused;
}

void mark_held(CoreState& state, std::int64_t agent_id, const InboxMessage& msg) {
  std::lock_guard<std::mutex> l(marks().m);
  marks().by_agent[{&state, agent_id}].push_back(key_of(msg));
}

void unmark_held(CoreState& state, std::int64_t agent_id, const InboxMessage& msg) {
  std::lock_guard<std::mutex> l(marks().m);
  auto it = marks().by_agent.find({&state, agent_id});
  if (it == marks().by_agent.end()) return;
  HeldKey k = key_of(msg);
  for (auto m = it->second.rbegin(); m != it->second.rend(); ++m) {
    if (*m == k) {
      it->second.erase(std::next(m).base());
      break;
    }
  }
  if (it->second.empty()) marks().by_agent.erase(it);
}

bool take_held_mark(CoreState& state, std::int64_t agent_id, const InboxMessage& msg) {
  if (msg.reply) return false;  // held messages come back without a reply channel
  std::lock_guard<std::mutex> l(marks().m);
  auto it = marks().by_agent.find({&state, agent_id});
  if (it == marks().by_agent.end()) return false;
  // Marks older than the match belong to messages handed over earlier that
  // never reached this worker (an inbox dropped with its worker): let them go.
  HeldKey k = key_of(msg);
  auto& q = it->second;
  for (auto m = q.begin(); m != q.end(); ++m) {
    if (*m == k) {
      q.erase(q.begin(), std::next(m));
      if (q.empty()) marks().by_agent.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace vorlen::agents
