// The event forwarder of a phone connection.
#include "core/bridge/connection_tasks.h"

#include "core/rpc/events.h"

namespace vorlen::bridge {

namespace {

std::int64_t agent_of(const Event& e) {
  auto it = e.json.find("agent_id");
  if (it != e.json.end() && it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

}  // namespace

bool StreamThrottle::pass(const Event& e, std::chrono::steady_clock::time_point now) {
  if (e.type() != "stream") return true;
  std::int64_t agent = agent_of(e);
  auto last = last_.find(agent);
  if (last != last_.end() && now - last->second < gap_) {
    held_.insert_or_assign(agent, e);
    return false;
  }
  last_[agent] = now;
  held_.erase(agent);
  return true;
}

std::optional<Event> StreamThrottle::held_before(const Event& e) {
  if (e.type() != "stream_end") return std::nullopt;
  auto it = held_.find(agent_of(e));
  if (it == held_.end()) return std::nullopt;
  Event held = std::move(it->second);
  held_.erase(it);
  return held;
}

void forward_events_to_phone(EventReceiver events, FrameSink send, CancelToken cancel,
                             DeviceWatch watch) {
  const std::string reloaded = json_text(rpc::event_frame(rpc::reloaded_event()));
  // False once the device is no longer paired: the connection is cut.
  auto still_paired = [&watch] {
    if (!watch.still_paired || watch.still_paired()) return true;
    if (watch.cut) watch.cut();
    return false;
  };
  if (!still_paired()) return;
  StreamThrottle throttle;
  for (;;) {
    auto r = events.recv(cancel);
    if (r.end()) return;  // closed or cancelled
    if (r.lagged()) {
      if (!still_paired()) return;
      (void)send(reloaded);  // dropped when the queue is closed; go on
      continue;
    }
    Event e = r.take();
    if (e.type() == "devices" && !still_paired()) return;
    if (auto held = throttle.held_before(e)) {
      if (!send(json_text(rpc::event_frame(*held)))) return;
    }
    if (!throttle.pass(e, std::chrono::steady_clock::now())) continue;
    if (!send(json_text(rpc::event_frame(e)))) return;
  }
}

}  // namespace vorlen::bridge
