// The registered trade services; see trade_services.h.
#include "core/rpc/trade_services.h"

#include "core/base/registered.h"

namespace vorlen::rpc {

namespace {

constinit Registered<TradeServices> installed;

}  // namespace

void set_trade_services(TradeServices services) { installed.set(std::move(services)); }

TradeServices trade_services() { return installed.get(); }

}  // namespace vorlen::rpc
