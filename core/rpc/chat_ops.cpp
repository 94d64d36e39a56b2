// The registered chat operations; see chat_ops.h. Written at start-up (and
// by tests), read by every call; copied out under the mutex so that no call
// holds it while the operation runs.
#include "core/rpc/chat_ops.h"

#include <mutex>

namespace vorlen::rpc {

namespace {

std::mutex& ops_mutex() {
  static std::mutex m;
  return m;
}
ChatOps& ops() {
  static ChatOps o;
  return o;
}

}  // namespace

void set_chat_ops(ChatOps o) {
  std::lock_guard<std::mutex> lock(ops_mutex());
  ops() = std::move(o);
}

ChatOps chat_ops() {
  std::lock_guard<std::mutex> lock(ops_mutex());
  return ops();
}

}  // namespace vorlen::rpc
