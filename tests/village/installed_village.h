// The village's services registered for one scope and removed again when it
// ends, so that a test leaves no seam pointing into a state it has dropped.
#pragma once

#include "core/agents/seams.h"
#include "core/rpc/agent_services.h"
#include "core/rpc/village_services.h"
#include "core/tools/village.h"
#include "core/village/install.h"
#include "core/village/tick.h"

namespace vorlen::village::testing_support {

struct InstalledVillage {
  InstalledVillage() { install_village(); }
  ~InstalledVillage() {
    agents::set_village_services({});
    rpc::set_village_services({});
    rpc::set_cottage_services({});
    tools::set_village_ops({});
    set_tick_followers({});
  }
  InstalledVillage(const InstalledVillage &) = delete;
  InstalledVillage &operator=(const InstalledVillage &) = delete;
};

}  // namespace vorlen::village::testing_support
