// The stream forwarder; see stream.h.
#include "core/agents/stream.h"

#include <condition_variable>
#include <mutex>
#include <string>

#include "core/agents/spare_threads.h"
#include "core/rpc/events.h"
#include "core/state/state.h"

namespace vorlen::agents {

struct StreamForwarder::Shared {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
};

namespace {

void forward(StreamKind kind, const std::shared_ptr<CoreState>& state, std::int64_t agent_id,
             std::int64_t session_id, Receiver<std::string>& rx, const StreamClock& clock) {
  auto now = [&] { return clock ? clock() : std::chrono::steady_clock::now(); };
  // A second in the past, so the first text goes out at once.
  auto last = now() - std::chrono::seconds(1);
  std::string text;  // accumulated, or the latest candidate
  bool pending = false;
  for (;;) {
    auto got = rx.recv();
    if (!got) break;  // closed: every sender is gone
    if (kind == StreamKind::accumulating) {
      text += got.value();
    } else {
      text = got.take();
    }
    pending = true;
    auto t = now();
    if (t - last >= kStreamInterval) {
      state->emit_event(rpc::stream_event(agent_id, session_id, text));
      last = t;
      pending = false;
    }
  }
  if (pending) state->emit_event(rpc::stream_event(agent_id, session_id, text));
}

}  // namespace

StreamForwarder::StreamForwarder(StreamKind kind, std::shared_ptr<CoreState> state,
                                 std::int64_t agent_id, std::int64_t session_id,
                                 StreamClock clock)
    : shared_(std::make_shared<Shared>()) {
  auto [tx, rx] = channel<std::string>();
  sender_ = std::move(tx);
  auto mark_done = [](const std::shared_ptr<Shared>& s) {
    {
      std::lock_guard<std::mutex> l(s->m);
      s->done = true;
    }
    s->cv.notify_all();
  };
  auto receiver = std::make_shared<Receiver<std::string>>(std::move(rx));
  std::function<void()> task = [kind, state = std::move(state), agent_id, session_id, receiver,
                                clock = std::move(clock), shared = shared_, mark_done] {
    forward(kind, state, agent_id, session_id, *receiver, clock);
    mark_done(shared);
  };
  if (!run_on_spare_thread(task)) {
    // No thread: the text is not streamed, and the reply still arrives whole
    // in its chat event. Dropping the receiver makes sends vanish.
    task = nullptr;
    mark_done(shared_);
  }
}

StreamForwarder::StreamForwarder(StreamForwarder&&) noexcept = default;
StreamForwarder& StreamForwarder::operator=(StreamForwarder&&) noexcept = default;
StreamForwarder::~StreamForwarder() = default;

std::optional<providers::StreamSender> StreamForwarder::take_sender() {
  auto s = std::move(sender_);
  sender_.reset();
  return s;
}

void StreamForwarder::wait() {
  sender_.reset();
  std::unique_lock<std::mutex> l(shared_->m);
  shared_->cv.wait(l, [&] { return shared_->done; });
}

}  // namespace vorlen::agents
