// The trade services behind the friends, visits, sharing and trade
// operations, registered at start by the trade component (which builds on
// the village and on this one, so the dispatcher reaches it through this
// table).
//
// The arms themselves make the requests that need only the cloud service
// (`trade::cloud_request`); what moves goods, settles offers or shapes the
// village card is here. A service not registered answers "not available
// yet". The setter replaces the whole group; the getter copies under a
// mutex, so a call never holds it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/base/time.h"
#include "core/db/goods.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::rpc {

struct TradeServices {
  // This settlement's friend code ("" when the service gave none).
  std::function<Result<std::string>(CoreState&)> friend_code;
  // The service's reply to adding a friend by code.
  std::function<Result<Json>(CoreState&, std::string_view code)> friend_add;
  // The reply of the friends list, after settling our closed offers.
  std::function<Result<Json>(CoreState&)> friends_and_offers;
  // Publishes the settlement's card when it changed.
  std::function<Status(CoreState&)> share_village_card;
  // The settlement's card for friends (its "shared" null).
  std::function<Result<Json>(CoreState&, std::int64_t vorlen_id)> make_village_card;
  // The gate of trading: a finished Meeting Hall.
  std::function<Status(CoreState&, std::int64_t vorlen_id)> require_meeting_hall;
  // The thing of the project the settlement shares with friends, or none.
  std::function<Result<std::optional<std::string>>(CoreState&, std::int64_t vorlen_id)>
      shared_construction;
  // A new offer's number.
  std::function<Result<std::int64_t>(CoreState&, std::string_view to, const db::Goods& give,
                                     const db::Goods& want,
                                     const std::optional<std::string>& project)>
      trade_offer;
  // Accepts a friend's open offer: {"accepted": id}.
  std::function<Result<Json>(CoreState&, std::int64_t offer_id)> trade_accept;
  // The local clock whose hour gives a live frame its time of day; none
  // reads the system's.
  std::function<LocalTime()> clock;
};
void set_trade_services(TradeServices services);
TradeServices trade_services();

}  // namespace vorlen::rpc
