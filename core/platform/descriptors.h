// How many descriptors this process may have open.
#pragma once

#include <cstddef>

namespace vorlen {

// The process's limit of open descriptors (its soft limit); the largest
// size_t when there is none or it can't be read.
std::size_t descriptor_limit();

}  // namespace vorlen
