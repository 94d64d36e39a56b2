// Registers the agent lifecycle and the merge with the dispatcher
// (core/rpc/agent_services.h), and the interim "needs a spot" marking of a
// new cottage until the village registers its own placing.
#pragma once

namespace vorlen::merge {

void install_agent_services();

}  // namespace vorlen::merge
