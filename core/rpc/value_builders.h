// Small values the dispatcher's operations and their neighbours shape: the
// name this computer registers under with the maker's cloud service, and a
// goods map without its coin entries. Neither keeps state or fails.
#pragma once

#include <string>

#include "core/db/goods.h"

namespace vorlen::rpc {

// The name this computer goes by at the cloud service. Linux has no
// settable "computer name" of the kind the service shows, so it is always
// "vorlen".
std::string computer_name();

// The goods without the entries whose name begins with "coin", in name order.
db::Goods without_coins(const db::Goods& goods);

}  // namespace vorlen::rpc
