// Shared between the answer routine (petitions.cpp) and the actions of the
// petition kinds (petitions_actions.cpp).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/cancel.h"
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
  // The token of the call still waiting for this answer (a fresh one when
  // none waits): a command the answer runs for the call ends with it.
  CancelToken call_cancel;
};

// What the agent is told: nothing, or a text. An approved command that its
// waiting call's stop cut tells nothing: the stopped turn answers that call.
using Told = std::optional<std::string>;

// The action of the petition's kind and the text for the agent. An error is
// a failure after the petition was settled.
Result<Told> carry_out(const Answering& a);

// Whether the answer carries out an action outside the step that settles
// the petition (an approval of a kind that holds one back). Every other
// answer's `carry_out` only makes the text the agent is told.
bool carries_out(const Answering& a);

// The message an approved fault petition sends its agent again; none for
// any other answer. It is kept in the step that settles the petition.
std::optional<InboxMessage> fault_retry(const Answering& a);

// The general texts: "The human approved your petition #..." and the others.
std::string general_text(const Answering& a);

}  // namespace vorlen::petitions::detail
