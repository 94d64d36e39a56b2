// The registered chat operations; see chat_ops.h. Written at start-up (and
// by tests), read by every call; copied out under the mutex so that no call
// holds it while the operation runs.
#include "core/rpc/chat_ops.h"

#include "core/base/registered.h"

namespace vorlen::rpc {

namespace {

constinit Registered<ChatOps> ops;

}  // namespace

void set_chat_ops(ChatOps o) { ops.set(std::move(o)); }

ChatOps chat_ops() { return ops.get(); }

}  // namespace vorlen::rpc
