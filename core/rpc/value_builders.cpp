// Small value builders; see value_builders.h.
#include "core/rpc/value_builders.h"

namespace vorlen::rpc {

std::string computer_name() { return "vorlen"; }

db::Goods without_coins(const db::Goods& goods) {
  db::Goods out;
  for (const auto& [name, amount] : goods) {
    if (!name.starts_with("coin")) out.emplace(name, amount);
  }
  return out;
}

}  // namespace vorlen::rpc
