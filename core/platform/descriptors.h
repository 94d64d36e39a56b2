// How many descriptors this process may have open, and whether a listening
// socket has a connection waiting to be accepted.
#pragma once

#include <cstddef>

namespace vorlen {

// The process's limit of open descriptors (its soft limit); the largest
// size_t when there is none or it can't be read.
std::size_t descriptor_limit();

// Raises the soft limit of open descriptors as far as the hard limit
// allows, as servers do at start: a desktop's usual soft limit of 1,024 is
// a few hundred strangers' sockets beside the program's own files. Call
// once, early, before any child is started. Children get the soft limit
// the program was started with back (`restore_children_descriptor_limit`),
// since programs written for select(2) may break on descriptors past 1,024.
// Gives the soft limit in force afterwards.
std::size_t raise_descriptor_limit();

// In a child after fork, before exec (async-signal-safe): puts back the
// soft limit the program was started with, when `raise_descriptor_limit`
// raised it; does nothing otherwise.
void restore_children_descriptor_limit();

// True when a connection waits in the queue of the listening socket
// `listener`, so that an accept would take one; false when none waits or
// it can't be told.
bool a_connection_waits(int listener);

}  // namespace vorlen
