// The coding-agent providers' registered operations; see account_ops.h.
#include "core/rpc/account_ops.h"

#include "core/base/registered.h"

namespace vorlen::rpc {

namespace {
constinit Registered<AccountOps> installed_account_ops;
}  // namespace

void set_account_ops(AccountOps ops) { installed_account_ops.set(std::move(ops)); }

AccountOps account_ops() { return installed_account_ops.get(); }

}  // namespace vorlen::rpc
