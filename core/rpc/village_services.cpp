// The registered village services; see village_services.h. Written at
// start-up (and by tests), read by every call; copied out under the mutex so
// no call holds it.
#include "core/rpc/village_services.h"

#include <mutex>

namespace vorlen::rpc {

namespace {

std::mutex g_mutex;
VillageServices g_services; // guarded by g_mutex

} // namespace

void set_village_services(VillageServices services) {
  std::lock_guard<std::mutex> l(g_mutex);
  g_services = std::move(services);
}

VillageServices village_services() {
  std::lock_guard<std::mutex> l(g_mutex);
  return g_services;
}

} // namespace vorlen::rpc
