// The dispatcher: `dispatch_rpc` runs the operation one request names and
// answers the operation's JSON value or one error.
//
// Three callers use it unchanged: the desktop command `rpc` (command.h), each
// request frame of a paired phone, and the widget endpoint. It keeps nothing
// between calls; calls run side by side on the callers' threads, ordered only
// by the locks of the services they use. It runs blocking work in place (the
// callers run it on the blocking pool, never on a network thread), and it
// never holds the database lock across a wait.
//
// Results: objects come out with their keys in ascending byte order; an
// operation with nothing to report answers {} (never null); a service's error
// is the operation's error unchanged, with its causes. An operation whose
// subsystem has not been built yet answers the error "not available yet".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/rpc/rpc.h"
#include "core/state/term_log.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::rpc {

// Runs the request's operation.
Result<Json> dispatch_rpc(const std::shared_ptr<CoreState>& state, Rpc request);

// The same answer as JSON text, the bytes `json_text` gives of the value
// above, for a caller that sends it on. The snapshot and the chat view grow
// with what the village has done and every client asks for them again and
// again: callers asking for one of them while it is being built share the
// next build (built after they asked, so it holds what they wrote before),
// and a chat view is written as text without a JSON tree.
using AnswerText = std::shared_ptr<const std::string>;
Result<AnswerText> dispatch_rpc_text(const std::shared_ptr<CoreState>& state, Rpc request);

// The answer of an operation whose subsystem is not built yet.
inline constexpr std::string_view kNotAvailable = "not available yet";
Error not_available();

// The services of the turn engine, the petitions and the terminal that the
// dispatcher forwards the human's direct control to. They register here when
// their subsystem starts (those subsystems build on this component's events,
// so the dispatcher reaches them through this table rather than by name); a
// service not registered answers "not available yet". The dispatcher shapes
// the results: {} for most, {"stopped": n} for `stop_task`, {"resumed": n}
// for `resume_paused`, `say`'s own object, the finished line for `terminal_run` and the listing for
// `allow_rules`.
struct ControlServices {
  // A message from the human to an agent (or to the Mayor when none is named).
  std::function<Result<Json>(const std::shared_ptr<CoreState>&, const Rpc::Say&)> say;
  // STOP ALL.
  std::function<Status(const std::shared_ptr<CoreState>&)> stop_all;
  // Stops one task (or the agent's running one); the number of turns stopped.
  std::function<Result<std::int64_t>(const std::shared_ptr<CoreState>&, const Rpc::StopTask&)>
      stop_task;
  // Sets today's allowance and re-checks the budget.
  std::function<Status(const std::shared_ptr<CoreState>&, double amount)> raise_today;
  // Hands every piece of paused work, of this run and earlier ones, back to
  // its agent; how many were handed over.
  std::function<Result<std::int64_t>(const std::shared_ptr<CoreState>&)> resume_paused;
  // The human's answer to a petition, carried out before it returns.
  std::function<Status(const std::shared_ptr<CoreState>&, std::int64_t petition_id,
                       const std::string& action, const std::string& text)>
      answer;
  // A command typed into the terminal panel, run in the agent's workspace;
  // the finished line.
  std::function<Result<TermLine>(const std::shared_ptr<CoreState>&, std::int64_t agent_id,
                                 const std::string& command)>
      terminal_run;
  // The always-allow rules of this run of the settlement shown now (the
  // listing), and removing one from a project or from all of them.
  std::function<Result<Json>(const std::shared_ptr<CoreState>&)> allow_rules;
  std::function<Status(const std::shared_ptr<CoreState>&, const Rpc::Rule& rule,
                       std::optional<std::int64_t> project)>
      allow_rule_remove;
};
// Installs the services (all at once; an empty member removes that one).
void set_control_services(ControlServices services);

}  // namespace vorlen::rpc
