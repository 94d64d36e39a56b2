// Friend codes, adding friends, the friends list and the village card; see
// friends.h.
#include "core/trade/friends.h"

#include "core/base/unicode.h"
#include "core/db/kv.h"
#include "core/db/stores.h"
#include "core/db/vorlens.h"
#include "core/rpc/snapshot_village.h"
#include "core/state/state.h"
#include "core/trade/cloud_request.h"
#include "core/trade/settle.h"
#include "core/trade/trade.h"

namespace vorlen::trade {

namespace {

std::string key(const char* what, std::int64_t vorlen_id) {
  return std::string(what) + ":" + std::to_string(vorlen_id);
}

}  // namespace

Result<std::string> friend_code(CoreState& state) {
  std::int64_t id = state.current_vorlen_id();
  std::string name;
  {
    auto db = state.lock_db();
    for (const db::Vorlen& v : VORLEN_TRY(db::list_vorlens(*db))) {
      if (v.id == id) name = v.name;
    }
  }
  Json reply =
      VORLEN_TRY(cloud_request(state, Method::Post, {"/v1/friends/code"}, Json{{"name", name}}));
  if (reply.is_object() && reply.contains("code") && reply["code"].is_string()) {
    return reply["code"].get<std::string>();
  }
  return std::string();
}

Result<Json> friend_add(CoreState& state, std::string_view code) {
  VORLEN_TRY(friend_code(state));
  return cloud_request(state, Method::Post, {"/v1/friends/add"},
                       Json{{"code", std::string(trim(code))}});
}

Result<Json> friends_and_offers(CoreState& state) {
  return VORLEN_TRY(settle_from_list(state)).reply;
}

Result<std::optional<std::string>> shared_project(CoreState& state, std::int64_t vorlen_id) {
  auto db = state.lock_db();
  auto current = VORLEN_TRY(rpc::current_construction(*db, vorlen_id));
  return rpc::shared_construction(*db, vorlen_id, current);
}

Status share_village_card(CoreState& state) {
  std::int64_t id = state.current_vorlen_id();
  const std::string card_key = key("village_card", id);
  bool linked = false;
  Json shared = nullptr;
  std::int64_t inns = 0;
  {
    auto db = state.lock_db();
    linked = VORLEN_TRY(db::kv_get(*db, key("village_shared", id))).has_value();
    auto current = VORLEN_TRY(rpc::current_construction(*db, id));
    auto thing = VORLEN_TRY(rpc::shared_construction(*db, id, current));
    if (thing && current) {
      Json needs = Json::object();
      for (const auto& [good, cost] : current->cost) {
        auto done = current->progress.find(good);
        std::int64_t left = cost - (done == current->progress.end() ? 0 : done->second);
        if (left > 0) needs[good] = left;
      }
      shared = Json{{"needs", std::move(needs)}, {"thing", *thing}};
    }
    inns = VORLEN_TRY(db::building_count(*db, id, "inn"));
  }
  if (inns == 0 && !linked && shared.is_null()) {
    // A village that never published stays unpublished; one that did keeps
    // the service's copy up to date.
    if (!VORLEN_TRY(db::kv_get(*state.lock_db(), card_key))) return ok_status();
  }
  Json card = VORLEN_TRY(make_village_card(state, id));
  card["shared"] = std::move(shared);
  std::string text = json_text(card);
  if (VORLEN_TRY(db::kv_get(*state.lock_db(), card_key)) == text) return ok_status();
  VORLEN_TRY(cloud_request(state, Method::Post, {"/v1/village"}, card));
  VORLEN_TRY(db::kv_set(*state.lock_db(), card_key, text));
  return ok_status();
}

}  // namespace vorlen::trade
