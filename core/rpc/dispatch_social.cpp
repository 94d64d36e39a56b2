// The arms of the friends, visits and sharing operations: each validates
// its request (a friend id before it reaches a path), sends its requests to
// the maker's cloud service through `trade::cloud_request`, and shapes the
// result. What publishes the village card, adds a friend or settles offers
// is the trade component's, reached through its registered services.
//
// No arm holds the database lock while a request is awaited; partial
// effects that the operations keep (a friend removed, a share marker set)
// are written before the step that may fail after them.
#include <string>

#include "core/db/kv.h"
#include "core/db/vorlens.h"
#include "core/rpc/dispatch_internal.h"
#include "core/rpc/list_entries.h"
#include "core/rpc/snapshot_village.h"
#include "core/rpc/trade_services.h"
#include "core/trade/cloud_request.h"

namespace vorlen::rpc {

using trade::cloud_request;
using trade::FriendTail;
using trade::Method;

namespace {

std::string marker(const char* what, std::int64_t vorlen_id) {
  return std::string(what) + ":" + std::to_string(vorlen_id);
}

// The name of the settlement shown now; "" when the list lacks it.
Result<std::string> current_name(CoreState& state) {
  std::int64_t id = state.current_vorlen_id();
  auto db = state.lock_db();
  for (const db::Vorlen& v : VORLEN_TRY(db::list_vorlens(*db))) {
    if (v.id == id) return v.name;
  }
  return std::string();
}

Status share_card(CoreState& state) {
  auto share = trade_services().share_village_card;
  if (!share) return not_available();
  return share(state);
}

}  // namespace

Result<Json> Arms::operator()(Rpc::FriendCode&) const {
  auto code = trade_services().friend_code;
  if (!code) return not_available();
  return Json{{"code", VORLEN_TRY(code(*state))}};
}

Result<Json> Arms::operator()(Rpc::FriendCodeNew&) const {
  std::string name = VORLEN_TRY(current_name(*state));
  Json reply = VORLEN_TRY(cloud_request(*state, Method::Post, {"/v1/friends/code"},
                                        Json{{"name", name}, {"new", true}}));
  Json code = reply.is_object() && reply.contains("code") && reply["code"].is_string()
                  ? reply["code"]
                  : Json("");
  return Json{{"code", code}};
}

Result<Json> Arms::operator()(Rpc::FriendAdd& r) const {
  auto add = trade_services().friend_add;
  if (!add) return not_available();
  return add(*state, r.code);
}

Result<Json> Arms::operator()(Rpc::FriendRemove& r) const {
  auto path = VORLEN_TRY(trade::friend_path(r.id, FriendTail::None));
  auto settle = trade_services().friends_and_offers;
  if (!settle) return not_available();
  VORLEN_TRY(cloud_request(*state, Method::Delete, path, nullptr));
  // Offers to that friend that the service closed with the friendship come
  // back now.
  VORLEN_TRY(settle(*state));
  return Json{{"removed", true}};
}

Result<Json> Arms::operator()(Rpc::Visit& r) const {
  auto path = VORLEN_TRY(trade::friend_path(r.id, FriendTail::Village));
  VORLEN_TRY(share_card(*state));
  return cloud_request(*state, Method::Get, path, nullptr);
}

Result<Json> Arms::operator()(Rpc::AskToVisit& r) const {
  auto path = VORLEN_TRY(trade::friend_path(r.id, FriendTail::Visit));
  VORLEN_TRY(share_card(*state));
  return cloud_request(*state, Method::Post, path, Json::object());
}

Result<Json> Arms::operator()(Rpc::VisitRequests&) const {
  return cloud_request(*state, Method::Get, {"/v1/visits"}, nullptr);
}

Result<Json> Arms::operator()(Rpc::AnswerSocial& r) const {
  auto path = VORLEN_TRY(trade::social_answer_path(r.what, r.id, r.approve));
  VORLEN_TRY(cloud_request(*state, Method::Post, path, Json::object()));
  return Json::object();
}

Result<Json> Arms::operator()(Rpc::SignGuestbook& r) const {
  auto path = VORLEN_TRY(trade::friend_path(r.id, FriendTail::Guestbook));
  VORLEN_TRY(cloud_request(*state, Method::Post, path, Json{{"text", r.text}}));
  return Json{{"signed", true}};
}

Result<Json> Arms::operator()(Rpc::Guestbook&) const {
  return cloud_request(*state, Method::Get, {"/v1/guestbook"}, nullptr);
}

Result<Json> Arms::operator()(Rpc::VillageShare& r) const {
  std::int64_t id = state->current_vorlen_id();
  std::string key = marker("village_shared", id);
  if (!r.on) {
    VORLEN_TRY(cloud_request(*state, Method::Delete, {"/v1/village/share"}, nullptr));
    VORLEN_TRY(db::kv_delete(*state->lock_db(), key));
    return Json{{"share_url", nullptr}};
  }
  Json reply =
      VORLEN_TRY(cloud_request(*state, Method::Post, {"/v1/village/share"}, Json::object()));
  if (!reply.is_object() || !reply.contains("url") || !reply["url"].is_string()) {
    return Error("the Dunmir service gave no link");
  }
  std::string link = reply["url"].get<std::string>();
  std::string prefix = std::string(trade::kMakerSite) + "/v/";
  if (link.rfind(prefix, 0) != 0) return Error("the Dunmir service gave an odd link");
  VORLEN_TRY(db::kv_set(*state->lock_db(), key, link));
  // The card goes out again even when it has not changed.
  VORLEN_TRY(db::kv_delete(*state->lock_db(), marker("village_card", id)));
  VORLEN_TRY(share_card(*state));
  return Json{{"share_url", link}};
}

Result<Json> Arms::operator()(Rpc::ShareConstruction& r) const {
  std::int64_t id = state->current_vorlen_id();
  std::string key = marker("construction_shared", id);
  if (r.on) {
    auto current = VORLEN_TRY(current_construction(*state->lock_db(), id));
    if (!current) return Error("choose something to build first");
    VORLEN_TRY(db::kv_set(*state->lock_db(), key, current->thing));
  } else {
    VORLEN_TRY(db::kv_delete(*state->lock_db(), key));
  }
  VORLEN_TRY(share_card(*state));
  auto db = state->lock_db();
  auto current = VORLEN_TRY(current_construction(*db, id));
  auto shared = VORLEN_TRY(shared_construction(*db, id, current));
  return Json{{"shared", shared ? Json(*shared) : Json(nullptr)}};
}

Result<Json> Arms::operator()(Rpc::LiveHost&) const {
  Json asked = VORLEN_TRY(cloud_request(*state, Method::Post, {"/v1/live"}, Json::object()));
  if (!asked.is_object() || !asked.contains("visitors") || !asked["visitors"].is_array() ||
      asked["visitors"].empty()) {
    return Json{{"visitors", Json::array()}};
  }
  TradeServices services = trade_services();
  if (!services.make_village_card) return not_available();

  std::int64_t id = state->current_vorlen_id();
  std::vector<db::Agent> agents;
  {
    auto db = state->lock_db();
    agents = VORLEN_TRY(db::list_agents(*db, false));
  }
  Json villagers = Json::array();
  for (const db::Agent& a : agents) {
    if (a.vorlen_id == id) villagers.push_back(villager_entry(a, state->agent_busy(a.id)));
  }
  LocalTime now = services.clock ? services.clock() : local_now();
  Json card = VORLEN_TRY(services.make_village_card(*state, id));
  Json frame = {{"card", std::move(card)},
                {"time_of_day", std::string(time_of_day(now.hour))},
                {"villagers", std::move(villagers)}};
  Json sent = VORLEN_TRY(
      cloud_request(*state, Method::Post, {"/v1/live"}, Json{{"frame", std::move(frame)}}));
  Json visitors = sent.is_object() && sent.contains("visitors") ? sent["visitors"] : Json(nullptr);
  return Json{{"visitors", visitors}};
}

Result<Json> Arms::operator()(Rpc::LiveVisit& r) const {
  auto path = VORLEN_TRY(trade::friend_path(r.id, FriendTail::Live));
  return cloud_request(*state, Method::Post, path, Json::object());
}

}  // namespace vorlen::rpc
