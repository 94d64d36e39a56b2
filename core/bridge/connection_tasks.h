// The tasks beside a signed-in connection's frame loop: the event forwarder
// (events become frames; streamed text at most twice a second per agent,
// the last text of a reply always; a lag becomes one "reloaded" frame) and its throttle. The writer
// and the keep-alive live with the socket (ws_session.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>

#include "core/base/cancel.h"
#include "core/bridge/phone_ops.h"
#include "core/state/event.h"
#include "core/state/state.h"

namespace vorlen::bridge {

// Lets a `stream` event of an agent through when none of that agent passed
// in the last 500 ms; other kinds always pass. A `stream` event held back is
// kept (the newest of each agent) until the agent's `stream_end`, which
// takes it first: the last piece of a reply often comes within the gap, and
// the phone must see the whole text before the stream ends. Owned by one
// forwarder.
class StreamThrottle {
 public:
  explicit StreamThrottle(std::chrono::milliseconds gap = std::chrono::milliseconds(500))
      : gap_(gap) {}
  bool pass(const Event& e, std::chrono::steady_clock::time_point now);
  // For a `stream_end`: the agent's `stream` event held back since the last
  // one that passed, if any (given once). None for other kinds.
  std::optional<Event> held_before(const Event& e);

 private:
  std::chrono::milliseconds gap_;
  std::unordered_map<std::int64_t, std::chrono::steady_clock::time_point> last_;
  std::unordered_map<std::int64_t, Event> held_;
};

// A paired phone's connection as its forwarder watches it: whether its
// device is still paired, and how the connection is ended once it is not.
// A phone removed from the computer (or by itself) must hear nothing more
// of the village on a socket it opened while paired.
struct DeviceWatch {
  std::function<bool()> still_paired;
  std::function<void()> cut;
};

// Runs until the broadcast closes, `cancel` fires or an event frame cannot be
// queued. With a `watch`, the device is looked at before the first event, at
// every `devices` event and after events were lost (any of which may be a
// removal), before the event goes on; a device no longer paired is cut and
// the forwarder stops. Blocks: it has a thread of its own.
void forward_events_to_phone(EventReceiver events, FrameSink send, CancelToken cancel,
                             DeviceWatch watch = {});

}  // namespace vorlen::bridge
