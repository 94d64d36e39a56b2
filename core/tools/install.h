// Hands the tools to the turn engine: the executor, the catalogue and the
// read marks the engine seeds at the start of a turn and passes back to an
// asker. Call once at start-up, before the agent workers start.
#pragma once

namespace vorlen::tools {

void install_tools();

}  // namespace vorlen::tools
