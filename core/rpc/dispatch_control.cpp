// The arms of the human's direct control: the snapshot, petition answers,
// STOP ALL, raising today's allowance and the terminal panel.
//
// `answer`, `stop_all`, `raise_today` and `terminal_run` forward to the
// services of the petitions, the turn engine and the terminal
// (`set_control_services`).
#include "core/rpc/dispatch_internal.h"
#include "core/rpc/snapshot.h"
#include "core/rpc/views.h"

namespace vorlen::rpc {

Result<Json> Arms::operator()(Rpc::Snapshot&) const {
  auto snapshot = VORLEN_TRY(build_snapshot(*state));
  return snapshot_json(snapshot);
}

Result<Json> Arms::operator()(Rpc::Answer& r) const {
  auto answer = control_services().answer;
  if (!answer) return not_available();
  VORLEN_TRY(answer(state, r.petition_id, r.action, r.text));
  return Json::object();
}

Result<Json> Arms::operator()(Rpc::StopAll&) const {
  auto stop_all = control_services().stop_all;
  if (!stop_all) return not_available();
  VORLEN_TRY(stop_all(state));
  return Json::object();
}

Result<Json> Arms::operator()(Rpc::RaiseToday& r) const {
  auto raise_today = control_services().raise_today;
  if (!raise_today) return not_available();
  VORLEN_TRY(raise_today(state, r.amount));
  return Json::object();
}

Result<Json> Arms::operator()(Rpc::TerminalLog&) const {
  // A copy of the transcript, oldest line first.
  std::deque<TermLine> lines = *state->term_log.lines.lock();
  Json out = Json::array();
  for (const TermLine& line : lines) out.push_back(to_value(term_line_json(line)));
  return out;
}

Result<Json> Arms::operator()(Rpc::TerminalRun& r) const {
  auto terminal_run = control_services().terminal_run;
  if (!terminal_run) return not_available();
  TermLine line = VORLEN_TRY(terminal_run(state, r.agent_id, r.command));
  return to_value(term_line_json(line));
}

}  // namespace vorlen::rpc
