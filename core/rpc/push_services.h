// What the dispatcher's push operations use of the push component.
//
// Push notifications build on this component's events (a registration that
// the push service reports gone is announced with "devices"), so the
// dispatcher reaches them through this seam: the push component registers
// its functions at start (`set_push_services`). Until then `push_key` and
// `push_test` answer "not available yet"; storing and clearing a device's
// subscription needs nothing of it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/db/devices.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::rpc {

struct PushServices {
  // The installation's Web Push public key (87 characters of base64url).
  std::function<Result<std::string>(CoreState&)> public_key;
  // Sends one notice to the given devices; how many were reached. Fails only
  // when none was reached and at least one attempt failed.
  std::function<Result<std::uint64_t>(CoreState&, std::vector<db::PushSubscription>,
                                      const Json& message)>
      send;
};
// Installs the services (all at once; an empty member removes that one).
void set_push_services(PushServices services);
PushServices push_services();

}  // namespace vorlen::rpc
