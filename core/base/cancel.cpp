// Cancellation tokens on std::stop_source; see cancel.h.
//
// std::stop_source gives the one-way flag and callbacks with the right
// unregistering rules (a callback's destructor waits for it when it runs on
// another thread). A child token is a stop source of its own plus a callback
// on the parent's that cancels it; the callback lives as long as the child's
// state, so a child that is gone costs its parent nothing.
#include "core/base/cancel.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

namespace vorlen {

using Callback = std::stop_callback<std::function<void()>>;

struct CancelToken::State {
  std::stop_source source;
  // Cancels `source` when the parent is cancelled; empty for a root token.
  std::unique_ptr<Callback> parent_link;
};

struct CancelRegistration::Impl {
  std::shared_ptr<CancelToken::State> token;  // keeps the stop state alive
  std::optional<Callback> callback;
  Impl(std::shared_ptr<CancelToken::State> t, std::function<void()> f) : token(std::move(t)) {
    callback.emplace(token->source.get_token(), std::move(f));
  }
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

CancelToken CancelToken::child() const {
  auto s = std::make_shared<State>();
  // The link holds a copy of the child's source, not its state, so there is
  // no cycle: the parent's callback list never owns the child.
  s->parent_link = std::make_unique<Callback>(state_->source.get_token(),
                                              [src = s->source]() mutable { src.request_stop(); });
  return CancelToken(std::move(s));
}

void CancelToken::cancel() const { state_->source.request_stop(); }

bool CancelToken::cancelled() const { return state_->source.stop_requested(); }

namespace {

// Waits for `token`, until `deadline` when one is given.
bool wait_cancelled(const CancelToken& token,
                    std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (token.cancelled()) return true;
  // A deadline already reached returns at once: a timed wait would still put
  // the thread to sleep until the kernel's timer fires, tens of
  // microseconds later, which a rehearsal with no pause pays once a piece.
  if (deadline && std::chrono::steady_clock::now() >= *deadline) return token.cancelled();
  std::mutex m;
  std::condition_variable cv;
  bool woken = false;
  auto reg = token.on_cancel([&] {
    std::lock_guard<std::mutex> l(m);
    woken = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> l(m);
    if (deadline) {
      cv.wait_until(l, *deadline, [&] { return woken; });
    } else {
      cv.wait(l, [&] { return woken; });
    }
  }
  return token.cancelled();
}

}  // namespace

bool CancelToken::wait_until(std::chrono::steady_clock::time_point t) const {
  return wait_cancelled(*this, t);
}

bool CancelToken::wait_for(std::chrono::steady_clock::duration d) const {
  return wait_cancelled(*this, std::chrono::steady_clock::now() + d);
}

void CancelToken::wait() const { wait_cancelled(*this, std::nullopt); }

CancelRegistration CancelToken::on_cancel(std::function<void()> f) const {
  return CancelRegistration(std::make_unique<CancelRegistration::Impl>(state_, std::move(f)));
}

CancelRegistration::CancelRegistration() = default;
CancelRegistration::CancelRegistration(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CancelRegistration::CancelRegistration(CancelRegistration&&) noexcept = default;
CancelRegistration& CancelRegistration::operator=(CancelRegistration&&) noexcept = default;
CancelRegistration::~CancelRegistration() = default;

}  // namespace vorlen
