// Streaming reply text to the interface.
//
// A stream forwarder takes the text of a reply as it arrives on a channel and
// turns it into "stream" events, at most one every 100 ms (the first at once;
// further apart once the text passes a megabyte),
// so a fast provider cannot flood the event channel. It runs on a spare
// thread beside the model call: the caller sends without waiting (the
// channel is unbounded), drops its sending end when the reply is complete,
// then waits for the forwarder to send what is pending and end. A caller that
// was stopped silences its forwarder instead of waiting: from then on no
// "stream" event goes out (the caller announces the stream's end at once, and
// a late piece must not bring the reply back to the interface), and the
// forwarder ends by itself once its channel closes. It never sends
// "stream_end".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/providers/providers.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::agents {

enum class StreamKind {
  accumulating,  // pieces of a reply: each event carries everything so far
  latest_only,   // whole texts: each event carries the newest
};

// The shortest time between two stream events.
inline constexpr std::chrono::milliseconds kStreamInterval{100};
// An accumulating stream sends its whole text with every event; past a
// megabyte of it the events come further apart (a millisecond for every
// 10 KB), so that a very long reply is not written out tens of megabytes a
// second to every receiver. Real replies stay below it.
inline constexpr std::size_t kStreamBytesPerMs = 10'000;

// The clock the forwarder reads; tests pass their own.
using StreamClock = std::function<std::chrono::steady_clock::time_point()>;

class StreamForwarder {
 public:
  // Starts the forwarder's thread.
  StreamForwarder(StreamKind kind, std::shared_ptr<CoreState> state, std::int64_t agent_id,
                  std::int64_t session_id, StreamClock clock = {});
  StreamForwarder(StreamForwarder&&) noexcept;
  StreamForwarder& operator=(StreamForwarder&&) noexcept;
  // Leaves the thread running when it was not waited for.
  ~StreamForwarder();

  // The sending end; give it away (the request holds it) and drop it when
  // the reply is complete. Only one exists; a second call gives none.
  std::optional<providers::StreamSender> take_sender();
  // Waits until the channel is closed and the last event is out.
  void wait();
  // Sends no further event and gives the text received so far: everything
  // for an accumulating stream, the newest text for a latest-only one. Once
  // it returns, no "stream" event of this forwarder follows.
  std::string silence();

  // What the forwarder's thread shares with its owner; stream.cpp's own.
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::optional<providers::StreamSender> sender_;
};

}  // namespace vorlen::agents
