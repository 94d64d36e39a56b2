// The arms of the operations of the queue, paused work, projects and shared context.
//
// Each arm whose subsystem is not built yet answers "not available yet";
// the issue that builds the subsystem replaces its arms here.
#include "core/rpc/dispatch_internal.h"

namespace vorlen::rpc {

Result<Json> Arms::operator()(Rpc::ResumePaused&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::QueueAdd&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::Queue&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::QueueEdit&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::QueueCancel&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::Projects&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::CreateProject&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::ProjectConversations&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::ShareContext&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::ContextShares&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::RevokeContextShare&) const { return not_available(); }

}  // namespace vorlen::rpc
