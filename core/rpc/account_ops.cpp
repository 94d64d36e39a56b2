// The coding-agent providers' registered operations; see account_ops.h.
#include "core/rpc/account_ops.h"

#include "core/base/registered.h"

namespace vorlen::rpc {

namespace {
constinit Registered<AccountOps> installed;
}  // namespace

void set_account_ops(AccountOps ops) { installed.set(std::move(ops)); }

AccountOps account_ops() { return installed.get(); }

}  // namespace vorlen::rpc
