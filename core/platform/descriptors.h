// How many descriptors this process may have open, and whether a listening
// socket has a connection waiting to be accepted.
#pragma once

#include <cstddef>

namespace vorlen {

// The process's limit of open descriptors (its soft limit); the largest
// size_t when there is none or it can't be read.
std::size_t descriptor_limit();

// True when a connection waits in the queue of the listening socket
// `listener`, so that an accept would take one; false when none waits or
// it can't be told.
bool a_connection_waits(int listener);

}  // namespace vorlen
