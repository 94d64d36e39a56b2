// The dispatcher frame; see dispatch.h. The arms live in dispatch_*.cpp.
#include "core/rpc/dispatch.h"

#include <exception>
#include <variant>

#include "core/base/registered.h"
#include "core/rpc/dispatch_internal.h"

namespace vorlen::rpc {

namespace {

// The registered control services: written at start-up (and by tests),
// read by every call; copied out under the mutex so no call holds it.
constinit Registered<ControlServices> services;

}  // namespace

Error not_available() { return Error(std::string(kNotAvailable)); }

void set_control_services(ControlServices s) { services.set(std::move(s)); }

ControlServices control_services() { return services.get(); }

Result<Json> dispatch_rpc(const std::shared_ptr<CoreState>& state, Rpc request) {
  // The request's variant alone selects the arm; nothing happens before it.
  // Failures travel as errors; an exception from a library or a service is
  // turned into one here, so that nothing throws past the dispatcher.
  try {
    return std::visit(Arms{state}, request.value);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace vorlen::rpc
