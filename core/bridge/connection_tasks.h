// The tasks beside a signed-in connection's frame loop: the event forwarder
// (events become frames; streamed text at most twice a second per agent; a
// lag becomes one "reloaded" frame) and its throttle. The writer and the
// keep-alive live with the socket (ws_session.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <unordered_map>

#include "core/base/cancel.h"
#include "core/bridge/phone_ops.h"
#include "core/state/event.h"
#include "core/state/state.h"

namespace vorlen::bridge {

// Lets a `stream` event of an agent through when none of that agent passed
// in the last 500 ms; other kinds always pass. Owned by one forwarder.
class StreamThrottle {
 public:
  explicit StreamThrottle(std::chrono::milliseconds gap = std::chrono::milliseconds(500))
      : gap_(gap) {}
  bool pass(const Event& e, std::chrono::steady_clock::time_point now);

 private:
  std::chrono::milliseconds gap_;
  std::unordered_map<std::int64_t, std::chrono::steady_clock::time_point> last_;
};

// Runs until the broadcast closes, `cancel` fires or an event frame cannot be
// queued. Blocks: it has a thread of its own.
void forward_events_to_phone(EventReceiver events, FrameSink send, CancelToken cancel);

}  // namespace vorlen::bridge
