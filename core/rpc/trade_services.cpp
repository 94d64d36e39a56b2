// The registered trade services; see trade_services.h.
#include "core/rpc/trade_services.h"

#include <mutex>

namespace vorlen::rpc {

namespace {

std::mutex& services_mutex() {
  static std::mutex m;
  return m;
}
TradeServices& registered() {
  static TradeServices s;
  return s;
}

}  // namespace

void set_trade_services(TradeServices services) {
  std::lock_guard<std::mutex> lock(services_mutex());
  registered() = std::move(services);
}

TradeServices trade_services() {
  std::lock_guard<std::mutex> lock(services_mutex());
  return registered();
}

}  // namespace vorlen::rpc
