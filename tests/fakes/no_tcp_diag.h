// A kernel without TCP's socket diagnostics for the test binary that builds
// no_tcp_diag.cpp among its sources (see there): every lookup of a TCP
// socket through the kernel's socket diagnostics is answered "no such
// socket".
#pragma once

#include <cstddef>

namespace vorlen::fakes {

// How many lookups of TCP sockets were answered as such a kernel answers:
// a test checks that the stand-in is in place.
std::size_t tcp_diag_lookups_hidden();

}  // namespace vorlen::fakes
