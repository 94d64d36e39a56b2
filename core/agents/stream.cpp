// The stream forwarder; see stream.h.
#include "core/agents/stream.h"

#include <algorithm>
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
  // Guarded by `m`: the text received so far, and whether events may still
  // go out. Events are sent with `m` held, so that once `silence` has taken
  // the lock none can follow.
  std::string text;
  bool silenced = false;
};

namespace {

void forward(StreamKind kind, const std::shared_ptr<CoreState>& state, std::int64_t agent_id,
             std::int64_t session_id, Receiver<std::string>& rx, const StreamClock& clock,
             StreamForwarder::Shared& shared) {
  auto now = [&] { return clock ? clock() : std::chrono::steady_clock::now(); };
  // A second in the past, so the first text goes out at once.
  auto last = now() - std::chrono::seconds(1);
  bool pending = false;
  for (;;) {
    auto got = rx.recv();
    if (!got) break;  // closed: every sender is gone
    auto t = now();
    std::lock_guard<std::mutex> l(shared.m);
    if (kind == StreamKind::accumulating) {
      shared.text += got.value();
    } else {
      shared.text = got.take();
    }
    pending = true;
    const auto interval = std::max<std::chrono::milliseconds>(
        kStreamInterval, std::chrono::milliseconds(shared.text.size() / kStreamBytesPerMs));
    if (!shared.silenced && t - last >= interval) {
      state->emit_event(rpc::stream_event(agent_id, session_id, shared.text));
      last = t;
      pending = false;
    }
  }
  std::lock_guard<std::mutex> l(shared.m);
  if (pending && !shared.silenced) {
    state->emit_event(rpc::stream_event(agent_id, session_id, shared.text));
  }
}

}  // namespace

StreamForwarder::StreamForwarder(StreamKind kind, std::shared_ptr<CoreState> state,
                                 std::int64_t agent_id, std::int64_t session_id, StreamClock clock)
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
    forward(kind, state, agent_id, session_id, *receiver, clock, *shared);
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

std::string StreamForwarder::silence() {
  std::lock_guard<std::mutex> l(shared_->m);
  shared_->silenced = true;
  return shared_->text;
}

}  // namespace vorlen::agents
