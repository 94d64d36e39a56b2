// The arms of the friends, visits and sharing with the maker's cloud service.
//
// Each arm whose subsystem is not built yet answers "not available yet";
// the issue that builds the subsystem replaces its arms here.
#include "core/rpc/dispatch_internal.h"

namespace vorlen::rpc {

Result<Json> Arms::operator()(Rpc::FriendCode&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::FriendCodeNew&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::Visit&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::AskToVisit&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::VisitRequests&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::AnswerSocial&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::SignGuestbook&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::Guestbook&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::FriendAdd&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::VillageShare&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::FriendRemove&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::LiveHost&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::LiveVisit&) const { return not_available(); }
Result<Json> Arms::operator()(Rpc::ShareConstruction&) const { return not_available(); }

}  // namespace vorlen::rpc
