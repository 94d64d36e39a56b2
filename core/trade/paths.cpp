// The paths of the cloud service's social endpoints, made in this one
// place; see cloud_request.h.
#include <string>

#include "core/trade/cloud_request.h"

namespace vorlen::trade {

class PathMaker {
 public:
  static ServicePath make(std::string text) {
    return ServicePath(ServicePath::Made{}, std::move(text));
  }
};

bool is_friend_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<ServicePath> friend_path(std::string_view id, FriendTail tail) {
  if (!is_friend_id(id)) return Error("no such friend");
  const char* rest = "";
  switch (tail) {
    case FriendTail::None: rest = ""; break;
    case FriendTail::Village: rest = "/village"; break;
    case FriendTail::Visit: rest = "/visit"; break;
    case FriendTail::Guestbook: rest = "/guestbook"; break;
    case FriendTail::Live: rest = "/live"; break;
  }
  return PathMaker::make("/v1/friends/" + std::string(id) + rest);
}

ServicePath offer_path(std::int64_t offer_id, OfferAction action) {
  const char* what = "done";
  switch (action) {
    case OfferAction::Accept: what = "accept"; break;
    case OfferAction::Decline: what = "decline"; break;
    case OfferAction::Cancel: what = "cancel"; break;
    case OfferAction::Done: what = "done"; break;
  }
  return PathMaker::make("/v1/trade/offers/" + std::to_string(offer_id) + "/" + what);
}

Result<ServicePath> social_answer_path(std::string_view what, std::int64_t id, bool approve) {
  const char* collection = nullptr;
  if (what == "visit") collection = "visits";
  if (what == "note") collection = "guestbook";
  if (!collection) return Error("answer a visit or a note");
  return PathMaker::make(std::string("/v1/") + collection + "/" + std::to_string(id) + "/" +
                         (approve ? "approve" : "decline"));
}

}  // namespace vorlen::trade
