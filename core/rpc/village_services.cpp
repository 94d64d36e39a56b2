// The registered village services; see village_services.h. Written at
// start-up (and by tests), read by every call; copied out under the mutex so
// no call holds it.
#include "core/rpc/village_services.h"

#include "core/base/registered.h"

namespace vorlen::rpc {

namespace {

constinit Registered<VillageServices> installed_village;

}  // namespace

void set_village_services(VillageServices services) { installed_village.set(std::move(services)); }

VillageServices village_services() { return installed_village.get(); }

}  // namespace vorlen::rpc
