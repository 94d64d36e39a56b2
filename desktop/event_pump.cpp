// The event pump.
#include "desktop/event_pump.h"

#include "core/rpc/events.h"

namespace vorlen::desktop {

void forward_events_to_webview(const std::function<void(const std::string& payload)>& emit,
                               EventReceiver events, CancelToken cancel) {
  const std::string reloaded = rpc::event_text(rpc::reloaded_event());
  for (;;) {
    auto r = events.recv(cancel);
    if (r.end()) return;
    if (r.lagged()) {
      emit(reloaded);
      continue;
    }
    emit(rpc::event_text(r.value()));
  }
}

}  // namespace vorlen::desktop
