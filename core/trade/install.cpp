// The trade component's one registration; see install.h.
#include "core/trade/install.h"

#include "core/rpc/trade_services.h"
#include "core/trade/friends.h"
#include "core/trade/trade.h"

namespace vorlen::trade {

void install_trade() {
  rpc::TradeServices services;
  services.friend_code = friend_code;
  services.friend_add = friend_add;
  services.friends_and_offers = friends_and_offers;
  services.share_village_card = share_village_card;
  services.make_village_card = make_village_card;
  services.require_meeting_hall = require_meeting_hall;
  services.shared_construction = shared_project;
  services.trade_offer = trade_offer;
  services.trade_accept = trade_accept;
  rpc::set_trade_services(std::move(services));
}

}  // namespace vorlen::trade
