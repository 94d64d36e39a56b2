// Random bytes from the operating system's source (getrandom).
#pragma once

#include <cstddef>
#include <string>

#include "core/base/error.h"

namespace vorlen {

// `n` bytes from the kernel's random source, or the system error.
Result<std::string> random_bytes(std::size_t n);

// `n` characters drawn uniformly (no modulo bias) from `alphabet`.
Result<std::string> random_code(std::size_t n, std::string_view alphabet);

}  // namespace vorlen
