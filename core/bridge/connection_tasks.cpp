// The event forwarder of a phone connection.
#include "core/bridge/connection_tasks.h"

#include "core/rpc/events.h"

namespace vorlen::bridge {

bool StreamThrottle::pass(const Event& e, std::chrono::steady_clock::time_point now) {
  if (e.type() != "stream") return true;
  std::int64_t agent = 0;
  auto it = e.json.find("agent_id");
  if (it != e.json.end() && it->is_number_integer()) agent = it->get<std::int64_t>();
  auto last = last_.find(agent);
  if (last != last_.end() && now - last->second < gap_) return false;
  last_[agent] = now;
  return true;
}

void forward_events_to_phone(EventReceiver events, FrameSink send, CancelToken cancel) {
  const std::string reloaded = json_text(rpc::event_frame(rpc::reloaded_event()));
  StreamThrottle throttle;
  for (;;) {
    auto r = events.recv(cancel);
    if (r.end()) return;  // closed or cancelled
    if (r.lagged()) {
      (void)send(reloaded);  // dropped when the queue is closed; go on
      continue;
    }
    Event e = r.take();
    if (!throttle.pass(e, std::chrono::steady_clock::now())) continue;
    if (!send(json_text(rpc::event_frame(e)))) return;
  }
}

}  // namespace vorlen::bridge
