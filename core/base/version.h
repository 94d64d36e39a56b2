// The program's version: what the interface shows, what the window's shell
// reports and what a backup's manifest records as the writing program.
#pragma once

#include <string_view>

namespace vorlen {

inline constexpr std::string_view kProgramVersion = "0.2.8";

}  // namespace vorlen
