// What an agent is doing, as its slot in the core state holds it and as the
// interface shows it ("at_rest", "thinking", ...).
#pragma once

#include <optional>
#include <string_view>

namespace vorlen {

enum class AgentState { at_rest, thinking, working, waiting_on_you, halted };

inline constexpr std::string_view agent_state_text(AgentState s) {
  switch (s) {
    case AgentState::at_rest: return "at_rest";
    case AgentState::thinking: return "thinking";
    case AgentState::working: return "working";
    case AgentState::waiting_on_you: return "waiting_on_you";
    case AgentState::halted: return "halted";
  }
  return "at_rest";
}

inline constexpr std::optional<AgentState> parse_agent_state(std::string_view text) {
  for (AgentState s : {AgentState::at_rest, AgentState::thinking, AgentState::working,
                       AgentState::waiting_on_you, AgentState::halted}) {
    if (agent_state_text(s) == text) return s;
  }
  return std::nullopt;
}

// Thinking and working count as busy; waiting on the human and halted do not.
inline constexpr bool is_busy(AgentState s) {
  return s == AgentState::thinking || s == AgentState::working;
}

}  // namespace vorlen
