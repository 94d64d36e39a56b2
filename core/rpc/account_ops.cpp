// The coding-agent providers' registered operations; see account_ops.h.
#include "core/rpc/account_ops.h"

#include <mutex>

namespace vorlen::rpc {

namespace {
std::mutex g_mutex;
AccountOps& installed() {
  static AccountOps ops;
  return ops;
}
}  // namespace

void set_account_ops(AccountOps ops) {
  std::lock_guard<std::mutex> l(g_mutex);
  installed() = std::move(ops);
}

AccountOps account_ops() {
  std::lock_guard<std::mutex> l(g_mutex);
  return installed();
}

}  // namespace vorlen::rpc
