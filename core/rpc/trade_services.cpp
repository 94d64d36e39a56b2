// The registered trade services; see trade_services.h.
#include "core/rpc/trade_services.h"

#include "core/base/registered.h"

namespace vorlen::rpc {

namespace {

constinit Registered<TradeServices> installed_trade;

}  // namespace

void set_trade_services(TradeServices services) { installed_trade.set(std::move(services)); }

TradeServices trade_services() { return installed_trade.get(); }

}  // namespace vorlen::rpc
