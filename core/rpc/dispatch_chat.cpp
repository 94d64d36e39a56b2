// The arms of the chat and message operations: the human's messages, attachments, files of
// the workspaces, alternatives and edits, sessions, notes, search and the library.
//
// `say` and `stop_task` forward to the turn engine's services
// (`set_control_services`). Each other arm whose subsystem is not built yet
// answers "not available yet"; the issue that builds the subsystem replaces
// its arms here.
#include "core/rpc/dispatch_internal.h"

namespace vorlen::rpc {

Result<Json> Arms::operator()(Rpc::Say& r) const {
  auto say = control_services().say;
  if (!say) return not_available();
  return say(state, r);
}
Result<Json> Arms::operator()(Rpc::Attach&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::Attachments&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::AttachmentFile&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::OpenFile&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::WorkspaceFile&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::WorkspaceFiles&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::TryAgain&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::Alternatives&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::UseAlternative&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::EditMessage&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::SetChatModel&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::StopTask& r) const {
  auto stop_task = control_services().stop_task;
  if (!stop_task) return not_available();
  std::int64_t stopped = VORLEN_TRY(stop_task(state, r));
  return Json{{"stopped", stopped}};
}
Result<Json> Arms::operator()(Rpc::NewChat&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::Search&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::Chat&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::Notes&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::SetNotes&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::Archive&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::NewSession&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::Library&) const { return not_available(); }

}  // namespace vorlen::rpc
