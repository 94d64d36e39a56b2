// The village's registration with the components that reach it through
// seams: the turn engine (the tick after a turn and the sowing a Mayor's
// prompt starts), the dispatcher's building and economy arms, and the agents'
// build tool. Called once at start-up, before any worker runs.
#pragma once

namespace vorlen::village {

void install_village();

}  // namespace vorlen::village
