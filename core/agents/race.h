// Racing a blocking call against a cancellation token.
//
// The call runs on a spare thread while the caller waits for its result
// or for the token, whichever comes first. When the token wins, the call is
// abandoned where it stands: its thread finishes on its own (it is handed
// the token too, so a call that watches it ends soon) and its result is
// dropped. The call must own everything it touches (captures by value or by
// shared pointer), since the caller may be gone when it ends.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/agents/spare_threads.h"
#include "core/base/cancel.h"
#include "core/base/error.h"
#include "core/base/oneshot.h"

namespace vorlen::agents {

// The call's result, or none when `cancel` fired first.
template <class T>
std::optional<Result<T>> race_cancel(std::function<Result<T>()> call, const CancelToken& cancel) {
  if (cancel.cancelled()) return std::nullopt;
  auto shared_call = std::make_shared<std::function<Result<T>()>>(std::move(call));
  auto [tx, rx] = oneshot<Result<T>>();
  auto sender = std::make_shared<OneshotSender<Result<T>>>(std::move(tx));
  std::function<void()> task = [shared_call, sender] {
    (void)std::move(*sender).send((*shared_call)());
  };
  if (!run_on_spare_thread(task)) {
    // No thread to spare: run it here; it still watches the token itself.
    return (*shared_call)();
  }
  auto got = rx.recv(cancel);
  if (got) return got.take();
  if (got.is(RecvEnd::cancelled)) return std::nullopt;
  return Result<T>(Error("the call ended without an answer"));
}

}  // namespace vorlen::agents
