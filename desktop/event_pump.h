// The event pump: carries the back end's events to the page in the window
// as the named event "vorlen", one at a time and in order. A receiver that
// fell behind sends {"type":"reloaded"} once per lag, and the page fetches a
// fresh snapshot. It ends when the broadcast closes or `cancel` fires.
#pragma once

#include <functional>
#include <string>

#include "core/base/cancel.h"
#include "core/state/state.h"

namespace vorlen::desktop {

// `emit` receives the event's JSON text (keys in declaration order); its
// failures are its own business and never stop the pump. Blocks: run it on
// a thread of its own.
void forward_events_to_webview(const std::function<void(const std::string& payload)>& emit,
                               EventReceiver events, CancelToken cancel = CancelToken());

}  // namespace vorlen::desktop
