// The arms of the trade operations: the trading view, trade links and the
// offers made from them, making, accepting, declining and cancelling offers.
//
// Goods move only in the trade component (`trade_offer`, `trade_accept`,
// and the settling inside `friends_and_offers`), reached through its
// registered services; the arms check what they are given, make the
// requests that move no goods, and shape the results.
#include <iostream>
#include <string>

#include "core/db/kv.h"
#include "core/db/vorlens.h"
#include "core/rpc/dispatch_internal.h"
#include "core/rpc/trade_services.h"
#include "core/rpc/views_village.h"
#include "core/trade/cloud_request.h"
#include "core/trade/goods.h"
#include "core/web/url.h"

namespace vorlen::rpc {

namespace {

db::Goods goods_of(const Rpc::Goods& g) { return db::Goods(g.begin(), g.end()); }

Status require_hall(CoreState& state) {
  auto gate = trade_services().require_meeting_hall;
  if (!gate) return not_available();
  return gate(state, state.current_vorlen_id());
}

}  // namespace

Result<Json> Arms::operator()(Rpc::Trading&) const {
  TradeServices services = trade_services();
  if (!services.share_village_card || !services.friends_and_offers) return not_available();
  if (Status sent = services.share_village_card(*state); !sent) {
    std::cerr << "village card not sent: " << sent.error().render() << std::endl;
  }
  Json reply = VORLEN_TRY(services.friends_and_offers(*state));
  std::int64_t id = state->current_vorlen_id();
  auto link = VORLEN_TRY(db::kv_get(*state->lock_db(), "village_shared:" + std::to_string(id)));
  Json friends = reply.is_object() && reply.contains("friends") ? reply["friends"] : Json(nullptr);
  Json offers =
      open_offers(reply.is_object() && reply.contains("offers") ? reply["offers"] : Json());
  return Json{{"friends", std::move(friends)},
              {"offers", std::move(offers)},
              {"share_url", link ? Json(*link) : Json(nullptr)}};
}

Result<Json> Arms::operator()(Rpc::TradeLink& r) const {
  VORLEN_TRY(require_hall(*state));
  db::Goods give = VORLEN_TRY(trade::check_trade_goods(goods_of(r.give)));
  db::Goods want = VORLEN_TRY(trade::check_trade_goods(goods_of(r.want)));
  std::string name;
  {
    std::int64_t id = state->current_vorlen_id();
    auto db = state->lock_db();
    for (const db::Vorlen& v : VORLEN_TRY(db::list_vorlens(*db))) {
      if (v.id == id) name = v.name;
    }
  }
  auto friend_code = trade_services().friend_code;
  if (!friend_code) return not_available();
  std::string code = VORLEN_TRY(friend_code(*state));
  std::string link = std::string(trade::kMakerSite) + "/t#from=" + web::form_encode(name) +
                     "&code=" + web::form_encode(code) +
                     "&give=" + web::form_encode(trade::goods_to_text(give)) +
                     "&want=" + web::form_encode(trade::goods_to_text(want));
  return Json{{"url", link}};
}

Result<Json> Arms::operator()(Rpc::TradeFromLink& r) const {
  VORLEN_TRY(require_hall(*state));
  db::Goods give = VORLEN_TRY(trade::check_trade_goods(goods_of(r.give)));
  db::Goods want = VORLEN_TRY(trade::check_trade_goods(goods_of(r.want)));
  TradeServices services = trade_services();
  if (!services.friend_add || !services.trade_offer) return not_available();
  Json added = VORLEN_TRY(services.friend_add(*state, r.code));
  if (!added.is_object() || !added.contains("id") || !added["id"].is_string()) {
    return Error("that friend code didn't work");
  }
  std::string to = added["id"].get<std::string>();
  std::int64_t offer = VORLEN_TRY(services.trade_offer(*state, to, give, want, std::nullopt));
  return Json{{"friend", std::move(added)}, {"offer", offer}};
}

Result<Json> Arms::operator()(Rpc::TradeOffer& r) const {
  auto offer = trade_services().trade_offer;
  if (!offer) return not_available();
  std::int64_t id = VORLEN_TRY(offer(*state, r.to, goods_of(r.give), goods_of(r.want), r.project));
  return Json{{"id", id}};
}

Result<Json> Arms::operator()(Rpc::TradeAccept& r) const {
  auto accept = trade_services().trade_accept;
  if (!accept) return not_available();
  return accept(*state, r.id);
}

Result<Json> Arms::operator()(Rpc::TradeAnswer& r) const {
  trade::OfferAction action;
  if (r.action == "cancel") {
    action = trade::OfferAction::Cancel;
  } else if (r.action == "decline") {
    action = trade::OfferAction::Decline;
  } else {
    return Error("decline or cancel");
  }
  auto settle = trade_services().friends_and_offers;
  if (!settle) return not_available();
  VORLEN_TRY(trade::cloud_request(*state, trade::Method::Post, trade::offer_path(r.id, action),
                                  Json::object()));
  // A cancelled offer of ours brings its goods back at once.
  VORLEN_TRY(settle(*state));
  return Json{{"ok", true}};
}

}  // namespace vorlen::rpc
