// Registers the trade services with the dispatcher (`rpc::set_trade_services`);
// called once at start, before any operation runs.
#pragma once

namespace vorlen::trade {

void install_trade();

}  // namespace vorlen::trade
