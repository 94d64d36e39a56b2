// One constructor of `Rpc` per operation, apart from the variant's other
// members (rpc_value.cpp) so that the two heavy files build side by side.
// Each names its alternative by index: the variant's converting constructor
// would weigh all 143 alternatives for every one of them.
#include "core/rpc/rpc.h"

namespace vorlen {

#define VORLEN_RPC_U(op, V) \
  Rpc::Rpc(V v) : value(std::in_place_index<static_cast<std::size_t>(OpName::op)>, std::move(v)) {}
#define VORLEN_RPC_R(op, V, FIELDS) \
  Rpc::Rpc(V v) : value(std::in_place_index<static_cast<std::size_t>(OpName::op)>, std::move(v)) {}
VORLEN_RPC_OPS(VORLEN_RPC_U, VORLEN_RPC_R)
#undef VORLEN_RPC_U
#undef VORLEN_RPC_R

}  // namespace vorlen
