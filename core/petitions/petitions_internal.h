// Shared between the answer routine (petitions.cpp) and the actions of the
// petition kinds (petitions_actions.cpp).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/db/records.h"
#include "core/petitions/petitions.h"
#include "core/state/inbox.h"

namespace vorlen::petitions::detail {

enum class Action { approve, deny, reply };

// One answer being carried out.
struct Answering {
  std::shared_ptr<CoreState> state;
  db::Petition petition;  // as read before it was settled
  Action action = Action::approve;
  std::string reply;  // trimmed; empty when none
  std::string note;   // " Reason: " + reply, or empty
  AnswerOptions options;
};

// What the agent is told: nothing, or a text.
using Told = std::optional<std::string>;

// The action of the petition's kind and the text for the agent. An error is
// a failure after the petition was settled.
Result<Told> carry_out(const Answering& a);

// Hands the person's answer (or the message a fault's retry sends again)
// to the agent, kept in the store like the person's own messages, so that
// a stop or a kill before its turn stores it loses nothing.
void hand_to_agent(CoreState& state, std::int64_t agent_id, InboxMessage msg);

// Whether a petition of this kind carries out nothing: its answer is only
// told to the agent (carry_out gives the general text).
bool only_tells(std::string_view kind);

// The general texts: "The human approved your petition #..." and the others.
std::string general_text(const Answering& a);

}  // namespace vorlen::petitions::detail
